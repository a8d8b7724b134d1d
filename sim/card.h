// card.h - the card models that sit in the simulated readers. A model gives
// its answer to reset, its protocol and answers command APDUs; new kinds of
// cards (EMV, purse, SAM) implement CardModel and register a factory under
// the name used in the scenario's "model" field.
#ifndef PADSIM_CARD_H
#define PADSIM_CARD_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "util.h"

namespace padsim
{

class CardModel
{
  public:
    virtual ~CardModel() = default;
    // The scenario's name of the model ("scripted", ...).
    virtual std::string Model() const = 0;
    // Given at each power-on; empty: the card does not answer (mute).
    virtual Bytes AnswerToReset() const = 0;
    // Protocol number (0 for T=0, 1 for T=1); by default from the answer to reset.
    virtual int Protocol() const;
    virtual void PowerOn() {}
    virtual void PowerOff() {}
    // One command-response exchange; the response ends with SW1 SW2. An
    // empty response is no answer at all (the reader finds the card mute)...
    virtual Bytes Exchange(const Bytes &command) = 0;
    // ...unless this says, right after it, that the card answered with no
    // bytes: the reader then delivers the empty answer as a success.
    virtual bool AnsweredEmpty() const { return false; }
};

// Builds a card from its scenario object; `where` is for error messages.
using CardFactory =
    std::function<std::shared_ptr<CardModel>(const Json &definition, const std::string &where)>;
void RegisterCardModel(const std::string &model, CardFactory factory);
// Builds a card by the definition's "model" (default "scripted").
std::shared_ptr<CardModel> MakeCard(const Json &definition, const std::string &where);

// Protocol of an answer to reset: the low half of the last TD byte, 0 when
// there is none; -1 when the interface bytes run past its end.
int ProtocolFromAtr(const Bytes &atr);

// The scenario's named cards ("cards": {"name": definition}). A name always refers
// to the same card object, so the card keeps its state when it is removed
// and inserted again; an definition written in place makes a new card.
class CardLibrary
{
  public:
    explicit CardLibrary(const Json &cards);
    std::shared_ptr<CardModel> Resolve(const Json &ref, const std::string &where) const;

  private:
    std::map<std::string, std::shared_ptr<CardModel>> named_;
};

} // namespace padsim

#endif
