// events.h - scripted events: a trigger (a time, a screen text, a command,
// the n-th stripe or presence poll, a power-off) and one action (a key, a
// swipe, a card inserted or removed, a reader status override, the pad
// switched off or on).
#ifndef PADSIM_EVENTS_H
#define PADSIM_EVENTS_H

#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "pad/pad.h"

namespace padsim
{

class EventScript : public PadHooks
{
  public:
    // Reads the scenario's "events" and "swipes".
    EventScript(PadContext &ctx, PinPad &pad, const Json &scenario);
    // Arms the timed events; called once the pty is up.
    void Start();

    void CommandReceived(const std::string &text) override;
    void ScreenShown(const Display &display) override;
    void StripePolled(int64_t polls) override;
    void PresencePolled(char reader, int64_t polls) override;
    void PoweredOff(char reader, int64_t count) override;

  private:
    enum class Trigger { kAt, kScreen, kCommand, kStripePolls, kPresencePolls, kPowerOff };
    enum class Action { kKey, kSwipe, kInsert, kRemove, kStatus, kSwitchOff, kSwitchOn };
    struct Event {
        std::string name;
        Trigger trigger = Trigger::kAt;
        int64_t at = 0;
        std::string text;  // screen text or command prefix
        char reader = 'A'; // of presence polls and power-offs
        int64_t nth = 1;   // the first occurrence that fires
        int64_t times = 1; // firings allowed, 0 unlimited
        int64_t delayMs = 0;
        int64_t occurrences = 0;
        int64_t fired = 0;
        Action action = Action::kKey;
        uint8_t key = 0;
        Swipe swipe;
        char target = 'A';
        std::shared_ptr<CardModel> card;
        std::string label;
        StatusOverride override;
    };
    Event Parse(const Json &e, const std::string &where, bool swipeShorthand);
    void ParseAction(const Json &e, const std::string &where, Event *ev);
    void Occur(size_t index);
    void Run(size_t index);

    PadContext &ctx_;
    PinPad &pad_;
    std::vector<Event> events_;
};

} // namespace padsim

#endif
