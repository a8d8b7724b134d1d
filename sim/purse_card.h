// purse_card.h - the simulated purse card (model "purseCard"): the answer to
// reset with the purse historical bytes and the card status word, a tree of
// files with 2-byte identifiers and the FCIs the terminal reads, SELECT with
// GET RESPONSE (template 0x85), READ BINARY, READ RECORD, GET CHALLENGE and
// the PIN with its try counter. Commands (class 0xA0) sit in a table by INS
// and work on one PurseCardState, so further commands plug in beside them.
#ifndef PADSIM_PURSE_CARD_H
#define PADSIM_PURSE_CARD_H

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "card.h"
#include "sam_base.h"

namespace padsim
{

void RegisterPurseCard(std::map<std::string, CardFactory> &registry);

// One file of the card: a directory (children), a transparent file (data)
// or a file of records.
struct PurseFile {
    uint16_t id = 0;
    bool directory = false;
    Bytes data;
    std::vector<Bytes> records;
    std::vector<PurseFile> children;
    Bytes fci;                // as handed out after SELECT
    bool invalidated = false; // SELECT answers 62 84
};

// Everything the card holds and remembers; the session part is lost at
// power-off.
struct PurseCardState {
    // Fixed by the scenario.
    Bytes atr;
    PurseFile root; // unnamed top level; the scenario's "files" are its children
    std::string pin;
    int pinControl = 2;
    int pinTriesMax = 3;
    // Kept across power cycles.
    int pinTriesLeft = 3;
    // Session.
    std::vector<const PurseFile *> levels; // entered levels, the innermost last
    const PurseFile *current = nullptr;    // the current file
    int recordPointer = 0;                 // the last record read, 0 for none
    bool pinVerified = false;
    Bytes challenge;
    Bytes pending; // answer data waiting for GET RESPONSE

    void ResetSession();
};

class PurseCard : public CardModel
{
  public:
    PurseCard(const Json &definition, const std::string &where);
    std::string Model() const override { return "purseCard"; }
    Bytes AnswerToReset() const override { return state_.atr; }
    void PowerOn() override { state_.ResetSession(); }
    void PowerOff() override { state_.ResetSession(); }
    Bytes Exchange(const Bytes &command) override;

  private:
    using Handler = std::function<Bytes(const Apdu &)>;
    struct Entry {
        Direction direction;
        Handler handler;
    };
    void Register(uint8_t ins, Direction direction, Handler handler);

    Bytes Select(const Apdu &a);
    Bytes GetResponse(const Apdu &a);
    Bytes ReadBinary(const Apdu &a);
    Bytes ReadRecord(const Apdu &a);
    Bytes GetChallenge(const Apdu &a);
    Bytes Verify(const Apdu &a);

    std::map<uint8_t, Entry> commands_;
    PurseCardState state_;
};

} // namespace padsim

#endif
