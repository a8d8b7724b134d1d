/*
 * test_emv_chip_data.cpp - the data objects handed to the host and the
 * receipt, in process: the object writer's encodings and bounds, the tag
 * lists (order, absent and forbidden tags, malformed lists), the default
 * set, a buffer too small, the phase rules of PP_iGetChipData, and the
 * checks of the sale record that PP_iGetCard makes before anything else.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acquire/transaction.h"
#include "emv/emv.h"
#include "fake_pad_open.h"
#include "padlink.h"
#include "test_bytes.h"
#include "util/util.h"

namespace
{

using testbytes::Bytes;
using testbytes::H;

/* ---- the object writer -------------------------------------------------- */

struct PutCase {
    const char *name;
    // Tags up to 0xFF are written as one byte, larger ones as two.
    uint16_t tag;
    int valueLength;
    int size;   /* room from offset 2 */
    // 1 when written, 0 when the room is too small, -1 when the length itself cannot be encoded.
    int result; /* iTlvPut's */
    std::string expected;
};

class TlvPutTest : public ::testing::TestWithParam<PutCase>
{
};

// A refused object must leave both the buffer and the used count as they were, so a caller can
// stop after a failure and keep the objects already written.
TEST_P(TlvPutTest, WritesWholeObjectsOrNothing)
{
    const PutCase &c = GetParam();
    // A negative length cannot size a vector, so that case gets an empty value; iTlvPut still
    // receives the negative number.
    Bytes value(static_cast<size_t>(c.valueLength > 0 ? c.valueLength : 0), 0xAB);
    Bytes out(300, 0xEE);
    int32_t used = 2;

    // The limit is an end offset in the buffer, not the room left, hence 2 + c.size for a write
    // starting at offset 2.
    EXPECT_EQ(c.result, iTlvPut(c.tag, c.valueLength, value.data(), 2 + c.size, &used, out.data()));
    Bytes expected = H(c.expected);
    // The expected text holds just the tag and length; the value is added here, and only for an
    // object that was written.
    if (c.result == 1)
        expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(2 + static_cast<int32_t>(expected.size()), used);
    EXPECT_EQ(expected, Bytes(out.begin() + 2, out.begin() + 2 + expected.size()));
    EXPECT_EQ(0xEE, out[2 + expected.size()]) << "a byte past the object was written";
    EXPECT_EQ(0xEE, out[0]);

    /* Counting gives the same length and writes nothing. */
    int32_t counted = 2;
    // A null buffer selects counting. The room is still checked: an object one byte short returns
    // 0 here too.
    EXPECT_EQ(c.result, iTlvPut(c.tag, c.valueLength, value.data(), 2 + c.size, &counted, nullptr));
    EXPECT_EQ(used, counted);
}

// The length field grows from one byte to two at 128: tag 9F10 with 127 bytes needs 2 + 1 + 127 =
// 130, with 128 bytes 2 + 2 + 128 = 132. ValueTooLong has 300 bytes of room, so its -1 comes from
// the length and not from the space.
INSTANTIATE_TEST_SUITE_P(
    Objects, TlvPutTest,
    ::testing::Values(PutCase{"OneByteTag", 0x95, 5, 7, 1, "9505"},
                      PutCase{"TwoByteTag", 0x9F26, 8, 11, 1, "9F2608"},
                      PutCase{"Empty", 0x9F03, 0, 3, 1, "9F0300"},
                      PutCase{"LongestShortLength", 0x9F10, 127, 130, 1, "9F107F"},
                      PutCase{"ShortestLongLength", 0x9F10, 128, 132, 1, "9F108180"},
                      PutCase{"Largest", 0x90, 255, 258, 1, "9081FF"},
                      PutCase{"OneByteShort", 0x9F26, 8, 10, 0, ""},
                      PutCase{"NoRoomAtAll", 0x95, 0, 0, 0, ""},
                      PutCase{"LongLengthOneShort", 0x9F10, 128, 131, 0, ""},
                      PutCase{"ValueTooLong", 0x90, 256, 300, -1, ""},
                      PutCase{"NegativeLength", 0x90, -1, 10, -1, ""}),
    [](const ::testing::TestParamInfo<PutCase> &info) { return info.param.name; });

/* ---- the tag lists over a store ----------------------------------------- */

/* A store as a first GENERATE AC leaves it: terminal objects, card data,
 * the card's answer. */
void FillStore()
{
    // Emptied first, so that objects left by an earlier test cannot satisfy a list.
    vEmvStoreClear();
    // 57, 5A and 5F20 are present on purpose for the lists below: asking for them must fail
    // because they are forbidden, not because they are absent.
    const std::vector<std::pair<uint16_t, std::string>> objects = {
        {0x95, "0000008000"},
        {0x9B, "E800"},
        {0x82, "5800"},
        {0x9F1A, "0076"},
        {0x5F2A, "0986"},
        {0x9F09, "0084"},
        {0x9F33, "E0E080"},
        {0x9F35, "21"},
        {0x9A, "240615"},
        {0x9F02, "000000002590"},
        {0x9F03, "000000000000"},
        {0x9C, "00"},
        {0x9F21, "143005"},
        {0x9F37, "11223344"},
        {0x84, "A0000009991010"},
        {0x50, "435245444954"},
        {0x57, "9990001234567890D2512201"},
        {0x5A, "9990001234567890"},
        {0x5F20, "434C49454E5445"},
        {0x5F34, "01"},
        {0x9F34, "410302"},
        {0x9F27, "80"},
        {0x9F36, "002A"},
        {0x9F26, "0102030405060708"},
        {0x9F10, "06010A03A00000"}};
    // ASSERT_EQ leaves just this function, so a test that needs the full store has to look at
    // HasFatalFailure afterwards.
    for (const auto &o : objects) {
        Bytes v = H(o.second);
        ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(v.size()), v.data(), nullptr))
            << std::hex << o.first;
    }
}

// 124 bytes once the spaces are dropped, which is why a size of 123 is the one-byte-short case.
// The order is part of the expectation, with 9F21 after 9F37. 9B and 50 are in the store but not
// in this set; they have to be asked for by tag.
const char kDefaultSet[] = "8202 5800  8407 A0000009991010  9505 0000008000  9A03 240615  9C01 00"
                           "5F2A02 0986  5F3401 01  9F0206 000000002590  9F0306 000000000000"
                           "9F0902 0084  9F1007 06010A03A00000  9F1A02 0076"
                           "9F2608 0102030405060708  9F2701 80  9F3303 E0E080  9F3403 410302"
                           "9F3501 21  9F3602 002A  9F3704 11223344  9F2103 143005";

struct ListCase {
    const char *name;
    // Empty selects the default set.
    std::string tags; /* hex */
    int size;
    // 0 on success, -7 when the objects do not fit, -2 for a forbidden tag or a malformed list.
    int result;
    std::string expected; /* hex */
};

class ChipDataList : public ::testing::TestWithParam<ListCase>
{
  protected:
    // The store is shared by the whole process, so it is emptied before the next test.
    void TearDown() override { vEmvStoreClear(); }
};

TEST_P(ChipDataList, WritesTheAskedObjectsInOrder)
{
    const ListCase &c = GetParam();
    FillStore();
    if (HasFatalFailure())
        return;
    Bytes tags = H(c.tags);
    // Four guard bytes follow the size told to the collector.
    Bytes out(static_cast<size_t>(c.size) + 4, 0xEE);
    // Every row expects a length of 0 or more, so the collector has to set it on failure as well.
    int length = -1;

    EXPECT_EQ(c.result,
              iChipDataCollect(tags.empty() ? nullptr : tags.data(), static_cast<int>(tags.size()),
                               c.size, &length, out.data()));
    Bytes expected = H(c.expected);
    EXPECT_EQ(static_cast<int>(expected.size()), length);
    EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + expected.size()));
    // On failure the expected text is empty, so this covers the whole buffer: objects that came
    // before the failing one must not be left in it either.
    for (size_t i = expected.size(); i < out.size(); i++)
        ASSERT_EQ(0xEE, out[i]) << "byte " << i << " written";
}

// 9F27 takes 4 bytes and 9F36 takes 5, so 9 is an exact fit and 8 fails without leaving the first
// object behind. Absent tags are skipped without an error, even with a size of 0. Several
// forbidden tags, such as 56 and 9F6B, are not in the store: asking is enough to be refused. A
// lone 9F is cut short because it needs a second tag byte.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChipDataList,
    ::testing::Values(ListCase{"DefaultSet", "", 200, 0, kDefaultSet},
                      ListCase{"InTheAskedOrder", "9F26 95 9F27", 40, 0,
                               "9F2608 0102030405060708 9505 0000008000 9F2701 80"},
                      ListCase{"ReceiptData", "84 50 95 9B 9F26 9F34", 80, 0,
                               "8407 A0000009991010 5006 435245444954 9505 0000008000 9B02 E800"
                               "9F2608 0102030405060708 9F3403 410302"},
                      ListCase{"AbsentLeftOut", "9F41 9F27 9F5B", 10, 0, "9F2701 80"},
                      ListCase{"NothingPresent", "9F41", 0, 0, ""},
                      ListCase{"ExactFit", "9F27 9F36", 9, 0, "9F2701 80 9F3602 002A"},
                      ListCase{"OneByteShort", "9F27 9F36", 8, -7, ""},
                      ListCase{"DefaultSetOneByteShort", "", 123, -7, ""},
                      ListCase{"Track2", "57", 100, -2, ""},
                      ListCase{"PanAfterAllowedTag", "9F27 5A", 100, -2, ""},
                      ListCase{"HolderName", "5F20", 100, -2, ""},
                      ListCase{"HolderNameExtended", "9F0B", 100, -2, ""},
                      ListCase{"Track1Equivalent", "56", 100, -2, ""},
                      ListCase{"Track2Equivalent", "9F6B", 100, -2, ""},
                      ListCase{"Track1Discretionary", "9F1F", 100, -2, ""},
                      ListCase{"Track2Discretionary", "9F20", 100, -2, ""},
                      ListCase{"TagCutShort", "9F27 9F", 100, -2, ""},
                      ListCase{"ZeroByte", "9F27 00", 100, -2, ""}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return info.param.name; });

/* ---- the export ----------------------------------------------------------- */

class ChipDataExport : public FakePadOpen
{
  protected:
    void TearDown() override
    {
        // The store and the phase set by the test outlive it, so the transaction is begun afresh
        // before the base class takes the connection down.
        vCardTransactionBegin(&g_cardTransaction);
        FakePadOpen::TearDown();
    }
};

TEST_F(ChipDataExport, ReadableOnlyAfterTheFirstGenerateAc)
{
    uint8_t out[64];
    // Not 0, so that the check after the refused call proves the length was cleared.
    uint16_t length = 99;
    const uint8_t cid[] = {0x9F, 0x27};
    const uint8_t pan[] = {0x5A};

    FillStore();
    // The store is already filled, so the refusal can come from the phase alone.
    g_emvPhase = EMV_PHASE_NONE;
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iGetChipData(cid, 2, out, sizeof out, &length));
    EXPECT_EQ(0, length);
    /* An argument error is told before the state. */
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetChipData(pan, 1, out, sizeof out, &length));

    // Both phases that follow a first GENERATE AC allow reading: the one waiting for the host and
    // the decided one.
    for (uint8_t phase : {EMV_PHASE_ARQC, EMV_PHASE_DECIDED}) {
        g_emvPhase = phase;
        length = 0;
        EXPECT_EQ(PP_RC_OK, PP_iGetChipData(cid, 2, out, sizeof out, &length));
        EXPECT_EQ(H("9F270180"), Bytes(out, out + length));
    }
    // The phase still allows reading here, so each call fails for its null pointer. A null list
    // with a length of 2 is an error, unlike the null, zero-length list that iChipDataCollect
    // takes as the default set.
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetChipData(cid, 2, out, sizeof out, nullptr));
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetChipData(cid, 2, nullptr, sizeof out, &length));
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetChipData(nullptr, 2, out, sizeof out, &length));

    /* A new PP_iGetCard empties the transaction whatever it ends in. */
    uint16_t badTag = 45;
    // The record is a bare 16-bit number, so an unknown tag has to be refused before any field
    // behind it is touched.
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(&badTag));
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iGetChipData(cid, 2, out, sizeof out, &length));
    EXPECT_EQ(0, length);

    PP_iClose();
    // Set again after closing, so that the closed connection and not the phase explains the
    // refusal.
    g_emvPhase = EMV_PHASE_ARQC;
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iGetChipData(cid, 2, out, sizeof out, &length));
}

/* ---- the sale record's checks ------------------------------------------- */

struct SaleCase {
    const char *name;
    uint32_t amount;
    uint32_t otherAmount;
    uint8_t type;
    const char *date;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one of FakePadOpen.
class SaleRecordRefused : public FakePadOpen, public ::testing::WithParamInterface<SaleCase>
{
};

TEST_P(SaleRecordRefused, BeforeAnythingIsWritten)
{
    const SaleCase &c = GetParam();
    char pan[21] = "FORMER";
    uint8_t raw[sizeof(GetCardSaleRecord)];
    // The whole storage is filled, padding included, so that the memcmp below compares known
    // bytes.
    std::memset(raw, 0x5A, sizeof raw);
    auto *record = reinterpret_cast<GetCardSaleRecord *>(raw);
    record->tag = PP_GET_CARD_SALE_TAG;
    record->timeout = 1;
    record->abortCallback = nullptr;
    record->family = 0;
    record->date = c.date;
    record->track1 = nullptr;
    record->track2 = nullptr;
    record->pan = pan;
    record->name = nullptr;
    record->track1Discretionary = nullptr;
    record->cardKind = 0x7777;
    record->amount = c.amount;
    record->otherAmount = c.otherAmount;
    record->transactionType = c.type;
    uint8_t before[sizeof raw];
    std::memcpy(before, raw, sizeof raw);
    // Opening the connection may already have written frames, so the count is compared with this
    // one and not with zero.
    const size_t framesBefore = fakeline::Writes().size();

    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(record));
    EXPECT_EQ(0, std::memcmp(before, raw, sizeof raw)) << "the record was written";
    // The record holds only a pointer to pan, so comparing the record would miss a write to the
    // text itself.
    EXPECT_STREQ("FORMER", pan);
    EXPECT_EQ(framesBefore, fakeline::Writes().size()) << "the pad was asked something";
    // A refused sale must not stay behind as the current one.
    EXPECT_EQ(0, g_emvSale.present);
}

// Each row breaks one term. The other amount exceeds the amount by one, 2591 against 2590. With a
// time the date has 14 digits, so 13 and 15 characters are refused, as are hour 24 and minute 60.
INSTANTIATE_TEST_SUITE_P(
    Terms, SaleRecordRefused,
    ::testing::Values(SaleCase{"UnknownType", 2590, 0, 0x01, "20240615"},
                      SaleCase{"CashAdvanceType", 2590, 0, 0x01, nullptr},
                      SaleCase{"InquiryType", 2590, 0, 0x30, nullptr},
                      SaleCase{"OtherAmountAboveAmount", 2590, 2591, PP_TRANSACTION_CASHBACK,
                               nullptr},
                      SaleCase{"TimeNotDigits", 2590, 0, PP_TRANSACTION_GOODS, "2024061514h005"},
                      SaleCase{"HourOutOfRange", 2590, 0, PP_TRANSACTION_GOODS, "20240615240000"},
                      SaleCase{"MinuteOutOfRange", 2590, 0, PP_TRANSACTION_GOODS, "20240615146000"},
                      SaleCase{"TimeCutShort", 2590, 0, PP_TRANSACTION_GOODS, "2024061514300"},
                      SaleCase{"TimeTooLong", 2590, 0, PP_TRANSACTION_GOODS, "202406151430059"}),
    [](const ::testing::TestParamInfo<SaleCase> &info) { return info.param.name; });

} // namespace
