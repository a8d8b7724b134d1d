/*
 * test_emv_dol.cpp - the DOL builder over a store filled by each case: the
 * alignment rule of numeric and other objects, cutting and padding, absent
 * objects, the two-byte tag and the 0x81 length forms, malformed lists and
 * the capacity of the caller's buffer, which is never written past.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emv/emv.h"
#include "padlink.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

// Runs the DOL builder against a table of cases, each pairing a set of stored objects with a DOL,
// a capacity and the expected outcome. The fixture empties the shared store around each case, the
// test body loads the case's objects, builds into a guarded buffer, and compares return code,
// length and bytes. Three instantiations feed the same body: alignment, malformed lists and
// capacity limits. A separate test calls vDolElement directly, so it has to clear the store
// itself.
struct StoredObject {
    uint16_t tag;
    std::string value;
};

// The cases are aggregates, so the field order matters. The capacity is what the builder is told,
// without the guard bytes. The data is compared as text with SpacedHex output, so its spacing and
// upper case must match exactly.
struct DolCase {
    const char *name;
    std::vector<StoredObject> store;
    std::string dol;
    int capacity;
    int expected;
    std::string data; /* checked on success */
};

void PrintTo(const DolCase &c, std::ostream *os)
{
    *os << c.name;
}

// Tag 9F37 must stay out of this list, because AbsentTwoByteTagIsZeros relies on it being absent.
// Changing a value here changes the expected data of the cases that request it.
const std::vector<StoredObject> kTerminal = {
    {0x5F2A, "09 86"},             /* transaction currency */
    {0x9A, "03 12 31"},            /* transaction date */
    {0x9F1A, "00 76"},             /* terminal country */
    {0x9F02, "00 00 00 01 23 45"}, /* amount authorised */
    {0x5A, "12 34 56 78 90 12 34 56"},
    {0x50, "41 42 43 44 45 46"}, /* label "ABCDEF" */
    {0x9F20, "31 32"},           /* track 2 discretionary data */
    {0x9F35, "22"},              /* terminal type */
    {0x95, "00 00 00 00 00"},
};

class DolTest : public ::testing::TestWithParam<DolCase>
{
  protected:
    void SetUp() override { vEmvStoreClear(); }
    void TearDown() override { vEmvStoreClear(); }
};

TEST_P(DolTest, BuildsData)
{
    const DolCase &c = GetParam();
    for (const StoredObject &o : c.store) {
        Bytes v = H(o.value);
        // A failed add ends the case here; otherwise the object would count as absent and the
        // mismatch would look like a builder error.
        ASSERT_EQ(0, iEmvStoreAdd(o.tag, static_cast<int16_t>(v.size()), v.data(), nullptr));
    }
    Bytes dol = H(c.dol);
    const int kGuard = 16;
    Bytes out(static_cast<size_t>(c.capacity + kGuard), 0xA5);
    // Starting at -1 proves that the builder sets the length itself, also on failure, where 0 is
    // expected.
    int16_t outLength = -1;

    EXPECT_EQ(c.expected, iBuildDolData(dol.data(), static_cast<int16_t>(dol.size()), c.capacity,
                                        out.data(), &outLength));
    if (c.expected == 0) {
        // Both bounds are asserted before the dump, since a negative length cast to size_t would
        // read far outside the buffer.
        ASSERT_GE(outLength, 0);
        ASSERT_LE(outLength, c.capacity);
        EXPECT_EQ(c.data, SpacedHex(out.data(), static_cast<size_t>(outLength)));
    } else {
        EXPECT_EQ(0, outLength);
    }
    // The guard is checked after failures too. Bytes below the capacity are not checked then, so a
    // failed build may leave partial data there.
    for (int i = c.capacity; i < c.capacity + kGuard; i++)
        ASSERT_EQ(0xA5, out[static_cast<size_t>(i)]) << "written past the capacity at " << i;
}

std::string CaseName(const ::testing::TestParamInfo<DolCase> &info)
{
    // GoogleTest requires these names to be unique within an instantiation and free of spaces and
    // punctuation.
    return info.param.name;
}

// For example, 9F02 holds 00 00 00 01 23 45; asked for 4 bytes it loses the front two and gives 00
// 01 23 45. In EntryOf255Bytes the 6 label bytes plus 249 zeros make up 255.
INSTANTIATE_TEST_SUITE_P(
    Alignment, DolTest,
    ::testing::Values(
        DolCase{"PdolWithAbsentAmount",
                {{0x5F2A, "09 86"}, {0x9A, "03 12 31"}},
                "9F 02 06 5F 2A 02 9A 03",
                255,
                0,
                "00 00 00 00 00 00 09 86 03 12 31"},
        DolCase{"NumericPaddedInFront", kTerminal, "9F 1A 03", 255, 0, "00 00 76"},
        DolCase{"NumericCutToRightmost", kTerminal, "9F 02 04", 255, 0, "00 01 23 45"},
        DolCase{"OtherCutToLeftmost", kTerminal, "50 04", 255, 0, "41 42 43 44"},
        DolCase{"OtherPaddedAfterWithZeros", kTerminal, "95 07", 255, 0, "00 00 00 00 00 00 00"},
        DolCase{"PanPaddedAfterWithFF", kTerminal, "5A 0A", 255, 0,
                "12 34 56 78 90 12 34 56 FF FF"},
        DolCase{"PanCutToLeftmost", kTerminal, "5A 03", 255, 0, "12 34 56"},
        DolCase{"NameExtensionPaddedWithFF", kTerminal, "9F 20 04", 255, 0, "31 32 FF FF"},
        DolCase{"NumericPaddedWithZerosEvenOneByte", kTerminal, "9F 35 03", 255, 0, "00 00 22"},
        DolCase{"ExactLengthCopied", kTerminal, "5F 2A 02", 255, 0, "09 86"},
        DolCase{"AbsentTwoByteTagIsZeros", kTerminal, "9F 37 04", 255, 0, "00 00 00 00"},
        DolCase{"AbsentPanIsZerosNotFF", {}, "5A 02", 255, 0, "00 00"},
        DolCase{"ZeroLengthEntryAddsNothing", kTerminal, "9F 02 00 9A 03", 255, 0, "03 12 31"},
        DolCase{"EmptyDol", kTerminal, "", 255, 0, ""},
        DolCase{"LongLengthForm", kTerminal, "9F 1A 81 04", 255, 0, "00 00 00 76"},
        DolCase{"EntryOf255Bytes", kTerminal, "50 81 FF", 255, 0,
                "41 42 43 44 45 46 " + Repeat("00", 249, " ")}),
    CaseName);

// The capacity of 255 is ample throughout, so -48 can only come from the list itself, even after
// well-formed entries.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DolTest,
    ::testing::Values(DolCase{"TagWithoutLength", kTerminal, "9A 03 5F 2A", 255, -48, ""},
                      DolCase{"TwoByteTagCut", kTerminal, "9A 03 9F", 255, -48, ""},
                      DolCase{"LongFormWithoutLengthByte", kTerminal, "9A 81", 255, -48, ""},
                      DolCase{"LengthForm82", kTerminal, "9A 82 00 03", 255, -48, ""},
                      DolCase{"LengthForm80", kTerminal, "9A 80", 255, -48, ""},
                      DolCase{"MalformedAfterGoodEntries", kTerminal, "9A 03 5F 2A 02 9F", 255, -48,
                              ""}),
    CaseName);

// The entries 9A 03 and 5F 2A 02 need 3 + 2 = 5 bytes, so 5 fits and 4 gives -7. The last case
// fixes the order of errors: 6 bytes exceed 3 before the cut tag is reached, so the result is -7
// and not -48.
INSTANTIATE_TEST_SUITE_P(
    Capacity, DolTest,
    ::testing::Values(
        DolCase{"FillsCapacity", kTerminal, "9A 03 5F 2A 02", 5, 0, "03 12 31 09 86"},
        DolCase{"OneByteOver", kTerminal, "9A 03 5F 2A 02", 4, -7, ""},
        DolCase{"FirstEntryOver", kTerminal, "9F 02 06", 5, -7, ""},
        DolCase{"ZeroCapacityEmptyEntriesOnly", kTerminal, "9F 02 00 9A 00", 0, 0, ""},
        DolCase{"ZeroCapacity", kTerminal, "9A 01", 0, -7, ""},
        DolCase{"OverCapacityBeforeMalformedTail", kTerminal, "9F 02 06 9F", 3, -7, ""}),
    CaseName);

/* vDolElement writes exactly the requested length, whatever the store
 * holds, and nothing for a length of 0. */
TEST(DolElement, WritesExactlyTheRequestedLength)
{
    vEmvStoreClear();
    Bytes amount = H("00 00 00 01 23 45");
    ASSERT_EQ(0, iEmvStoreAdd(0x9F02, 6, amount.data(), nullptr));
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""}, {1, "45"}, {6, "00 00 00 01 23 45"}, {8, "00 00 00 00 00 01 23 45"}};
    for (const auto &c : cases) {
        Bytes out(16, 0xA5);
        // No capacity is passed here, so the buffer must be larger than the longest request, 8 of
        // 16 bytes, for an overrun to show.
        vDolElement(0x9F02, c.first, out.data());
        EXPECT_EQ(c.second, SpacedHex(out.data(), static_cast<size_t>(c.first))) << c.first;
        for (size_t i = static_cast<size_t>(c.first); i < out.size(); i++)
            ASSERT_EQ(0xA5, out[i]) << "length " << c.first << " wrote byte " << i;
    }
    vEmvStoreClear();
}

} // namespace
