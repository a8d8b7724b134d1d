// purse_scheme.cpp - key derivation and MACs of the purse scheme.
#include "schemes/purse_scheme.h"

#include "schemes/domestic_scheme.h"

namespace padsim
{

namespace
{

constexpr uint8_t kReferenceProfile = 0x52;
constexpr uint8_t kDomesticProfile = 0x62;

} // namespace

// Works on a copy, so the caller's pair is unchanged. MacMasterKey applies it itself, so its
// callers may pass either form of the shared key.
PurseKeyPair CanonicalPurseKey(PurseKeyPair pair)
{
    if (pair.profile == kReferenceProfile && pair.key == 4)
        pair.key = 1;
    return pair;
}

// Leaves *out untouched when it returns false.
bool PurseKeyOfReference(uint8_t reference, PurseKeyPair *out)
{
    switch (reference) {
    case '6':
        *out = {kReferenceProfile, 0};
        return true;
    case '7':
        *out = {kReferenceProfile, 1};
        return true;
    case '8':
        *out = {kReferenceProfile, 2};
        return true;
    case '9':
        *out = {kReferenceProfile, 5};
        return true;
    case ':':
        *out = {kDomesticProfile, 2};
        return true;
    default:
        return false;
    }
}

Bytes PurseCardIdentifier(const Bytes &identificationFile)
{
    // The loop below reads up to byte 16, hence at least 17 bytes.
    if (identificationFile.size() < 17)
        return {};
    Bytes id = {0x3F, 0x00};
    // Twelve nibbles make six bytes, and with the two fixed ones the 8-byte block that
    // DomesticDeriveStep requires. Bytes 31 32 pack to 12.
    for (size_t i = 5; i < 17; i += 2)
        id.push_back(static_cast<uint8_t>((identificationFile[i] & 0x0F) << 4 |
                                          (identificationFile[i + 1] & 0x0F)));
    return id;
}

Bytes PurseIdentityBlock(uint16_t fileId, const std::string &pan)
{
    Bytes block = {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    auto digit = [&pan](size_t i) {
        return i < pan.size() ? static_cast<uint8_t>(pan[i] & 0x0F) : uint8_t{0};
    };
    // File 0x4000 and PAN 1234567890123456 give 40 00 45 67 89 01 23 45. Positions count from 0,
    // so the first digit used is the PAN's fourth.
    for (size_t i = 3; i < 15; i += 2)
        block.push_back(static_cast<uint8_t>(digit(i) << 4 | digit(i + 1)));
    return block;
}

Bytes PurseScheme::TestBaseKey()
{
    return {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
            0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F};
}

PurseScheme::PurseScheme(Bytes baseKey) : base_(std::move(baseKey)) {}

PurseScheme PurseScheme::FromScenario(const Json &definition, const std::string &where)
{
    // Only an absent entry selects the test key; one that is present but not 16 bytes long is an
    // error, so a mistyped key does not go unnoticed.
    if (!definition.contains("purseKey"))
        return PurseScheme();
    Bytes key = ParseHexValue(definition["purseKey"], where + ".purseKey");
    if (key.size() != 16)
        throw ScenarioError(where + ".purseKey: 16 bytes");
    return PurseScheme(key);
}

Bytes PurseScheme::AuthMasterKey(int n) const
{
    if (n < 0 || n >= kPurseAuthKeys)
        return {};
    // The MAC master keys' blocks end in six 0x00 bytes, these never do.
    return DomesticDeriveStep(base_, {0, 0, 0, 0, 0, 0, 0x41, static_cast<uint8_t>(n)});
}

Bytes PurseScheme::MacMasterKey(PurseKeyPair pair) const
{
    // Must come before the block is built, or (52, 4) and (52, 1) would derive different keys.
    pair = CanonicalPurseKey(pair);
    return DomesticDeriveStep(base_, {pair.profile, pair.key, 0, 0, 0, 0, 0, 0});
}

Bytes PurseScheme::CardAuthKey(int n, const Bytes &cardIdentifier) const
{
    Bytes master = AuthMasterKey(n);
    // An out-of-range n stops here. A wrong identifier length is caught by the derivation step,
    // with the same empty result.
    if (master.empty())
        return {};
    return DomesticDeriveStep(master, cardIdentifier);
}

Bytes PurseScheme::SessionKey(PurseKeyPair pair, const Bytes &identityBlock, const Bytes &c1) const
{
    Bytes key = DomesticDeriveStep(MacMasterKey(pair), identityBlock);
    // An empty c1 means that no card key was set, so the one-step key is the session key. A failed
    // first step leaves here too, as an empty key.
    if (key.empty() || c1.empty())
        return key;
    return DomesticDeriveStep(key, c1);
}

// Padding happens here because RetailMac accepts whole blocks only. Empty data is not padded and
// gives an empty MAC.
Bytes PurseMac(const Bytes &key16, const Bytes &iv8, const Bytes &data)
{
    return RetailMac(key16, iv8, PadToBlocks(data));
}

} // namespace padsim
