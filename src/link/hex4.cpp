/*
 * hex4.cpp - the hex4 text encoding of card data in PIN-pad commands: each
 * byte travels as the ASCII codes of its two uppercase hexadecimal digits,
 * four characters a byte (0x3F becomes "3346"). Built on the plain
 * hexadecimal conversions of the helpers, applied twice.
 */
#include "link/link.h"

#include "util/util.h"

void vBinToHex4(char *out, const uint8_t *bytes, int32_t byteCount)
{
    for (int32_t i = 0; i < byteCount; ++i) {
        char digits[2];
        vBinToHex(digits, &bytes[i], 1);
        vBinToHex(out + 4 * i, reinterpret_cast<const uint8_t *>(digits), 2);
    }
}

void vHex4ToBin(uint8_t *out, const char *text, int32_t byteCount)
{
    for (int32_t i = 0; i < byteCount; ++i) {
        uint8_t digits[2];
        vHexToBin(digits, text + 4 * i, 2);
        vHexToBin(&out[i], reinterpret_cast<const char *>(digits), 1);
    }
}
