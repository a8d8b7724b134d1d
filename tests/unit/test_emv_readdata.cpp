/*
 * test_emv_readdata.cpp - initiate application processing and read the
 * application data in process, over the card channel's seam with a
 * scripted card: the FCI
 * data, the PDOL data in GET PROCESSING OPTIONS, both answer formats, the
 * card that refuses GET PROCESSING OPTIONS, the checks of the AFL and of
 * each record, the static data collected for authentication, and the
 * objects found in the store afterwards.
 *
 * Every case checks the exact APDUs the card received, in order, and that
 * nothing more was sent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "emv/emv.h"
#include "fake_pad_open.h"
#include "padlink.h"
#include "scripted_card.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

// The status bytes of a successful command, appended to the answer data because a scripted
// response holds both.
const char kOk[] = "90 00";

const std::string kAid = "A0 00 00 00 04 10 10";
// SELECT by name, with 07 as the length of the AID that follows. A longer or shorter kAid needs
// this byte changed too.
const std::string kSelect = "00 A4 04 00 07 " + kAid;
// Without a PDOL the command data are an empty 83 template: two bytes, 83 00, hence the length
// byte 02.
const std::string kGpoNoPdol = "80 A8 00 00 02 83 00";

// The contents of template A5 in the default FCI. It holds no 9F38, so the expected GET PROCESSING
// OPTIONS is the one without data, and no 9F11; cases append those to try them.
const std::string kProprietary = Tlv("50", "43 52 45 44 49 54 4F") + Tlv("87", "01");
// Puts the AID in tag 84 and the given objects in A5, both inside 6F. Cases that need a missing 84
// or A5 build their own template instead.
std::string Fci(const std::string &proprietary)
{
    return Tlv("6F", Tlv("84", kAid) + Tlv("A5", proprietary));
}

/* Data objects of the records. */
const std::string kTrack2 = Tlv("57", "12 34 56 78 90 12 34 56 D4 91 22 01 00 00 00 00 00 0F");
const std::string kName = Tlv("5F 20", "50 55 42 4C 49 43 2F 4A 4F 48 4E");
const std::string kDiscretionary = Tlv("9F 1F", "31 32 33 34");
const std::string kPan = Tlv("5A", "12 34 56 78 90 12 34 56");
const std::string kExpiry = Tlv("5F 24", "49 12 31");
// A list of tags and lengths, not of values: 9F02 with 6 bytes, 9A with 3 and 95 with 5. Leaving
// this object out of the record makes the read fail with -48.
const std::string kCdol1 = Tlv("8C", "9F 02 06 9A 03 95 05");
// Eight bytes of amounts and one rule, 1E 03. Leaving it out does not fail the read: the result
// stays 0 and TVR byte 1 becomes 0x20.
const std::string kCvmList = Tlv("8E", "00 00 00 00 00 00 00 00 1E 03");
const std::string kOtherRequired = Tlv("5F 28", "00 76") + Tlv("5F 34", "01") +
                                   Tlv("9F 07", "FF 00") + Tlv("9F 0E", "00 00 00 00 00") +
                                   Tlv("9F 0F", "F0 00 00 00 00");
// The objects still taken from a card that refuses GET PROCESSING OPTIONS. From the same record
// the PAN, expiry and CDOL are then not stored.
const std::string kTrackData = kTrack2 + kName + kDiscretionary;
const std::string kFullRecord =
    Tlv("70", kTrackData + kPan + kExpiry + kCdol1 + kCvmList + kOtherRequired);

/* A record of 196 bytes of static data (template value), of an object that
 * no list takes. */
const std::string kBigRecord = Tlv("70", Tlv("DF 01", Repeat("A5 ", 192)));

// Builds the READ RECORD command as text. Read(11, 1) gives P2 = 11 * 8 + 4 = 92, which is 5C, and
// so "00 B2 01 5C 00".
std::string Read(int sfi, int record)
{
    static const char digits[] = "0123456789ABCDEF";
    // The file number sits in the upper five bits of P2, and the 4 says that P1 is a record
    // number. Files up to 31 keep the value within one byte.
    int p2 = sfi * 8 + 4;
    std::string s = "00 B2 ";
    s += digits[record >> 4];
    s += digits[record & 15];
    s += ' ';
    s += digits[p2 >> 4];
    s += digits[p2 & 15];
    return s + " 00";
}

// Format 1 is tag 80 with the two AIP bytes and then AFL entries of four bytes. In 18 00 08 01 01
// 00 the AIP is 18 00 and the entry means file 1 (08 / 8), first record 1, last record 1, no
// authenticated records.
std::string Format1(const std::string &aipAfl)
{
    return Tlv("80", aipAfl) + kOk;
}

struct Apdu {
    std::string command;
    std::string response;
};

/* The card's script up to GET PROCESSING OPTIONS, with its answer. */
std::vector<Apdu> Upto(const std::string &gpoAnswer, const std::string &proprietary = kProprietary)
{
    // The second command is fixed to the form without PDOL data, so a proprietary part with a 9F38
    // must not be passed here; the PDOL case writes out its own script.
    return {{kSelect, Fci(proprietary) + kOk}, {kGpoNoPdol, gpoAnswer}};
}

std::vector<Apdu> With(std::vector<Apdu> script, const std::vector<Apdu> &more)
{
    // The script is taken by value, so the append changes a copy and the caller's vector stays as
    // it was.
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

/* Static data not looked at by a case. */
const char kUnchecked[] = "unchecked";

// A case pairs what the card would answer with what it must be asked. The later members have
// defaults, so a case that fails early can stop after apdus and still has the untouched AIP, TVR
// and store checked.
struct ReadCase {
    const char *name;
    std::vector<Apdu> script;
    // A refusal has two outcomes. Status 6D 00 or 69 01 leads to one read of file 1 record 1 for
    // the track data and to -9999, while 69 85 and 63 C1 give -50 with no read at all.
    int expected;
    // Shows how far the read came before it stopped. With entries 08 01 01 00 and 10 02 01 00 the
    // list ends in Read(1, 1): the second entry is bad, but it is not checked until the first has
    // been read.
    std::vector<std::string> apdus; /* what the card must have received */
    // Stays 00 00 when the answer itself is refused, such as one with a partial AFL entry. Once
    // the answer's form is accepted the AIP is stored, even if an AFL entry then turns out to be
    // invalid.
    std::string aip = "00 00";      /* the stored AIP afterwards */
    uint8_t tvr1 = 0;
    // The bytes collected from authenticated records. Files up to 10 give the template's value,
    // files above give the record with its tag and length: 70 05 9F 08 02 00 02. Three records of
    // 196 bytes make 588, over the limit of 500, so the third ends in -7 where two (392) still
    // fit.
    std::string staticData = kUnchecked;
    // Tag and value of objects that must be in the store. A record outside the authenticated count
    // is stored too: with entry 10 01 03 02, record 3 gives its 9F08 but no static data.
    std::vector<std::pair<uint16_t, std::string>> stored = {};
    // Tags that must not be found, such as 53, which is the template of a file 11 record and not a
    // data object.
    std::vector<uint16_t> absent = {};
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The exchanges the card must see: each expected command with the answer
 * the case's script gives it. */
std::vector<testcard::Exchange> Expected(const ReadCase &c)
{
    std::vector<testcard::Answers> script;
    // Each command gets a list with a single answer, as the cases need no command to be answered
    // in several steps.
    for (const Apdu &a : c.script)
        script.push_back({a.command, {a.response}});
    return testcard::Answered(0, script, c.apdus);
}

/* The card in slot 0 runs T=0: the slot's state after an open. */
class ReadDataTest : public FakePadOpen, public ::testing::WithParamInterface<ReadCase>
{
  protected:
    /* What the flow does before reading: an empty store with the terminal
     * objects the PDOLs ask for, and the TVR, TSI and AIP with pointers to
     * their stored values. The static data hold leftovers of a former card. */
    static void PrepareKernel()
    {
        // Start values of the TVR, TSI and AIP. A stored 00 00 as AIP is what a case sees if the
        // flow ends before the card's own AIP is accepted.
        const uint8_t zeros[5] = {0, 0, 0, 0, 0};
        // Reappears in the PDOL case, whose list asks for 9F02 (6), 5F2A (2) and 9A (3). 9F02 is
        // not stored and is sent as zeros, so the data are 6 + 2 + 3 = 11 bytes: 83 0B, and a
        // command length of 0D.
        const uint8_t currency[2] = {0x09, 0x86};
        const uint8_t date[3] = {0x03, 0x12, 0x31};
        vEmvStoreClear();
        ASSERT_EQ(0, iEmvStoreAdd(0x5F2A, 2, currency, nullptr));
        ASSERT_EQ(0, iEmvStoreAdd(0x9A, 3, date, nullptr));
        // The last argument receives a pointer to the stored value. The checks read the TVR, TSI
        // and AIP through these pointers, so they see changes made in the store itself.
        ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, zeros, &g_emvFlow.tvr));
        ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, zeros, &g_emvFlow.tsi));
        ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, zeros, &g_emvFlow.aip));
        // Together with the length of 3 below this makes leftovers visible: a case expecting no
        // static data passes only if the read resets the length.
        std::memset(g_staticAuthData.bytes, 0xEE, sizeof(g_staticAuthData.bytes));
        g_staticAuthData.length = 3;
    }

    void TearDown() override
    {
        // The override hides the base version, so the fake pad's own cleanup has to be called by
        // name.
        FakePadOpen::TearDown();
        vEmvStoreClear();
        // The pointers lead into the store that was just cleared, so they are dropped with it and
        // no later test can read through them.
        g_emvFlow = EmvFlowValues{};
    }
};

TEST_P(ReadDataTest, ReadsCard)
{
    const ReadCase &c = GetParam();
    // Set up before the read, since it supplies the answers and notes the commands that do not fit
    // the expected list.
    testcard::ScriptedCard card(Expected(c));
    PrepareKernel();
    // An ASSERT inside PrepareKernel leaves only that function; without this test the read would
    // start with pointers that may not be set.
    if (HasFatalFailure())
        return;

    Bytes aid = H(kAid);
    EXPECT_EQ(c.expected, iReadApplicationData(aid.data(), static_cast<int16_t>(aid.size())));
    // Done fails both for a command never sent and for one too many, so the message tells the two
    // apart.
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());

    EXPECT_EQ(Compact(c.aip), Hex(g_emvFlow.aip, 2));
    // The whole TVR is compared, with four zero bytes after the expected first one: reading may
    // set bits in byte 1 and nowhere else.
    EXPECT_EQ(Hex(Bytes{c.tvr1, 0, 0, 0, 0}), Hex(g_emvFlow.tvr, 5));
    EXPECT_EQ("0000", Hex(g_emvFlow.tsi, 2));
    if (c.staticData != kUnchecked) {
        // Must come before the next line, which reads as many bytes as the length says and would
        // run past the array if it were too large.
        ASSERT_LE(g_staticAuthData.length, sizeof(g_staticAuthData.bytes));
        EXPECT_EQ(Compact(c.staticData), Hex(g_staticAuthData.bytes, g_staticAuthData.length));
    }
    for (const auto &o : c.stored) {
        int16_t length = 0;
        const uint8_t *value = nullptr;
        // Fatal on purpose: if the object is not found, value stays null and the comparison below
        // would read through it.
        ASSERT_EQ(1, iEmvStoreGet(o.first, &length, &value)) << std::hex << o.first;
        EXPECT_EQ(Compact(o.second), Hex(value, static_cast<size_t>(length)))
            << std::hex << o.first;
    }
    for (uint16_t tag : c.absent)
        EXPECT_EQ(0, iEmvStoreGet(tag, nullptr, nullptr)) << std::hex << tag;
}

std::string CaseName(const ::testing::TestParamInfo<ReadCase> &info)
{
    return info.param.name;
}

/* ---- the normal path ----------------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Read, ReadDataTest,
    ::testing::Values(
        ReadCase{"Format1WithoutStaticData",
                 With(Upto(Format1("18 00 08 01 01 00")), {{Read(1, 1), kFullRecord + kOk}}),
                 0,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00",
                 0,
                 "",
                 {{0x84, kAid},
                  {0x50, "43 52 45 44 49 54 4F"},
                  {0x87, "01"},
                  {0x5A, "12 34 56 78 90 12 34 56"},
                  {0x5F24, "49 12 31"},
                  {0x8C, "9F 02 06 9A 03 95 05"},
                  {0x9F1F, "31 32 33 34"}},
                 {0x9F11}},
        ReadCase{
            "Format2WithStaticData",
            With(Upto(Tlv("77", Tlv("82", "40 00") + Tlv("94", "08 01 01 00 10 01 03 02")) + kOk,
                      kProprietary + Tlv("9F 11", "10")),
                 {{Read(1, 1), Tlv("70", kTrackData + kCvmList + kOtherRequired) + kOk},
                  {Read(2, 1), Tlv("70", kPan + kExpiry) + kOk},
                  {Read(2, 2), Tlv("70", kCdol1) + kOk},
                  {Read(2, 3), Tlv("70", Tlv("9F 08", "00 02")) + kOk}}),
            0,
            {kSelect, kGpoNoPdol, Read(1, 1), Read(2, 1), Read(2, 2), Read(2, 3)},
            "40 00",
            0,
            kPan + kExpiry + kCdol1,
            {{0x9F11, "10"}, {0x9F08, "00 02"}, {0x57, Compact(kTrack2).substr(4)}}},
        ReadCase{"FilesAbove10AuthenticatedWhole",
                 With(Upto(Format1("40 00 08 01 01 00 58 01 02 02")),
                      {{Read(1, 1), kFullRecord + kOk},
                       {Read(11, 1), Tlv("70", Tlv("9F 08", "00 02")) + kOk},
                       {Read(11, 2), Tlv("53", "01 02 03") + kOk}}),
                 0,
                 {kSelect, kGpoNoPdol, Read(1, 1), Read(11, 1), Read(11, 2)},
                 "40 00",
                 0,
                 "70 05 9F 08 02 00 02 53 03 01 02 03",
                 {{0x9F08, "00 02"}},
                 {0x53}},
        ReadCase{"PdolDataSent",
                 {{kSelect, Fci(kProprietary + Tlv("9F 38", "9F 02 06 5F 2A 02 9A 03")) + kOk},
                  {"80 A8 00 00 0D 83 0B 00 00 00 00 00 00 09 86 03 12 31",
                   Format1("18 00 08 01 01 00")},
                  {Read(1, 1), kFullRecord + kOk}},
                 0,
                 {kSelect, "80 A8 00 00 0D 83 0B 00 00 00 00 00 00 09 86 03 12 31", Read(1, 1)},
                 "18 00",
                 0,
                 ""},
        ReadCase{"RequiredObjectMissing",
                 With(Upto(Format1("18 00 08 01 01 00")),
                      {{Read(1, 1),
                        Tlv("70", kTrackData + kPan + kExpiry + kCdol1 + kOtherRequired) + kOk}}),
                 0,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00",
                 0x20,
                 ""},
        ReadCase{"MandatoryObjectMissing",
                 With(Upto(Format1("18 00 08 01 01 00")),
                      {{Read(1, 1),
                        Tlv("70", kTrackData + kPan + kExpiry + kCvmList + kOtherRequired) + kOk}}),
                 -48,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00"},
        ReadCase{"RepeatedObject",
                 With(Upto(Format1("18 00 08 01 02 00")),
                      {{Read(1, 1), kFullRecord + kOk}, {Read(1, 2), Tlv("70", kPan) + kOk}}),
                 -48,
                 {kSelect, kGpoNoPdol, Read(1, 1), Read(1, 2)},
                 "18 00"},
        ReadCase{"StaticDataOver500",
                 With(Upto(Format1("40 00 10 01 03 03")), {{Read(2, 1), kBigRecord + kOk},
                                                           {Read(2, 2), kBigRecord + kOk},
                                                           {Read(2, 3), kBigRecord + kOk}}),
                 -7,
                 {kSelect, kGpoNoPdol, Read(2, 1), Read(2, 2), Read(2, 3)},
                 "40 00"}),
    CaseName);

/* ---- the card that refuses GET PROCESSING OPTIONS ----------------------- */

INSTANTIATE_TEST_SUITE_P(
    RefusedGpo, ReadDataTest,
    ::testing::Values(
        ReadCase{"UnlistedStatusReadsTrackData",
                 With(Upto("6D 00"),
                      {{Read(1, 1), Tlv("70", kTrackData + kPan + kExpiry + kCdol1) + kOk}}),
                 -9999,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "00 00",
                 0,
                 "",
                 {{0x5F20, "50 55 42 4C 49 43 2F 4A 4F 48 4E"}, {0x9F1F, "31 32 33 34"}},
                 {0x5A, 0x5F24, 0x8C}},
        ReadCase{"Status6901IsUnlisted",
                 With(Upto("69 01"), {{Read(1, 1), Tlv("70", kTrackData) + kOk}}),
                 -9999,
                 {kSelect, kGpoNoPdol, Read(1, 1)}},
        ReadCase{"TrackDataWithoutName",
                 With(Upto("6D 00"), {{Read(1, 1), Tlv("70", kTrack2 + kDiscretionary) + kOk}}),
                 -48,
                 {kSelect, kGpoNoPdol, Read(1, 1)}},
        ReadCase{"ListedStatus6985", Upto("69 85"), -50, {kSelect, kGpoNoPdol}},
        ReadCase{"ListedStatus63C1", Upto("63 C1"), -50, {kSelect, kGpoNoPdol}},
        ReadCase{"Format2WithoutAfl",
                 Upto(Tlv("77", Tlv("82", "18 00")) + kOk),
                 -50,
                 {kSelect, kGpoNoPdol}}),
    CaseName);

/* ---- FCI, PDOL and answer checks ---------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Refused, ReadDataTest,
    ::testing::Values(
        ReadCase{"SelectStatus", {{kSelect, "6A 82"}}, -47, {kSelect}},
        ReadCase{"SelectBlocked", {{kSelect, "6A 81"}}, -46, {kSelect}},
        ReadCase{"FciWithoutDfName",
                 {{kSelect, Tlv("6F", Tlv("A5", kProprietary)) + kOk}},
                 -48,
                 {kSelect}},
        ReadCase{
            "FciWithoutProprietary", {{kSelect, Tlv("6F", Tlv("84", kAid)) + kOk}}, -48, {kSelect}},
        ReadCase{"FciCannotBeWalked", {{kSelect, "6F 04 84 07 A0 00 90 00"}}, -47, {kSelect}},
        ReadCase{"IssuerCodeTableIndex11",
                 {{kSelect, Fci(kProprietary + Tlv("9F 11", "11")) + kOk}},
                 -48,
                 {kSelect}},
        ReadCase{"IssuerCodeTableIndexZero",
                 {{kSelect, Fci(kProprietary + Tlv("9F 11", "00")) + kOk}},
                 -48,
                 {kSelect}},
        ReadCase{"IssuerCodeTableIndexTwoBytes",
                 {{kSelect, Fci(kProprietary + Tlv("9F 11", "01 01")) + kOk}},
                 -48,
                 {kSelect}},
        ReadCase{"PdolOver32Bytes",
                 {{kSelect, Fci(kProprietary + Tlv("9F 38", Repeat("9F 02 06 ", 11))) + kOk}},
                 -7,
                 {kSelect}},
        ReadCase{"PdolMalformed",
                 {{kSelect, Fci(kProprietary + Tlv("9F 38", "9A 03 9F")) + kOk}},
                 -48,
                 {kSelect}},
        ReadCase{"PdolDataOver60Bytes",
                 {{kSelect, Fci(kProprietary + Tlv("9F 38", "9F 02 3D")) + kOk}},
                 -7,
                 {kSelect}},
        ReadCase{"GpoOutputTooShort", Upto(Format1("18 00")), -48, {kSelect, kGpoNoPdol}},
        ReadCase{"GpoOutputPartEntry",
                 Upto(Format1("18 00 08 01 01 00 10")),
                 -48,
                 {kSelect, kGpoNoPdol}},
        ReadCase{"GpoOutputOver42Bytes",
                 Upto(Format1("18 00 " + Repeat("08 01 01 00 ", 11))),
                 -7,
                 {kSelect, kGpoNoPdol}}),
    CaseName);

/* ---- AFL entries and records --------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Records, ReadDataTest,
    ::testing::Values(
        ReadCase{"AuthenticatedCountAboveRecords",
                 Upto(Format1("18 00 10 01 03 04")),
                 -48,
                 {kSelect, kGpoNoPdol},
                 "18 00"},
        ReadCase{"FirstRecordZero",
                 Upto(Format1("18 00 08 00 01 00")),
                 -48,
                 {kSelect, kGpoNoPdol},
                 "18 00"},
        ReadCase{
            "LastBelowFirst",
            With(Upto(Format1("18 00 08 01 01 00 10 02 01 00")), {{Read(1, 1), kFullRecord + kOk}}),
            -48,
            {kSelect, kGpoNoPdol, Read(1, 1)},
            "18 00"},
        ReadCase{
            "SfiZero", Upto(Format1("18 00 00 01 01 00")), -48, {kSelect, kGpoNoPdol}, "18 00"},
        ReadCase{"Sfi31", Upto(Format1("18 00 F8 01 01 00")), -48, {kSelect, kGpoNoPdol}, "18 00"},
        ReadCase{"RecordNotFound",
                 With(Upto(Format1("18 00 08 01 01 00")), {{Read(1, 1), "6A 83"}}),
                 -48,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00"},
        ReadCase{"RecordRefused",
                 With(Upto(Format1("18 00 08 01 01 00")), {{Read(1, 1), "69 85"}}),
                 -47,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00"},
        ReadCase{"RecordWithoutTemplate",
                 With(Upto(Format1("18 00 08 01 01 00")), {{Read(1, 1), kPan + kOk}}),
                 -47,
                 {kSelect, kGpoNoPdol, Read(1, 1)},
                 "18 00"},
        ReadCase{
            "RecordCannotBeWalked",
            With(Upto(Format1("18 00 08 01 01 00")), {{Read(1, 1), "70 04 5A 08 12 34 90 00"}}),
            -47,
            {kSelect, kGpoNoPdol, Read(1, 1)},
            "18 00"}),
    CaseName);

} // namespace
