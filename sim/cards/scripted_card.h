// scripted_card.h - a card whose answers come from a table in the scenario:
// command patterns (hex, "??" for any byte, a trailing "*" for any rest) with
// one response or a list of responses for successive matches.
#ifndef PADSIM_SCRIPTED_CARD_H
#define PADSIM_SCRIPTED_CARD_H

#include <map>
#include <vector>

#include "card.h"

namespace padsim
{

class ScriptedCard : public CardModel
{
  public:
    ScriptedCard(const Json &definition, const std::string &where);

    std::string Model() const override { return "scripted"; }
    Bytes AnswerToReset() const override { return atr_; }
    int Protocol() const override;
    Bytes Exchange(const Bytes &command) override;

    // A command pattern: bytes, -1 for a wildcard byte, and whether any rest
    // may follow.
    struct Pattern {
        std::vector<int> bytes;
        bool prefix = false;
        bool Matches(const Bytes &command) const;
    };
    static bool ParsePattern(const std::string &text, Pattern *out);

  private:
    struct Entry {
        Pattern pattern;
        std::vector<Bytes> responses; // successive matches; the last one repeats
        int64_t times = 0;            // uses allowed, 0 unlimited
        int64_t used = 0;
    };
    Bytes atr_;
    int protocol_ = -1; // -1: from the answer to reset
    std::vector<Entry> entries_;
    Bytes default_;
};

void RegisterScriptedCard(std::map<std::string, CardFactory> &registry);

} // namespace padsim

#endif
