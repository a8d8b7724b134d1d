// proprietary_sam.h - the simulated proprietary SAM (model "proprietarySam"),
// spoken to with class 0x01:
//
//   A4 select file (Lc 2: identifier; Lc 1: identifier high byte, low 0x00)
//   A0 read the current file's first Le bytes
//   86 load an 8-byte block
//   E8 derive key: the first derivation after a select, a verification or a
//      MAC starts from the master key of the current DF, each further one
//      from the key derived before; it takes the loaded block
//   4E verify cryptogram: data, then the 8-byte cryptogram; the retail MAC
//      under the derived key, chained from the loaded block, over the data
//      padded with 0x00 to whole blocks: 90 00 when it matches, 6A 80 when not
//   54 compute MAC over the data (as 4E), then 5A gives its 8 bytes
//   B0 read binary of the current file at offset P1 P2
//
// A derivation with any P2 but 0x00 (the domestic cryptograms use 0x02)
// starts from the domestic master key; one with P2 0x00 (the purse scheme, purse_scheme.h)
// from the authentication master key A[P1] when no DF or the master file
// 0x0000 is the key context (card authentication), and from the MAC master
// key M(p, P1) when DF 0x6F00 + p is (secured commands of profile p).
//
// The EMV purse (emv_purse_app.h) selects DF 0x6F82 and EF 0xC300 and
// derives with P2 0x02 as the domestic check does, from the EMV purse
// master key of the mode in P1 (0 authentication, 2 debit).
//
// The domestic cryptogram check selects DF 0x6F62 (whose master key is the
// scenario's "masterKey", else the scheme's test key) and EF 0xC300, loads
// block A and derives, loads block B and derives, loads block C (the MAC's
// chaining value) and verifies. Out of order (derivation without a block,
// verification or MAC without a derived key and a block) answers 69 85.
// Its answer to reset has 12 historical bytes, so the terminal does not take
// it for an ISO SAM.
#ifndef PADSIM_PROPRIETARY_SAM_H
#define PADSIM_PROPRIETARY_SAM_H

#include "schemes/purse_scheme.h"
#include "sams/sam_base.h"

namespace padsim
{

constexpr uint8_t kProprietarySamClass = 0x01;

class ProprietarySam : public SamBase
{
  public:
    ProprietarySam(const Json &definition, const std::string &where);
    std::string Model() const override { return "proprietarySam"; }

  protected:
    // The master key a derivation starts from; null when the DF holds none.
    // The key number (P1 of the derivation) does not choose among the
    // domestic DF's keys: it has one. It chooses the EMV purse's.
    virtual const Bytes *MasterKey(uint16_t df, uint8_t keyNumber) const;

  private:
    Bytes SelectFile(const Apdu &a);
    Bytes ReadData(const Apdu &a);
    Bytes LoadBlock(const Apdu &a);
    Bytes DeriveKey(const Apdu &a);
    Bytes VerifyCryptogram(const Apdu &a);
    Bytes ComputeMac(const Apdu &a);
    Bytes GetMac(const Apdu &a);
    Bytes ReadBinary(const Apdu &a);
    // The MAC of the chain (derived key, loaded block) over data; empty
    // when the chain is not ready.
    Bytes ChainMac(const Bytes &data);
    // The purse scheme's master key of a derivation with P2 0x00; empty
    // when the key context holds none for that key number.
    Bytes PurseMasterKey(int df, uint8_t keyNumber) const;

    std::map<uint16_t, Bytes> masterKeys_;
    // The EMV purse's master keys of DF 0x6F82 by derivation mode (P1 0
    // authentication, 2 debit; emv_purse_app.h).
    std::map<uint8_t, Bytes> emvPurseKeys_;
    PurseScheme purse_;
};

} // namespace padsim

#endif
