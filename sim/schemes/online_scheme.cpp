// online_scheme.cpp - HMAC-SHA256 cryptograms of the online EMV scheme.
#include "schemes/online_scheme.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace padsim
{

namespace
{

// The parts are joined without lengths or separators, so whoever recomputes a value must pass the
// same fields in the same order and sizes.
Bytes Mac8(const Bytes &key, const std::string &label, std::initializer_list<Bytes> parts)
{
    Bytes input(label.begin(), label.end());
    for (const Bytes &p : parts)
        input.insert(input.end(), p.begin(), p.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed HMAC gives eight 0x00 bytes instead of an empty result, so the callers' fields keep
    // their fixed size.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(),
              digest, &length) ||
        length < kOnlineMacSize)
        return Bytes(kOnlineMacSize, 0x00);
    return Bytes(digest, digest + kOnlineMacSize);
}

// High byte first: 0x0102 becomes 01 02.
Bytes Atc(uint16_t atc)
{
    return {static_cast<uint8_t>(atc >> 8), static_cast<uint8_t>(atc)};
}

} // namespace

Bytes OnlineCryptogram(const Bytes &key, uint8_t type, const Bytes &cdolData, uint16_t atc,
                       const Bytes &un)
{
    // The braces make a one-byte value holding type; parentheses would make type the length.
    return Mac8(key, "AC", {Bytes{type}, cdolData, Atc(atc), un});
}

Bytes OnlineArpc(const Bytes &key, const Bytes &arqc, const Bytes &arc)
{
    return Mac8(key, "ARPC", {arqc, arc});
}

Bytes OnlineScriptMac(const Bytes &key, uint16_t atc, const Bytes &arqc, const Bytes &command)
{
    return Mac8(key, "MAC", {Atc(atc), arqc, command});
}

} // namespace padsim
