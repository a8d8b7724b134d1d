/*
 * test_padsim_purse_card.cpp - padsim's purse card model (reader A) driven
 * through the library's purse card commands: the historical bytes with the
 * card status word, SELECT with its FCI and the directory depth, READ
 * BINARY in pieces, READ RECORD of all and of the next record, GET
 * CHALLENGE, and VERIFY through the PIN pad with its try counter.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/purse.h"
#include "purse/purse_card.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

// Byte i of the result is i modulo 256, so each byte tells its own position. A piece read from the
// wrong offset, or joined in the wrong order, then fails the comparison. The result has two hex
// digits a byte: 174 for n = 87.
std::string Filler(size_t n)
{
    std::string hex;
    for (size_t i = 0; i < n; i++)
        hex += Hex(std::string(1, static_cast<char>(i & 0xFF)));
    return hex;
}

// The position of a file in the nested lists is its place in the card's directory tree, so the
// tests must select from 0x0000 downwards. Sizes and values here are repeated as expected numbers
// in the tests below; change both together.
json PurseCardDefinition()
{
    // The two records of 0x8300 are 16 bytes each: 7 bytes of leading hex, 8 bytes from the
    // sixteen '2' digits and one closing byte.
    return {{"model", "purseCard"},
            {"pin", "1234"},
            {"pinControl", 2},
            {"pinTries", 3},
            {"files",
             {{{"id", "0000"},
               {"cardPin", true},
               {"files",
                {{{"id", "4000"}, {"data", Filler(87)}},
                 {{"id", "3000"}, {"records", {"6E52", "8000", "1234"}}},
                 {{"id", "4100"}, {"data", Filler(200)}, {"fciType", "0xC4"}},
                 {{"id", "4200"}, {"data", "00"}, {"invalidated", true}},
                 {{"id", "8000"},
                  {"files",
                   {{{"id", "8300"},
                     {"records",
                      {"10100111015341" + std::string(16, '2') + "01",
                       "20100211024445" + std::string(16, '2') + "02"}}}}}},
                 {{"id", "5000"},
                  {"files",
                   {{{"id", "6E52"},
                     {"files",
                      {{{"id", "6E82"},
                        {"data", "0003E8"},
                        {"pinRequired", true},
                        {"purse",
                         {{"expiry", "301231"},
                          {"currency", "0986"},
                          {"transactionNumber", 41}}}}}}}}}}}}}}}};
}

class PadsimPurseCard : public PadsimFixture
{
  protected:
    // Starts the scenario with `pins` as the entries the PIN pad will deliver, then powers the
    // card. It returns false when the scenario does not open, so callers wrap it in ASSERT_TRUE.
    bool OpenWith(const json &card, const json &pins = json::array())
    {
        if (!Open({{"offlinePin", pins}, {"readers", {{"A", {{"card", card}}}}}}))
            return false;
        // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a bool
        // method does not allow.
        EXPECT_EQ(0, PP_iSCPower(0, 0));
        // The transaction is global and outlives a test, while a freshly powered card has nothing
        // selected. Without the reset, the depths expected below would start from whatever an
        // earlier test left.
        g_purseTransaction.cardDepth = 0;
        return true;
    }
};

struct StatusCase {
    const char *name;
    const char *cardStatus;
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class PadsimPurseCardStatus : public PadsimPurseCard,
                              public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(PadsimPurseCardStatus, HistoricalBytesCarryTheCardStatusWord)
{
    json card = PurseCardDefinition();
    card["cardStatus"] = GetParam().cardStatus;
    ASSERT_TRUE(OpenWith(card));
    uint8_t value[64] = {0};
    // The length goes in as the size of the buffer and comes back as the number of bytes
    // delivered, which must be 6.
    uint16_t length = sizeof value;
    ASSERT_EQ(0, PP_iSCGetCapabilities(0, PP_CAP_HISTORICAL, &length, value));
    ASSERT_EQ(6, length);
    EXPECT_EQ(1, value[0] & 0x0F);
    EXPECT_EQ(3, value[3]);
    // This holds for each case because the first status bytes 0x90, 0x62 and 0x92 are even.
    EXPECT_EQ(0, value[4] & 0x01);
    // The status word is the last two of the six bytes, at offsets 4 and 5, compared as hex text
    // with what the scenario asked for.
    EXPECT_EQ(GetParam().cardStatus, Hex(Bytes(value + 4, value + 6)));
}

INSTANTIATE_TEST_SUITE_P(PurseCard, PadsimPurseCardStatus,
                         ::testing::Values(StatusCase{"Valid", "9000"},
                                           StatusCase{"Invalidated", "6284"},
                                           StatusCase{"Personalised", "9200"}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             // The returned text becomes part of the test's name, so it must be
                             // unique within the suite and made of letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

TEST_F(PadsimPurseCard, IdentificationAndDirectoryAsTheRecognitionReadsThem)
{
    ASSERT_TRUE(OpenWith(PurseCardDefinition()));
    uint16_t fciLength = 0;
    uint8_t fci[PURSE_FCI_SIZE] = {0};
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, &fciLength, fci));
    // The length is checked before the fixed offsets into the FCI are used; the highest one read
    // in this test is 19.
    EXPECT_EQ(32, fciLength);
    EXPECT_EQ(0x02, fci[19] & 0x02);
    EXPECT_EQ(1, g_purseTransaction.cardDepth);

    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x4000, &fciLength, fci));
    EXPECT_EQ(0xCC, fci[0]);
    // One byte of the FCI holds the data size plus 19: 87 + 19 = 106, or 0x6A.
    EXPECT_EQ(87 + 19, fci[4]);
    uint8_t data[256] = {0};
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 87, data));
    EXPECT_EQ(Filler(87), Hex(Bytes(data, data + 87)));

    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x3000, &fciLength, fci));
    // 0x3000 has three records of two bytes, so byte 3 holds the record length and byte 4 the
    // number of records.
    EXPECT_EQ(2, fci[3]);
    EXPECT_EQ(3, fci[4]);
    // From record 1 on, P2 = 5 returns all records joined without separators: 3 records of 2 bytes
    // make the 6 bytes asked for.
    ASSERT_EQ(0, iPurseCardReadRecord(0, 1, 5, 6, data));
    EXPECT_EQ("6E5280001234", Hex(Bytes(data, data + 6)));
    // Selecting the files 0x4000 and 0x3000 leaves the depth at 1, since only 0x0000 has been
    // entered as a directory.
    EXPECT_EQ(1, g_purseTransaction.cardDepth);

    // An absent file and an invalidated one give different results, so a caller can tell them
    // apart. Null pointers are passed because the FCI is not wanted.
    EXPECT_EQ(PURSE_RC_NOT_FOUND,
              iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x7777, nullptr, nullptr));
    EXPECT_EQ(PURSE_RC_INVALIDATED,
              iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x4200, nullptr, nullptr));
}

TEST_F(PadsimPurseCard, ApplicationDirectoryReadRecordByRecord)
{
    ASSERT_TRUE(OpenWith(PurseCardDefinition()));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x8000, nullptr, nullptr));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x8300, nullptr, nullptr));
    // The two levels are the directories 0x0000 and 0x8000; 0x8300 holds records and adds none.
    EXPECT_EQ(2, g_purseTransaction.cardDepth);
    uint8_t record[16] = {0};
    // P1 = 0 with P2 = 2 asks for the next record. The card keeps the position, so the same call
    // repeated returns the first record, then the second, then not found instead of starting over.
    ASSERT_EQ(0, iPurseCardReadRecord(0, 0, 2, 16, record));
    EXPECT_EQ("10100111015341" + std::string(16, '2') + "01", Hex(Bytes(record, record + 16)));
    ASSERT_EQ(0, iPurseCardReadRecord(0, 0, 2, 16, record));
    EXPECT_EQ("20100211024445" + std::string(16, '2') + "02", Hex(Bytes(record, record + 16)));
    EXPECT_EQ(PURSE_RC_NOT_FOUND, iPurseCardReadRecord(0, 0, 2, 16, record));
    // The records are 16 bytes long. Asking for 15 bytes of record 1 is refused rather than cut
    // short.
    EXPECT_EQ(PURSE_RC_COMMAND, iPurseCardReadRecord(0, 1, 4, 15, record));

    // P1 = 3 with identifier 0 moves to the parent directory, here from 0x8000 up to 0x0000, and
    // the library lowers its depth with it.
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x0300, 0, nullptr, nullptr));
    EXPECT_EQ(1, g_purseTransaction.cardDepth);
    // Back in 0x0000: its files are found again.
    EXPECT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x4000, nullptr, nullptr));
}

TEST_F(PadsimPurseCard, PurseFileFciAndBalance)
{
    ASSERT_TRUE(OpenWith(PurseCardDefinition()));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5000, nullptr, nullptr));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x01F1, 0x6E52, nullptr, nullptr));
    uint16_t fciLength = 0;
    uint8_t fci[PURSE_FCI_SIZE] = {0};
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x6E82, &fciLength, fci));
    EXPECT_EQ(3, g_purseTransaction.cardDepth);
    EXPECT_EQ(0xC8, fci[0]);
    EXPECT_EQ(0x80, fci[8] & 0x80);
    // The date is packed in 16 bits, high byte first: 7 bits of year, 4 of month, 5 of day. For
    // 301231 that is 30 * 512 + 12 * 32 + 31 = 15775, the bytes 3D 9F.
    const unsigned word = (unsigned)(fci[20] << 8 | fci[21]);
    EXPECT_EQ(30u, word >> 9);
    EXPECT_EQ(12u, (word >> 5) & 0x0F);
    EXPECT_EQ(31u, word & 0x1F);
    EXPECT_EQ("0986", Hex(Bytes(fci + 25, fci + 27)));
    // The transaction number 41 of the scenario is 0x29, held in three bytes with the high byte
    // first.
    EXPECT_EQ("000029", Hex(Bytes(fci + 28, fci + 31)));
    uint8_t balance[3] = {0};
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 3, balance));
    EXPECT_EQ("0003E8", Hex(Bytes(balance, balance + 3)));
    // Offset 1 plus 3 bytes ends at 4, one past the end of the 3-byte file, so the read fails
    // instead of returning fewer bytes.
    EXPECT_EQ(PURSE_RC_COMMAND, iPurseCardReadBinary(0, 1, 3, balance));
    // Three directories were entered, 0x0000, 0x5000 and 0x6E52, so three steps to the parent
    // bring the depth from 3 to 0.
    for (int depth = 2; depth >= 0; depth--) {
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x0300, 0, nullptr, nullptr));
        EXPECT_EQ(depth, g_purseTransaction.cardDepth);
    }
}

TEST_F(PadsimPurseCard, LongBinaryReadInPiecesAndOwnFciType)
{
    ASSERT_TRUE(OpenWith(PurseCardDefinition()));
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
    uint16_t fciLength = 0;
    uint8_t fci[PURSE_FCI_SIZE] = {0};
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x4100, &fciLength, fci));
    // The file's "fciType" sets the first FCI byte; 0x4000, which names no type, answers 0xCC in
    // the recognition test.
    EXPECT_EQ(0xC4, fci[0]);
    uint8_t data[200] = {0};
    ASSERT_EQ(0, iPurseCardReadBinary(0, 0, 200, data));
    EXPECT_EQ(Filler(200), Hex(Bytes(data, data + 200)));
    const std::vector<std::string> apdus = Apdus('A');
    // The iterator end() - 3 below is valid only with three entries or more. The SELECT commands
    // come earlier in the list, so only its tail is compared.
    ASSERT_GE(apdus.size(), 3u);
    // One command reads at most 0x60 = 96 bytes, so 200 bytes take 96 + 96 + 8. The offsets are 0,
    // 0x60 and 0xC0, which stand in P1 and P2.
    EXPECT_EQ((std::vector<std::string>{"A0B0000060", "A0B0006060", "A0B000C008"}),
              std::vector<std::string>(apdus.end() - 3, apdus.end()));
}

TEST_F(PadsimPurseCard, ChallengesAreFresh)
{
    ASSERT_TRUE(OpenWith(PurseCardDefinition()));
    uint8_t first[8] = {0}, second[8] = {0};
    ASSERT_EQ(0, iPurseCardGetChallenge(0, first));
    ASSERT_EQ(0, iPurseCardGetChallenge(0, second));
    // Only the difference is checked, as the challenge values themselves are not fixed by the
    // scenario.
    EXPECT_NE(Hex(Bytes(first, first + 8)), Hex(Bytes(second, second + 8)));
}

struct PinCase {
    const char *name;
    int control;
    // The PINs entered on the pad, used in order, one for each try.
    json outcomes;
    int expected;
    std::vector<std::string> statuses; // the card's answers to the VERIFYs, in order
};

void PrintTo(const PinCase &c, std::ostream *os)
{
    *os << c.name;
}

class PadsimPurseCardPin : public PadsimPurseCard, public ::testing::WithParamInterface<PinCase>
{
};

TEST_P(PadsimPurseCardPin, TryCounter)
{
    const PinCase &c = GetParam();
    json card = PurseCardDefinition();
    card["pinControl"] = c.control;
    ASSERT_TRUE(OpenWith(card, c.outcomes));
    // No recognition runs here to fill this field, so the test sets it. It must match the
    // "pinControl" given to the card, or the two would disagree on the form of the PIN.
    g_purseTransaction.state.pinControl = (uint8_t)c.control;
    EXPECT_EQ(c.expected, iPurseVerifyPin(&g_purseTransaction, 30, nullptr));
    std::vector<std::string> statuses;
    // The status word is the last two bytes, four hex digits, of each answer from reader A. As the
    // whole list is compared, a further command to the card would fail the test as well.
    for (const json &e : Transcript())
        if (e.value("type", "") == "apdu" && e.value("reader", "") == "A")
            statuses.push_back(e.value("response", "").substr(e.value("response", "").size() - 4));
    EXPECT_EQ(c.statuses, statuses);
}

// The last digit of 63xx is the number of tries left. With three tries, a first wrong PIN gives
// 6302 and the third gives 6300, on which the library reports the card as blocked.
const PinCase kPinCases[] = {
    {"RightPin", 2, {"1234"}, 0, {"9000"}},
    {"RightPinAsciiControl", 0, {"1234"}, 0, {"9000"}},
    {"WrongThenRight", 2, {"1111", "1234"}, 0, {"6302", "9000"}},
    {"ThreeWrongBlock", 2, {"1111", "2222", "3333"}, PP_RC_PURSE_BLOCKED, {"6302", "6301", "6300"}},
};

INSTANTIATE_TEST_SUITE_P(PurseCard, PadsimPurseCardPin, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
