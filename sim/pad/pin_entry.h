// pin_entry.h - online PIN entry: the working key ("A1") and the PIN command
// ("A3"), answered with the scripted outcome after its delay: an encrypted
// format 0 PIN block, a cancel, a request to repeat, or nothing (time-out).
#ifndef PADSIM_PIN_ENTRY_H
#define PADSIM_PIN_ENTRY_H

#include <deque>
#include <functional>
#include <string>

#include "context.h"
#include "pad/display.h"

namespace padsim
{

struct PinOutcome {
    enum class Kind { kPin, kCancel, kRepeat, kZeros, kTimeout, kKey };
    Kind kind = Kind::kTimeout;
    std::string pin; // kPin
    uint8_t key = 0; // kKey (offline PIN prompt only)
    int64_t delayMs = 0;
    bool hidden = false; // typed on the interactive page: never recorded
};
// "1234" (a PIN), "cancel", "repeat", "zeros", "timeout", or an object
// {"pin": "1234" | "outcome": "cancel", "key": code, "delayMs": n}.
PinOutcome ParsePinOutcome(const Json &value, const std::string &where, bool allowKey);
const char *OutcomeName(PinOutcome::Kind kind);

class PinEntry
{
  public:
    // screenChanged: called after the PIN command changed the display.
    PinEntry(PadContext &ctx, Display &display, std::function<void()> screenChanged,
             const Json &outcomes);
    void WorkingKey(const std::string &text); // "A1" K W
    void Enter(const std::string &text);      // "A3" K line PAN
    void Abort();                             // "72"

    // Interactive mode: an entry with no scripted outcome left waits for
    // the page's answer instead of timing out.
    void WaitForPage(bool on) { waitForPage_ = on; }
    bool WaitingForPage() const { return pageWait_; }
    void AnswerFromPage(const PinOutcome &outcome);

  private:
    void Answer(const PinOutcome &outcome, int keyIndex, const std::string &pan);

    PadContext &ctx_;
    Display &display_;
    std::function<void()> screenChanged_;
    std::deque<PinOutcome> script_;
    int keyIndex_ = -1;
    std::string workingKey_ = std::string(16, '0');
    TimerQueue::Id timer_ = 0;
    bool waitForPage_ = false;
    bool pageWait_ = false;
    int pageKeyIndex_ = 0;
    std::string pagePan_;
};

} // namespace padsim

#endif
