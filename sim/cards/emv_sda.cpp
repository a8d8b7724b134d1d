// emv_sda.cpp - issuer public key certificate and signed static
// application data, made with the embedded test keys through OpenSSL.
#include "cards/emv_sda.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>

namespace padsim
{

// Builds the two RSA-signed blocks that a terminal recovers and checks in static data
// authentication. BuildSdaObjects lays out a certificate around the issuer modulus, hashes it and
// signs it with the CA key, then signs a hash over the static data with the issuer key. Both key
// pairs can come from a mutex-guarded cache, so one parsed key serves many cards. The order of
// steps decides what a knob spoils: fields changed before hashing are hashed as changed, so the
// hash still agrees, while bytes are added or cut only after it.
struct RsaKeyPair::Key {
    EVP_PKEY *pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace
{

// Passing a null BIGNUM makes OpenSSL allocate one, which is freed here. The bytes are big-endian
// without leading zeros, so an exponent of 65537 gives 01 00 01.
Bytes BigNumParam(EVP_PKEY *pkey, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1)
        throw std::runtime_error(std::string("test key without ") + name);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Bytes Sha1(const Bytes &data)
{
    Bytes digest(SHA_DIGEST_LENGTH);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr);
    return digest;
}

} // namespace

// key_ is fully constructed before the body runs, so a throw from here still frees a key already
// read.
RsaKeyPair::RsaKeyPair(const TestKey &key) : key_(new Key)
{
    BIO *bio = BIO_new_mem_buf(key.pem, -1);
    key_->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key_->pkey)
        throw std::runtime_error(std::string("test key ") + key.name + " cannot be read");
    modulus_ = BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N);
    exponent_ = BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_E);
}

// Defaulted here, where Key is a complete type, because unique_ptr must be able to delete it.
RsaKeyPair::~RsaKeyPair() = default;

Bytes RsaKeyPair::PrivateOperation(const Bytes &block) const
{
    Bytes out(modulus_.size());
    size_t length = out.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
    // Decryption without padding is the bare private exponentiation. The caller's block already
    // carries its own header, filler and trailer, so padding added or removed by OpenSSL would
    // break the format.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || length != out.size())
        throw std::runtime_error("RSA private operation failed");
    return out;
}

std::shared_ptr<const RsaKeyPair> RsaKeyPair::Of(const TestKey &key)
{
    static std::mutex mutex;
    // The map goes by the address of the TestKey, so a copy of one is loaded again. A constructor
    // that throws leaves the slot empty, and the next call tries anew.
    static std::map<const TestKey *, std::shared_ptr<const RsaKeyPair>> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    auto &slot = loaded[&key];
    if (!slot)
        slot = std::make_shared<const RsaKeyPair>(key);
    return slot;
}

const std::vector<std::string> &SdaSpoilNames()
{
    static const std::vector<std::string> names = {
        "certHeader",   "certFormat",       "certTrailer",     "certHash",    "hashAlgorithm",
        "keyAlgorithm", "exponentLength",   "panMismatch",     "panTooShort", "expired",
        "expiryBcd",    "remainderMissing", "remainderLength", "certLength",  "ssadLength",
        "ssadHeader",   "ssadFormat",       "ssadTrailer",     "ssadHash",    "caIndex"};
    return names;
}

bool NeedsRemainder(const SdaParams &params)
{
    // 36 is the 15 bytes before the key field plus the 20-byte hash and the trailer. A 128-byte CA
    // modulus leaves room for 92 bytes, so a 128-byte issuer modulus has a remainder of 36.
    return params.issuer->Modulus().size() > params.ca->Modulus().size() - 36;
}

namespace
{

// Leftmost digits of the PAN, BCD, padded with F nibbles to 4 bytes.
Bytes IssuerIdentifier(const Bytes &pan, int digits)
{
    std::string text = ToHex(pan);
    if (static_cast<int>(text.size()) < digits)
        throw ScenarioError("the PAN has fewer digits than the issuer identifier");
    // Six digits of a PAN starting 123456 give 12 34 56 FF. More than 8 digits would make the
    // padding length wrap around.
    std::string id = text.substr(0, static_cast<size_t>(digits)) +
                     std::string(8 - static_cast<size_t>(digits), 'F');
    Bytes out;
    ParseHex(id, &out);
    return out;
}

bool Has(const SdaParams &p, const char *knob)
{
    return p.spoil.count(knob) != 0;
}

} // namespace

SdaObjects BuildSdaObjects(const SdaParams &p, const Bytes &staticData)
{
    const Bytes &caModulus = p.ca->Modulus();
    const Bytes &issuerModulus = p.issuer->Modulus();
    const size_t nca = caModulus.size();
    const size_t ni = issuerModulus.size();
    const size_t keyField = nca - 36;
    SdaObjects out;
    out.exponent = p.issuer->Exponent();

    // Issuer public key certificate, format 0x02.
    Bytes cert(nca, 0x00);
    cert[0] = Has(p, "certHeader") ? 0x6B : 0x6A;
    cert[1] = Has(p, "certFormat") ? 0x12 : 0x02;
    Bytes id = IssuerIdentifier(p.pan, Has(p, "panTooShort") ? 2 : p.issuerIdDigits);
    if (Has(p, "panMismatch")) {
        // The last identifier digit differs from the PAN's.
        size_t nibble = static_cast<size_t>(p.issuerIdDigits - 1);
        // With 6 digits the nibble index is 5, the low half of id[2]: 0x56 becomes 0x57. A 9 turns
        // into 0, so the result stays a decimal digit.
        uint8_t &b = id[nibble / 2];
        uint8_t digit = (nibble % 2) ? (b & 0x0F) : (b >> 4);
        digit = static_cast<uint8_t>((digit + 1) % 10);
        b = (nibble % 2) ? static_cast<uint8_t>((b & 0xF0) | digit)
                         : static_cast<uint8_t>((b & 0x0F) | (digit << 4));
    }
    std::copy(id.begin(), id.end(), cert.begin() + 2);
    Bytes expiry = p.expiry;
    if (Has(p, "expired"))
        expiry = {0x12, 0x00};
    // Runs after "expired", so both can apply: month 0x12 becomes 0x1A, which is not BCD.
    if (Has(p, "expiryBcd"))
        expiry[0] = static_cast<uint8_t>((expiry[0] & 0xF0) | 0x0A);
    std::copy(expiry.begin(), expiry.end(), cert.begin() + 6);
    std::copy(p.serial.begin(), p.serial.end(), cert.begin() + 8);
    cert[11] = Has(p, "hashAlgorithm") ? 0x02 : 0x01;
    cert[12] = Has(p, "keyAlgorithm") ? 0x02 : 0x01;
    cert[13] = static_cast<uint8_t>(ni);
    cert[14] = static_cast<uint8_t>(out.exponent.size() + (Has(p, "exponentLength") ? 1 : 0));
    for (size_t i = 0; i < keyField; ++i)
        cert[15 + i] = i < ni ? issuerModulus[i] : 0xBB;
    if (ni > keyField)
        out.remainder.assign(issuerModulus.begin() + static_cast<long>(keyField),
                             issuerModulus.end());
    // The hash leaves out the header byte, the hash itself and the trailer. For a 128-byte CA
    // modulus it takes bytes 1 to 106, then the remainder and exponent, which the terminal gets
    // separately.
    Bytes hashed(cert.begin() + 1, cert.begin() + static_cast<long>(nca - 21));
    hashed.insert(hashed.end(), out.remainder.begin(), out.remainder.end());
    hashed.insert(hashed.end(), out.exponent.begin(), out.exponent.end());
    Bytes hash = Sha1(hashed);
    if (Has(p, "certHash"))
        hash[0] ^= 0xFF;
    std::copy(hash.begin(), hash.end(), cert.begin() + static_cast<long>(nca - 21));
    cert[nca - 1] = Has(p, "certTrailer") ? 0xBD : 0xBC;
    out.certificate = p.ca->PrivateOperation(cert);
    if (Has(p, "certLength"))
        out.certificate.pop_back();
    // Decided before "remainderLength" appends its byte, so a key that fits the certificate still
    // serves no remainder. A withheld remainder stays in the hash.
    out.serveRemainder = !out.remainder.empty() && !Has(p, "remainderMissing");
    if (Has(p, "remainderLength"))
        out.remainder.push_back(0x00);

    // Signed static application data, format 0x03.
    Bytes ssad(ni, 0xBB);
    ssad[0] = Has(p, "ssadHeader") ? 0x6B : 0x6A;
    ssad[1] = Has(p, "ssadFormat") ? 0x04 : 0x03;
    ssad[2] = 0x01;
    ssad[3] = p.dac[0];
    ssad[4] = p.dac[1];
    // The static data enter only the hash, not the signed block, so the terminal must join the
    // same bytes in the same order to match it.
    hashed.assign(ssad.begin() + 1, ssad.begin() + static_cast<long>(ni - 21));
    hashed.insert(hashed.end(), staticData.begin(), staticData.end());
    hash = Sha1(hashed);
    if (Has(p, "ssadHash"))
        hash[0] ^= 0xFF;
    std::copy(hash.begin(), hash.end(), ssad.begin() + static_cast<long>(ni - 21));
    ssad[ni - 1] = Has(p, "ssadTrailer") ? 0xBD : 0xBC;
    out.signedData = p.issuer->PrivateOperation(ssad);
    if (Has(p, "ssadLength"))
        out.signedData.pop_back();
    return out;
}

} // namespace padsim
