/* emv_tags.cpp - EMV data object names, and the BER-TLV walk of the demo and
 * the till on padsim's own reader of one level. */
#include "emv_tags.h"

#include <cstdio>
#include <utility>

#include "cards/emv_profile.h"

namespace
{

struct TagName {
    uint32_t tag;
    const char *name;
};

// Keys are the tag bytes read as one number, first byte highest, so the bytes 9F 26 are 0x9F26.
// EmvTagName takes the first match, so a tag belongs here once; the order of rows is free.
const TagName kNames[] = {
    {0x4F, "Application Identifier (AID), card"},
    {0x50, "Application Label"},
    {0x57, "Track 2 Equivalent Data"},
    {0x5A, "Application PAN"},
    {0x5F20, "Cardholder Name"},
    {0x5F24, "Application Expiration Date"},
    {0x5F25, "Application Effective Date"},
    {0x5F28, "Issuer Country Code"},
    {0x5F2A, "Transaction Currency Code"},
    {0x5F34, "PAN Sequence Number"},
    {0x71, "Issuer Script Template 1"},
    {0x72, "Issuer Script Template 2"},
    {0x82, "Application Interchange Profile"},
    {0x84, "Dedicated File Name (AID)"},
    {0x86, "Issuer Script Command"},
    {0x8A, "Authorisation Response Code"},
    {0x8C, "CDOL1"},
    {0x8D, "CDOL2"},
    {0x8E, "CVM List"},
    {0x91, "Issuer Authentication Data"},
    {0x95, "Terminal Verification Results"},
    {0x9A, "Transaction Date"},
    {0x9B, "Transaction Status Information"},
    {0x9C, "Transaction Type"},
    {0x9F02, "Amount, Authorised"},
    {0x9F03, "Amount, Other"},
    {0x9F07, "Application Usage Control"},
    {0x9F08, "Application Version Number, card"},
    {0x9F09, "Application Version Number, terminal"},
    {0x9F10, "Issuer Application Data"},
    {0x9F12, "Application Preferred Name"},
    {0x9F18, "Issuer Script Identifier"},
    {0x9F1A, "Terminal Country Code"},
    {0x9F21, "Transaction Time"},
    {0x9F26, "Application Cryptogram"},
    {0x9F27, "Cryptogram Information Data"},
    {0x9F33, "Terminal Capabilities"},
    {0x9F34, "CVM Results"},
    {0x9F35, "Terminal Type"},
    {0x9F36, "Application Transaction Counter"},
    {0x9F37, "Unpredictable Number"},
    {0x9F41, "Transaction Sequence Counter"},
    {0x9F5B, "Issuer Script Results"},
};

} // namespace

// Linear search of kNames. The result points at a string literal, so it stays valid and is not
// freed; an unknown tag gives "" rather than null, which lets callers hand it straight to a %s.
const char *EmvTagName(uint32_t tag)
{
    for (const TagName &n : kNames) {
        if (n.tag == tag)
            return n.name;
    }
    return "";
}

std::string SpacedHex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        // The blank goes before each byte except the first, so there is none at the end, and empty
        // input gives an empty string.
        out += (out.empty() ? "" : " ") + std::string(two);
    }
    return out;
}

std::string TagHex(uint32_t tag)
{
    char text[12];
    // The width follows the value in whole bytes, keeping a leading zero: 0x82 gives two digits,
    // 0x5F20 four. The longest case, eight digits and the terminator, fits in text.
    std::snprintf(text, sizeof text,
                  tag > 0xFFFFFF ? "%08X"
                  : tag > 0xFFFF ? "%06X"
                  : tag > 0xFF   ? "%04X"
                                 : "%02X",
                  tag);
    return text;
}

bool WalkTlv(const std::vector<uint8_t> &data, bool intoConstructed, std::vector<TlvObject> *out)
{
    std::vector<std::pair<uint32_t, padsim::Bytes>> level;
    // A false result is kept for the end, so the objects that were read before the break still
    // reach *out.
    const bool whole = padsim::ParseTlv(data, &level);
    for (const auto &object : level) {
        // The constructed bit, 0x20, counts only in the tag's first byte, so the tag is shifted
        // down to it. 0x9F26 becomes 0x9F, bit clear, a plain value; testing its last byte 0x26
        // would wrongly find the bit set. 0x71 has it set and is a template.
        uint32_t first = object.first;
        while (first > 0xFF)
            first >>= 8;
        if (intoConstructed && (first & 0x20) != 0) {
            // A template is replaced in *out by its contents and gets no entry itself. A broken
            // one ends the walk at once, so objects after it are not added.
            if (!WalkTlv(object.second, true, out))
                return false;
        } else {
            out->push_back({object.first, object.second});
        }
    }
    return whole;
}
