// pin_entry.cpp - online PIN entry with scripted outcomes.
#include "pad/pin_entry.h"

#include "pad/keypad.h"
#include "schemes/pinblock.h"

namespace padsim
{

namespace
{

// Parses PIN outcomes and plays them back as answers to the host's PIN commands. WorkingKey stores
// the key and its index; Enter shows the prompt, picks an outcome and schedules Answer, or leaves
// the entry open until AnswerFromPage supplies one. Answer logs the outcome and sends the frame,
// if there is one, encrypting with the working key stored at that moment, so the key has to be
// loaded before a PIN is answered. At most one entry is open: Enter abandons an earlier one
// through Abort.
bool AllDigits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

int HexByte(const std::string &two)
{
    Bytes b;
    // -1 cannot collide with a parsed byte, which lies in 0 to 255, so callers use the sign as the
    // test for a malformed index.
    if (two.size() != 2 || !ParseHex(two, &b))
        return -1;
    return b[0];
}

PinOutcome::Kind KindByName(const std::string &name, const std::string &where)
{
    if (name == "cancel")
        return PinOutcome::Kind::kCancel;
    if (name == "repeat")
        return PinOutcome::Kind::kRepeat;
    if (name == "zeros")
        return PinOutcome::Kind::kZeros;
    if (name == "timeout")
        return PinOutcome::Kind::kTimeout;
    throw ScenarioError(where + ": a PIN of 4 to 12 digits, or cancel, repeat, zeros, timeout");
}

} // namespace

const char *OutcomeName(PinOutcome::Kind kind)
{
    switch (kind) {
    case PinOutcome::Kind::kPin:
        return "pin";
    case PinOutcome::Kind::kCancel:
        return "cancel";
    case PinOutcome::Kind::kRepeat:
        return "repeat";
    case PinOutcome::Kind::kZeros:
        return "zeros";
    case PinOutcome::Kind::kTimeout:
        return "timeout";
    case PinOutcome::Kind::kKey:
        return "key";
    }
    return "?";
}

PinOutcome ParsePinOutcome(const Json &value, const std::string &where, bool allowKey)
{
    PinOutcome o;
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        CheckKeys(value, {"pin", "outcome", "key", "delayMs"}, where);
        o.delayMs = GetInt(value, "delayMs", 0, where);
        if (value.contains("pin")) {
            name = GetString(value, "pin", "", where);
            // Keeps a word such as cancel under pin from being read as an outcome name. The length
            // is tested further down, together with the plain text form.
            if (!AllDigits(name))
                throw ScenarioError(where + ".pin: 4 to 12 digits");
        } else if (value.contains("key")) {
            if (!allowKey)
                throw ScenarioError(where + ".key: only for the offline PIN prompt");
            o.kind = PinOutcome::Kind::kKey;
            o.key = ParseKey(value["key"], where + ".key");
            // Returns before the digit and name tests, as a key outcome has no name.
            return o;
        } else {
            name = GetString(value, "outcome", "", where);
        }
    } else {
        throw ScenarioError(where + ": expected a text or an object");
    }
    if (AllDigits(name)) {
        if (name.size() < 4 || name.size() > 12)
            throw ScenarioError(where + ": a PIN has 4 to 12 digits");
        o.kind = PinOutcome::Kind::kPin;
        o.pin = name;
        return o;
    }
    o.kind = KindByName(name, where);
    if (allowKey && (o.kind == PinOutcome::Kind::kRepeat || o.kind == PinOutcome::Kind::kZeros)) {
        throw ScenarioError(where + ": the offline PIN prompt has no repeat outcome");
    }
    return o;
}

PinEntry::PinEntry(PadContext &ctx, Display &display, std::function<void()> screenChanged,
                   const Json &outcomes)
    : ctx_(ctx), display_(display), screenChanged_(std::move(screenChanged))
{
    if (outcomes.is_null())
        return;
    if (!outcomes.is_array())
        throw ScenarioError("pin: expected an array");
    for (size_t i = 0; i < outcomes.size(); ++i) {
        script_.push_back(ParsePinOutcome(outcomes[i], "pin[" + std::to_string(i) + "]", false));
    }
}

void PinEntry::WorkingKey(const std::string &text)
{
    // 2 characters of command, 2 of key index and 16 of key make 20; another length is malformed.
    int k = text.size() == 20 ? HexByte(text.substr(2, 2)) : -1;
    if (k < 0) {
        ctx_.Log().Note("malformed working-key command, not answered");
        return;
    }
    keyIndex_ = k;
    workingKey_ = text.substr(4, 16);
    // Echoes the index: for 05 the answer is A205 and 14 zeros, 18 characters in all.
    ctx_.SendFrame("A2" + text.substr(2, 2) + std::string(14, '0'));
}

void PinEntry::Enter(const std::string &text)
{
    // The PAN is whatever follows the 2 + 2 + 16 fixed characters, so 21 is the shortest command
    // that carries one.
    int k = text.size() >= 21 ? HexByte(text.substr(2, 2)) : -1;
    if (k < 0) {
        ctx_.Log().Note("malformed PIN command, not answered");
        return;
    }
    std::string pan = text.substr(20);
    display_.SetLine2(text.substr(4, 16));
    screenChanged_();
    // A differing index is only noted; the entry goes on with the command's own index and the
    // stored key.
    if (keyIndex_ >= 0 && keyIndex_ != k)
        ctx_.Log().Note("PIN command key index differs from the working key's");
    PinOutcome outcome;
    if (!script_.empty()) {
        outcome = script_.front();
        script_.pop_front();
    } else if (waitForPage_) {
        // Must come before pageWait_ is set, because Abort also clears it.
        Abort();
        pageWait_ = true;
        pageKeyIndex_ = k;
        pagePan_ = pan;
        return;
    } else {
        ctx_.Log().Note("no PIN outcome left: the entry times out");
    }
    Abort();
    // The outcome, index and PAN are captured by value, since the locals are gone when the timer
    // fires.
    timer_ = ctx_.Timers().After(outcome.delayMs, [this, outcome, k, pan] {
        timer_ = 0;
        Answer(outcome, k, pan);
    });
}

void PinEntry::Abort()
{
    if (timer_)
        ctx_.Timers().Cancel(timer_);
    timer_ = 0;
    pageWait_ = false;
}

void PinEntry::AnswerFromPage(const PinOutcome &outcome)
{
    if (!pageWait_)
        return;
    // Cleared before answering, so a second page answer finds nothing open.
    pageWait_ = false;
    Answer(outcome, pageKeyIndex_, pagePan_);
}

void PinEntry::Answer(const PinOutcome &outcome, int keyIndex, const std::string &pan)
{
    Json entry = {{"type", "pin"},
                  {"outcome", OutcomeName(outcome.kind)},
                  {"keyIndex", keyIndex},
                  {"pan", TextField(pan)}};
    switch (outcome.kind) {
    case PinOutcome::Kind::kPin: {
        Bytes clear = Format0Block(outcome.pin, pan);
        Bytes block = TripleDesEncrypt(PinKey(keyIndex, workingKey_), clear);
        if (!outcome.hidden) // the clear block gives the PIN away
            entry["clearBlock"] = ToHex(clear);
        entry["block"] = ToHex(block);
        ctx_.Log().Write(entry);
        // The 8-byte block is 16 hex digits, which makes a frame of 19 characters; repeat below
        // sends A30 with no block, so the two differ in length.
        ctx_.SendFrame("A30" + ToHex(block));
        return;
    }
    case PinOutcome::Kind::kCancel:
        ctx_.Log().Write(entry);
        ctx_.SendFrame("A31");
        return;
    case PinOutcome::Kind::kRepeat:
        ctx_.Log().Write(entry);
        ctx_.SendFrame("A30");
        return;
    case PinOutcome::Kind::kZeros:
        ctx_.Log().Write(entry);
        ctx_.SendFrame("A30" + std::string(16, '0'));
        return;
    // The entry is logged but no frame goes out, so the host sees a timeout as silence.
    case PinOutcome::Kind::kTimeout:
    case PinOutcome::Kind::kKey:
        ctx_.Log().Write(entry);
        return;
    }
}

} // namespace padsim
