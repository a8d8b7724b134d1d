// iso_sam.h - the simulated ISO SAM (model "isoSam"), spoken to with class
// 0x00 ISO 7816-4/-8 commands:
//
//   A4 SELECT: P1 0x00 without data selects the master file, P1 0x04 a DF
//      by (the start of) its name; P2 0x00 answers the FCI, 0x0C nothing.
//      The FCI is 6F { [84 name] A5 { DF50 identification bytes } }
//   22 MANAGE SECURITY ENVIRONMENT (P1 0x41): kept, answers 90 00. Two
//      forms set up the purse scheme (purse_scheme.h): P2 0xA4 with
//      84 01 k 94 08 card-identifier, the card authentication with A[k - '0'];
//      P2 0xB4 with 84 01 r 87 08 c2 94 (08 or 10) identity-block [c1], the
//      secured commands' MAC under the key of reference r. A known form
//      with a key the SAM has not answers 6A 88.
//      The EMV purse's forms carry 94 10 d ~d: P2 0xA4 with 84 01 K for the
//      application's cryptogram, P2 0xB4 with 84 01 42 and 87 08 for the
//      debit's MAC, each under the card key of d (emv_purse_app.h).
//   84 GET CHALLENGE: 8 bytes, the scenario's in turn, then random ones
//   82 EXTERNAL AUTHENTICATE: data, then an 8-byte cryptogram, which must be
//      the retail MAC under the authentication key, from a zero chaining
//      value, over the data followed by the last challenge, padded with
//      0x00 to whole blocks: 90 00, else 63 00; without a challenge 69 85.
//      The challenge is used up either way. After the purse form of P2
//      0xA4 the data are the first 8 bytes of the identification file and
//      the cryptogram the card's (RetailMac under the card key, chained
//      from the challenge).
//   2A 8E 80 PERFORM SECURITY OPERATION, compute cryptographic checksum:
//      the retail MAC under the checksum key, from a zero chaining value,
//      over the data padded with 0x00 to whole blocks; after the purse form
//      of P2 0xB4 the MAC of the secured command under its session key,
//      chained from c2
//   C0 GET RESPONSE
//
// On T=0 (the default answer to reset) a command that has answer data and
// command data (SELECT, the checksum) answers 61 xx and the data come with
// GET RESPONSE; a command that only has answer data answers 6C xx when its
// Le is not the length of the answer. On other protocols the data come at
// once. The answer to reset has 15 historical bytes ending 83 90 00.
#ifndef PADSIM_ISO_SAM_H
#define PADSIM_ISO_SAM_H

#include <deque>

#include "schemes/purse_scheme.h"
#include "sams/sam_base.h"

namespace padsim
{

constexpr uint8_t kIsoSamClass = 0x00;

class IsoSam : public SamBase
{
  public:
    IsoSam(const Json &definition, const std::string &where);
    std::string Model() const override { return "isoSam"; }
    Bytes Exchange(const Bytes &command) override;

  protected:
    // The cryptogram EXTERNAL AUTHENTICATE expects for its data.
    virtual Bytes ExpectedAuthentication(const Bytes &data, const Bytes &challenge) const;

    // Answer data of a command that also carried data: 61 xx on T=0.
    Bytes AnswerWithData(Bytes data);
    // Answer data of a command that only asked for data: 6C xx when the Le
    // does not fit.
    Bytes AnswerOutgoing(const Apdu &a, const Bytes &data);

  private:
    Bytes SelectCommand(const Apdu &a);
    Bytes SetSecurityEnvironment(const Apdu &a);
    Bytes GetChallenge(const Apdu &a);
    Bytes ExternalAuthenticate(const Apdu &a);
    Bytes ComputeChecksum(const Apdu &a);
    Bytes GetResponse(const Apdu &a);
    Bytes Fci(const Bytes *name) const;
    // The purse forms of MANAGE SECURITY ENVIRONMENT: 0 when the data are
    // not one (kept as any other environment), else the status.
    uint16_t PurseEnvironment(uint8_t p2, const Bytes &data);
    // The EMV purse's forms (emv_purse_app.h): 0 when the objects are not one.
    uint16_t EmvPurseEnvironment(uint8_t p2, std::map<uint8_t, Bytes> &objects);

    Bytes samId_;
    Bytes fci_; // replaces the master file's FCI when given
    std::vector<Bytes> names_;
    std::deque<Bytes> challenges_;
    Bytes authKey_;
    Bytes checksumKey_;
    PurseScheme purse_;
};

} // namespace padsim

#endif
