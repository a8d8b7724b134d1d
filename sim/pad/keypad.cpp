// keypad.cpp - key events and the pending key wait.
#include "pad/keypad.h"

namespace padsim
{

// Matches keys from three sources with the host's key waits, one key for each wait. Starting a
// wait first uses a key buffered earlier; otherwise the front scripted answer is put on a timer,
// provided its screen text is showing, and a key event may still come in before it. A screen
// change tries Arm again, so that an answer held back by its text can start. Delivery ends the
// wait.
uint8_t ParseKey(const Json &value, const std::string &where)
{
    if (value.is_string()) {
        const std::string &name = value.get_ref<const std::string &>();
        if (name == "confirm")
            return 0x3F;
        if (name == "previous")
            return 0x3A;
        if (name == "next")
            return 0xFF;
        if (name == "cancel")
            return 0x3D;
        if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
            return static_cast<uint8_t>(name[0]);
        // What is neither a name, a digit nor 0x-prefixed is refused here, where the message can
        // list the choices; the rest is left to the byte parser.
        if (name.compare(0, 2, "0x") != 0 && name.compare(0, 2, "0X") != 0) {
            throw ScenarioError(
                where + ": unknown key \"" + name +
                "\" (confirm, previous, next, cancel, a digit, or a code like \"0x2C\")");
        }
    }
    return ParseByteValue(value, where);
}

Keypad::Keypad(PadContext &ctx, const Display &display, const Json &scenario)
    : ctx_(ctx), display_(display)
{
    std::string idle = GetString(scenario, "keyWhileIdle", "queue", "scenario");
    if (idle != "queue" && idle != "drop")
        throw ScenarioError("keyWhileIdle: \"queue\" or \"drop\"");
    dropWhileIdle_ = idle == "drop";
    const Json &keys = scenario.value("keys", Json::array());
    if (!keys.is_array())
        throw ScenarioError("keys: expected an array");
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string where = "keys[" + std::to_string(i) + "]";
        const Json &k = keys[i];
        Answer a{0, 0, ""};
        if (k.is_object()) {
            CheckKeys(k, {"key", "delayMs", "whenScreen"}, where);
            if (!k.contains("key"))
                throw ScenarioError(where + ": needs \"key\"");
            a.code = ParseKey(k["key"], where + ".key");
            a.delayMs = GetInt(k, "delayMs", 0, where);
            a.whenScreen = GetString(k, "whenScreen", "", where);
        } else {
            a.code = ParseKey(k, where);
        }
        script_.push_back(a);
    }
}

void Keypad::StartWait()
{
    waiting_ = true;
    // A repeated wait drops the running timer, so the answer's delay starts afresh. The answer
    // itself is not lost: it leaves the script only when its timer fires.
    if (timer_)
        ctx_.Timers().Cancel(timer_);
    timer_ = 0;
    if (!buffered_.empty()) {
        uint8_t code = buffered_.front();
        buffered_.pop_front();
        Deliver(code, "buffered");
        return;
    }
    Arm();
}

void Keypad::Arm()
{
    if (!waiting_ || timer_ || script_.empty())
        return;
    const Answer &next = script_.front();
    // Only the front answer is looked at, so one that waits for its screen also holds back those
    // behind it.
    if (!next.whenScreen.empty() && !display_.Shows(next.whenScreen))
        return;
    timer_ = ctx_.Timers().After(next.delayMs, [this] {
        // Cleared first, since this timer is spent and a later Cancel or Arm must not take it for
        // a running one.
        timer_ = 0;
        if (!waiting_ || script_.empty())
            return;
        uint8_t code = script_.front().code;
        script_.pop_front();
        Deliver(code, "keys");
    });
}

void Keypad::ScreenChanged()
{
    Arm();
}

void Keypad::Abort()
{
    waiting_ = false;
    if (timer_)
        ctx_.Timers().Cancel(timer_);
    timer_ = 0;
}

void Keypad::Press(uint8_t code)
{
    // An event key overtakes a scripted answer that is still counting down; that answer stays at
    // the front for the next wait.
    if (waiting_) {
        if (timer_)
            ctx_.Timers().Cancel(timer_);
        timer_ = 0;
        Deliver(code, "event");
        return;
    }
    const char *fate = dropWhileIdle_ ? "dropped" : "buffered";
    ctx_.Log().Write({{"type", "key"}, {"code", Hex2(code)}, {"source", "event"}, {"fate", fate}});
    if (!dropWhileIdle_)
        buffered_.push_back(code);
}

void Keypad::Deliver(uint8_t code, const char *source)
{
    waiting_ = false;
    ctx_.Log().Write({{"type", "key"}, {"code", Hex2(code)}, {"source", source}, {"fate", "sent"}});
    // Confirm, 0x3F, goes out as FF83003F00.
    ctx_.SendFrame("FF83" + Hex4(code) + "00");
}

} // namespace padsim
