// emv_purse_app.h - the purse application that an EMV card may carry
// (the "purse" object of an application of the emv model): its answer to
// SELECT, its purse record, the counter, balance and log it keeps across
// power cycles, the INTERNAL AUTHENTICATE whose cryptogram a SAM checks,
// and the secured UPDATE RECORD (class 0xA4) that debits it.
//
// Keys, all from the purse scheme's base key (purse_scheme.h), with the
// diversification data d = bytes 2 to 9 of the purse identifier 0xDF5D:
//   proprietary SAM, mode m (0 authentication, 2 debit):
//     master M(0xE0 | m, 0); card key = Derive(Derive(master, block A),
//     block B), block A = identifier bytes 0-2, low nibble of AID byte 0,
//     AID byte 1, 00 00 00; block B = d. MACs are retail MACs from a zero
//     chaining value over data filled with 0x80 and 0x00 bytes.
//   ISO SAM, mode m and key reference K (m 0: the SAM's K; m 2: 0x42):
//     master M(0xE8 | m, K); card key = Derive(master, d). The cryptogram
//     is the retail MAC chained from the SAM's challenge over the data
//     filled with 0x00; the debit MAC starts from a zero chaining value.
// The card tells the SAM kind of INTERNAL AUTHENTICATE by its key number
// (low half of P2: 8 the proprietary SAM) and that of the update by the
// SFI (5 proprietary, 3 ISO).
#ifndef PADSIM_EMV_PURSE_APP_H
#define PADSIM_EMV_PURSE_APP_H

#include <deque>
#include <optional>
#include <string>

#include "schemes/purse_scheme.h"
#include "util.h"

namespace padsim
{

// The master key of the EMV purse for a SAM kind, mode and key reference
// (the proprietary SAM's reference is 0).
Bytes EmvPurseMasterKey(const PurseScheme &scheme, bool isoSam, uint8_t mode, uint8_t reference);

// What the purse answers to a command: the data and status, to be sent as
// the card sends any answer (61 xx on T=0), at once (direct), or nothing
// at all (mute: the reader gets no answer).
struct EmvPurseAnswer {
    Bytes data;
    uint16_t sw = 0x9000;
    bool direct = false;
    bool mute = false;
};

class EmvPurseApp
{
  public:
    EmvPurseApp(const Json &definition, const Bytes &aid, const std::string &where);

    // The whole answer data to SELECT: 0x6F { 0x84 AID, 0xA5 { 0xBF0C
    // { 0xDF5D } } } followed by 0xE6 with the purse data.
    Bytes SelectAnswer() const;
    // The status of SELECT (0x9000 unless the scenario says otherwise).
    uint16_t SelectStatus() const { return selectStatus_; }
    // A command to the selected purse application; nullopt when it is not
    // one of the purse's (the EMV card answers it).
    std::optional<EmvPurseAnswer> Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                          const Bytes &data, bool hasData);
    // The card was powered off or on.
    void Reset() { mute_ = false; }

  private:
    EmvPurseAnswer GetData(uint8_t p1, uint8_t p2, bool hasData) const;
    EmvPurseAnswer ReadRecord(uint8_t p1, uint8_t p2) const;
    EmvPurseAnswer InternalAuthenticate(uint8_t p1, uint8_t p2, const Bytes &data) const;
    EmvPurseAnswer UpdateRecord(uint8_t p1, uint8_t p2, const Bytes &data);
    Bytes CardKey(bool isoSam, uint8_t mode, uint8_t reference) const;
    Bytes PurseTemplate() const;
    Bytes ListedValues() const;

    Bytes aid_;
    Bytes id_;
    Bytes currency_;
    Bytes exponent_;
    uint32_t balance_ = 0;
    uint16_t transactionCounter_ = 0;
    uint32_t counter_ = 0;
    Bytes expiry_;
    bool expiryInE5_ = true;
    Bytes authList_; // the value of 0xDF09
    Json e6Overrides_;
    Bytes record_; // value of template 0x70 of record 1 of SFI 4; empty: none
    bool haveRecord_ = true;
    std::deque<Bytes> log_; // newest first
    uint16_t selectStatus_ = 0x9000;
    Bytes updateStatus_;            // the card's own status to the update, when given
    bool updateCarriedOut_ = false; // carried out before that status answers
    std::string certificate_ = "getResponse";
    std::string loseAnswer_; // "", "before", "after", "afterThenMute"
    bool spoilCryptogram_ = false;
    bool mute_ = false;
    PurseScheme scheme_;
};

} // namespace padsim

#endif
