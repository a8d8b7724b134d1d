/*
 * test_device_line.cpp - the device services against the scripted serial
 * line and the virtual clock: the exact commands sent, the waits and pauses
 * between them, and the answers a PIN pad could give, hostile ones
 * included (short answers, wrong echoes, oversized length groups).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/device_internal.h"
#include "fake_line.h"
#include "hex4_text.h"
#include "link/link.h"
#include "padlink.h"

namespace
{

using Bytes = std::vector<uint8_t>;

std::string KeyFrameText(uint8_t key)
{
    // Builds the answer to a key wait: the echo, the key as four characters and two closing
    // digits. Key 0x3F is "3F", which gives FF83 3346 00.
    return "FF83" + Hex4({key}) + "00";
}

/* One answer of the scripted PIN pad: its text, sent `delayMs` after the
 * acknowledgement of the command. */
struct Reply {
    std::string text;
    // Measured on the virtual clock from the moment the command is seen, so a delay longer than
    // the caller's time limit plays a late answer without real waiting.
    uint32_t delayMs = 0;
};

// One command as the PIN pad saw it: the text without its framing, and the virtual time, from
// which the tests work out pauses between commands.
struct Sent {
    std::string text;
    uint32_t atMs;
};

// Each test calls Open, sets pad to a function that maps a command to its answers, calls the
// service and then looks at sent_. The responder asks pad anew for each command, so a test can
// replace it in the middle of a run. Configuration and trace live in a temporary directory of the
// test's own.
class DeviceLineTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fakeline::Reset();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/padlink-dev-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("PADLINK_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        PP_iClose();
        // rmdir removes only an empty directory, so the files go first. Unlinking a file that a
        // test didn't create fails harmlessly and its result is ignored.
        unlink((dir_ + "/DEZIZI.INI").c_str());
        unlink((dir_ + "/trace.txt").c_str());
        rmdir(dir_.c_str());
        unsetenv("PADLINK_CONFIG_DIR");
    }

    /* Opens the connection; from then on every command frame is ACKed,
     * recorded with its time and answered by pad (when set). */
    void Open(const std::string &ini = "")
    {
        if (!ini.empty()) {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before PP_iOpen runs. With an empty ini nothing is written, and a file from an
            // earlier Open of the same test stays in force.
            std::ofstream(dir_ + "/DEZIZI.INI") << ini;
        }
        // During the open only "87" gets an answer. The recording responder is installed
        // afterwards, which keeps the commands of the open itself out of sent_.
        fakeline::AckAll({{"87", "87UNIT"}});
        ASSERT_EQ(0, PP_iOpen());
        fakeline::SetResponder([this](const std::string &w) {
            // Writes that don't start with 0x02 or are too short to be a frame are neither
            // recorded nor acknowledged.
            if (w.size() < 3 || w[0] != '\x02')
                return;
            // One byte in front and two at the end are framing, so a write of n bytes holds n - 3
            // characters of text.
            std::string text = w.substr(1, w.size() - 3);
            sent_.push_back({text, fakeline::Now()});
            // The acknowledgement is queued before pad is asked, so it comes ahead of an answer
            // with delay 0. Without pad the command is acknowledged and stays unanswered.
            fakeline::Feed("\x06");
            if (!pad)
                return;
            for (const Reply &r : pad(text)) {
                fakeline::FeedAt(fakeline::Now() + r.delayMs, fakeline::Frame(r.text));
            }
        });
    }

    /* A fresh line, clock and connection for the next case of a table. */
    void Reopen(const std::string &ini = "")
    {
        // The old connection is closed while its line and responder still exist, and only then are
        // the clock, the record and pad cleared. Clearing earlier would let anything sent by the
        // close appear in the next case.
        PP_iClose();
        fakeline::Reset();
        sent_.clear();
        pad = nullptr;
        Open(ini);
    }

    /* Texts of the commands sent since Open. */
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const Sent &s : sent_)
            out.push_back(s.text);
        return out;
    }
    std::string TracePath() const { return dir_ + "/trace.txt"; }
    std::string ReadTrace() const
    {
        // A trace file that doesn't exist reads as an empty text, so a missing trace shows up as a
        // failed comparison.
        std::ifstream in(TracePath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // An empty function and a function that returns an empty list come to the same thing: the
    // command is acknowledged but gets no answer.
    std::function<std::vector<Reply>(const std::string &)> pad;
    // Holds the commands in the order sent. Tests clear it to look at a single step.
    std::vector<Sent> sent_;
    std::string dir_;
};

/* ---- keys ---------------------------------------------------------------- */

TEST_F(DeviceLineTest, WaitKeyStaysPendingAndReturnsTheKey)
{
    Open();
    // With 0 seconds the call starts a wait and returns -3 at once, leaving the wait pending. The
    // second call joins it, which is why just one FF83 has gone out.
    EXPECT_EQ(-3, PP_iWaitKey(0, nullptr));
    EXPECT_EQ(-3, PP_iWaitKey(0, nullptr));
    EXPECT_EQ(std::vector<std::string>({"FF83"}), Commands());

    /* The pending wait gets its key; every later wait starts a new one. */
    const struct {
        uint8_t key;
        int result;
    } keys[] = {{0x3F, 0}, {0x3A, 1}, {0x2C, 2}, {0xFF, 3}, {0x3E, 8}, {0x3D, -4}, {0x31, 48}};
    // The key is fed by hand because the FF83 it answers was sent earlier; pad is only asked when
    // a new command arrives.
    fakeline::FeedAt(fakeline::Now() + 700, fakeline::Frame(KeyFrameText(keys[0].key)));
    EXPECT_EQ(keys[0].result, PP_iWaitKey(5, nullptr));
    // A delivered key ends the pending state. If it stayed, the next call would send no command
    // and wait for a key the PIN pad was never asked for.
    EXPECT_EQ(KEYWAIT_IDLE, g_keyWaitState);
    for (size_t i = 1; i < sizeof keys / sizeof keys[0]; i++) {
        uint8_t key = keys[i].key;
        pad = [key](const std::string &cmd) -> std::vector<Reply> {
            if (cmd == "FF83")
                return {{KeyFrameText(key), 700}};
            return {};
        };
        EXPECT_EQ(keys[i].result, PP_iWaitKey(5, nullptr)) << (int)key;
        EXPECT_EQ(KEYWAIT_IDLE, g_keyWaitState);
    }
    // One command for the pending wait and one for each of the six later keys.
    EXPECT_EQ(std::vector<std::string>(7, "FF83"), Commands());
}

// The PIN pad may answer an open key wait while another command is running. The status call must
// then put the key aside, go on waiting for its own answer, and leave the key for the next
// PP_iWaitKey.
TEST_F(DeviceLineTest, KeyPressedDuringAStatusAnswerIsHandedOverAtOnce)
{
    Open();
    ASSERT_EQ(-3, PP_iWaitKey(0, nullptr));
    pad = [](const std::string &cmd) -> std::vector<Reply> {
        if (cmd == "97")
            return {{KeyFrameText(0xFF)}, {"9800", 100}};
        return {};
    };
    uint16_t length = 0;
    uint8_t value = 0;
    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_PRESENCE, &length, &value));
    EXPECT_EQ(2, value);
    // The count and the clock are noted before the call to show that the key comes from memory: no
    // new FF83 and less than 10 ms, despite a limit of 10 seconds.
    size_t before = sent_.size();
    uint32_t start = fakeline::Now();
    EXPECT_EQ(3, PP_iWaitKey(10, nullptr));
    EXPECT_EQ(before, sent_.size()) << "nothing is sent for a captured key";
    EXPECT_LT(fakeline::Now() - start, 10u);
    EXPECT_EQ(std::vector<std::string>({"FF83", "97"}), Commands());
}

TEST_F(DeviceLineTest, KeyWaitFailureIsReturned)
{
    Open();
    pad = [](const std::string &) -> std::vector<Reply> { return {}; };
    // This replaces the responder installed by Open, so pad is no longer asked and the command
    // isn't even acknowledged. The wait must then not count as pending, or later calls would wait
    // for a command that never got through.
    fakeline::SetResponder([](const std::string &) {}); /* no ACK at all */
    EXPECT_EQ(-11, PP_iWaitKey(0, nullptr));
    EXPECT_EQ(KEYWAIT_IDLE, g_keyWaitState);
}

/* ---- menu ---------------------------------------------------------------- */

MenuItem Item(const char *label, uint8_t id, uint16_t priority)
{
    MenuItem item;
    memset(&item, 0, sizeof item);
    // snprintf cuts a long label and still ends it with a NUL, and the "%s" format keeps a percent
    // sign in a label from being interpreted.
    snprintf(item.label, sizeof item.label, "%s", label);
    item.identifier = id;
    item.priority = priority;
    return item;
}

// The menu first empties out an old key, then redraws the screen after each arrow. Priorities 5,
// 1, 5 give the order DEBITO, CREDITO, VOUCHER, with the tie settled by index.
TEST_F(DeviceLineTest, MenuWalksWithTheArrowsAndChooses)
{
    Open();
    /* Key waits after the drain get: next, next, next (stays), prev, confirm. */
    std::vector<uint8_t> keys = {0xFF, 0xFF, 0xFF, 0x3A, 0x3F};
    int waits = 0;
    pad = [&](const std::string &cmd) -> std::vector<Reply> {
        if (cmd != "FF83")
            return {};
        // The first key wait belongs to the drain. Its cancel key must be thrown away; if it
        // reached the menu, the selection would end with -4 before a screen was used.
        if (waits++ == 0)
            return {{KeyFrameText(0x3D)}}; /* an old cancel, drained */
        if (keys.empty())
            return {};
        uint8_t key = keys.front();
        keys.erase(keys.begin());
        return {{KeyFrameText(key), 300}};
    };
    MenuItem items[3] = {Item("CREDITO", 0xC1, 5), Item("DEBITO", 0xD1, 1),
                         Item("VOUCHER", 0xE1, 5)};
    uint8_t id = 0;
    ASSERT_EQ(0, iMenuSelect(items, 3, 30, nullptr, &id));
    EXPECT_EQ(0xC1, id);
    // Ordering the menu uses up the priorities, so a caller must fill them in again before showing
    // the same list.
    for (const MenuItem &item : items)
        EXPECT_EQ(65535, item.priority);

    std::vector<std::string> screens;
    for (const std::string &c : Commands()) {
        // Keeps only display commands and drops their four-character head, leaving the screen
        // text.
        if (c.compare(0, 4, "850\x0C") == 0)
            screens.push_back(c.substr(4));
    }
    // Five screens for the start and four arrows, then the confirmation. The third "next" finds
    // the last item already shown and draws it again instead of wrapping round to the first.
    const std::vector<std::string> want = {
        "DEBITO          \r\n   Selecionar ->", "CREDITO         \r\n<- Selecionar ->",
        "VOUCHER         \r\n<- Selecionar   ", "VOUCHER         \r\n<- Selecionar   ",
        "CREDITO         \r\n<- Selecionar ->", "Selecionado:\r\nCREDITO         "};
    EXPECT_EQ(want, screens);
}

TEST_F(DeviceLineTest, MenuArgumentsAndShortLists)
{
    Open();
    uint8_t id = 0;
    // Priority 65535 takes an item out of the menu, so a list made only of such items is refused
    // like an empty one, before anything is sent.
    MenuItem none[2] = {Item("A", 1, 65535), Item("B", 2, 65535)};
    EXPECT_EQ(-2, iMenuSelect(none, 2, 5, nullptr, &id));
    EXPECT_EQ(-2, iMenuSelect(none, 0, 5, nullptr, &id));
    EXPECT_TRUE(Commands().empty());

    // A single item is chosen without any key wait, and its priority isn't considered: even 65535,
    // which would exclude it from a longer list, is accepted.
    MenuItem one[1] = {Item("UNICO", 7, 65535)};
    EXPECT_EQ(0, iMenuSelect(one, 1, 5, nullptr, &id));
    EXPECT_EQ(7, id);
    EXPECT_EQ(std::vector<std::string>({"850\x0C"
                                        "Disponivel:\r\nUNICO           "}),
              Commands());
}

TEST_F(DeviceLineTest, MenuPassesTimeOutAndCancel)
{
    struct Case {
        std::vector<Reply> reply;
        int result;
    };
    const Case cases[] = {{{}, -3}, {{{KeyFrameText(0x3D), 50}}, -4}};
    for (const Case &c : cases) {
        Reopen();
        int waits = 0;
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            // The first FF83 is the drain and stays unanswered; the case's reply is meant for the
            // wait that follows. The counter moves only on FF83, since the other condition is
            // tested first.
            if (cmd == "FF83" && waits++ > 0)
                return c.reply;
            return {};
        };
        MenuItem items[2] = {Item("A", 1, 2), Item("B", 2, 1)};
        uint8_t id = 0xEE;
        uint32_t start = fakeline::Now();
        EXPECT_EQ(c.result, iMenuSelect(items, 2, 2, nullptr, &id));
        // After a time-out or a cancel the identifier must keep the caller's value, here 0xEE.
        EXPECT_EQ(0xEE, id);
        if (c.result == -3) {
            EXPECT_GE(fakeline::Now() - start, 2000u) << "waited the seconds for the key";
        }
    }
}

/* ---- PIN entry ----------------------------------------------------------- */

struct PinCall {
    // The request and the buffer it points to are kept together, so both live equally long.
    PinRequest request;
    char block[17];
};

void FillRequest(PinCall *call, const char *prompt, const char *pan, int16_t keyIndex,
                 int16_t seconds = 30, PP_AbortCallback abort = nullptr)
{
    memset(call, 0, sizeof *call);
    // The 16 marks show whether a failed call wrote to the block; the 17th byte stays 0 from the
    // memset.
    memset(call->block, '#', 16);
    call->request.size = 32;
    call->request.timeoutSeconds = seconds;
    call->request.prompt = prompt;
    call->request.abortCallback = abort;
    call->request.pan = pan;
    call->request.keyIndex = keyIndex;
    call->request.workingKey = "0123456789ABCDEF";
    // This points into the same PinCall. A copied call would still write to the block of the
    // original, so it is filled in place and passed by pointer.
    call->request.pinBlock = call->block;
}

// A positive answer without a usable block, "010" alone or followed by 16 zeros, does not end the
// entry: the first line is shown again and the PIN asked for again. The third answer carries a
// block and ends the loop.
TEST_F(DeviceLineTest, PinEntryRepeatsUntilABlockComes)
{
    Open();
    std::vector<std::string> pinAnswers = {"010", "010" + std::string(16, '0'),
                                           "010A1B2C3D4E5F60718"};
    pad = [&](const std::string &cmd) -> std::vector<Reply> {
        // A working key is accepted only with an answer of 18 characters, the echo and 16 more.
        if (cmd.compare(0, 2, "A1") == 0)
            return {{"A1" + std::string(16, 'K')}};
        if (cmd.compare(0, 2, "A3") == 0) {
            std::string a = pinAnswers.front();
            pinAnswers.erase(pinAnswers.begin());
            return {{a, 1500}};
        }
        return {};
    };
    PinCall call;
    FillRequest(&call, "DIGITE A SENHA\rVALOR 10,00", "4000123412341234", 15);
    ASSERT_EQ(0, PP_iGetPIN(&call.request));
    EXPECT_EQ("A1B2C3D4E5F60718", std::string(call.block, 16));
    const std::string line = "850\x0C"
                             "DIGITE A SENHA";
    const std::string pin = "A30FVALOR 10,00     4000123412341234";
    // The working key is sent once, while each of the three rounds sends the display line and the
    // PIN command, giving seven commands.
    EXPECT_EQ(std::vector<std::string>({"A10F0123456789ABCDEF", line, pin, line, pin, line, pin}),
              Commands());
}

TEST_F(DeviceLineTest, PinEntryFailures)
{
    struct Case {
        const char *name;
        std::string workingKeyAnswer; /* "-" for none */
        std::vector<Reply> pinAnswer;
        int result;
        bool resync;
    };
    const std::string wk = "A1" + std::string(16, 'K');
    // The working-key answer must have exactly 18 characters: 17 and 19 both give -14. A PIN
    // answer of "011" or one with 15 block characters gives -4. Only a missing PIN answer leaves
    // the PIN pad still busy with the entry, so only that case sends "72".
    const Case cases[] = {
        {"no working-key answer", "-", {}, -25, false},
        {"working-key answer of 17", "A1" + std::string(15, 'K'), {}, -14, false},
        {"working-key answer of 19", "A1" + std::string(17, 'K'), {}, -14, false},
        {"cardholder cancelled", wk, {{"011"}}, -4, false},
        {"long answer too short", wk, {{"010" + std::string(15, '1')}}, -4, false},
        {"no PIN in time", wk, {}, -3, true},
    };
    for (const Case &c : cases) {
        Reopen();
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            if (cmd.compare(0, 2, "A1") == 0 && c.workingKeyAnswer != "-") {
                return {{c.workingKeyAnswer}};
            }
            if (cmd.compare(0, 2, "A3") == 0)
                return c.pinAnswer;
            return {};
        };
        PinCall call;
        FillRequest(&call, "SENHA", "4000123412341234", 1, 3);
        EXPECT_EQ(c.result, PP_iGetPIN(&call.request)) << c.name;
        // A failed entry must leave the caller's block as it was.
        EXPECT_EQ(std::string(16, '#'), std::string(call.block, 16)) << c.name;
        std::vector<std::string> cmds = Commands();
        // Compared as a truth value in both directions: "72" must be the last command after the
        // time-out and must not be after the other failures.
        EXPECT_EQ(c.resync, !cmds.empty() && cmds.back() == "72") << c.name;
    }
}

// A result other than 0 asks the service to stop waiting.
int16_t PP_STDCALL AbortAlways()
{
    return 1;
}

// The working key is answered but the PIN command is not, so the service is waiting when the
// callback stops it. The result -4, not -3, tells an abort from a time-out, and "72" is still sent
// because the entry is open on the PIN pad.
TEST_F(DeviceLineTest, PinEntryAbortSendsResync)
{
    Open();
    pad = [](const std::string &cmd) -> std::vector<Reply> {
        if (cmd.compare(0, 2, "A1") == 0)
            return {{"A1" + std::string(16, 'K')}};
        return {};
    };
    PinCall call;
    FillRequest(&call, "SENHA", "4000123412341234", 1, 30, AbortAlways);
    EXPECT_EQ(-4, PP_iGetPIN(&call.request));
    EXPECT_EQ("72", Commands().back());
}

TEST_F(DeviceLineTest, PinArgumentsRefusedBeforeAnythingIsSent)
{
    Open();
    pad = [](const std::string &cmd) -> std::vector<Reply> {
        if (cmd.compare(0, 2, "A1") == 0)
            return {{"A1" + std::string(16, 'K')}};
        return {};
    };
    PinCall call;
    // An index above 15 and a negative one have different results, -8 and -2. Both are found
    // before the first command, so no working key has been sent.
    FillRequest(&call, "SENHA", "4000123412341234", 16);
    EXPECT_EQ(-8, PP_iGetPIN(&call.request));
    FillRequest(&call, "SENHA", "4000123412341234", -1);
    EXPECT_EQ(-2, PP_iGetPIN(&call.request));
    EXPECT_TRUE(Commands().empty());

    /* A short PAN is found only once the first line is shown. */
    FillRequest(&call, "SENHA", "1234567", 2);
    // The PAN is checked while the PIN command is built, which comes after the working key and the
    // first line. Those two have gone out, but no A3 command follows.
    EXPECT_EQ(-2, PP_iGetPIN(&call.request));
    EXPECT_EQ(std::vector<std::string>({"A1020123456789ABCDEF", "850\x0C"
                                                                "SENHA"}),
              Commands());
}

TEST_F(DeviceLineTest, PackedPinRequestSendsTheSameCommands)
{
    std::vector<std::string> runs[2];
    // Both layouts go through the same service with the same values. The two command lists must be
    // equal, so it is enough to compare the first one with the expected texts afterwards.
    for (int packedRun = 0; packedRun < 2; packedRun++) {
        Reopen();
        pad = [](const std::string &cmd) -> std::vector<Reply> {
            if (cmd.compare(0, 2, "A1") == 0)
                return {{"A1" + std::string(16, 'K')}};
            if (cmd.compare(0, 2, "A3") == 0)
                return {{"0101111222233334444"}};
            return {};
        };
        char block[17] = {0};
        const char *prompt = "SENHA:\rCONFIRA O VALOR";
        const char *pan = "5555666677778888";
        if (packedRun) {
            PinRequestPacked p;
            memset(&p, 0, sizeof p);
            p.size = 30;
            p.prompt = prompt;
            p.timeoutSeconds = 20;
            p.pan = pan;
            p.keyIndex = 9;
            p.workingKey = "FEDCBA9876543210";
            p.pinBlock = block;
            ASSERT_EQ(0, PP_iGetPIN(&p));
        } else {
            PinRequest a;
            memset(&a, 0, sizeof a);
            a.size = 32;
            a.prompt = prompt;
            a.timeoutSeconds = 20;
            a.pan = pan;
            a.keyIndex = 9;
            a.workingKey = "FEDCBA9876543210";
            a.pinBlock = block;
            ASSERT_EQ(0, PP_iGetPIN(&a));
        }
        // The service delivers 16 characters; the string comparison relies on the zero that the
        // 17-byte buffer was initialised with.
        EXPECT_STREQ("1111222233334444", block);
        runs[packedRun] = Commands();
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(std::vector<std::string>({"A109FEDCBA9876543210",
                                        "850\x0C"
                                        "SENHA:",
                                        "A309CONFIRA O VALOR 5555666677778888"}),
              runs[0]);
}

/* ---- magnetic stripe ----------------------------------------------------- */

TEST_F(DeviceLineTest, StripePollsEveryHalfSecondUntilTheTime)
{
    struct Case {
        int16_t seconds;
        size_t polls;
    };
    // One poll is made at once and then one each half second, up to and including the limit: 1 + 2
    // * seconds, so 0, 1 and 3 seconds give 1, 3 and 7 polls.
    for (const Case c : {Case{0, 1}, Case{1, 3}, Case{3, 7}}) {
        Reopen();
        pad = [](const std::string &cmd) -> std::vector<Reply> {
            if (cmd == "83")
                return {{"84@\x1C@"}};
            return {};
        };
        EXPECT_EQ(-3, PP_iMagCardWait(c.seconds, nullptr)) << c.seconds;
        // An ASSERT, because the gaps checked below only make sense if the number of polls is
        // right.
        ASSERT_EQ(c.polls, sent_.size()) << c.seconds;
        for (size_t i = 1; i < sent_.size(); i++) {
            EXPECT_EQ("83", sent_[i].text);
            uint32_t gap = sent_[i].atMs - sent_[i - 1].atMs;
            EXPECT_GE(gap, 500u) << "poll " << i;
            // The upper bound keeps the time taken by a command and its answer from adding up to a
            // noticeably slower rhythm.
            EXPECT_LT(gap, 600u) << "poll " << i;
        }
    }
}

TEST_F(DeviceLineTest, StripeWithoutLimitReadsTheSwipeAndKeepsIt)
{
    Open();
    const std::string t1 = "%B4000123412341234^SILVA/JOAO^2512101?";
    const std::string t2 = ";4000123412341234=2512101?";
    int polls = 0;
    pad = [&](const std::string &cmd) -> std::vector<Reply> {
        if (cmd != "83")
            return {};
        // Thirty-nine answers say that no card was swiped, about 20 seconds of virtual time, and
        // the fortieth carries both tracks. A negative time must therefore not be taken as a limit
        // already passed.
        if (++polls < 40)
            return {{"840\x1C@"}};
        return {{"840" + t1 +
                 "\x1C"
                 "0" +
                 t2}};
    };
    ASSERT_EQ(0, PP_iMagCardWait(-1, nullptr));
    EXPECT_EQ(40, polls);
    char buf[100];
    struct Case {
        int16_t track, size;
        int result;
        std::string text;
    };
    // The size counts the NUL: size 5 gives four characters and size 1 an empty text, both with
    // result 0. Size 0 or below and tracks other than 1 and 2 give -2. Track 2 is read three
    // times, which shows that reading doesn't use it up.
    const Case cases[] = {{1, (int16_t)sizeof buf, 0, t1},
                          {2, (int16_t)sizeof buf, 0, t2},
                          {2, 5, 0, ";400"},
                          {2, 1, 0, ""},
                          {1, 0, -2, ""},
                          {2, -3, -2, ""},
                          {3, 10, -2, ""},
                          {0, 10, -2, ""}};
    for (const Case &c : cases) {
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(c.result, PP_iMagCardRead(c.track, c.size, buf)) << c.track << "/" << c.size;
        if (c.result == 0) {
            EXPECT_EQ(c.text, std::string(buf));
        }
    }
}

TEST_F(DeviceLineTest, StripeFailures)
{
    struct Case {
        const char *name;
        std::string answer;
        PP_AbortCallback abort;
        int result;
    };
    // The echo must be "84" and the answer long enough to hold it, otherwise the wait ends with
    // -14 instead of polling on. The abort case has a valid empty answer, so its callback is what
    // ends the wait.
    const Case cases[] = {
        {"wrong echo", "85@\x1C@", nullptr, -14},
        {"answer of one character", "8", nullptr, -14},
        {"abort after the first poll", "84@\x1C@", AbortAlways, -4},
    };
    for (const Case &c : cases) {
        Reopen();
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            if (cmd == "83")
                return {{c.answer}};
            return {};
        };
        EXPECT_EQ(c.result, PP_iMagCardWait(10, c.abort)) << c.name;
        // Each case ends after one poll: a bad answer isn't asked for again, and the abort is
        // noticed before the next command.
        EXPECT_EQ(1u, sent_.size()) << c.name;
    }
}

TEST_F(DeviceLineTest, SwipeWithTrackTwoOnlyAndANewWaitEmptiesTheTracks)
{
    Open();
    int polls = 0;
    pad = [&](const std::string &cmd) -> std::vector<Reply> {
        if (cmd != "83")
            return {};
        // The first poll returns a swipe and later polls return none, so the second
        // PP_iMagCardWait sees no card.
        return {{polls++ == 0 ? std::string("84@\x1C"
                                            "0;123=45?")
                              : std::string("84@\x1C@")}};
    };
    ASSERT_EQ(0, PP_iMagCardWait(1, nullptr));
    char buf[40];
    // One track is enough for a successful wait. The track that wasn't read gives -21, unlike the
    // -2 for an invalid track number.
    EXPECT_EQ(-21, PP_iMagCardRead(1, sizeof buf, buf));
    EXPECT_EQ(0, PP_iMagCardRead(2, sizeof buf, buf));
    EXPECT_STREQ(";123=45?", buf);
    // The new wait times out, yet the old swipe is gone: the tracks are emptied at the start of a
    // wait, so data of an earlier card can't be taken for the current one.
    EXPECT_EQ(-3, PP_iMagCardWait(0, nullptr));
    EXPECT_EQ(-21, PP_iMagCardRead(2, sizeof buf, buf));
}

/* ---- smart-card readers -------------------------------------------------- */

/* A PIN pad with a card in reader 'A' (and the SAM reader given). */
std::function<std::vector<Reply>(const std::string &)> CardPad(char samLetter, Bytes atr,
                                                               std::string *lastExchange)
{
    // Captures by value, so the function stays usable after CardPad returns. lastExchange is
    // copied as a pointer only, so the string behind it must live as long as commands can arrive.
    return [=](const std::string &cmd) -> std::vector<Reply> {
        const std::string a = "FFA", s = std::string("FF") + samLetter;
        if (cmd == "97")
            return {{"9800"}};
        if (cmd == s + "7")
            return {{s + "7" + Hex4({0x00}) + "00"}};
        if (cmd == a + "3" || cmd == s + "3")
            return {{"0000"}};
        if (cmd == a + "1" || cmd == s + "1") {
            // A power-on answer holds the reader status, the length of the answer to reset and its
            // bytes, each byte as four characters.
            Bytes groups = {0x00, (uint8_t)atr.size()};
            groups.insert(groups.end(), atr.begin(), atr.end());
            return {{"0000" + Hex4(groups) + "00"}};
        }
        if (cmd.size() > 4 && cmd[0] == 'F' && cmd[1] == 'F') {
            if (lastExchange)
                *lastExchange = cmd;
            // An exchange under protocol 1 starts like FFA03 and its answer has a length group
            // before the data. Under protocol 0 there is no such group, just four fixed digits in
            // its place. Both carry the same four response bytes.
            if (cmd.compare(3, 2, "03") == 0) {
                return {
                    {"0000" + Hex4({0x00}) + Hex4({0x04}) + Hex4({0x6F, 0x01, 0x90, 0x00}) + "00"}};
            }
            return {{"0000" + Hex4({0x00}) + "0000" + Hex4({0x6F, 0x01, 0x90, 0x00}) + "00"}};
        }
        return {};
    };
}

TEST_F(DeviceLineTest, PowerOnStoresHistoricalBytesAndProtocol)
{
    Open();
    // Starts at a value other than 0, so the check below fails if the length isn't written.
    uint16_t length = 99;
    uint8_t value[32];
    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_HISTORICAL, &length, value));
    EXPECT_EQ(0, length) << "nothing stored right after opening";

    // In this answer to reset T0 is 0x81: a TD1 follows and there is one historical byte. TD1 0x81
    // names protocol 1 and announces a TD2, and TD2 0x31 announces two more interface bytes, FE
    // and 45. That leaves 65 as the historical byte.
    pad = CardPad('B', {0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x65}, nullptr);
    ASSERT_EQ(0, PP_iSCPower(0, 1));
    ASSERT_EQ(2u, sent_.size());
    EXPECT_EQ("FFA3", sent_[0].text);
    EXPECT_EQ("FFA1", sent_[1].text);
    // The card needs the pause to count as switched off before it is powered again; the times come
    // from the virtual clock.
    EXPECT_GE(sent_[1].atMs - sent_[0].atMs, 250u) << "pause after power-off";

    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_HISTORICAL, &length, value));
    EXPECT_EQ(Bytes({0x65}), Bytes(value, value + length));
    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_PROTOCOL, &length, value));
    EXPECT_EQ(1, length);
    EXPECT_EQ(1, value[0]);
    ASSERT_EQ(0, PP_iSCGetCapabilities(1, PP_CAP_PROTOCOL, &length, value));
    EXPECT_EQ(0, value[0]) << "the other slot is untouched";

    /* Power-off only clears the slot. */
    ASSERT_EQ(0, PP_iSCPower(0, 2));
    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_HISTORICAL, &length, value));
    EXPECT_EQ(0, length);
    EXPECT_EQ("FFA3", Commands().back());
}

TEST_F(DeviceLineTest, PowerModesAndSlots)
{
    // SAM=2 in the configuration moves slot 1 to reader C, so its commands start with FFC instead
    // of FFB.
    Open("[PINPAD]\nSAM=2\n");
    pad = CardPad('C', {0x3B, 0x02, 0x14, 0x50}, nullptr);
    // The slot is checked before anything is sent, the mode only after the power-off. An unknown
    // mode therefore returns -2 but still switches the card off, while slots 2 and -1 leave the
    // list of commands unchanged.
    EXPECT_EQ(-2, PP_iSCPower(0, 5));
    EXPECT_EQ(std::vector<std::string>({"FFA3"}), Commands());
    EXPECT_EQ(-2, PP_iSCPower(2, 0));
    EXPECT_EQ(-2, PP_iSCPower(-1, 0));
    EXPECT_EQ(std::vector<std::string>({"FFA3"}), Commands());
    EXPECT_EQ(0, PP_iSCPower(1, 0));
    EXPECT_EQ(std::vector<std::string>({"FFA3", "FFC3", "FFC1"}), Commands());
    uint16_t length = 0;
    uint8_t value[32];
    ASSERT_EQ(0, PP_iSCGetCapabilities(1, PP_CAP_HISTORICAL, &length, value));
    EXPECT_EQ(Bytes({0x14, 0x50}), Bytes(value, value + length));
}

TEST_F(DeviceLineTest, HostilePowerAnswers)
{
    struct Case {
        const char *name;
        std::string offAnswer, onAnswer;
        int result;
    };
    // The power-off answer must have exactly four characters. In the power-on answer a length of
    // 0x20 with two bytes behind it, or a missing closing digit, gives -14. The bytes 3B 10 arrive
    // whole but announce an interface byte that isn't there, which gives -34. A reader status
    // other than 0 is reported as such, even without a length group.
    const Case cases[] = {
        {"power-off answer of 5", "00000", "", -14},
        {"power-off answer of 3", "000", "", -14},
        {"power-on answer of 4", "0000", "0000", -14},
        {"power-on status only", "0000", "0000" + Hex4({0x00}) + "00", -14},
        {"power-on length beyond the bytes", "0000", "0000" + Hex4({0x00, 0x20, 0x3B, 0x00}) + "00",
         -14},
        {"power-on groups cut", "0000", "0000" + Hex4({0x00, 0x02, 0x3B, 0x00}) + "0", -14},
        {"answer to reset that does not parse", "0000",
         "0000" + Hex4({0x00, 0x02, 0x3B, 0x10}) + "00", -34},
        {"answer to reset with a bad first byte", "0000",
         "0000" + Hex4({0x00, 0x02, 0x3C, 0x00}) + "00", -34},
        {"reader status 2", "0000", "0000" + Hex4({0x02, 0x00}) + "00", -34},
        {"reader status 3", "0000", "0000" + Hex4({0x03, 0x00}) + "00", -32},
        {"reader status 4", "0000", "0000" + Hex4({0x04, 0x00}) + "00", -33},
        {"reader status 9", "0000", "0000" + Hex4({0x09, 0x00}) + "00", -13},
    };
    for (const Case &c : cases) {
        Reopen();
        /* A previous good power-on must not survive a failed one. */
        g_slotTable[0].count = 3;
        // Plants the state of an earlier card directly, without a real power-on. Were it to
        // survive, the next exchange would use the protocol of a card that isn't active.
        g_slotTable[0].protocol = 1;
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            if (cmd == "FFA3")
                return {{c.offAnswer}};
            if (cmd == "FFA1")
                return {{c.onAnswer}};
            return {};
        };
        EXPECT_EQ(c.result, PP_iSCPower(0, 0)) << c.name;
        EXPECT_EQ(0, g_slotTable[0].count) << c.name;
        EXPECT_EQ(0, g_slotTable[0].protocol) << c.name;
    }
}

TEST_F(DeviceLineTest, PresenceAndActivity)
{
    struct Case {
        int16_t slot, tag;
        std::string answer;
        int result;
        uint8_t value;
        bool cleared;
    };
    const std::string b = "FFB7";
    // Presence gives 2 for status 00, 04 and 14 and 0 for 01 and 02. Activity gives 1 only for 00
    // here, so 04 means a card that is present but not active. Slot 0 is asked with 97 and answers
    // with 98 and two digits; slot 1 uses the reader's own command, whose echo and closing 00 must
    // both be there.
    const Case cases[] = {
        {0, PP_CAP_PRESENCE, "9800", 0, 2, false},
        {0, PP_CAP_PRESENCE, "9804", 0, 2, false},
        {0, PP_CAP_PRESENCE, "9814", 0, 2, false},
        {0, PP_CAP_PRESENCE, "9801", 0, 0, true},
        {0, PP_CAP_PRESENCE, "9802", 0, 0, true},
        {0, PP_CAP_ACTIVITY, "9800", 0, 1, false},
        {0, PP_CAP_ACTIVITY, "9804", 0, 0, true},
        {0, PP_CAP_ACTIVITY, "9801", 0, 0, true},
        {1, PP_CAP_PRESENCE, b + Hex4({0x04}) + "00", 0, 2, false},
        {1, PP_CAP_ACTIVITY, b + Hex4({0x00}) + "00", 0, 1, false},
        {1, PP_CAP_ACTIVITY, b + Hex4({0x02}) + "00", 0, 0, true},
        {0, PP_CAP_PRESENCE, "980", -14, 0, false},
        {0, PP_CAP_PRESENCE, "9700", -14, 0, false},
        {1, PP_CAP_PRESENCE, "FFC7" + Hex4({0x00}) + "00", -14, 0, false},
        {1, PP_CAP_PRESENCE, b + Hex4({0x00}), -14, 0, false},
    };
    Open();
    for (const Case &c : cases) {
        // The slot is filled again for each case because a case may clear it and the connection is
        // opened only once.
        g_slotTable[c.slot].count = 2;
        g_slotTable[c.slot].protocol = 1;
        sent_.clear();
        pad = [&](const std::string &) -> std::vector<Reply> { return {{c.answer}}; };
        uint16_t length = 0;
        uint8_t value = 0xEE;
        EXPECT_EQ(c.result, PP_iSCGetCapabilities(c.slot, c.tag, &length, &value)) << c.answer;
        ASSERT_EQ(1u, sent_.size());
        EXPECT_EQ(c.slot == 0 ? "97" : "FFB7", sent_[0].text);
        if (c.result == 0) {
            EXPECT_EQ(1, length);
            EXPECT_EQ(c.value, value) << c.answer;
        }
        // The stored data goes when the asked state comes back as 0. With 9804, asking for
        // activity clears the slot while asking for presence keeps it, and a malformed answer
        // changes nothing.
        EXPECT_EQ(c.cleared ? 0 : 2, g_slotTable[c.slot].count) << c.answer;
    }
}

TEST_F(DeviceLineTest, CapabilityArguments)
{
    Open();
    uint16_t length = 0;
    uint8_t value[32];
    const struct {
        int16_t slot, tag;
        int result;
    } cases[] = {
        {0, PP_CAP_RESERVED, -8},    {0, 0x305, -2}, {0, 0x2FF, -2}, {2, PP_CAP_PRESENCE, -2},
        {-1, PP_CAP_HISTORICAL, -2}, {1, 0, -2}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, PP_iSCGetCapabilities(c.slot, c.tag, &length, value))
            << c.slot << " " << c.tag;
    }
    EXPECT_TRUE(Commands().empty());
}

TEST_F(DeviceLineTest, ExchangeFormFollowsTheProtocolOfThePowerOn)
{
    struct Case {
        Bytes atr;
        Bytes command;
        std::string prefix;
    };
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const Bytes selectLe = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
    // 3B 00 has no TD1, which means protocol 0. In 3B 80 01 the 80 announces a TD1, and that byte,
    // 01, names protocol 1.
    const Bytes t0 = {0x3B, 0x00}, t1 = {0x3B, 0x80, 0x01};
    // Under protocol 1 the digit after FFA03 follows the shape of the command: 1 for a header
    // alone, 2 with Le, 3 with data, 4 with data and Le. The two SELECT commands differ only in
    // the final Le byte and so get 3 and 4.
    const Case cases[] = {
        {t0, {0x00, 0xB2, 0x01, 0x0C, 0x00}, "FFA5"},
        {t0, {0x80, 0xCA, 0x9F, 0x17, 0x04}, "FFA6"},
        {t0, select, "FFA5"},
        {t1, {0x00, 0xB2, 0x01, 0x0C}, "FFA031"},
        {t1, {0x00, 0xB2, 0x01, 0x0C, 0x00}, "FFA032"},
        {t1, select, "FFA033"},
        {t1, selectLe, "FFA034"},
    };
    Open();
    for (const Case &c : cases) {
        std::string exchange;
        pad = CardPad('B', c.atr, &exchange);
        // The exchange form comes from the protocol stored by this power-on, so each case needs
        // its own.
        ASSERT_EQ(0, PP_iSCPower(0, 0));
        uint8_t response[270];
        uint16_t length = 0;
        ASSERT_EQ(
            0, PP_iSCTransmit(0, (uint16_t)c.command.size(), c.command.data(), &length, response));
        EXPECT_EQ(c.prefix + Hex4(c.command), exchange);
        // Both answer forms must be stripped to the same four bytes, with the closing 00 left out
        // of the length.
        EXPECT_EQ(Bytes({0x6F, 0x01, 0x90, 0x00}), Bytes(response, response + length));
    }
}

TEST_F(DeviceLineTest, ExchangeArgumentsAndHostileAnswers)
{
    Open();
    uint8_t response[270];
    uint16_t length = 0;
    // A command of 274 bytes is too long and gives -7; three bytes can't hold the four-byte header
    // and give -2.
    Bytes big(274, 0x00), three = {0x00, 0xA4, 0x04};
    EXPECT_EQ(-7, PP_iSCTransmit(0, 274, big.data(), &length, response));
    EXPECT_EQ(-2, PP_iSCTransmit(0, 3, three.data(), &length, response));
    EXPECT_EQ(-2, PP_iSCTransmit(2, 5, big.data(), &length, response));
    EXPECT_TRUE(Commands().empty());

    struct Case {
        const char *name;
        int protocol;
        std::string answer;
        int result;
    };
    // Under protocol 0 the 13-character answer lacks one character and gives -14. Under protocol 1
    // a length of 0xFF with only two bytes behind it must be refused, because copying by that
    // length would read past the answer.
    const Case cases[] = {
        {"protocol 0 answer of 13", 0, "0000" + Hex4({0x00}) + "00000", -14},
        {"protocol 0 answer of 4", 0, "0000", -14},
        {"protocol 0 reader status 2", 0, "0000" + Hex4({0x02}) + "000000", -34},
        {"protocol 1 length group beyond", 1,
         "0000" + Hex4({0x00}) + Hex4({0xFF}) + Hex4({0x90, 0x00}) + "00", -14},
        {"protocol 1 answer of 9", 1, "0000" + Hex4({0x00}) + "0", -14},
        {"protocol 1 reader status 5", 1, "0000" + Hex4({0x05}) + Hex4({0x00}) + "00", -13},
    };
    Bytes command = {0x00, 0xB2, 0x01, 0x0C, 0x00};
    for (const Case &c : cases) {
        // Sets the protocol directly, which selects the answer form without a power-on for each
        // case.
        g_slotTable[0].protocol = (uint8_t)c.protocol;
        pad = [&](const std::string &) -> std::vector<Reply> { return {{c.answer}}; };
        memset(response, 0xEE, sizeof response);
        // The caller's length must be set to 0 on failure, so it starts at a value that would be
        // noticed if left alone. The response buffer must keep its fill.
        length = 0xBEEF;
        EXPECT_EQ(c.result, PP_iSCTransmit(0, 5, command.data(), &length, response)) << c.name;
        EXPECT_EQ(0, length) << c.name << ": no length after a failure";
        EXPECT_EQ(0xEE, response[0]) << c.name << ": nor any response byte";
    }
}

TEST_F(DeviceLineTest, TraceOfPowerOnAndExchanges)
{
    // The trace is switched on by a file name in the configuration, so it has to be written before
    // the connection opens.
    Open("[Debug]\nFileName=" + TracePath() + "\n");
    std::remove(TracePath().c_str()); /* the open's own lines are checked elsewhere */
    const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
    pad = CardPad('B', atr, nullptr);
    ASSERT_EQ(0, PP_iSCPower(0, 0));
    /* A record answer with the PAN and the track 2 equivalent. */
    const Bytes record = {0x70, 0x15, 0x5A, 0x08, 0x40, 0x00, 0x12, 0x34, 0x56,
                          0x78, 0x90, 0x12, 0x57, 0x09, 0x40, 0x00, 0x12, 0x34,
                          0x56, 0x78, 0x90, 0x12, 0xD2, 0x90, 0x00};
    pad = [&](const std::string &cmd) -> std::vector<Reply> {
        // FFA5 is the customer card and FFB5 the SAM. Slot 1 was never powered on here, so it
        // still has protocol 0 and uses the same form.
        if (cmd.compare(0, 4, "FFA5") == 0 || cmd.compare(0, 4, "FFB5") == 0) {
            return {{"0000" + Hex4({0x00}) + "0000" + Hex4(record) + "00"}};
        }
        return {};
    };
    const Bytes readRecord = {0x00, 0xB2, 0x01, 0x0C, 0x00};
    uint8_t response[270];
    uint16_t length = 0;
    ASSERT_EQ(0, PP_iSCTransmit(0, 5, readRecord.data(), &length, response));
    ASSERT_EQ(0, PP_iSCTransmit(1, 5, readRecord.data(), &length, response));
    EXPECT_EQ(record, Bytes(response, response + length)) << "the caller gets the clear data";

    // Tag 5A keeps its first three and last two bytes, so of eight bytes the middle three are
    // hidden. Tag 57 is hidden whole, all nine bytes. The tags and lengths stay readable, and
    // masking applies to the trace only.
    const std::string masked =
        " 70 15 5A 08 40 00 12 ** ** ** 90 12 57 09 ** ** ** ** ** ** ** ** ** 90 00";
    std::string hidden;
    // The SAM's answer has 25 bytes; the two status bytes stay visible and the 23 before them are
    // hidden, tags and lengths included.
    for (int i = 0; i < 23; i++)
        hidden += " **";
    hidden += " 90 00";
    const std::string want = "\n\nPOWER ON\nATR >> 3B 02 14 50"
                             "\n\nEXCHANGE (0)\nCmd >> 00 B2 01 0C 00\nRsp >>" +
                             masked + "\n\nEXCHANGE (1)\nCmd >> 00 B2 01 0C 00\nRsp >>" + hidden;
    EXPECT_EQ(want, ReadTrace());
}

/* What the trace shows of each exchange: the header, Lc and Le and the
 * status words always; command data only of a SELECT to the customer card;
 * the customer card's answer data masked, the SAM's hidden. */
TEST_F(DeviceLineTest, TraceOfAnExchangeShowsOnlyWhatIsSafe)
{
    struct Case {
        const char *name;
        int slot;
        Bytes command, answer;
        std::string cmd, rsp; /* what follows "Cmd >>" and "Rsp >>" */
    };
    // With Lc 3 the byte after the data is known to be Le and is shown. With Lc 5 but only two
    // bytes there, data and Le can't be told apart, so both are hidden. In DF5D the fourth value
    // byte happens to be 57 and must not be taken for a tag. The two FF at the end are left out of
    // the count, so three of eight bytes are hidden, as for a PAN.
    const Case cases[] = {
        {"SELECT by name",
         0,
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0xA0, 0x01},
         {0x61, 0x10},
         " 00 A4 04 00 02 A0 01",
         " 61 10"},
        {"SELECT of a purse card file",
         0,
         {0xA0, 0xA4, 0x00, 0xF1, 0x02, 0x52, 0x30},
         {0x90, 0x00},
         " A0 A4 00 F1 02 52 30",
         " 90 00"},
        {"GENERATE AC: DOL data hidden, Le shown",
         0,
         {0x80, 0xAE, 0x80, 0x00, 0x03, 0x99, 0x90, 0x00, 0x00},
         {0x61, 0x20},
         " 80 AE 80 00 03 ** ** ** 00",
         " 61 20"},
        {"data not matching Lc hidden whole",
         0,
         {0x80, 0xA8, 0x00, 0x00, 0x05, 0x83, 0x00},
         {0x6A, 0x81},
         " 80 A8 00 00 05 ** **",
         " 6A 81"},
        {"header only", 0, {0x00, 0x84, 0x00, 0x00}, {0x90, 0x00}, " 00 84 00 00", " 90 00"},
        {"answer of the EMV purse's identifier",
         0,
         {0x00, 0xB2, 0x01, 0x0C, 0x00},
         {0xDF, 0x5D, 0x0A, 0x99, 0x00, 0x12, 0x57, 0x72, 0x15, 0x66, 0x49, 0xFF, 0xFF, 0x90, 0x00},
         " 00 B2 01 0C 00",
         " DF 5D 0A 99 00 12 ** ** ** 66 49 FF FF 90 00"},
        {"answer of one byte", 0, {0x00, 0xB2, 0x01, 0x0C, 0x00}, {0x57}, " 00 B2 01 0C 00", " 57"},
        {"SAM block",
         1,
         {0x01, 0x86, 0x00, 0x00, 0x03, 0x90, 0x00, 0x31},
         {0x90, 0x00},
         " 01 86 00 00 03 ** ** **",
         " 90 00"},
        {"SAM SELECT and answer data",
         1,
         {0x00, 0xA4, 0x04, 0x00, 0x01, 0xA0},
         {0x6F, 0x01, 0x31, 0x90, 0x00},
         " 00 A4 04 00 01 **",
         " ** ** ** 90 00"},
    };
    const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reopen("[Debug]\nFileName=" + TracePath() + "\n");
        pad = CardPad('B', atr, nullptr);
        ASSERT_EQ(0, PP_iSCPower(static_cast<int16_t>(c.slot), 0));
        // Drops what the open and the power-on wrote, so the file read at the end holds just this
        // exchange.
        std::remove(TracePath().c_str());
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            // The power-on gave protocol 0 for both slots, so one answer form serves each case.
            if (cmd.compare(0, 2, "FF") == 0)
                return {{"0000" + Hex4({0x00}) + "0000" + Hex4(c.answer) + "00"}};
            return {};
        };
        uint8_t response[270];
        uint16_t length = 0;
        ASSERT_EQ(0, PP_iSCTransmit(static_cast<int16_t>(c.slot),
                                    static_cast<uint16_t>(c.command.size()), c.command.data(),
                                    &length, response));
        EXPECT_EQ(c.answer, Bytes(response, response + length)) << "the caller gets it all";
        EXPECT_EQ("\n\nEXCHANGE (" + std::to_string(c.slot) + ")\nCmd >>" + c.cmd + "\nRsp >>" +
                      c.rsp,
                  ReadTrace());
    }
}

/* ---- card removal -------------------------------------------------------- */

TEST_F(DeviceLineTest, RemoveCardWithoutCardShowsTheMessageForTheSeconds)
{
    Open();
    pad = [](const std::string &cmd) -> std::vector<Reply> {
        if (cmd == "97")
            return {{"9802"}};
        return {};
    };
    // Without a card the message stays for the given seconds and is then cleared by an empty
    // display command.
    EXPECT_EQ(0, PP_iRemoveCard("OBRIGADO", 3));
    ASSERT_EQ(std::vector<std::string>({"97",
                                        "850\x0C"
                                        "OBRIGADO",
                                        "850\x0C"}),
              Commands());
    EXPECT_GE(sent_[2].atMs - sent_[1].atMs, 3000u);

    sent_.clear();
    uint32_t start = fakeline::Now();
    // With no message there is nothing to read, so the 30 seconds aren't waited and the call ends
    // at once.
    EXPECT_EQ(0, PP_iRemoveCard("", 30));
    EXPECT_EQ(std::vector<std::string>({"97", "850\x0C"}), Commands());
    EXPECT_LT(fakeline::Now() - start, 100u);

    // The seconds must be from 1 to 30; the calls above use 3 and 30, and 0, 31 and a negative
    // number are refused.
    for (int16_t seconds : {0, 31, -5})
        EXPECT_EQ(-2, PP_iRemoveCard("X", seconds));
}

TEST_F(DeviceLineTest, RemoveCardAlternatesScreensUntilTheCardIsGone)
{
    struct Case {
        const char *message;
        std::vector<std::string> screens;
        uint32_t firstScreenMs;
    };
    const std::string remove = "850\x0C    RETIRE O\r\n     CARTAO";
    // The screens alternate while the status still shows a card and end with an empty one. A first
    // screen with text stays 750 ms, an empty one only 250, so the request to remove the card
    // comes sooner when there is no message.
    const Case cases[] = {
        {"APROVADO",
         {"850\x0C"
          "APROVADO",
          remove,
          "850\x0C"
          "APROVADO",
          "850\x0C"},
         750},
        {nullptr, {"850\x0C", remove, "850\x0C", "850\x0C"}, 250},
    };
    for (const Case &c : cases) {
        Reopen();
        int asked = 0;
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            // The first three status questions report a card and the later ones none, which allows
            // three screens before the final clearing.
            if (cmd == "97")
                return {{++asked <= 3 ? "9800" : "9802"}};
            if (cmd == "FFA3")
                return {{"0000"}};
            return {};
        };
        EXPECT_EQ(0, PP_iRemoveCard(c.message, 5));
        std::vector<std::string> screens;
        std::vector<uint32_t> times;
        for (const Sent &s : sent_) {
            if (s.text.compare(0, 4, "850\x0C") == 0) {
                screens.push_back(s.text);
                times.push_back(s.atMs);
            }
        }
        EXPECT_EQ(c.screens, screens);
        // The card is switched off right after the first status and before any screen, so it is no
        // longer powered when the cardholder pulls it out.
        EXPECT_EQ("FFA3", sent_[1].text);
        ASSERT_GE(times.size(), 2u);
        EXPECT_GE(times[1] - times[0], c.firstScreenMs);
        EXPECT_LT(times[1] - times[0], c.firstScreenMs + 100);
        EXPECT_GE(times[2] - times[1], 750u);
    }
}

/* ---- offline PIN verification by the PIN pad ----------------------------- */

TEST_F(DeviceLineTest, VerifyPinEntryThenVerify)
{
    Open();
    pad = [](const std::string &cmd) -> std::vector<Reply> {
        // Two steps: the entry command is answered by a key after 2 seconds, and only the confirm
        // key 0x3F leads to the verify command, whose answer ends with the card's status bytes.
        if (cmd.compare(0, 4, "FF84") == 0)
            return {{"0000" + Hex4({0x3F}) + "00", 2000}};
        if (cmd.compare(0, 4, "FFAA") == 0) {
            return {{"0000" + Hex4({0x00}) + "0000" + Hex4({0x63, 0xC2})}};
        }
        return {};
    };
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    uint8_t sw[2] = {0, 0};
    // Result 0 means that the exchange with the card was completed, not that the PIN was right.
    // The card's own verdict is in sw: 63 C2 is a wrong PIN with two tries left, so callers must
    // look at both.
    ASSERT_EQ(0, iPinpadVerifyPin(0, "SENHA OFFLINE\rVALOR 1,00", 20, header, 0x02, nullptr, sw));
    EXPECT_EQ(0x63, sw[0]);
    EXPECT_EQ(0xC2, sw[1]);
    std::string entry = "FF84"
                        "30343043";
    // The second prompt line travels inside the entry command, padded to 16 characters with two
    // digits each: V is 56. The first line is shown beforehand by a separate display command.
    for (char ch : std::string("VALOR 1,00      ")) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", (unsigned char)ch);
        entry += hex;
    }
    EXPECT_EQ(std::vector<std::string>({"850\x0C"
                                        "SENHA OFFLINE",
                                        entry, "FFAA" + Hex4({0x00, 0x20, 0x00, 0x80}) + "02"}),
              Commands());
}

TEST_F(DeviceLineTest, VerifyPinFailures)
{
    struct Case {
        const char *name;
        std::vector<Reply> entryAnswer;
        std::string verifyAnswer;
        int result;
        std::string last;
    };
    const std::string ok = "0000" + Hex4({0x3F}) + "00";
    // A key other than confirm gives -4, and no key in time gives -3 and sends "72". The verify
    // answer needs 20 characters, so 19 give -14. The reader status is judged before that length:
    // eight characters with status 3 give -32 and not -14.
    const Case cases[] = {
        {"cancel key", {{"0000" + Hex4({0x3D}) + "00"}}, "", -4, "FF84"},
        {"other key", {{"0000" + Hex4({0x30}) + "00"}}, "", -4, "FF84"},
        {"no key in time", {}, "", -3, "72"},
        {"key answer of 7", {{"0000334"}}, "", -14, "FF84"},
        {"verify answer of 19",
         {{ok}},
         "0000" + Hex4({0x00}) + "0000" + Hex4({0x90}) + "000",
         -14,
         "FFAA"},
        {"verify reader status 2",
         {{ok}},
         "0000" + Hex4({0x02}) + "0000" + Hex4({0x90, 0x00}),
         -34,
         "FFAA"},
        {"verify answer of 8 with reader status 3", {{ok}}, "0000" + Hex4({0x03}), -32, "FFAA"},
    };
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    for (const Case &c : cases) {
        Reopen();
        pad = [&](const std::string &cmd) -> std::vector<Reply> {
            if (cmd.compare(0, 4, "FF84") == 0)
                return c.entryAnswer;
            if (cmd.compare(0, 4, "FFAA") == 0)
                return {{c.verifyAnswer}};
            return {};
        };
        // The fill shows that a failed call leaves the caller's status bytes alone, so they can't
        // be mistaken for an answer of the card.
        uint8_t sw[2] = {0xEE, 0xEE};
        EXPECT_EQ(c.result, iPinpadVerifyPin(0, "SENHA", 2, header, 0x02, nullptr, sw)) << c.name;
        EXPECT_EQ(0xEE, sw[0]) << c.name;
        // Only the start is compared, because the commands go on with the prompt or the header. It
        // shows how far the sequence got.
        EXPECT_EQ(c.last, Commands().back().substr(0, c.last.size())) << c.name;
    }
    // Verification by the PIN pad works on the customer card's slot only; slot 1 gives -8.
    EXPECT_EQ(-8, iPinpadVerifyPin(1, "SENHA", 2, header, 0x02, nullptr, nullptr));
}

} // namespace
