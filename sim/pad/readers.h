// readers.h - the smart-card readers 'A' (customer card) to 'E' (SAMs), each
// empty or holding a card model, and the offline PIN entry in which the pad
// itself sends the VERIFY command to the card in reader 'A'.
//
// Reader status byte in the answers:
//   0x00 card present and powered      0x02 card does not answer (mute)
//   0x03 no card                       0x04 card present, not powered
// A scenario may replace the status of chosen answers (status overrides).
#ifndef PADSIM_READERS_H
#define PADSIM_READERS_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "card.h"
#include "context.h"
#include "pad/display.h"
#include "pad/pin_entry.h"

namespace padsim
{

constexpr uint8_t kStatusPowered = 0x00;
constexpr uint8_t kStatusMute = 0x02;
constexpr uint8_t kStatusNoCard = 0x03;
constexpr uint8_t kStatusUnpowered = 0x04;

// Replaces the status of the next `times` answers of a kind ("presence",
// "power", "exchange", "verify" or "any"); times 0: for good.
struct StatusOverride {
    std::string on = "any";
    uint8_t status = 0;
    int64_t times = 1;
};
StatusOverride ParseOverride(const Json &value, const std::string &where);
bool IsReaderLetter(char c);
char ParseReaderLetter(const Json &value, const std::string &where);

class Readers
{
  public:
    Readers(PadContext &ctx, Display &display, PadHooks *&hooks,
            std::function<void()> screenChanged, const CardLibrary &cards, const Json &scenario);

    void SlotStatus(); // "97"
    // "FF" L ...: status, power off, power on, exchanges. false when the text
    // is not a reader command.
    bool Command(const std::string &text);
    void PinPrompt(const std::string &text); // "FF84"
    void Verify(const std::string &text);    // "FFAA"
    void Abort();                            // "72"

    // Interactive mode: an offline PIN prompt with no scripted outcome left
    // waits for the page's answer instead of timing out.
    void WaitForPage(bool on) { waitForPage_ = on; }
    bool PromptWaitingForPage() const { return pageWait_; }
    void AnswerFromPage(const PinOutcome &outcome);

    void Insert(char letter, std::shared_ptr<CardModel> card, const std::string &label);
    void Remove(char letter);
    void AddOverride(char letter, const StatusOverride &o);

  private:
    struct Reader {
        char letter = 'A';
        std::shared_ptr<CardModel> card;
        std::string label;
        bool powered = false;
        std::deque<StatusOverride> overrides;
        int64_t presencePolls = 0;
        int64_t powerOffs = 0;
    };
    Reader &Get(char letter) { return readers_[letter - 'A']; }
    uint8_t Apply(Reader &r, const std::string &kind, uint8_t actual);
    uint8_t PresenceStatus(const Reader &r) const;
    // Hands the command to the card when it can take it; the status to report
    // goes to *status. Empty when the card got nothing.
    Bytes Exchange(Reader &r, const Bytes &command, const std::string &kind, const Json &details,
                   uint8_t *status);
    void Presence(Reader &r, const std::string &answerPrefix, bool hex4);
    void EndPrompt(const PinOutcome &outcome);

    PadContext &ctx_;
    Display &display_;
    PadHooks *&hooks_;
    std::function<void()> screenChanged_;
    Reader readers_[5];
    std::deque<PinOutcome> offline_;
    std::string enteredPin_;
    bool pinEntered_ = false;
    bool pinHidden_ = false; // typed on the page: kept out of the transcript
    TimerQueue::Id timer_ = 0;
    bool waitForPage_ = false;
    bool pageWait_ = false;
};

} // namespace padsim

#endif
