/*
 * hex4_text.h - the hex4 text of bytes, as the PIN pad's card commands
 * carry them, for building expected commands and scripted answers in the
 * unit tests. The codec itself is checked on its own in test_frame.cpp.
 */
#ifndef PADLINK_HEX4_TEXT_H
#define PADLINK_HEX4_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "link/link.h"

inline std::string Hex4(const std::vector<uint8_t> &bytes)
{
    std::string out(4 * bytes.size(), '?');
    if (!bytes.empty())
        vBinToHex4(&out[0], bytes.data(), (int32_t)bytes.size());
    return out;
}

/* The PIN pad's answer to a power-on command ("FF" L "1"): the reader's
 * status 0, the length and the answer to reset. */
inline std::string PowerOnAnswer(const std::vector<uint8_t> &atr)
{
    std::vector<uint8_t> groups = {0x00, (uint8_t)atr.size()};
    groups.insert(groups.end(), atr.begin(), atr.end());
    return "0000" + Hex4(groups) + "00";
}

#endif
