// purse_scheme.h - the keys and MACs of the purse scheme, shared by the
// simulated purse card and both simulated SAMs, built on the two-key
// triple-DES steps of the domestic scheme.
//
// All keys of a device come from one base key (the scenario's "purseKey",
// else the scheme's test key):
//   authentication master key A[n], n 0..9 = Derive(base, 00 00 00 00 00 00 41 n)
//   MAC master key M(p, k) of profile byte p, key number k
//                                        = Derive(base, p k 00 00 00 00 00 00)
// where Derive is DomesticDeriveStep. The pair (52, 4) is the same key as
// (52, 1), so that the ISO SAM's reference '7' and the proprietary SAM's
// key 4 of profile 0x52 agree.
//
// Card authentication: card key = Derive(A[n], card identifier); the
// cryptogram is RetailMac(card key, challenge, first 8 bytes of the
// identification file).
//
// Secured commands: K = Derive(M(p, k), identity block), then, when a card
// key was set with challenge c1, K = Derive(K, c1); the MAC is
// RetailMac(K, c2, MAC input) with c2 the card's last challenge.
#ifndef PADSIM_PURSE_SCHEME_H
#define PADSIM_PURSE_SCHEME_H

#include <string>

#include "util.h"

namespace padsim
{

// The file of the purse card whose contents identify it.
constexpr uint16_t kPurseIdentificationFile = 0x4000;
// Authentication master keys A[0] to A[9].
constexpr int kPurseAuthKeys = 10;

// A MAC master key by profile byte and key number.
struct PurseKeyPair {
    uint8_t profile = 0;
    uint8_t key = 0;
    bool operator==(const PurseKeyPair &o) const { return profile == o.profile && key == o.key; }
};

// The pair whose key this one uses: (52, 4) is (52, 1); others are their own.
PurseKeyPair CanonicalPurseKey(PurseKeyPair pair);
// The pair of an ISO SAM key reference: '6' (52,0), '7' (52,1), '8' (52,2),
// '9' (52,5), ':' (62,2); false for any other reference.
bool PurseKeyOfReference(uint8_t reference, PurseKeyPair *out);

// Card identifier: 3F 00, then the low nibbles of bytes 5 to 16 of the
// identification file packed two a byte; empty when the file is shorter.
Bytes PurseCardIdentifier(const Bytes &identificationFile);
// Identity block of a secured command: the file identifier (high byte
// first), then the PAN digits at positions 3 to 14 as 6 BCD bytes (the low
// nibble of each character; digits past the PAN's end count as 0).
Bytes PurseIdentityBlock(uint16_t fileId, const std::string &pan);

class PurseScheme
{
  public:
    // The scheme's test base key.
    static Bytes TestBaseKey();
    explicit PurseScheme(Bytes baseKey = TestBaseKey());
    // From a device's scenario object: its "purseKey" (16 bytes in hex),
    // else the test base key.
    static PurseScheme FromScenario(const Json &definition, const std::string &where);

    // A[n]; empty when n is not 0 to 9.
    Bytes AuthMasterKey(int n) const;
    // M(p, k) of the canonical pair.
    Bytes MacMasterKey(PurseKeyPair pair) const;
    // Derive(A[n], card identifier); empty when n is out of range or the
    // identifier is not 8 bytes.
    Bytes CardAuthKey(int n, const Bytes &cardIdentifier) const;
    // Derive(M(p, k), identity block), then Derive(.., c1) when c1 is not empty.
    Bytes SessionKey(PurseKeyPair pair, const Bytes &identityBlock, const Bytes &c1) const;

  private:
    Bytes base_;
};

// RetailMac(key, iv, data padded with 0x00 to whole blocks): the card
// authentication cryptogram (iv the challenge) and the MAC of a secured
// command (iv the card's challenge c2). Empty when a length is wrong.
Bytes PurseMac(const Bytes &key16, const Bytes &iv8, const Bytes &data);

} // namespace padsim

#endif
