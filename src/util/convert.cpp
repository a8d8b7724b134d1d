/*
 * convert.cpp - conversions between numbers, decimal and hexadecimal text
 * and packed BCD, and two small byte-string tests. A negative character
 * count means "up to the terminating NUL" wherever a count is accepted.
 */
#include "util/util.h"

#include <stddef.h>

/* True while position i lies inside a text of `count` characters. */
static int iInText(const char *text, int32_t count, int32_t i)
{
    // With a count of 0 or more, a NUL does not end the text, so the caller must supply that many
    // characters. With a negative count, positions must be tested in order, since nothing past the
    // NUL may be read.
    return count < 0 ? text[i] != '\0' : i < count;
}

/* Value of one hexadecimal character without validation: code minus '0',
 * minus 7 more above 9, so 'A'..'F' give 10..15. Other characters give
 * whatever the arithmetic yields; callers keep only the low bits. */
static unsigned uHexDigit(char c)
{
    unsigned v = (unsigned)(unsigned char)c - (unsigned)'0';
    if (v > 9) {
        v -= 7;
    }
    return v;
}

// Lenient form: a character that is not a digit counts as 0 but keeps its place, so "1A2" gives
// 102. Values beyond 32 bits wrap.
uint32_t ulDigitsToNum(const char *text, int32_t count)
{
    uint32_t value = 0;
    if (text == nullptr) {
        return 0;
    }
    for (int32_t i = 0; iInText(text, count, i); i++) {
        const char c = text[i];
        const uint32_t digit = (c >= '0' && c <= '9') ? (uint32_t)(c - '0') : 0;
        value = value * 10u + digit;
    }
    return value;
}

// Strict form: returns 1 and stores the number, or returns 0 and leaves *value alone. An empty
// text succeeds with 0.
int iDigitsToNum(const char *text, int32_t count, uint32_t *value)
{
    uint32_t result = 0;
    if (text == nullptr) {
        return 0;
    }
    for (int32_t i = 0; iInText(text, count, i); i++) {
        const char c = text[i];
        // Blanks pass as long as the number is still 0, so " 12" gives 12 and "0 5" gives 5, while
        // "1 2" is refused.
        if (c == ' ' && result == 0) {
            continue;
        }
        if (c < '0' || c > '9') {
            return 0;
        }
        result = result * 10u + (uint32_t)(c - '0');
    }
    if (value != nullptr) {
        *value = result;
    }
    return 1;
}

void vNumToDigits(uint32_t value, int base, int width, char *out)
{
    /* Bases outside 2..36 have no digit set; decimal is used instead. */
    const uint32_t b = (base >= 2 && base <= 36) ? (uint32_t)base : 10u;
    if (out == nullptr) {
        return;
    }
    // Fills from the right, which pads with '0' on the left and drops high digits that do not fit:
    // 1234 in decimal with width 3 gives "234". Exactly width characters are written, without a
    // NUL.
    for (int i = width - 1; i >= 0; i--) {
        const uint32_t digit = value % b;
        out[i] = (char)(digit < 10 ? '0' + digit : 'A' + (digit - 10));
        value /= b;
    }
}

// Accepts digits and capital letters only; a small letter makes it return 0 with *value untouched.
int iHexToWord(const char *text, int32_t count, uint16_t *value)
{
    uint16_t result = 0;
    if (text == nullptr) {
        return 0;
    }
    for (int32_t i = 0; iInText(text, count, i); i++) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = (unsigned)(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = (unsigned)(c - 'A' + 10);
        } else {
            return 0;
        }
        // The cast keeps the last four digits of a longer text: "12345" gives 0x2345.
        result = (uint16_t)((result << 4) | digit);
    }
    if (value != nullptr) {
        *value = result;
    }
    return 1;
}

// Expects 2 * byteCount characters of '0' to '9' or 'A' to 'F'; neither their number nor their
// kind is checked. "4F" gives the digits 4 and 15, hence 0x4F.
void vHexToBin(uint8_t *out, const char *text, int32_t byteCount)
{
    if (out == nullptr || text == nullptr) {
        return;
    }
    for (int32_t i = 0; i < byteCount; i++) {
        const unsigned high = uHexDigit(text[2 * i]);
        const unsigned low = uHexDigit(text[2 * i + 1]);
        out[i] = (uint8_t)(((high << 4) | low) & 0xFFu);
    }
}

// Writes 2 * byteCount characters and no NUL; a caller that needs a string must add it.
void vBinToHex(char *out, const uint8_t *bytes, int32_t byteCount)
{
    static const char digits[] = "0123456789ABCDEF";
    if (out == nullptr || bytes == nullptr) {
        return;
    }
    for (int32_t i = 0; i < byteCount; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

// Right-aligned packed BCD: 1234 in 3 bytes gives 00 12 34, and 12345 in 2 bytes gives 23 45,
// losing the top digit. A byte count outside 1 to 6 leaves out unchanged.
void vNumToBcd(uint8_t *out, uint32_t value, int byteCount)
{
    if (out == nullptr || byteCount < 1 || byteCount > 6) {
        return;
    }
    for (int i = byteCount - 1; i >= 0; i--) {
        const unsigned low = value % 10u;
        value /= 10u;
        const unsigned high = value % 10u;
        value /= 10u;
        out[i] = (uint8_t)((high << 4) | low);
    }
}

uint32_t ulBcdToNum(const uint8_t *bytes, int32_t byteCount)
{
    uint32_t value = 0;
    if (bytes == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < byteCount; i++) {
        // Each byte is worth two decimal places, so 12 34 gives 12 * 100 + 34 = 1234. The sum
        // wraps beyond 32 bits.
        value = value * 100u + (uint32_t)iBcdByteToNum(bytes[i]);
    }
    return value;
}

int iBcdByteToNum(uint8_t byte)
{
    // Nibbles above 9 are not refused but counted at their value: 0x1F gives 10 + 15 = 25.
    return (byte >> 4) * 10 + (byte & 0x0F);
}

void vDigitsToBcd(uint8_t *out, const char *text, int32_t byteCount, int32_t charCount,
                  uint8_t fillNibble)
{
    int32_t used = 0;
    int ended = (text == nullptr);
    if (out == nullptr) {
        return;
    }
    for (int32_t i = 0; i < 2 * byteCount; i++) {
        unsigned nibble = fillNibble & 0x0Fu;
        if (!ended && iInText(text, charCount, used)) {
            // The low nibble of an ASCII digit is its value, and '=' (0x3D) becomes D. "123" into
            // 2 bytes with fill F gives 12 3F.
            nibble = (unsigned)(unsigned char)text[used] & 0x0Fu;
            used++;
        } else {
            /* Once the text has run out it stays out: nothing past its
             * end (or its NUL) is read. */
            ended = 1;
        }
        // The high nibble comes first and overwrites the byte, which clears its old content before
        // the low nibble is merged in.
        if (i % 2 == 0) {
            out[i / 2] = (uint8_t)(nibble << 4);
        } else {
            out[i / 2] = (uint8_t)(out[i / 2] | nibble);
        }
    }
}

// out needs room for nibbleCount characters, plus one for the NUL unless BCD_NO_NUL is set. The
// result is 0 only when a null pointer was passed or a nibble was blanked.
int iBcdToAscii(char *out, const uint8_t *packed, int32_t nibbleCount, int options)
{
    const int start = (options & BCD_START_LOW) ? 1 : 0;
    int result = 1;
    int32_t written = 0;
    if (out == nullptr || packed == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < nibbleCount; i++) {
        const int32_t position = i + start;
        const uint8_t byte = packed[position / 2];
        const unsigned nibble = (position % 2 == 0) ? (byte >> 4) : (byte & 0x0Fu);
        // Tested before the blanking, so with both options an F vanishes without lowering the
        // result: 12 3F gives "123" and 1.
        if ((options & BCD_SKIP_F) && nibble == 0x0F) {
            continue;
        }
        if ((options & BCD_BLANK_NON_DIGIT) && nibble > 9) {
            out[written++] = ' ';
            result = 0;
            continue;
        }
        // Without blanking, nibbles A to F become ':' to '?', so a D separator comes out as '='.
        out[written++] = (char)(0x30 + nibble);
    }
    if (!(options & BCD_NO_NUL)) {
        out[written] = '\0';
    }
    return result;
}

int iIsPrintable(const char *text, int32_t count)
{
    if (text == nullptr) {
        // A null text passes only as an explicitly empty one; with a negative count it fails.
        return count == 0;
    }
    for (int32_t i = 0; iInText(text, count, i); i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c > 0x7F) {
            return 0;
        }
    }
    return 1;
}

// Returns 1 as soon as the two strings share a set bit at the same position: 0x06 and 0x0C meet in
// 0x04, 0x06 and 0x08 do not.
int iBitsIntersect(const uint8_t *a, const uint8_t *b, int32_t count)
{
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < count; i++) {
        if (a[i] & b[i]) {
            return 1;
        }
    }
    return 0;
}
