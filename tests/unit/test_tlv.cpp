/*
 * test_tlv.cpp - the BER-TLV walker and the one-level search. Every case
 * runs on a heap copy of exactly the data's size, so a read past the end
 * is caught by the address sanitizer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/util.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// One table row. A return of 0 covers two situations that only the length output separates: 0 when
// the walk ended cleanly without a match, -1 when malformed data, or a value too long to report,
// stopped it.
struct FindCase {
    const char *name;
    Bytes data;
    // One or two tag bytes, the first one in the high half: 0x9F02 matches the bytes 9F 02.
    uint16_t tag;
    // Counts from zero, so 1 asks for the second object with this tag. In SecondOccurrence that is
    // the one at offset 4, whose value BB sits at 7.
    int occurrence;
    int expectedResult;
    int16_t expectedLength; /* value length output */
    // Compared only in rows with expectedResult 1; the other rows hold 0 as filler.
    int32_t expectedOffset; /* offset of the value when found */
};

// Takes head by value so it can grow in place. Rows spell out the header and let count supply a
// value of the length it encodes: 81 F8 goes with 248 bytes, 82 01 00 with 256.
Bytes Filled(Bytes head, size_t count, uint8_t value)
{
    head.insert(head.end(), count, value);
    return head;
}

class TlvFindTest : public ::testing::TestWithParam<FindCase>
{
};

TEST_P(TlvFindTest, FindsOrReports)
{
    const FindCase &c = GetParam();
    /* Exact-size heap copy; an empty case gets no storage at all. */
    std::vector<uint8_t> data(c.data);
    // An empty vector may return either a null or a non-null pointer, so null is chosen
    // explicitly; EmptyData thus covers a null pointer with size 0.
    const uint8_t *base = data.empty() ? nullptr : data.data();
    // No row expects 12345, so a call that leaves the length unwritten fails the check below, on a
    // miss as well as on a hit.
    int16_t length = 12345;
    const uint8_t *value = nullptr;
    const int rc = iTlvFind(c.tag, c.occurrence, (int32_t)data.size(), base, &length, &value);
    EXPECT_EQ(c.expectedResult, rc);
    EXPECT_EQ(c.expectedLength, length);
    if (c.expectedResult == 1) {
        // The result must point into the caller's own buffer. For TwoByteTag it is base + 8: five
        // bytes of the first object, two tag bytes and one length byte.
        EXPECT_EQ(base + c.expectedOffset, value);
    }
}

// The lambda turns each row's name into the test name, so names must be unique and hold only
// letters, digits and underscores. The last two rows pin the limit of the int16_t output: 7F FF
// announces 32767 bytes and is reported, 80 00 announces one more and is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlvFindTest,
    ::testing::Values(
        FindCase{
            "OneByteTag", {0x5A, 0x03, 0x12, 0x34, 0x56, 0x9F, 0x02, 0x01, 0x00}, 0x5A, 0, 1, 3, 2},
        FindCase{"TwoByteTag",
                 {0x5A, 0x03, 0x12, 0x34, 0x56, 0x9F, 0x02, 0x01, 0x00},
                 0x9F02,
                 0,
                 1,
                 1,
                 8},
        FindCase{"AbsentCleanEnd",
                 {0x5A, 0x03, 0x12, 0x34, 0x56, 0x9F, 0x02, 0x01, 0x00},
                 0x57,
                 0,
                 0,
                 0,
                 0},
        FindCase{"ValuePastEnd", {0x5A, 0x05, 0x12, 0x34}, 0x5A, 0, 0, -1, 0},
        FindCase{"ValueOneBytePastEnd", {0x5A, 0x03, 0x12, 0x34}, 0x5A, 0, 0, -1, 0},
        FindCase{"ValueEndsExactly", {0x5A, 0x02, 0x12, 0x34}, 0x5A, 0, 1, 2, 2},
        FindCase{"ZeroByteEndsWalk", {0x00, 0x5A, 0x01, 0x01}, 0x5A, 0, 0, 0, 0},
        FindCase{
            "ZeroByteAfterObject", {0x5A, 0x01, 0x11, 0x00, 0x57, 0x01, 0x22}, 0x57, 0, 0, 0, 0},
        FindCase{"SecondOccurrence",
                 {0x9F, 0x4F, 0x01, 0xAA, 0x9F, 0x4F, 0x01, 0xBB},
                 0x9F4F,
                 1,
                 1,
                 1,
                 7},
        FindCase{"OccurrenceBeyondCount",
                 {0x9F, 0x4F, 0x01, 0xAA, 0x9F, 0x4F, 0x01, 0xBB},
                 0x9F4F,
                 2,
                 0,
                 0,
                 0},
        FindCase{
            "NoDescentIntoTemplate", {0x70, 0x05, 0x5A, 0x03, 0x12, 0x34, 0x56}, 0x5A, 0, 0, 0, 0},
        FindCase{"TemplateItself", {0x70, 0x05, 0x5A, 0x03, 0x12, 0x34, 0x56}, 0x70, 0, 1, 5, 2},
        FindCase{"LongForm81", Filled({0x9F, 0x46, 0x81, 0xF8}, 248, 0xEE), 0x9F46, 0, 1, 248, 4},
        FindCase{"LongForm82", Filled({0x70, 0x82, 0x01, 0x00}, 256, 0x00), 0x70, 0, 1, 256, 4},
        FindCase{"LongFormFourBytes", {0x5A, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAB}, 0x5A, 0, 1, 1, 6},
        FindCase{"LengthFieldOfFiveBytes",
                 {0x5A, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAB},
                 0x5A,
                 0,
                 0,
                 -1,
                 0},
        FindCase{
            "HostileFourByteLength", {0x5A, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0x5A, 0, 0, -1, 0},
        FindCase{"LengthBytesMissing", {0x5A, 0x82, 0x01}, 0x5A, 0, 0, -1, 0},
        FindCase{"LengthByteMissing", {0x57, 0x01, 0xAA, 0x5A}, 0x5A, 0, 0, -1, 0},
        FindCase{"SecondTagByteMissing", {0x57, 0x01, 0xAA, 0x9F}, 0x9F02, 0, 0, -1, 0},
        FindCase{"TwoByteTagLengthMissing", {0x9F, 0x02}, 0x9F02, 0, 0, -1, 0},
        /* Only two tag bytes exist here: a second byte with its top bit set
         * still closes the tag. */
        FindCase{"SecondTagByteCloses", {0x9F, 0x81, 0x01, 0x55}, 0x9F81, 0, 1, 1, 3},
        FindCase{"ZeroLengthValue", {0x8A, 0x00, 0x95, 0x01, 0x80}, 0x8A, 0, 1, 0, 2},
        FindCase{"LengthByte80IsEmpty", {0x8A, 0x80, 0x95, 0x01, 0x80}, 0x95, 0, 1, 1, 4},
        FindCase{"FoundBeforeMalformedPart", {0x5A, 0x01, 0x11, 0x57, 0x09}, 0x5A, 0, 1, 1, 2},
        FindCase{"MalformedBeforeTarget", {0x5A, 0x01, 0x11, 0x57, 0x09}, 0x9F02, 0, 0, -1, 0},
        FindCase{"EmptyData", {}, 0x5A, 0, 0, 0, 0},
        /* 32768 bytes do not fit the 16-bit length output. */
        FindCase{"ValueTooLongForOutput", Filled({0x5A, 0x82, 0x80, 0x00}, 32768, 0x11), 0x5A, 0, 0,
                 -1, 0},
        FindCase{"LargestReportableValue", Filled({0x5A, 0x82, 0x7F, 0xFF}, 32767, 0x11), 0x5A, 0,
                 1, 32767, 4}),
    [](const ::testing::TestParamInfo<FindCase> &info) { return std::string(info.param.name); });

TEST(TlvFind, NullOutputsAreAllowed)
{
    // The second object announces five value bytes but the data ends right after its length byte.
    const uint8_t data[] = {0x5A, 0x01, 0x11, 0x57, 0x05};
    EXPECT_EQ(1, iTlvFind(0x5A, 0, sizeof(data), data, nullptr, nullptr));
    // The malformed object gives the same 0 as an absent tag; without a length output the caller
    // cannot tell the two apart.
    EXPECT_EQ(0, iTlvFind(0x57, 0, sizeof(data), data, nullptr, nullptr));
}

TEST(TlvFind, NegativeLengthIsCleanEnd)
{
    // The data does hold the requested tag, so treating -1 as a huge unsigned size would find it
    // and return 1.
    const uint8_t data[] = {0x5A, 0x01, 0x11};
    int16_t length = 99;
    EXPECT_EQ(0, iTlvFind(0x5A, 0, -1, data, &length, nullptr));
    EXPECT_EQ(0, length);
}

// Expected content of one TlvItem. Both offsets count from the start of the whole data, not from
// the previous item.
struct WalkedItem {
    uint16_t tag;
    // Follows bit 0x20 of the first tag byte: set in 6F and BF, clear in 9F.
    int constructed;
    int32_t header, value, length;
};

TEST(TlvNext, WalksItemsWithOffsets)
{
    // The items start at 0, 6 and 11. The first holds a nested 84 object that must not be
    // reported, and the second uses the long length form 81 01, which puts its value at 10.
    const Bytes data = {0x6F, 0x04, 0x84, 0x02, 0xA0, 0x00, 0x9F, 0x38,
                        0x81, 0x01, 0x33, 0xBF, 0x0C, 0x00, 0x00, 0xFF};
    const WalkedItem expected[] = {
        {0x6F, 1, 0, 2, 4},
        {0x9F38, 0, 6, 10, 1},
        {0xBF0C, 1, 11, 14, 0},
    };
    std::vector<uint8_t> copy(data);
    // The cursor is set once here; after that each successful call moves it on to the next item.
    int32_t offset = 0;
    TlvItem item;
    for (const WalkedItem &e : expected) {
        // A fatal check, because after a failed step the item's fields would mean nothing to the
        // comparisons below.
        ASSERT_EQ(1, iTlvNext(copy.data(), (int32_t)copy.size(), &offset, &item));
        EXPECT_EQ(e.tag, item.tag);
        EXPECT_EQ(e.constructed, item.constructed);
        EXPECT_EQ(e.header, item.headerOffset);
        EXPECT_EQ(e.value, item.valueOffset);
        EXPECT_EQ(e.length, item.valueLength);
        // The cursor lands behind the value and so skips any children: after the 6F item it is 2 +
        // 4 = 6.
        EXPECT_EQ(item.valueOffset + item.valueLength, offset);
    }
    /* The 0x00 filler ends the walk cleanly without moving on. */
    EXPECT_EQ(0, iTlvNext(copy.data(), (int32_t)copy.size(), &offset, &item));
    // 14 is the filler's own position. The data runs to 16, so this shows that the filler stopped
    // the walk and not the end of the data.
    EXPECT_EQ(14, offset);
}

TEST(TlvNext, OffsetOutsideTheData)
{
    const uint8_t data[] = {0x5A, 0x01, 0x11};
    // An offset equal to the size, 3, is a normal end; one byte further or below zero is an error.
    // INT32_MAX would overflow if anything were added to it before the range check.
    struct {
        int32_t offset;
        int expected;
    } cases[] = {{3, 0}, {4, -1}, {-1, -1}, {INT32_MAX, -1}};
    for (const auto &c : cases) {
        int32_t offset = c.offset;
        TlvItem item;
        EXPECT_EQ(c.expected, iTlvNext(data, sizeof(data), &offset, &item)) << c.offset;
    }
}

TEST(TlvNext, MalformedLeavesOffsetAlone)
{
    // The object at 3 announces nine value bytes, but only one follows its header.
    const uint8_t data[] = {0x5A, 0x01, 0x11, 0x57, 0x09, 0x00};
    int32_t offset = 3;
    TlvItem item;
    EXPECT_EQ(-1, iTlvNext(data, sizeof(data), &offset, &item));
    // The unmoved cursor still marks where the sound part of the data ends.
    EXPECT_EQ(3, offset);
}

} // namespace
