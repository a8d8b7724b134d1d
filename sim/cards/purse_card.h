// purse_card.h - the simulated purse card (model "purseCard"): the answer to
// reset with the purse historical bytes and the card status word, a tree of
// files with 2-byte identifiers and the FCIs the terminal reads, SELECT with
// GET RESPONSE (template 0x85), READ BINARY, READ RECORD, GET CHALLENGE,
// the PIN with its try counter, INTERNAL and EXTERNAL AUTHENTICATE, SET KEY
// and the secured commands (UPDATE BINARY, UPDATE RECORD, INVALIDATE),
// whose MACs it checks with the purse scheme (purse_scheme.h): the debit of
// a value file with its certificate, the log records, the invalidation.
// A fault knob replaces or loses chosen answers or commands for torn
// writes. Commands (class 0xA0) sit in a table by INS and work on one
// PurseCardState; a secured command is checked in one place and its plain
// command handed to the handler registered for its INS, so further ones
// plug in beside them.
#ifndef PADSIM_PURSE_CARD_H
#define PADSIM_PURSE_CARD_H

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "card.h"
#include "schemes/purse_scheme.h"
#include "sams/sam_base.h"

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
    // The MAC keys a secured command on this file may use; empty: the
    // defaults of its instruction.
    std::vector<PurseKeyPair> macKeys;
    // A file of records (records may be empty) and the most a log keeps.
    bool recordFile = false;
    size_t recordSize = 0;
    size_t maxRecords = 0;
    // A value file: UPDATE BINARY carries a debit block, and its FCI shows
    // the product's balance in bytes 22-24.
    bool value = false;
    bool ownBalance = false; // the FCI's balance was given, not the product's
    bool builtFci = true;    // the model's own FCI, kept in step with the file
};

// A secured command whose MAC has been checked: the plain command it
// carries and the file it works on.
struct PurseSecuredCommand {
    uint8_t ins = 0, p1 = 0, p2 = 0;
    uint32_t counter = 0; // the 24-bit value of the MAC input
    Bytes data;
    PurseFile *target = nullptr;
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
    PurseScheme scheme; // the card's keys
    // Kept across power cycles: the PIN try counter, and in root the file
    // contents and invalidations that secured commands change.
    int pinTriesLeft = 3;
    // Session.
    std::vector<PurseFile *> levels; // entered levels, the innermost last
    PurseFile *current = nullptr;    // the current file
    int recordPointer = 0;           // the last record read, 0 for none
    bool pinVerified = false;
    Bytes challenge; // the last challenge, until SET KEY or a secured command takes it
    bool cardKeySet = false;
    uint8_t cardKeyNumber = 0;
    Bytes cardKeyChallenge;             // c1, the challenge SET KEY took
    Bytes certificateRequest;           // the data of the last accepted EXTERNAL AUTHENTICATE
    Bytes pending;                      // answer data waiting for GET RESPONSE
    Bytes lastDebit;                    // the debit block this session carried out
    const PurseFile *debited = nullptr; // its value file
    bool mute = false;                  // pulled out: no answer until the next power-on

    void ResetSession();
    // The innermost entered level that is a directory.
    PurseFile *CurrentDirectory() const;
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
    bool AnsweredEmpty() const override { return answeredEmpty_; }

  private:
    // The scenario's "fail" knob: a command of one INS answered with other
    // bytes instead (carried out first or not), or its answer lost, or the
    // command lost, or the card pulled out while it carries it out.
    enum class FaultKind { kAnswer, kAnswerLost, kCommandLost, kPulled };
    struct Fault {
        uint8_t ins = 0;
        FaultKind kind = FaultKind::kAnswer;
        Bytes answer;          // kAnswer
        bool carryOut = false; // kAnswer, kPulled: the command was carried out first
        int64_t skip = 0;
        int64_t times = 0;
        int64_t seen = 0;
        int64_t used = 0;
    };
    void ParseFaults(const Json &fail, const std::string &where);
    const Fault *FaultFor(uint8_t ins);
    // One command without the fault knob.
    Bytes Handle(const Bytes &command);

    using Handler = std::function<Bytes(const Apdu &)>;
    using SecuredHandler = std::function<Bytes(const PurseSecuredCommand &)>;
    struct Entry {
        Direction direction;
        Handler handler;
    };
    void Register(uint8_t ins, Direction direction, Handler handler);
    // A secured command: Secured checks it, then the handler gets the plain
    // command.
    void RegisterSecured(uint8_t ins, SecuredHandler handler);

    // Checks a secured command (layout, the challenge, the MAC of a key the
    // target file accepts) and hands its plain command to the handler of
    // its INS. The challenge and the card key are used up either way.
    Bytes Secured(const Apdu &a);
    // The key pairs a secured command with this INS may use on the file.
    std::vector<PurseKeyPair> MacKeysFor(uint8_t ins, const PurseFile &target) const;
    // The first transparent file 0x4000 of the tree; null when there is none.
    const PurseFile *IdentificationFile() const;
    // The PAN of the identification file's track text.
    std::string Pan() const;

    Bytes Select(const Apdu &a);
    Bytes GetResponse(const Apdu &a);
    Bytes ReadBinary(const Apdu &a);
    Bytes ReadRecord(const Apdu &a);
    Bytes GetChallenge(const Apdu &a);
    Bytes Verify(const Apdu &a);
    Bytes InternalAuthenticate(const Apdu &a);
    Bytes ExternalAuthenticate(const Apdu &a);
    Bytes SetKey(const Apdu &a);
    Bytes UpdateBinary(const PurseSecuredCommand &c);
    Bytes UpdateRecord(const PurseSecuredCommand &c);
    Bytes Invalidate(const PurseSecuredCommand &c);
    // UPDATE BINARY on a value file: the debit block.
    Bytes Debit(const PurseSecuredCommand &c);
    // The value file's contents after a debit and EXTERNAL AUTHENTICATE:
    // the date-time block and the 16-byte certificate; empty when there is
    // none to give.
    Bytes CertificateContents(const PurseFile &f) const;

    std::map<uint8_t, Entry> commands_;
    std::map<uint8_t, SecuredHandler> secured_;
    std::vector<Fault> faults_;
    PurseCardState state_;
    bool answeredEmpty_ = false; // the last answer was the knob's empty one
};

} // namespace padsim

#endif
