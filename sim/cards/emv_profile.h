// emv_profile.h - what the simulated EMV card holds, read from its scenario
// object: directories, applications with their FCI, processing options,
// records and cryptogram settings, the PIN, and the data objects the card
// derives itself (the AFL, the certificate chain of static data
// authentication put into records of its own).
#ifndef PADSIM_EMV_PROFILE_H
#define PADSIM_EMV_PROFILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/emv_sda.h"
#include "util.h"

namespace padsim
{

class EmvPurseApp;

// BER-TLV helpers for the card's data.
Bytes TagBytes(uint32_t tag);
Bytes Tlv(uint32_t tag, const Bytes &value);
// One level of BER-TLV into (tag, value) pairs; false when malformed.
bool ParseTlv(const Bytes &data, std::vector<std::pair<uint32_t, Bytes>> *out);
// Sum of the lengths a DOL asks for; -1 when the DOL is malformed.
int DolDataLength(const Bytes &dol);
// The entries of a DOL as (tag, length); false when the DOL is malformed.
bool ParseDol(const Bytes &dol, std::vector<std::pair<uint32_t, size_t>> *out);
// The value a DOL's data hold for a tag; nullopt when the DOL does not ask
// for it or the data are shorter than the DOL.
std::optional<Bytes> DolValue(const Bytes &dol, const Bytes &data, uint32_t tag);

struct EmvRecord {
    Bytes data;            // the value of template 0x70, or the whole record
    bool templated = true; // false: served without template 0x70
    bool sda = false;      // among the records signed for static data authentication
    Bytes Served() const { return templated ? Tlv(0x70, data) : data; }
};

// A directory file (DDF): its name and the records of its SFI.
struct EmvDirectory {
    Bytes name;
    int sfi = 1;
    Bytes fciExtra;             // more data objects in template 0xA5
    std::vector<Bytes> records; // values of template 0x70
};

// A CA key a card uses, for the terminal's configuration.
struct EmvCaKey {
    Bytes rid;
    uint8_t index = 0;
    std::shared_ptr<const RsaKeyPair> key;
};

struct EmvApplication {
    Bytes aid;
    std::string label;
    int priority = -1; // value of tag 0x87; -1 none
    Bytes pdol;
    Bytes fciExtra;
    bool blocked = false;
    int gpoFormat = 2;
    Bytes gpoRefuse; // status bytes answered to GET PROCESSING OPTIONS
    Bytes aip;
    Bytes afl;
    std::map<int, std::vector<EmvRecord>> records; // by SFI

    // GENERATE AC.
    int acFormat = 2;
    int cid = -1; // fixed CID byte; -1: what the terminal asked for
    Bytes iad;
    uint16_t atc = 0;
    Bytes masterKey;
    bool spoilCryptogram = false;
    Bytes acRefuse;

    // Online processing, with an issuer key of its own ("issuerKey"): the
    // cryptograms are the online scheme's (schemes/online_scheme.h), and
    // the card takes the second GENERATE AC, EXTERNAL AUTHENTICATE and
    // issuer script commands.
    Bytes issuerKey;                         // empty: none, and none of this
    bool declineApprovalWithoutArpc = false; // TC asked, ARPC not verified: AAC
    bool declineApproval = false;            // every TC asked at the second AC: AAC
    Bytes secondAcRefuse;                    // status bytes answered to the second AC
    Bytes externalAuthRefuse;                // ... to EXTERNAL AUTHENTICATE
    Bytes scriptRefuse;                      // ... to every script command, not carried out
    Bytes scriptWarning; // carries script commands out and answers these status bytes
    bool Online() const { return !issuerKey.empty(); }

    // Derived from the records.
    Bytes pan, issuerCountry, panSequence;
    int pdolLength = 0;
    int cdol1Length = -1; // -1: no CDOL1 in the records
    Bytes cdol1, cdol2;   // 8C and 8D of the records
    int cdol2Length = -1; // -1: no CDOL2 in the records (read for online ones only)
    std::optional<EmvCaKey> caKey;

    // The purse application it carries ("purse"), or none; its state
    // (balance, counters, log) lives as long as the card.
    std::shared_ptr<EmvPurseApp> purse;

    const EmvRecord *Record(int sfi, int number) const;
    // Issuer application data byte 3 is 0x0C: the domestic scheme.
    bool Domestic() const { return iad.size() >= 7 && iad[2] == 0x0C; }
};

struct EmvProfile {
    Bytes atr;
    int protocol = -1; // -1: from the answer to reset
    bool blocked = false;
    std::string pin = "1234";
    int pinTries = 3;
    bool pinTryCounterReadable = true;
    std::vector<EmvDirectory> directories; // the PSE first, when there is one
    std::vector<EmvApplication> applications;
};

EmvProfile ParseEmvProfile(const Json &definition, const std::string &where);
// Every card definition of the EMV model anywhere in the scenario, in order
// ("emv card N" in messages).
void CollectEmvCards(const Json &value, std::vector<const Json *> *out);

} // namespace padsim

#endif
