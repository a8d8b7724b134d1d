/*
 * test_device_slots.cpp - the pure parts of the smart-card reader services:
 * the walk of an answer to reset, the reader status mapping, and the
 * decoding of the power-on, slot status and exchange answers, hostile ones
 * included.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_internal.h"
#include "hex4_text.h"
#include "link/link.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// T0, the second byte, steers the walk: its high half announces TA1 to TD1, its low half counts
// the historical bytes, and each TD announces the next group the same way. In 3B 81 81 31 FE 45
// 65, TD1 0x81 announces TD2, TD2 0x31 announces TA3 and TB3, and 65 is the one historical byte.
// The protocol is the low half of the last TD, or 0 without a TD.
TEST(ParseAtr, WalksTheInterfaceBytes)
{
    struct Case {
        const char *name;
        Bytes atr;
        int result;
        Bytes historical;
        // Compared, like historical, only in rows whose result is 0; in failing rows both are
        // fillers.
        int protocol;
    };
    // Interface bytes use up the length before the historical bytes do: in 3B 12 11 22, TA1 takes
    // 11, so one byte is left for two announced ones and the answer is refused. Surplus bytes at
    // the end are accepted.
    const Case cases[] = {
        {"no interface bytes", {0x3B, 0x02, 0x14, 0x50}, 0, {0x14, 0x50}, 0},
        {"inverse convention", {0x3F, 0x01, 0x77}, 0, {0x77}, 0},
        {"TA1 TB1 TC1 skipped", {0x3B, 0x72, 0x11, 0x22, 0x33, 0xA1, 0xA2}, 0, {0xA1, 0xA2}, 0},
        {"TD1 0x81, TD2 0x31 with TA3 TB3",
         {0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x65},
         0,
         {0x65},
         1},
        {"protocol of the last TD", {0x3B, 0x80, 0x80, 0x01, 0x01}, 0, {}, 1},
        {"TD1 alone", {0x3B, 0x80, 0x01}, 0, {}, 1},
        {"TD2 announces TC3", {0x3B, 0x81, 0x80, 0x41, 0xFF, 0x99}, 0, {0x99}, 1},
        {"trailing check byte ignored",
         {0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x65, 0x12},
         0,
         {0x65},
         1},
        {"fifteen historical bytes",
         {0x3B, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0},
        {"empty", {}, -1, {}, 0},
        {"one byte", {0x3B}, -1, {}, 0},
        {"bad first byte", {0x3A, 0x00}, -1, {}, 0},
        {"TA1 missing", {0x3B, 0x10}, -1, {}, 0},
        {"TC1 missing", {0x3B, 0x70, 0x11, 0x22}, -1, {}, 0},
        {"TD1 missing", {0x3B, 0x80}, -1, {}, 0},
        {"TD2 missing", {0x3B, 0x80, 0x80}, -1, {}, 0},
        {"TB3 missing", {0x3B, 0x80, 0x81, 0x31, 0xFE}, -1, {}, 0},
        {"historical bytes missing", {0x3B, 0x05, 0x01, 0x02}, -1, {}, 0},
        {"historical bytes cut by interface bytes", {0x3B, 0x12, 0x11, 0x22}, -1, {}, 0},
    };
    for (const Case &c : cases) {
        uint8_t historical[32];
        memset(historical, 0xEE, sizeof historical);
        uint16_t count = 99;
        // 99 is no protocol of the table, so an output left unwritten on success fails the
        // comparison.
        uint8_t protocol = 99;
        int rc = iParseAtr(c.atr.data(), (int)c.atr.size(), historical, &count, &protocol);
        EXPECT_EQ(c.result, rc) << c.name;
        // After a failure the outputs have no defined content, and a wrong result has already been
        // reported by the check above.
        if (rc != 0 || c.result != 0)
            continue;
        EXPECT_EQ(c.historical, Bytes(historical, historical + count)) << c.name;
        EXPECT_EQ(c.protocol, protocol) << c.name;
        // The largest count in the table is 15, so this index stays inside the 32-byte array.
        EXPECT_EQ(0xEE, historical[count]) << c.name << ": wrote past the historical bytes";
    }
}

TEST(ParseAtr, NeverReadsPastTheAnswer)
{
    /* Every prefix of a long answer to reset either parses or fails; an
     * announced byte beyond the length must never be used. The bytes after
     * the length are poison that would change the result if read. */
    Bytes atr = {0x3B, 0xF3, 0x11, 0x22, 0x33, 0xF1, 0x44, 0x55, 0x66, 0x01, 0xA1, 0xA2, 0xA3};
    // T0 0xF3 announces four interface bytes, TD1 0xF1 four more and TD2 0x01 none, so 2 + 4 + 4 +
    // 3 historical bytes make 13: the twelve-byte prefix must still fail. No check byte is
    // demanded, although the protocol is 1.
    for (size_t n = 0; n <= atr.size(); n++) {
        // The copy has exactly n elements, so a read past the length leaves the vector, where a
        // memory checker can catch it.
        Bytes copy(atr.begin(), atr.begin() + n);
        uint8_t historical[32];
        uint16_t count = 0;
        uint8_t protocol = 0;
        int rc = iParseAtr(copy.data(), (int)n, historical, &count, &protocol);
        EXPECT_EQ(n == atr.size() ? 0 : -1, rc) << "length " << n;
    }
}

// Low halves 0 and 1 are success, 2, 3 and 4 have a code each, and 5 and 15 share -13. The high
// half has no influence: 0x42 gives -34 just as 0x02 does.
TEST(SlotStatus, MapsTheLowHalf)
{
    const struct {
        uint8_t status;
        int result;
    } cases[] = {
        {0x00, 0},   {0x01, 0}, {0x02, -34}, {0x03, -32}, {0x04, -33}, {0x05, -13},
        {0x0F, -13}, {0x10, 0}, {0xF1, 0},   {0x42, -34}, {0x83, -32}, {0x24, -33},
    };
    // The cast in the message prints a failing status as a number; a uint8_t would come out as a
    // character.
    for (const auto &c : cases)
        EXPECT_EQ(c.result, iSlotStatus(c.status)) << (int)c.status;
}

// The answer is four characters, then Hex4 groups of four characters per byte (status, length, the
// answer to reset), then two closing characters. The announced length must equal the bytes
// present, in both directions. A bad reader status gives the code iSlotStatus has for it.
TEST(PowerOnAnswer, Decodes)
{
    struct Case {
        const char *name;
        std::string text;
        int result;
        Bytes atr;
    };
    const Case cases[] = {
        {"four-byte answer to reset",
         "0000" + Hex4({0x00, 0x04, 0x3B, 0x02, 0x14, 0x50}) + "00",
         0,
         {0x3B, 0x02, 0x14, 0x50}},
        {"status 1 is fine", "0000" + Hex4({0x01, 0x02, 0x3B, 0x00}) + "00", 0, {0x3B, 0x00}},
        {"reader status 2", "0000" + Hex4({0x02, 0x02, 0x3B, 0x00}) + "00", -34, {}},
        {"reader status 5", "0000" + Hex4({0x05, 0x00}) + "00", -13, {}},
        {"length larger than the bytes",
         "0000" + Hex4({0x00, 0x05, 0x3B, 0x02, 0x14, 0x50}) + "00",
         -14,
         {}},
        {"length smaller than the bytes",
         "0000" + Hex4({0x00, 0x03, 0x3B, 0x02, 0x14, 0x50}) + "00",
         -14,
         {}},
        {"not a whole group", "0000" + Hex4({0x00, 0x01, 0x3B}) + "0", -14, {}},
        {"status group only", "0000" + Hex4({0x00}) + "00", -14, {}},
        {"fixed fields only", "000000", -14, {}},
        {"shorter than the fixed fields", "0000", -14, {}},
        {"empty", "", -14, {}},
    };
    for (const Case &c : cases) {
        uint8_t atr[ATR_MAX];
        // Read back only on success; -1 would give an invalid range if the decoder succeeded
        // without setting it.
        int atrLength = -1;
        int rc = iDecodePowerOnAnswer(c.text.data(), (int)c.text.size(), atr, &atrLength);
        EXPECT_EQ(c.result, rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(c.atr, Bytes(atr, atr + atrLength)) << c.name;
        }
    }
}

// Pins the limit from both sides: ATR_MAX bytes decode, one more gives -14. The length group
// agrees with the bytes sent in both rounds, so size is the sole reason for the refusal.
TEST(PowerOnAnswer, RefusesMoreThanTheLargestAnswerToReset)
{
    for (int n : {ATR_MAX, ATR_MAX + 1}) {
        Bytes groups = {0x00, (uint8_t)n};
        groups.push_back(0x3B);
        groups.push_back(0x00);
        // Two more than n for the status and length groups. The zeros after 3B 00 are not
        // announced by its T0, yet the text decodes: this step does not walk the answer to reset.
        groups.resize((size_t)n + 2, 0x00);
        std::string text = "0000" + Hex4(groups) + "00";
        // Eight spare bytes keep a decoder that misses the limit inside the array, so the test
        // reports it instead of corrupting the stack.
        uint8_t atr[ATR_MAX + 8];
        int atrLength = 0;
        EXPECT_EQ(n == ATR_MAX ? 0 : -14,
                  iDecodePowerOnAnswer(text.data(), (int)text.size(), atr, &atrLength))
            << n;
    }
}

// Slot 0 answers with 98 and two plain hex digits, exactly four characters. Slot 1 answers with
// FF, the letter passed in, 7, one Hex4 group and two closing characters whose content is not
// checked, as the XY row shows.
TEST(StatusAnswer, ChecksLengthAndEcho)
{
    struct Case {
        int slot;
        std::string text;
        int result;
        // The raw byte: 04 and A2 still give result 0, so mapping a status to an error is left to
        // the caller.
        uint8_t status;
    };
    const Case cases[] = {
        {0, "9800", 0, 0x00},
        {0, "9804", 0, 0x04},
        {0, "98A2", 0, 0xA2},
        {0, "980", -14, 0},
        {0, "98000", -14, 0},
        {0, "9900", -14, 0},
        {0, "98G0", -14, 0},
        {1, "FFB7" + Hex4({0x00}) + "00", 0, 0x00},
        {1, "FFB7" + Hex4({0x02}) + "XY", 0, 0x02},
        {1, "FFC7" + Hex4({0x00}) + "00", -14, 0},
        {1, "FFB3" + Hex4({0x00}) + "00", -14, 0},
        {1, "FFB7" + Hex4({0x00}) + "0", -14, 0},
        {1, "9800", -14, 0},
    };
    for (const Case &c : cases) {
        // No row expects 0xEE, so a status left unwritten on success is noticed.
        uint8_t status = 0xEE;
        int rc = iDecodeStatusAnswer(c.slot, 'B', c.text.data(), (int)c.text.size(), &status);
        EXPECT_EQ(c.result, rc) << c.slot << " " << c.text;
        if (rc == 0) {
            EXPECT_EQ(c.status, status) << c.text;
        }
    }
}

// Under protocol 1 the length decides: four bytes are '1', five are '2', exactly 5 + Lc are '3'
// and other lengths '4', even when data is short of Lc. Under protocol 0 length is not enough: of
// the two five-byte commands one gives '5' and the other '6'.
TEST(ExchangeCase, FollowsTheProtocolAndTheCommandCase)
{
    struct Case {
        int protocol;
        Bytes command;
        char expected;
    };
    const Case cases[] = {
        {0, {0x00, 0xB2, 0x01, 0x0C}, '5'},
        {0, {0x00, 0xB2, 0x01, 0x0C, 0x00}, '5'},
        {0, {0x80, 0xCA, 0x9F, 0x17, 0x04}, '6'},
        {0, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, '5'},
        {1, {0x00, 0xB2, 0x01, 0x0C}, '1'},
        {1, {0x00, 0xB2, 0x01, 0x0C, 0x00}, '2'},
        {1, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, '3'},
        {1, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, '4'},
        {1, {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F}, '3'},
        {2, {0x00, 0xA4, 0x04, 0x00, 0x05, 0x3F}, '4'},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, cExchangeCase(c.protocol, c.command.data(), (int)c.command.size()))
            << "protocol " << c.protocol << " length " << c.command.size();
    }
}

TEST(ExchangeCommand, CarriesTheCommandInHex4)
{
    Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    // The builder returns the length, and the strings below are made from it, so no terminator is
    // relied on.
    char out[EXCHANGE_COMMAND_MAX + 1];
    int n = iBuildExchangeCommand('A', 0, select.data(), (int)select.size(), out);
    EXPECT_EQ("FFA5" + Hex4(select), std::string(out, (size_t)n));
    // The same command is case '5' under protocol 0 and '3' under protocol 1, so the prefix
    // changes along with the letter.
    n = iBuildExchangeCommand('C', 1, select.data(), (int)select.size(), out);
    EXPECT_EQ("FFC033" + Hex4(select), std::string(out, (size_t)n));
    // Hex4 builds the expected texts of this file, so it is checked against literals: 0xA3 becomes
    // the digits A and 3, whose character codes are 41 and 33.
    EXPECT_EQ("3030", Hex4({0x00}));
    EXPECT_EQ("4133", Hex4({0xA3}));
}

// After four characters and the status group, protocol 0 has four characters that are skipped and
// protocol 1 a length group; the response and two closing characters follow. Protocol 1 cuts the
// response to the announced length: 1 announced with 90 00 sent gives 90. Announcing more than is
// there gives -14.
TEST(ExchangeAnswer, Decodes)
{
    struct Case {
        const char *name;
        int protocol;
        std::string text;
        int result;
        Bytes response;
    };
    const Case cases[] = {
        {"protocol 0",
         0,
         "0000" + Hex4({0x00}) + "WXYZ" + Hex4({0x6F, 0x00, 0x90, 0x00}) + "00",
         0,
         {0x6F, 0x00, 0x90, 0x00}},
        {"protocol 0, status bytes only",
         0,
         "0000" + Hex4({0x01}) + "0000" + Hex4({0x6A, 0x82}) + "00",
         0,
         {0x6A, 0x82}},
        {"protocol 0, nothing after the fixed fields", 0, "0000" + Hex4({0x00}) + "000000", 0, {}},
        {"protocol 0, reader status 3",
         0,
         "0000" + Hex4({0x03}) + "0000" + Hex4({0x90, 0x00}) + "00",
         -32,
         {}},
        {"protocol 1",
         1,
         "0000" + Hex4({0x00}) + Hex4({0x02}) + Hex4({0x90, 0x00}) + "00",
         0,
         {0x90, 0x00}},
        {"protocol 1, fewer announced than sent",
         1,
         "0000" + Hex4({0x00}) + Hex4({0x01}) + Hex4({0x90, 0x00}) + "00",
         0,
         {0x90}},
        {"protocol 1, length larger than what follows",
         1,
         "0000" + Hex4({0x00}) + Hex4({0x03}) + Hex4({0x90, 0x00}) + "00",
         -14,
         {}},
        {"protocol 1, trailing characters missing",
         1,
         "0000" + Hex4({0x00}) + Hex4({0x02}) + Hex4({0x90, 0x00}),
         -14,
         {}},
        {"protocol 1, reader status 4", 1, "0000" + Hex4({0x04}) + Hex4({0x00}) + "00", -33, {}},
        {"shorter than the fixed fields", 0, "0000" + Hex4({0x00}) + "00", -14, {}},
        /* The status decides before the length of the rest is looked at. */
        {"short answer with reader status 3", 0, "0000" + Hex4({0x03}) + "00", -32, {}},
        {"status group cut", 1, "0000303", -14, {}},
        {"empty", 1, "", -14, {}},
    };
    for (const Case &c : cases) {
        uint8_t response[RESPONSE_MAX];
        int length = -1;
        int rc =
            iDecodeExchangeAnswer(c.protocol, c.text.data(), (int)c.text.size(), response, &length);
        EXPECT_EQ(c.result, rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ(c.response, Bytes(response, response + length)) << c.name;
        }
    }
}

// Protocol 0 announces no length, so the response size comes from the text alone, and the limit
// has to be checked against that before bytes are stored.
TEST(ExchangeAnswer, HoldsAtMost270ResponseBytes)
{
    for (int n : {RESPONSE_MAX, RESPONSE_MAX + 1}) {
        std::string text = "0000" + Hex4({0x00}) + "0000" + Hex4(Bytes((size_t)n, 0x5A)) + "00";
        uint8_t response[RESPONSE_MAX + 8];
        int length = 0;
        EXPECT_EQ(n == RESPONSE_MAX ? 0 : -14,
                  iDecodeExchangeAnswer(0, text.data(), (int)text.size(), response, &length))
            << n;
    }
}

} // namespace
