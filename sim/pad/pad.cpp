// pad.cpp - command dispatch of the simulated PIN pad.
#include "pad/pad.h"

namespace padsim
{

// Routes each command frame to the part that carries it out and ties the parts together through
// the shared display. Screen changes come back through ScreenChanged, which logs the two lines,
// lets the keypad start a held answer and then tells the hooks. Member order matters: the display
// and the cards are built before the parts that are handed them.
PinPad::PinPad(PadContext &ctx, const Json &scenario)
    : ctx_(ctx), identity_(GetString(scenario, "identity", "PADSIM 1.0", "scenario")),
      cards_(scenario.value("cards", Json())), keypad_(ctx, display_, scenario),
      stripe_(ctx, hooks_),
      pin_(
          ctx, display_, [this] { ScreenChanged(); }, scenario.value("pin", Json())),
      readers_(
          ctx, display_, hooks_, [this] { ScreenChanged(); }, cards_, scenario)
{
    for (unsigned char c : identity_) {
        if (c < 0x20 || c > 0x7E)
            throw ScenarioError("identity: printable ASCII only");
    }
}

void PinPad::ScreenChanged()
{
    ctx_.Log().Write(
        {{"type", "screen"}, {"line1", display_.Line(0)}, {"line2", display_.Line(1)}});
    keypad_.ScreenChanged();
    if (hooks_)
        hooks_->ScreenShown(display_);
}

void PinPad::Carry(const std::string &text)
{
    // The hooks hear of a command before it takes effect: an undelayed key event on FF83 is
    // pressed before that wait begins, so with no earlier wait pending it is buffered or dropped
    // rather than sent at once.
    if (hooks_)
        hooks_->CommandReceived(text);
    auto starts = [&text](const char *prefix) {
        return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    };
    // Commands without parameters are compared whole, so 72 with anything after it is not an
    // abort.
    if (text == "72") {
        // Abort: ends a pending key wait and any PIN entry; no answer.
        keypad_.Abort();
        pin_.Abort();
        readers_.Abort();
    } else if (text == "87") {
        ctx_.SendFrame("87" + identity_);
    } else if (text == "8A0") {
        // Accepted; no answer.
    } else if (starts("850")) {
        display_.Show(text.substr(3));
        ScreenChanged();
    } else if (text == "FF83") {
        keypad_.StartWait();
    } else if (text == "83") {
        stripe_.Poll();
    } else if (starts("A1")) {
        pin_.WorkingKey(text);
    } else if (starts("A3")) {
        pin_.Enter(text);
    } else if (text == "97") {
        readers_.SlotStatus();
    } else if (starts("FF84")) {
        readers_.PinPrompt(text);
    } else if (starts("FFAA")) {
        readers_.Verify(text);
    } else if (!readers_.Command(text)) {
        ctx_.Log().Note("unknown command, not answered");
    }
}

} // namespace padsim
