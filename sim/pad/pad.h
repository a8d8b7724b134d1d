// pad.h - the simulated PIN pad: carries out command frames with its
// display, keypad, stripe reader, PIN entry and card readers, and offers the
// actions that scripted events use.
#ifndef PADSIM_PAD_H
#define PADSIM_PAD_H

#include <memory>
#include <string>

#include "card.h"
#include "context.h"
#include "pad/display.h"
#include "pad/keypad.h"
#include "pad/pin_entry.h"
#include "pad/readers.h"
#include "pad/stripe.h"

namespace padsim
{

class PinPad
{
  public:
    PinPad(PadContext &ctx, const Json &scenario);
    void SetHooks(PadHooks *hooks) { hooks_ = hooks; }

    // A good command frame, already acknowledged.
    void Carry(const std::string &text);

    // Actions of scripted events.
    void PressKey(uint8_t code) { keypad_.Press(code); }
    void AddSwipe(const Swipe &swipe) { stripe_.Add(swipe); }
    void InsertCard(char reader, std::shared_ptr<CardModel> card, const std::string &label)
    {
        readers_.Insert(reader, std::move(card), label);
    }
    void RemoveCard(char reader) { readers_.Remove(reader); }
    void AddOverride(char reader, const StatusOverride &o) { readers_.AddOverride(reader, o); }

    // Interactive mode: PIN entries without a scripted outcome wait for the
    // page, which answers the one being collected.
    void PinFromPage(bool on)
    {
        pin_.WaitForPage(on);
        readers_.WaitForPage(on);
    }
    bool CollectingPin() const { return pin_.WaitingForPage() || readers_.PromptWaitingForPage(); }
    void AnswerPin(const PinOutcome &outcome)
    {
        pin_.AnswerFromPage(outcome);
        readers_.AnswerFromPage(outcome);
    }
    bool KeyWaiting() const { return keypad_.Waiting(); }

    const Display &Screen() const { return display_; }
    const CardLibrary &Cards() const { return cards_; }

  private:
    void ScreenChanged();

    PadContext &ctx_;
    PadHooks *hooks_ = nullptr;
    std::string identity_;
    Display display_;
    CardLibrary cards_;
    Keypad keypad_;
    Stripe stripe_;
    PinEntry pin_;
    Readers readers_;
};

} // namespace padsim

#endif
