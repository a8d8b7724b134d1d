/*
 * fake_line.cpp - the scripted serial line and virtual clock (see
 * fake_line.h), implementing the serial and clock part of the platform.
 */
#include "fake_line.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "hex4_text.h"
#include "platform/platform.h"

namespace fakeline
{
namespace
{

// One static Line holds the clock, the timed input, the recorded writes and the responder, and the
// platform functions at the end act on it. A write is recorded and handed to the responder, which
// can feed an acknowledgement and an answer frame; reads deliver those bytes once the clock has
// reached their times. The clock moves only through empty reads, idling and sleeping. The state
// outlives a single test, so Reset() has to come first, and a responder is set after it because
// Reset() clears it.
struct TimedByte {
    uint32_t at;
    uint8_t byte;
};

struct Line {
    uint32_t now = 0;
    std::deque<TimedByte> input;
    std::vector<std::string> writes;
    std::function<void(const std::string &)> responder;
    int failOpen = 0;
    int opens = 0;
    std::string mode, device;
    bool inResponder = false;
};

Line &L()
{
    static Line line;
    return line;
}

} // namespace

void Reset()
{
    L() = Line{};
    // Now() and FeedAt() convert with the same offset, so a test's times count from 0 while the
    // library sees ticks from 1000000.
    L().now = 1000000;
}
uint32_t Now()
{
    return L().now - 1000000;
}

void Feed(const std::string &bytes)
{
    FeedAt(Now(), bytes);
}

void FeedAt(uint32_t atMs, const std::string &bytes)
{
    uint32_t at = atMs + 1000000;
    // Keeps the queue in time order, since reads look only at its front: behind a byte due at 500,
    // bytes fed for 200 also become due at 500.
    if (!L().input.empty() && L().input.back().at > at)
        at = L().input.back().at;
    for (unsigned char c : bytes)
        L().input.push_back({at, c});
}

std::string Frame(const std::string &text, bool badLrc)
{
    std::string f(1, '\x02');
    f += text;
    f += '\x03';
    // The check byte is the XOR of text and ETX, without the STX: "87" gives 0x38 ^ 0x37 ^ 0x03 =
    // 0x0C.
    uint8_t lrc = 0;
    for (size_t i = 1; i < f.size(); ++i)
        lrc ^= (uint8_t)f[i];
    if (badLrc)
        lrc ^= 0x55;
    f += (char)lrc;
    return f;
}

const std::vector<std::string> &Writes()
{
    return L().writes;
}

std::vector<std::string> SentTexts()
{
    std::vector<std::string> out;
    for (const std::string &w : L().writes) {
        // STX, ETX and LRC make 3 bytes, so the shortest frame yields an empty text.
        if (w.size() >= 3 && w[0] == '\x02')
            out.push_back(w.substr(1, w.size() - 3));
    }
    return out;
}

int NakCount()
{
    int n = 0;
    for (const std::string &w : L().writes)
        n += (w == std::string(1, '\x15'));
    return n;
}

void SetResponder(std::function<void(const std::string &)> responder)
{
    L().responder = std::move(responder);
}

namespace
{

using Answers = std::vector<std::pair<std::string, std::string>>;

/* The text of a command frame the library wrote, else false. */
bool CommandText(const std::string &written, std::string *text)
{
    if (written.size() < 3 || written[0] != '\x02')
        return false;
    *text = written.substr(1, written.size() - 3);
    return true;
}

/* The answer frame of the first entry that takes the command text. */
void FeedAnswer(const Answers &answers, const std::string &text)
{
    for (const auto &a : answers) {
        // Only the part before the '*' is compared: "8A*" takes "8A0" but not "8", and a lone "*"
        // takes every text.
        const bool prefix = !a.first.empty() && a.first.back() == '*';
        if (prefix ? text.compare(0, a.first.size() - 1, a.first, 0, a.first.size() - 1) == 0
                   : a.first == text) {
            Feed(Frame(a.second));
            return;
        }
    }
}

} // namespace

void AckAll(std::vector<std::pair<std::string, std::string>> answers)
{
    SetResponder([answers](const std::string &w) {
        std::string text;
        if (!CommandText(w, &text))
            return;
        // The ACK is fed first because the queue keeps this order for bytes due at the same time.
        Feed("\x06");
        FeedAnswer(answers, text);
    });
}

void AckAllWithKey(std::vector<std::pair<std::string, std::string>> answers,
                   const std::string &after, uint8_t key)
{
    // Held by pointer so that the non-mutable lambda can change the flag and copies of the
    // responder share it.
    auto armed = std::make_shared<bool>(false);
    SetResponder([answers, after, key, armed](const std::string &w) {
        std::string text;
        if (!CommandText(w, &text))
            return;
        Feed("\x06");
        // Arming precedes the key-wait test, so an `after` that "FF83" itself begins with has that
        // same wait answered.
        if (text.compare(0, after.size(), after) == 0)
            *armed = true;
        if (*armed && text == "FF83") {
            *armed = false;
            Feed(Frame("FF83" + Hex4({key}) + "00"));
            return;
        }
        FeedAnswer(answers, text);
    });
}

void FailNextOpen(int result)
{
    L().failOpen = result;
}
int OpenCount()
{
    return L().opens;
}
std::string LastModeText()
{
    return L().mode;
}
std::string LastDevice()
{
    return L().device;
}

} // namespace fakeline

using fakeline::L;

void vPlatSerialName(uint16_t port, const char *device, char *out, uint32_t size)
{
    // The temporary string lives until snprintf returns, so its c_str() stays valid for the call;
    // port 3 without a device gives "fake3".
    snprintf(out, size, "%s",
             device && device[0] ? device : ("fake" + std::to_string(port)).c_str());
}

int iPlatSerialOpen(uint16_t, const char *device, const char *modeText, PlatSerial *handle,
                    PlatReason *reason)
{
    if (reason)
        reason->text[0] = '\0';
    L().opens++;
    L().mode = modeText;
    L().device = device ? device : "";
    // A failing open is still counted and recorded but leaves *handle untouched; clearing the
    // result lets the next open succeed.
    if (L().failOpen) {
        int r = L().failOpen;
        L().failOpen = 0;
        return r;
    }
    *handle = 1;
    return 0;
}

int iPlatSerialClose(PlatSerial)
{
    return 0;
}

int iPlatSerialWrite(PlatSerial, const uint8_t *bytes, uint32_t length)
{
    std::string w(reinterpret_cast<const char *>(bytes), length);
    L().writes.push_back(w);
    // A write made from inside the responder is recorded but does not call it again, which would
    // recurse.
    if (L().responder && !L().inResponder) {
        L().inResponder = true;
        L().responder(w);
        L().inResponder = false;
    }
    return 0;
}

int iPlatSerialReadByte(PlatSerial, uint8_t *byte)
{
    auto &in = L().input;
    if (!in.empty() && in.front().at <= L().now) {
        *byte = in.front().byte;
        in.pop_front();
        return 1;
    }
    L().now += 1; /* an empty poll costs time, so no loop can spin forever */
    return 0;
}

void vPlatSerialIdle(PlatSerial, uint32_t ms)
{
    auto &in = L().input;
    uint32_t until = L().now + ms;
    // Idling stops at the next byte to fall due, but a byte already due does not shorten it:
    // idling 50 ms from 100 ends at 120 for input due at 120, and at 150 for input due at 90.
    if (!in.empty() && in.front().at < until && in.front().at > L().now)
        until = in.front().at;
    if (until > L().now)
        L().now = until;
}

int iPlatSerialPurge(PlatSerial)
{
    auto &in = L().input;
    // Drops only what has already arrived; bytes fed for a later time are still delivered.
    while (!in.empty() && in.front().at <= L().now)
        in.pop_front();
    return 0;
}

uint32_t ulPlatTicks(void)
{
    return L().now;
}
void vPlatSleep(uint32_t ms)
{
    L().now += ms;
}
uint32_t ulPlatCalendarSeconds(void)
{
    return 1072915200u; /* 2004-01-01 00:00:00 */
}
