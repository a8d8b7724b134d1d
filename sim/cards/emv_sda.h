// emv_sda.h - the certificate chain of static data authentication as the
// simulated EMV card serves it: the issuer public key certificate signed
// with a CA test key, the issuer key's remainder and exponent, and the
// signed static application data signed with the issuer test key. Knobs
// spoil one field at a time so that a terminal's check of it fails.
#ifndef PADSIM_EMV_SDA_H
#define PADSIM_EMV_SDA_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cards/test_keys.h"
#include "util.h"

namespace padsim
{

// An RSA key pair loaded from a test key.
class RsaKeyPair
{
  public:
    explicit RsaKeyPair(const TestKey &key);
    ~RsaKeyPair();
    RsaKeyPair(const RsaKeyPair &) = delete;
    RsaKeyPair &operator=(const RsaKeyPair &) = delete;

    const Bytes &Modulus() const { return modulus_; }
    const Bytes &Exponent() const { return exponent_; }
    // block ^ d mod n; the block has the modulus' length and lies below it.
    Bytes PrivateOperation(const Bytes &block) const;
    // The shared key pair of a test key (loaded once).
    static std::shared_ptr<const RsaKeyPair> Of(const TestKey &key);

  private:
    struct Key;
    std::unique_ptr<Key> key_;
    Bytes modulus_;
    Bytes exponent_;
};

// The knobs, each spoiling one check of the chain.
const std::vector<std::string> &SdaSpoilNames();

struct SdaParams {
    std::shared_ptr<const RsaKeyPair> ca;
    std::shared_ptr<const RsaKeyPair> issuer;
    Bytes pan;                // value of tag 0x5A
    int issuerIdDigits = 6;   // leftmost PAN digits in the certificate, 3 to 8
    Bytes expiry{0x12, 0x35}; // MMYY, BCD
    Bytes serial{0x00, 0x00, 0x01};
    Bytes dac{0xDA, 0xC1}; // data authentication code
    std::set<std::string> spoil;
};

struct SdaObjects {
    Bytes certificate; // tag 0x90
    Bytes remainder;   // tag 0x92, empty when the key fits
    bool serveRemainder = false;
    Bytes exponent;   // tag 0x9F32
    Bytes signedData; // tag 0x93
};

// True when the issuer key does not fit the certificate.
bool NeedsRemainder(const SdaParams &params);
// The objects for the static data (the marked records and the values of
// the tag list, in that order). Throws ScenarioError for a PAN too short
// for the identifier.
SdaObjects BuildSdaObjects(const SdaParams &params, const Bytes &staticData);

} // namespace padsim

#endif
