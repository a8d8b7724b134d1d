/*
 * test_emv_store.cpp - the EMV data store: the exact encoding of stored
 * objects, the 1,000-byte limit, duplicate tags, values changed through
 * the pointer handed back, and lookups and adds on hostile contents such as
 * a card block copied straight into the store; the replacing put and the
 * flow's pointers it keeps on their objects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emv/emv.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256, so seed 0x5A gives 5A, 61, 68. As 7 is odd, no byte repeats
// within 256 positions, and a value copied with a shift or cut short shows up in a comparison. A
// zero or negative n gives an empty vector, whose data() may be null.
Bytes Pattern(int n, uint8_t seed)
{
    Bytes b(static_cast<size_t>(n > 0 ? n : 0));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Copies the used part of the store. The length field is first clamped to 0..EMV_STORE_SIZE,
// because a wrong one would otherwise make the two pointers span memory outside the array.
Bytes StoreBytes()
{
    int n = g_emvStore.length;
    if (n < 0)
        n = 0;
    if (n > EMV_STORE_SIZE)
        n = EMV_STORE_SIZE;
    return Bytes(g_emvStore.bytes, g_emvStore.bytes + n);
}

class EmvStoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The filler also covers the length field, so a case starts from an empty store only if
        // vEmvStoreClear really sets the length itself.
        std::memset(&g_emvStore, 0xEE, sizeof g_emvStore);
        vEmvStoreClear();
    }
    /* The raw contents a case wrote must not reach a later test. */
    void TearDown() override { vEmvStoreClear(); }

    /* Fills the store with exactly `used` bytes of one-byte-tag objects
     * (tags 0xC1 upward) through the add operation itself. */
    void FillTo(int used)
    {
        // The tag goes up by one per object, since the store refuses a second object with the same
        // tag. Filling 1000 bytes takes four objects, 0xC1 to 0xC4, all of them valid one-byte
        // tags because their low five bits are not all set.
        uint16_t tag = 0xC1;
        int remaining = used;
        // Traced for 990: three objects of 258 bytes leave 216, which becomes a long-form object
        // with 213 value bytes. A remainder of 1 cannot be filled, as the smallest object takes 2
        // bytes; n would be -1 and the add would be refused. So `used` must not be one more than a
        // multiple of 258.
        while (remaining > 0) {
            int n;
            if (remaining > 258)
                n = 255; /* 3 + 255 */
            else if (remaining >= 131)
                n = remaining - 3; /* long form */
            else if (remaining == 130)
                n = 64; /* split in two */
            else
                n = remaining - 2; /* short form */
            Bytes v = Pattern(n, static_cast<uint8_t>(tag));
            // A failed ASSERT here returns from this helper but not from the test that called it.
            ASSERT_EQ(0, iEmvStoreAdd(tag, static_cast<int16_t>(n), v.data(), nullptr));
            remaining -= (n > 127 ? 3 : 2) + n;
            tag++;
        }
        ASSERT_EQ(used, g_emvStore.length);
    }

    /* Sets raw store contents, as a card block copied into the store. */
    void SetRaw(const Bytes &bytes, int length)
    {
        // The filler matters when the length reaches past the given bytes. Read as an object, 0xEE
        // is a one-byte tag, and 0xEE as its length byte announces 110 further length bytes.
        std::memset(g_emvStore.bytes, 0xEE, sizeof g_emvStore.bytes);
        std::memcpy(g_emvStore.bytes, bytes.data(), bytes.size());
        // The length is set apart from the number of bytes copied, so a case can make the two
        // disagree. The bytes themselves must fit the store, as the copy above has no check.
        g_emvStore.length = static_cast<int16_t>(length);
    }
};

// One object to store. The header holds the tag and length bytes expected in front of the value:
// 200 bytes under tag 0x90 need 90 81 C8, while 127 bytes still need a single length byte.
struct EncodingCase {
    const char *name;
    uint16_t tag;
    int n;
    Bytes header;
};

class EmvStoreEncoding : public EmvStoreTest, public ::testing::WithParamInterface<EncodingCase>
{
};

TEST_P(EmvStoreEncoding, StoresExactBytesAndFindsThemAgain)
{
    const EncodingCase &c = GetParam();
    /* Something before it, so the object is not at offset 0. */
    const Bytes first = {0x9F, 0x35, 0x01, 0x21};
    // The value is the last byte of `first` itself, so the four bytes in `first` are also the
    // exact encoding expected at the start of the store.
    ASSERT_EQ(0, iEmvStoreAdd(0x9F35, 1, &first[3], nullptr));

    Bytes value = Pattern(c.n, 0x5A);
    uint8_t *stored = nullptr;
    ASSERT_EQ(0, iEmvStoreAdd(c.tag, static_cast<int16_t>(c.n), value.data(), &stored));

    Bytes expected = first;
    expected.insert(expected.end(), c.header.begin(), c.header.end());
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(expected, StoreBytes());
    EXPECT_EQ(static_cast<int>(expected.size()), g_emvStore.length);
    // The pointer handed back must be at the value, not at the tag. For a three-byte header that
    // is offset 4 + 3 = 7.
    EXPECT_EQ(g_emvStore.bytes + first.size() + c.header.size(), stored);

    // Starts at a length no object can have, so a lookup that reports success without setting the
    // output is noticed.
    int16_t length = -99;
    const uint8_t *found = nullptr;
    ASSERT_EQ(1, iEmvStoreGet(c.tag, &length, &found));
    EXPECT_EQ(c.n, length);
    EXPECT_EQ(stored, found);
    /* The first object is still found after the new one. */
    ASSERT_EQ(1, iEmvStoreGet(0x9F35, &length, &found));
    EXPECT_EQ(1, length);
    EXPECT_EQ(0x21, found[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, EmvStoreEncoding,
    ::testing::Values(EncodingCase{"TwoByteTagSix", 0x9F02, 6, {0x9F, 0x02, 0x06}},
                      EncodingCase{"OneByteTag", 0x5A, 8, {0x5A, 0x08}},
                      EncodingCase{"EmptyValue", 0x95, 0, {0x95, 0x00}},
                      EncodingCase{"LongestShortForm", 0x9F10, 127, {0x9F, 0x10, 0x7F}},
                      EncodingCase{"ShortestLongForm", 0x9F10, 128, {0x9F, 0x10, 0x81, 0x80}},
                      EncodingCase{"TwoHundred", 0x90, 200, {0x90, 0x81, 0xC8}},
                      EncodingCase{"Largest", 0xDF09, 255, {0xDF, 0x09, 0x81, 0xFF}},
                      EncodingCase{"ConstructedTag", 0x70, 3, {0x70, 0x03}}),
    [](const ::testing::TestParamInfo<EncodingCase> &info) { return info.param.name; });

// An add to a store already filled with `used` bytes. The expected result is 0 when the whole
// object, header included, ends at or before byte 1000, and -7 otherwise.
struct FillCase {
    const char *name;
    int used;
    uint16_t tag;
    int n;
    int expected;
};

class EmvStoreFill : public EmvStoreTest, public ::testing::WithParamInterface<FillCase>
{
};

TEST_P(EmvStoreFill, AcceptsUpToExactlyOneThousandBytes)
{
    const FillCase &c = GetParam();
    FillTo(c.used);
    // The whole array is saved, not just the used part, so that a refused add which writes behind
    // the current length is caught too.
    const Bytes before(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE);

    Bytes value = Pattern(c.n, 0x33);
    // Any non-null start value will do: a refused add has to set the pointer to null, which could
    // not be seen if it were null already.
    uint8_t *stored = reinterpret_cast<uint8_t *>(&stored);
    int r = iEmvStoreAdd(c.tag, static_cast<int16_t>(c.n), value.data(), &stored);
    EXPECT_EQ(c.expected, r);
    if (c.expected == 0) {
        // Works out the encoded size independently of the store: two tag bytes above 0xFF, two
        // length bytes above 127. For tag 0x9F10 with 254 bytes it is 2 + 2 + 254 = 258, which
        // takes 742 to exactly 1000.
        int size = (c.tag > 0xFF ? 2 : 1) + (c.n > 127 ? 2 : 1) + c.n;
        EXPECT_EQ(c.used + size, g_emvStore.length);
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(value, Bytes(stored, stored + c.n));
        int16_t length = -99;
        EXPECT_EQ(1, iEmvStoreGet(c.tag, &length, nullptr));
        EXPECT_EQ(c.n, length);
    } else {
        EXPECT_EQ(c.used, g_emvStore.length);
        EXPECT_EQ(nullptr, stored);
        EXPECT_EQ(before, Bytes(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE))
            << "a refused add wrote into the store";
        EXPECT_EQ(0, iEmvStoreGet(c.tag, nullptr, nullptr));
    }
}

// The pairs stand on both sides of the limit. At 870, 127 bytes end at 870 + 1 + 1 + 127 = 999,
// but 128 bytes need a second length byte and would end at 1001. An empty value still needs two
// bytes, so it fits at 998 and not at 1000.
INSTANTIATE_TEST_SUITE_P(
    Limits, EmvStoreFill,
    ::testing::Values(FillCase{"NineOf990", 990, 0x9F02, 6, 0},
                      FillCase{"TenOf990", 990, 0x9F02, 7, 0},
                      FillCase{"ElevenOf990", 990, 0x9F02, 8, -7},
                      FillCase{"OneByteTagTenOf990", 990, 0x5A, 8, 0},
                      FillCase{"OneByteTagElevenOf990", 990, 0x5A, 9, -7},
                      FillCase{"EmptyValueInLastTwo", 998, 0x95, 0, 0},
                      FillCase{"NothingFitsWhenFull", 1000, 0x95, 0, -7},
                      FillCase{"ShortFormFillsRest", 870, 0x5A, 127, 0},
                      FillCase{"LongFormHeaderCounted", 870, 0x5A, 128, -7},
                      FillCase{"LargestFitsExactly", 742, 0x5A, 255, 0},
                      FillCase{"LargestTwoByteTagOneOver", 742, 0x9F10, 255, -7},
                      FillCase{"LongFormTwoByteTagExact", 742, 0x9F10, 254, 0}),
    [](const ::testing::TestParamInfo<FillCase> &info) { return info.param.name; });

// An add that must fail whatever room is left: -48 for a tag already stored, -7 for a length
// outside 0 to 255, -2 for a tag that does not match its own encoding.
struct RejectCase {
    const char *name;
    uint16_t tag;
    int n;
    int expected;
};

class EmvStoreReject : public EmvStoreTest, public ::testing::WithParamInterface<RejectCase>
{
};

TEST_P(EmvStoreReject, WritesNothing)
{
    const RejectCase &c = GetParam();
    const uint8_t aip[2] = {0x18, 0x00};
    ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aip, nullptr));
    const Bytes before(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE);

    // The buffer covers the 256-byte case but not the 32767-byte one, so the length has to be
    // refused before the value is read.
    Bytes value = Pattern(300, 0x01);
    uint8_t *stored = value.data();
    EXPECT_EQ(c.expected, iEmvStoreAdd(c.tag, static_cast<int16_t>(c.n), value.data(), &stored));
    EXPECT_EQ(nullptr, stored);
    EXPECT_EQ(4, g_emvStore.length);
    EXPECT_EQ(before, Bytes(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE));
}

// A first tag byte whose low five bits are all set announces a second byte. So 0x9F alone is
// incomplete, and 0x1234 would be read back as tag 0x12 with length 0x34.
INSTANTIATE_TEST_SUITE_P(
    Arguments, EmvStoreReject,
    ::testing::Values(
        RejectCase{"NegativeLength", 0x5A, -1, -7}, RejectCase{"LengthAbove255", 0x5A, 256, -7},
        RejectCase{"HugeLength", 0x9F02, 32767, -7},
        /* The duplicate check comes first, whatever the length. */
        RejectCase{"Duplicate", 0x82, 2, -48}, RejectCase{"DuplicateWithOtherLength", 0x82, 5, -48},
        RejectCase{"DuplicateWithBadLength", 0x82, -1, -48},
        /* Tags the lookup could never read back as they would be stored. */
        RejectCase{"ZeroTag", 0x00, 1, -2}, RejectCase{"OneByteTagAnnouncingSecond", 0x9F, 1, -2},
        RejectCase{"TwoByteTagWithoutMarker", 0x1234, 1, -2}),
    [](const ::testing::TestParamInfo<RejectCase> &info) { return info.param.name; });

TEST_F(EmvStoreTest, DistinguishesTagsThatShareBytes)
{
    /* 0x9F02 holds the bytes 0x02 and 0x9F; its value holds 0x5A bytes.
     * None of them makes another tag a duplicate. */
    const uint8_t amount[6] = {0x5A, 0x02, 0x9F, 0x03, 0x5A, 0x01};
    const uint8_t one[1] = {0x11};
    ASSERT_EQ(0, iEmvStoreAdd(0x9F02, 6, amount, nullptr));
    EXPECT_EQ(0, iEmvStoreAdd(0x02, 1, one, nullptr));
    EXPECT_EQ(0, iEmvStoreAdd(0x9F03, 1, one, nullptr));
    EXPECT_EQ(0, iEmvStoreAdd(0x5A, 1, one, nullptr));
    // The counterpart to the adds above: 0x9F03 now really is an object of its own, so storing it
    // again is a duplicate.
    EXPECT_EQ(-48, iEmvStoreAdd(0x9F03, 1, one, nullptr));

    int16_t length = 0;
    const uint8_t *value = nullptr;
    ASSERT_EQ(1, iEmvStoreGet(0x9F02, &length, &value));
    EXPECT_EQ(6, length);
    EXPECT_EQ(0, std::memcmp(amount, value, 6));
    // A search byte by byte would stop at the first byte of the amount, 0x5A, and take the 0x02
    // after it as a length. The right walk skips the whole value and finds the single byte 0x11.
    ASSERT_EQ(1, iEmvStoreGet(0x5A, &length, &value));
    EXPECT_EQ(1, length);
    EXPECT_EQ(0x11, value[0]);
}

// The pointers from the add point into the store, not to copies, so a caller can set bits in a
// stored value without a second add. That holds as long as later adds leave the earlier objects in
// place.
TEST_F(EmvStoreTest, ValueChangedThroughPointerIsWhatLookupReturns)
{
    const uint8_t zeros[5] = {0, 0, 0, 0, 0};
    uint8_t *tvr = nullptr;
    uint8_t *tsi = nullptr;
    ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, zeros, &tvr));
    ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, zeros, &tsi));
    /* Later adds append and leave earlier values where they are. */
    Bytes big = Pattern(200, 0x40);
    ASSERT_EQ(0, iEmvStoreAdd(0x9F10, 200, big.data(), nullptr));

    tvr[0] |= 0x80;
    tvr[4] = 0x41;
    tsi[0] |= 0x20;

    int16_t length = 0;
    const uint8_t *value = nullptr;
    ASSERT_EQ(1, iEmvStoreGet(0x95, &length, &value));
    EXPECT_EQ(5, length);
    EXPECT_EQ(Bytes({0x80, 0, 0, 0, 0x41}), Bytes(value, value + length));
    ASSERT_EQ(1, iEmvStoreGet(0x9B, &length, &value));
    EXPECT_EQ(Bytes({0x20, 0}), Bytes(value, value + length));
    ASSERT_EQ(1, iEmvStoreGet(0x9F10, &length, &value));
    EXPECT_EQ(big, Bytes(value, value + length));
}

TEST_F(EmvStoreTest, ClearEmptiesSoTagsCanBeStoredAgain)
{
    const uint8_t v[2] = {1, 2};
    ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, v, nullptr));
    vEmvStoreClear();
    EXPECT_EQ(0, g_emvStore.length);
    // Both outputs start with other values, so the test shows that a failed lookup resets them to
    // 0 and null and does not leave them untouched.
    int16_t length = 7;
    const uint8_t *value = v;
    EXPECT_EQ(0, iEmvStoreGet(0x82, &length, &value));
    EXPECT_EQ(0, length);
    EXPECT_EQ(nullptr, value);
    uint8_t *stored = nullptr;
    EXPECT_EQ(0, iEmvStoreAdd(0x82, 2, v, &stored));
    // Offset 2 is right behind one tag byte and one length byte: after a clear the next object
    // starts at the beginning of the array again.
    EXPECT_EQ(g_emvStore.bytes + 2, stored);
}

TEST_F(EmvStoreTest, OutputsAreOptional)
{
    const uint8_t v[1] = {9};
    EXPECT_EQ(0, iEmvStoreAdd(0x9F35, 1, v, nullptr));
    EXPECT_EQ(1, iEmvStoreGet(0x9F35, nullptr, nullptr));
    EXPECT_EQ(0, iEmvStoreGet(0x9F36, nullptr, nullptr));
}

// foundLength tells two kinds of miss apart: 0 when the walk ended properly without the tag, -1
// when it met a broken object or a length field out of range. A later add gives -48 if the walk
// cannot reach the end of the contents and -7 if the length field itself is out of range.
struct HostileCase {
    const char *name;
    Bytes contents;
    int length;   /* the store's length field */
    uint16_t tag; /* looked up */
    int found;
    int foundLength; /* length output of the lookup */
    int addResult;   /* adding 0x9F02 (6 bytes) afterwards */
};

class EmvStoreHostile : public EmvStoreTest, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(EmvStoreHostile, NeverLeavesTheStore)
{
    const HostileCase &c = GetParam();
    SetRaw(c.contents, c.length);
    const Bytes before(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE);

    int16_t length = 1234;
    const uint8_t *value = nullptr;
    EXPECT_EQ(c.found, iEmvStoreGet(c.tag, &length, &value));
    EXPECT_EQ(c.foundLength, length);
    if (c.found) {
        ASSERT_NE(nullptr, value);
        EXPECT_GE(value, g_emvStore.bytes);
        // The end of the value is held against the length field, not the array size: bytes behind
        // the length are not part of the store even where the array goes on.
        EXPECT_LE(value + length, g_emvStore.bytes + c.length);
    } else {
        EXPECT_EQ(nullptr, value);
    }

    const uint8_t amount[6] = {0, 0, 0, 0, 0x10, 0};
    uint8_t *stored = nullptr;
    EXPECT_EQ(c.addResult, iEmvStoreAdd(0x9F02, 6, amount, &stored));
    if (c.addResult == 0) {
        ASSERT_NE(nullptr, stored);
        // The new object takes 9 bytes: two for the tag, one for the length and six for the value.
        EXPECT_EQ(c.length + 9, g_emvStore.length);
        EXPECT_EQ(1, iEmvStoreGet(0x9F02, &length, nullptr)) << "added object is unreachable";
    } else {
        EXPECT_EQ(nullptr, stored);
        EXPECT_EQ(c.length, g_emvStore.length);
        EXPECT_EQ(before, Bytes(g_emvStore.bytes, g_emvStore.bytes + EMV_STORE_SIZE));
    }
}

// ValuePastLength has all five value bytes in the array, but the length field of 4 leaves just two
// of them inside the store. LongFormAccepted writes length 2 as 82 00 02, a longer form than the
// add would choose, and the walk must still read it.
INSTANTIATE_TEST_SUITE_P(
    Contents, EmvStoreHostile,
    ::testing::Values(
        HostileCase{"WellFormedBlock",
                    {0x5A, 0x02, 0x12, 0x34, 0x9F, 0x17, 0x01, 0x03},
                    8,
                    0x9F17,
                    1,
                    1,
                    0},
        HostileCase{
            "ValuePastLength", {0x5A, 0x05, 0x12, 0x34, 0x56, 0x78, 0x90}, 4, 0x5A, 0, -1, -48},
        HostileCase{
            "FoundBeforeBrokenTail", {0x5A, 0x01, 0x12, 0x57, 0x09, 0x01}, 6, 0x5A, 1, 1, -48},
        HostileCase{"TagCutAtEnd", {0x5A, 0x01, 0x12, 0x9F}, 4, 0x9F17, 0, -1, -48},
        HostileCase{"LengthByteMissing", {0x5A, 0x01, 0x12, 0x57}, 4, 0x57, 0, -1, -48},
        HostileCase{"LongFormPastEnd", {0x5A, 0x82, 0x01, 0x00, 0x12}, 5, 0x5A, 0, -1, -48},
        HostileCase{"LongFormCountPastEnd", {0x5A, 0x84, 0x01}, 3, 0x5A, 0, -1, -48},
        HostileCase{"LongFormAccepted", {0x5A, 0x82, 0x00, 0x02, 0x12, 0x34}, 6, 0x5A, 1, 2, 0},
        /* A 0x00 byte ends the walk: what follows is out of reach, so
         * nothing may be appended behind it. */
        HostileCase{"ZeroPadding", {0x5A, 0x01, 0x12, 0x00, 0x00, 0x00}, 6, 0x5A, 1, 1, -48},
        HostileCase{"ObjectBehindZero", {0x00, 0x5A, 0x01, 0x12}, 4, 0x5A, 0, 0, -48},
        /* Templates are not searched into. */
        HostileCase{"NestedNotFound", {0x70, 0x03, 0x5A, 0x01, 0x12}, 5, 0x5A, 0, 0, 0},
        HostileCase{"LengthFieldTooLarge", {0x5A, 0x01, 0x12}, 1200, 0x5A, 0, -1, -7},
        HostileCase{"LengthFieldNegative", {0x5A, 0x01, 0x12}, -3, 0x5A, 0, -1, -7},
        HostileCase{"GarbageUpToFullLength", {0x5A, 0x01, 0x12}, 1000, 0x5A, 1, 1, -48}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

/* A put over a store of TVR, 9F27 and TSI (the flow's pointers set on TVR
 * and TSI): the store's exact bytes afterwards, and the pointers still on
 * their own values. */
struct PutCase {
    const char *name;
    uint16_t tag;
    Bytes value;
    int result;
    Bytes expected; /* the whole store afterwards */
};

// Replacing a value by one of another length removes the old object and closes the gap, so objects
// behind it move. Pointers in g_emvFlow that point into the store must move with them.
class EmvStorePut : public EmvStoreTest, public ::testing::WithParamInterface<PutCase>
{
};

TEST_P(EmvStorePut, ReplacesAndKeepsFlowPointers)
{
    const PutCase &c = GetParam();
    const uint8_t tvr[5] = {1, 2, 3, 4, 5};
    const uint8_t cid[1] = {0x80};
    const uint8_t tsi[2] = {0xE8, 0x00};
    g_emvFlow = EmvFlowValues{};
    // The add writes the value's address straight into the flow structure. The three objects start
    // at offsets 0, 7 and 11, so the TVR value is at 2 and the TSI value at 13.
    ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, tvr, &g_emvFlow.tvr));
    ASSERT_EQ(0, iEmvStoreAdd(0x9F27, 1, cid, nullptr));
    ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, tsi, &g_emvFlow.tsi));

    EXPECT_EQ(c.result, iEmvStorePut(c.tag, static_cast<int16_t>(c.value.size()), c.value.data()));
    EXPECT_EQ(c.expected, StoreBytes());

    const uint8_t *value = nullptr;
    int16_t length = 0;
    ASSERT_EQ(1, iEmvStoreGet(0x95, &length, &value));
    EXPECT_EQ(value, g_emvFlow.tvr);
    ASSERT_EQ(1, iEmvStoreGet(0x9B, &length, &value));
    EXPECT_EQ(value, g_emvFlow.tsi);
    /* The pointers still change what the lookup finds. */
    g_emvFlow.tsi[1] = 0x5C;
    ASSERT_EQ(1, iEmvStoreGet(0x9B, &length, &value));
    EXPECT_EQ(0x5C, value[1]);
    // TearDown clears the store but not the flow structure, so its pointers into the store are
    // dropped here.
    g_emvFlow = EmvFlowValues{};
}

// In LongerMovesToTheEnd the four bytes of 9F27 go, and the TSI value moves from offset 13 to 9.
// In FlowValueItself the TVR is the object taken out, so its pointer must follow the new value to
// offset 10. An empty value is stored with length 0; it does not delete the object.
INSTANTIATE_TEST_SUITE_P(
    Puts, EmvStorePut,
    ::testing::Values(
        PutCase{"Absent", 0x9F36, {0x00, 0x2A}, 0, {0x95, 5,    1,    2,    3,    4,   5,
                                                    0x9F, 0x27, 1,    0x80, 0x9B, 2,   0xE8,
                                                    0,    0x9F, 0x36, 2,    0,    0x2A}},
        PutCase{"SameLengthInPlace",
                0x9F27,
                {0x40},
                0,
                {0x95, 5, 1, 2, 3, 4, 5, 0x9F, 0x27, 1, 0x40, 0x9B, 2, 0xE8, 0}},
        PutCase{"LongerMovesToTheEnd",
                0x9F27,
                {0x40, 0x41},
                0,
                {0x95, 5, 1, 2, 3, 4, 5, 0x9B, 2, 0xE8, 0, 0x9F, 0x27, 2, 0x40, 0x41}},
        PutCase{
            "EmptyValue", 0x9F27, {}, 0, {0x95, 5, 1, 2, 3, 4, 5, 0x9B, 2, 0xE8, 0, 0x9F, 0x27, 0}},
        PutCase{"FlowValueItself",
                0x95,
                {9, 9, 9, 9},
                0,
                {0x9F, 0x27, 1, 0x80, 0x9B, 2, 0xE8, 0, 0x95, 4, 9, 9, 9, 9}},
        PutCase{"TooLong",
                0x9F27,
                Bytes(256, 0x11),
                -7,
                {0x95, 5, 1, 2, 3, 4, 5, 0x9F, 0x27, 1, 0x80, 0x9B, 2, 0xE8, 0}}),
    [](const ::testing::TestParamInfo<PutCase> &info) { return info.param.name; });

TEST_F(EmvStoreTest, PutWithoutRoomLeavesTheOldValue)
{
    FillTo(EMV_STORE_SIZE - 5);
    const uint8_t cid[1] = {0x80};
    const uint8_t longer[3] = {1, 2, 3};
    ASSERT_EQ(0, iEmvStoreAdd(0x9F27, 1, cid, nullptr)); /* one byte left */
    const Bytes before = StoreBytes();

    // Without the old object 995 bytes remain, and the new one needs 2 + 1 + 3 = 6, which makes
    // 1001. The room has to be checked before the old value is taken out, or a refused put would
    // lose it.
    EXPECT_EQ(-7, iEmvStorePut(0x9F27, 3, longer));
    EXPECT_EQ(before, StoreBytes());
    /* One byte more than the old value fits exactly. */
    EXPECT_EQ(0, iEmvStorePut(0x9F27, 2, longer));
    EXPECT_EQ(EMV_STORE_SIZE, g_emvStore.length);
    int16_t length = 0;
    const uint8_t *value = nullptr;
    ASSERT_EQ(1, iEmvStoreGet(0x9F27, &length, &value));
    ASSERT_EQ(2, length);
    EXPECT_EQ(2, value[1]);
}

TEST_F(EmvStoreTest, PutOnUnwalkableContentsChangesNothing)
{
    /* 9F27 is found before a broken tail: taking it out and appending
     * would lose the new value behind the tail. */
    SetRaw({0x9F, 0x27, 0x01, 0x80, 0x57, 0x09, 0x01}, 7);
    const Bytes before = StoreBytes();
    const uint8_t longer[2] = {1, 2};
    // The new length differs from the old one, so the put cannot just overwrite the value where it
    // is.
    EXPECT_EQ(-48, iEmvStorePut(0x9F27, 2, longer));
    EXPECT_EQ(before, StoreBytes());
}

} // namespace
