/*
 * test_convert.cpp - number, decimal, hexadecimal and BCD conversions and
 * the two byte-string tests. Outputs are checked byte for byte, including
 * the bytes just after them, which must stay untouched where no NUL is
 * written.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "util/util.h"

namespace
{

using Bytes = std::vector<uint8_t>;

TEST(DigitsToNum, UnsignedValue)
{
    /* A NUL inside a positive count is a non-digit like any other. */
    static const char withNul[] = {'1', '\0', '2'};
    struct {
        const char *text;
        int32_t count;
        uint32_t expected;
    } cases[] = {
        {"12A4", 4, 1204}, /* a non-digit counts as 0 */
        {"076", -1, 76},   /* negative count: up to the NUL */
        {"123", 0, 0},         {"123", 2, 12}, {" 7", -1, 7}, {"4294967295", -1, 4294967295u},
        {"4294967296", -1, 0}, /* wraps modulo 2^32 */
        {withNul, 3, 102},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, ulDigitsToNum(c.text, c.count)) << c.count;
    }
}

TEST(DigitsToNum, StrictValue)
{
    static const char withNul[] = {'4', '\0', '2'};
    struct {
        const char *text;
        int32_t count;
        int expectedResult;
        uint32_t expectedValue;
    } cases[] = {
        {"  42", -1, 1, 42}, {"4 2", 3, 0, 0},
        {"42", 2, 1, 42},    {"0 5", -1, 1, 5}, /* blanks are skipped while the value is still 0 */
        {"42 ", -1, 0, 0},                      /* a trailing blank is not skipped */
        {"", -1, 1, 0},      {"x", -1, 0, 0},
        {"-1", -1, 0, 0},    {withNul, 3, 0, 0}, /* NUL inside a positive count */
        {"12", 0, 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t value = 777;
        EXPECT_EQ(c.expectedResult, iDigitsToNum(c.text, c.count, &value)) << c.text;
        EXPECT_EQ(c.expectedResult ? c.expectedValue : 777u, value) << c.text;
    }
}

TEST(NumToDigits, FixedWidthNoNul)
{
    struct {
        uint32_t value;
        int base, width;
        const char *expected;
    } cases[] = {
        {255, 16, 4, "00FF"}, {7, 10, 3, "007"}, {1234, 10, 2, "34"}, /* higher digits are lost */
        {35, 36, 1, "Z"},     {5, 2, 4, "0101"}, {4294967295u, 16, 8, "FFFFFFFF"},
        {0, 10, 0, ""},
    };
    for (const auto &c : cases) {
        char out[16];
        memset(out, '#', sizeof(out));
        vNumToDigits(c.value, c.base, c.width, out);
        EXPECT_EQ(std::string(c.expected), std::string(out, (size_t)c.width));
        EXPECT_EQ('#', out[c.width]) << "wrote past the width";
    }
}

TEST(HexToWord, StrictDigits)
{
    struct {
        const char *text;
        int32_t count;
        int expectedResult;
        uint16_t expectedValue;
    } cases[] = {
        {"1A2F", 4, 1, 0x1A2F}, {"12345", 5, 1, 0x2345}, /* only the last four digits survive */
        {"1a", 2, 0, 0}, /* lowercase is not a hexadecimal digit here */
        {"G0", 2, 0, 0},        {"", 0, 1, 0},           {"00FF", -1, 1, 0x00FF},
        {"FFZZ", 2, 1, 0x00FF}, /* characters past the count are not looked at */
    };
    for (const auto &c : cases) {
        uint16_t value = 0xBEEF;
        EXPECT_EQ(c.expectedResult, iHexToWord(c.text, c.count, &value)) << c.text;
        EXPECT_EQ(c.expectedResult ? c.expectedValue : 0xBEEF, value) << c.text;
    }
}

TEST(HexBin, BothDirections)
{
    struct {
        const char *text;
        Bytes bytes;
    } cases[] = {
        {"A0000000031010", {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}},
        {"00ABFF", {0x00, 0xAB, 0xFF}},
        {"", {}},
    };
    for (const auto &c : cases) {
        const int32_t n = (int32_t)c.bytes.size();
        Bytes out(c.bytes.size() + 1, 0x5C);
        vHexToBin(out.data(), c.text, n);
        EXPECT_EQ(c.bytes, Bytes(out.begin(), out.begin() + n)) << c.text;
        EXPECT_EQ(0x5C, out[(size_t)n]);

        std::string hex(2 * c.bytes.size() + 1, '#');
        vBinToHex(hex.data(), c.bytes.data(), n);
        EXPECT_EQ(std::string(c.text) + "#", hex) << "no NUL, uppercase digits";
    }
}

TEST(HexBin, NoValidation)
{
    /* The arithmetic of the conversion is applied to any character:
     * 'a' is 49 - 7 = 42 (0x2A), of which the high digit keeps 0xA, and
     * ':' is 10, above 9, so 3. */
    struct {
        const char *text;
        uint8_t expected;
    } cases[] = {{"0a", 0x2A}, {"a0", 0xA0}, {"G1", 0x01}, {"::", 0x33}};
    for (const auto &c : cases) {
        uint8_t out = 0;
        vHexToBin(&out, c.text, 1);
        EXPECT_EQ(c.expected, out) << c.text;
    }
}

TEST(Bcd, NumToBcd)
{
    struct {
        uint32_t value;
        int count;
        Bytes expected;
    } cases[] = {
        {1234, 3, {0x00, 0x12, 0x34}},
        {123456789, 2, {0x67, 0x89}},
        {4294967295u, 6, {0x00, 0x42, 0x94, 0x96, 0x72, 0x95}},
        {0, 1, {0x00}},
        {99, 0, {}}, /* counts outside 1..6 write nothing */
        {99, 7, {}},
        {99, -1, {}},
    };
    for (const auto &c : cases) {
        Bytes out(8, 0x5C);
        vNumToBcd(out.data(), c.value, c.count);
        Bytes expected = c.expected;
        expected.resize(8, 0x5C);
        EXPECT_EQ(expected, out) << c.value << " into " << c.count;
    }
}

TEST(Bcd, BcdToNum)
{
    struct {
        Bytes bytes;
        uint32_t expected;
    } cases[] = {
        {{0x00, 0x12, 0x34}, 1234},
        {{0x1A}, 20},                                  /* no validation: 1 * 10 + 10 */
        {{0x99, 0x99, 0x99, 0x99, 0x99}, 1410065407u}, /* wraps modulo 2^32 */
        {{}, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, ulBcdToNum(c.bytes.data(), (int32_t)c.bytes.size()));
    }
    EXPECT_EQ(99, iBcdByteToNum(0x99));
    EXPECT_EQ(165, iBcdByteToNum(0xFF));
}

TEST(Bcd, DigitsToBcd)
{
    struct {
        const char *text;
        int32_t byteCount, charCount;
        uint8_t fill;
        Bytes expected;
    } cases[] = {
        {"1234567890123456",
         10,
         -1,
         0xF,
         {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0xFF, 0xFF}},
        {"4111112222", 3, 6, 0x0, {0x41, 0x11, 0x11}},
        {"123", 2, -1, 0x0, {0x12, 0x30}},
        {"12", 2, 2, 0xF, {0x12, 0xFF}},
        {"12345", 2, 3, 0xD, {0x12, 0x3D}},
        {"=9", 1, 2, 0x0, {0xD9}}, /* the low four bits of any character */
        {"", 2, -1, 0xF, {0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        Bytes out((size_t)c.byteCount + 1, 0x5C);
        vDigitsToBcd(out.data(), c.text, c.byteCount, c.charCount, c.fill);
        Bytes expected = c.expected;
        expected.push_back(0x5C);
        EXPECT_EQ(expected, out) << c.text;
    }
}

TEST(Bcd, DigitsToBcdStopsAtNul)
{
    /* A text that ends in a NUL: nothing after it may be read, which the
     * sanitizer checks on this exact-size heap copy. */
    std::vector<char> text = {'1', '2', '\0'};
    uint8_t out[4];
    vDigitsToBcd(out, text.data(), 4, -1, 0xF);
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0xFF, out[1]);
    EXPECT_EQ(0xFF, out[3]);
}

TEST(Bcd, BcdToAscii)
{
    struct {
        Bytes packed;
        int32_t nibbles;
        int options;
        const char *expectedText; /* what is written, NUL included if any */
        size_t expectedSize;
        int expectedResult;
    } cases[] = {
        {{0x47, 0x61, 0x7F}, 6, BCD_SKIP_F, "47617", 6, 1},
        {{0x12, 0x3A}, 4, BCD_BLANK_NON_DIGIT, "123 ", 5, 0},
        {{0x12, 0x34}, 3, BCD_START_LOW, "234", 4, 1},
        {{0x12, 0x34}, 4, BCD_NO_NUL, "1234", 4, 1},
        {{0x1F}, 2, 0, "1?", 3, 1}, /* 0x30 + 15 without options */
        {{0x4F}, 2, BCD_SKIP_F | BCD_BLANK_NON_DIGIT, "4", 2, 1},
        {{0x4E}, 2, BCD_SKIP_F | BCD_BLANK_NON_DIGIT, "4 ", 3, 0},
        {{0x01, 0x23}, 3, BCD_START_LOW | BCD_NO_NUL, "123", 3, 1},
        {{0x12}, 0, 0, "", 1, 1},
    };
    for (const auto &c : cases) {
        char out[16];
        memset(out, '#', sizeof(out));
        EXPECT_EQ(c.expectedResult, iBcdToAscii(out, c.packed.data(), c.nibbles, c.options));
        EXPECT_EQ(std::string(c.expectedText, c.expectedSize), std::string(out, c.expectedSize));
        EXPECT_EQ('#', out[c.expectedSize]) << c.expectedText;
    }
}

TEST(ByteTests, Printable)
{
    struct {
        const char *text;
        int32_t count;
        int expected;
    } cases[] = {
        {"VISA CREDITO", 12, 1}, {"A\x1F", 2, 0},  {"", 0, 1}, {"\x7F", 1, 1},
        {"\x80", 1, 0},          {"AB\x01", 2, 1}, /* only the counted characters */
        {"AB\x01", -1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, iIsPrintable(c.text, c.count)) << c.count;
    }
}

TEST(ByteTests, BitsIntersect)
{
    struct {
        Bytes a, b;
        int32_t count;
        int expected;
    } cases[] = {
        {{0x01, 0x00}, {0x02, 0x00}, 2, 0},
        {{0x01, 0x80}, {0x00, 0x80}, 2, 1},
        {{0x00, 0x80}, {0x00, 0x80}, 1, 0}, /* shared bit beyond the count */
        {{0xFF}, {0xFF}, 0, 0},
        {{0x00, 0x00, 0x00, 0x00, 0x04}, {0x00, 0x00, 0x00, 0x00, 0x04}, 5, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, iBitsIntersect(c.a.data(), c.b.data(), c.count));
    }
}

} // namespace
