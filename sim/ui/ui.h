// ui.h - padsim's interactive mode (--ui PORT): the browser page as one
// more source of events beside the scenario's. It runs on the event loop:
// the page's actions (keys, a PIN typed on the keypad, swipes, cards
// inserted and pulled, faults) go to the PinPad through the same entry
// points as scripted events, and what the pad shows and the transcript
// records goes back to the page, card data masked.
//
// The digits of a PIN typed on the page stay in this object until the
// entry ends and are handed to the pad's PIN entry only: no transcript
// line, stream or log holds them.
#ifndef PADSIM_UI_H
#define PADSIM_UI_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "pad/pad.h"
#include "pad/stripe.h"
#include "ui/ui_server.h"

namespace padsim
{

class Simulator;

// Checks the scenario's "ui" section: {"swipes": {name: swipe with an
// optional "label"}, "labels": {card name: text}}; throws ScenarioError.
void CheckUiSection(const Json &scenario);

class Ui : public PadHooks
{
  public:
    // next: the scenario's events, which see every hook first.
    Ui(Simulator &sim, PinPad &pad, PadHooks &next, const Json &scenario);
    ~Ui() override;

    // configFolder (may be empty): where a program finds the library's
    // configuration for this pad, for the page's panel.
    bool Start(int port, const std::string &configFolder, std::string *error);
    // The device a program opens to reach this pad, for the same panel.
    void SetLine(const std::string &line) { line_ = line; }
    void Stop();
    int Port() const { return server_.Port(); }
    int WakeFd() const { return server_.WakeFd(); }
    // On the loop: answers the page's waiting requests.
    void Drain() { server_.Drain(); }
    // On the loop, after each round: hands a changed state to the page.
    void Refresh();
    // Every transcript line, as written.
    void Recorded(const Json &line);

    void CommandReceived(const std::string &text) override;
    void ScreenShown(const Display &display) override { next_.ScreenShown(display); }
    void StripePolled(int64_t polls) override { next_.StripePolled(polls); }
    void PresencePolled(char reader, int64_t polls) override
    {
        next_.PresencePolled(reader, polls);
    }
    void PoweredOff(char reader, int64_t count) override { next_.PoweredOff(reader, count); }

  private:
    struct NamedSwipe {
        std::string name, label;
        Swipe swipe;
    };
    struct OfferedCard {
        std::string name, model, label;
    };
    Json Act(const std::string &action, const Json &body, int *status);
    Json Key(const Json &body, int *status);
    Json PinKey(uint8_t code, int *status);
    Json Insert(const Json &body, int *status);
    Json State() const;
    void Log(Json entry);

    Simulator &sim_;
    PinPad &pad_;
    PadHooks &next_;
    UiServer server_;
    std::vector<NamedSwipe> swipes_;
    std::vector<OfferedCard> cards_;
    std::map<std::string, std::string> labels_;
    std::string readerCard_[5];
    bool readerPowered_[5] = {false, false, false, false, false};
    std::string configFolder_, line_;
    std::string pinDigits_;
    bool tear_ = false;
    std::string damage_; // "", "once" or "all": armed for the next answer
    TimerQueue::Id silenceTimer_ = 0;
    int64_t silentUntil_ = 0;
};

} // namespace padsim

#endif
