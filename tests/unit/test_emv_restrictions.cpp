/*
 * test_emv_restrictions.cpp - the flow's terminal data objects,
 * processing restrictions and the cardholder verification rules that need
 * no PIN pad, over a data store filled by each case with the flow's TVR,
 * TSI and AIP and the card's objects.
 *
 * Restriction cases check the result, TVR byte 2 and the exact trace;
 * verification cases the result, CVM Results, TVR, TSI and the record's
 * CVM flags. The offline PIN rules are covered against padsim.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "temp_folder.h"
#include "test_bytes.h"
#include "trace/trace.h"

namespace
{

using namespace testbytes;
using Objects = std::vector<std::pair<uint16_t, Bytes>>;

/* The trace entry of a text, as the file holds it. */
std::string T(const std::string &text)
{
    // Every entry in the file is preceded by two line feeds. Joining the entries in order gives
    // the whole expected file, so an extra or missing entry shows.
    return "\n\n" + text;
}

/* Store with the flow's objects and the card's; the trace goes to a file
 * in a temporary folder. */
class KernelStoreTest
{
  protected:
    // Needs folder_ to exist already, which holds because folder_ is declared before env_ and
    // members are constructed in that order.
    KernelStoreTest() : env_("PADLINK_CONFIG_DIR", folder_.path().c_str()) {}

    // Kept out of the constructor because ASSERT needs a function that returns void. The fixtures
    // call it from SetUp and pair it with Restore in TearDown.
    void Prepare()
    {
        ASSERT_TRUE(folder_.ok());
        // Copied before the trace setting and the terminal values below change the globals, so
        // that Restore can put the former ones back.
        saved_ = g_settings;
        // Must be written before the two calls below: one finds the file through
        // PADLINK_CONFIG_DIR, the other reads the trace file's name from it.
        folder_.write(CONFIG_FILE_NAME, "[Debug]\nFileName=" + folder_.file("trace.txt") + "\n");
        vLocateConfigFile();
        vReadTraceSetting();
        vTraceUseFile(g_settings.traceFile);
        // Country 0076 and version 0084 are what the cases rely on: the terminal objects must show
        // both, and a card version of 00 84 counts as equal while 00 8C does not.
        g_settings.countryCode[0] = 0x00;
        g_settings.countryCode[1] = 0x76;
        g_settings.appVersion[0] = 0x00;
        g_settings.appVersion[1] = 0x84;
    }
    void Restore()
    {
        g_settings = saved_;
        // Turns the trace away from the temporary file while folder_ still exists; the folder goes
        // later, with the fixture object.
        vTraceUseFile(saved_.traceFile);
        vEmvStoreClear();
        // These are pointers into the store cleared one line above, so they must not outlive its
        // contents.
        g_emvFlow = EmvFlowValues{};
        g_transactionArea = AREA_UNKNOWN;
    }

    // Only the first AIP byte varies between cases. A failed ASSERT returns from here alone, so
    // callers look at HasFatalFailure before running the step.
    void Fill(uint8_t aip1, const Objects &card)
    {
        static const uint8_t zeros[5] = {0, 0, 0, 0, 0};
        const uint8_t aip[2] = {aip1, 0x00};
        vEmvStoreClear();
        // The flow pointers are set by these calls. The steps and the Tvr and Tsi helpers work
        // through them, so Fill has to come before either is used.
        ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, zeros, &g_emvFlow.tvr));
        ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, zeros, &g_emvFlow.tsi));
        ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aip, &g_emvFlow.aip));
        for (const auto &o : card) {
            ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(o.second.size()),
                                      o.second.data(), nullptr))
                << std::hex << o.first;
        }
    }

    // The folder belongs to one test object, so the file holds the entries of this case alone.
    std::string Trace() const { return TempFolder::read(folder_.file("trace.txt")); }
    std::string Tvr() const { return Hex(g_emvFlow.tvr, 5); }
    std::string Tsi() const { return Hex(g_emvFlow.tsi, 2); }

    // Keep this ahead of env_, whose initialiser uses the folder's path.
    TempFolder folder_;
    EnvGuard env_;
    Settings saved_;
};

/* ---- processing restrictions -------------------------------------------- */

struct RestrictionCase {
    const char *name;
    Objects card;
    uint8_t area;
    // Null skips the date comparisons but not the format check: month 13 is still refused without
    // a date.
    const char *date; /* "YYYYMMDD" or null */
    // A finding is not an error. An expired card still gives 0 and is reported in the TVR;
    // PP_RC_CARD_DATA is for objects of wrong length or dates that are not valid.
    int expected;
    // One bit for each finding: 0x80 other version, 0x40 expired, 0x20 not yet effective, 0x10
    // service not allowed. All four together give 0xF0.
    uint8_t tvr2;
    std::vector<std::string> traces; /* after the step's own entry */
};

void PrintTo(const RestrictionCase &c, std::ostream *os)
{
    *os << c.name;
}

const char kVersions[] = "*** ICC and terminal have different application versions";
const char kExpired[] = "*** Expired application";
const char kNotEffective[] = "*** Application not effective";
const char kNotAllowed[] = "*** Requested service not allowed for card product";

// Usage control goes by bits of the first byte. Bit 0x01 is needed in each area; then a domestic
// sale needs 0x20 or 0x08, an international one 0x10 or 0x04. So D5 has 0x01 but neither domestic
// bit and is refused, and FE fails for lack of 0x01. With the area unknown, 01 alone is enough. A
// malformed object ends the step but keeps earlier findings, as the last case shows.
const RestrictionCase kRestrictionCases[] = {
    {"NothingToCheck", {}, AREA_DOMESTIC, "20040615", 0, 0x00, {}},
    {"SameVersion", {{0x9F08, H("00 84")}}, AREA_UNKNOWN, nullptr, 0, 0x00, {}},
    {"OtherVersion", {{0x9F08, H("00 8C")}}, AREA_UNKNOWN, nullptr, 0, 0x80, {kVersions}},
    {"VersionOfOneByte", {{0x9F08, H("84")}}, AREA_UNKNOWN, nullptr, PP_RC_CARD_DATA, 0x00, {}},
    {"ExpiredDayBefore", {{0x5F24, H("04 06 14")}}, AREA_UNKNOWN, "20040615", 0, 0x40, {kExpired}},
    {"ExpiresThatDay", {{0x5F24, H("04 06 15")}}, AREA_UNKNOWN, "20040615", 0, 0x00, {}},
    {"ExpiryWithoutDateOnlyValidated",
     {{0x5F24, H("01 01 01")}},
     AREA_UNKNOWN,
     nullptr,
     0,
     0x00,
     {}},
    {"ExpiryMonth13", {{0x5F24, H("04 13 01")}}, AREA_UNKNOWN, nullptr, PP_RC_CARD_DATA, 0x00, {}},
    {"ExpiryDay00", {{0x5F24, H("04 12 00")}}, AREA_UNKNOWN, "20040615", PP_RC_CARD_DATA, 0x00, {}},
    {"ExpiryNibbleNotDigit",
     {{0x5F24, H("04 1A 01")}},
     AREA_UNKNOWN,
     nullptr,
     PP_RC_CARD_DATA,
     0x00,
     {}},
    {"ExpiryOfTwoBytes", {{0x5F24, H("04 12")}}, AREA_UNKNOWN, nullptr, PP_RC_CARD_DATA, 0x00, {}},
    {"EffectiveDayAfter",
     {{0x5F25, H("04 06 16")}},
     AREA_UNKNOWN,
     "20040615",
     0,
     0x20,
     {kNotEffective}},
    {"EffectiveThatDay", {{0x5F25, H("04 06 15")}}, AREA_UNKNOWN, "20040615", 0, 0x00, {}},
    {"EffectiveNibbleNotDigit",
     {{0x5F25, H("04 06 F1")}},
     AREA_UNKNOWN,
     "20040615",
     PP_RC_CARD_DATA,
     0x00,
     {}},
    {"EffectiveOfFourBytes",
     {{0x5F25, H("04 06 15 00")}},
     AREA_UNKNOWN,
     nullptr,
     PP_RC_CARD_DATA,
     0x00,
     {}},
    {"DomesticGoodsAllowed", {{0x9F07, H("AB 00")}}, AREA_DOMESTIC, nullptr, 0, 0x00, {}},
    {"DomesticServicesAllowed", {{0x9F07, H("09 00")}}, AREA_DOMESTIC, nullptr, 0, 0x00, {}},
    {"DomesticNeither", {{0x9F07, H("D5 00")}}, AREA_DOMESTIC, nullptr, 0, 0x10, {kNotAllowed}},
    {"InternationalGoodsAllowed", {{0x9F07, H("11 00")}}, AREA_INTERNATIONAL, nullptr, 0, 0x00, {}},
    {"InternationalServicesAllowed",
     {{0x9F07, H("05 00")}},
     AREA_INTERNATIONAL,
     nullptr,
     0,
     0x00,
     {}},
    {"InternationalNeither",
     {{0x9F07, H("29 FF")}},
     AREA_INTERNATIONAL,
     nullptr,
     0,
     0x10,
     {kNotAllowed}},
    {"AtmOnlyCard", {{0x9F07, H("FE 00")}}, AREA_DOMESTIC, nullptr, 0, 0x10, {kNotAllowed}},
    {"UnknownAreaOnlyAtmBitCounts", {{0x9F07, H("01 00")}}, AREA_UNKNOWN, nullptr, 0, 0x00, {}},
    {"UnknownAreaAtmOnly", {{0x9F07, H("3C 00")}}, AREA_UNKNOWN, nullptr, 0, 0x10, {kNotAllowed}},
    {"UsageOfOneByte", {{0x9F07, H("FF")}}, AREA_DOMESTIC, nullptr, PP_RC_CARD_DATA, 0x00, {}},
    {"AllFindingsInOrder",
     {{0x9F08, H("00 01")}, {0x5F24, H("03 12 31")}, {0x5F25, H("05 01 01")}, {0x9F07, H("00 00")}},
     AREA_DOMESTIC,
     "20040615",
     0,
     0xF0,
     {kVersions, kExpired, kNotEffective, kNotAllowed}},
    {"MalformedAfterAFinding",
     {{0x9F08, H("00 01")}, {0x5F25, H("05 01")}},
     AREA_UNKNOWN,
     "20040615",
     PP_RC_CARD_DATA,
     0x80,
     {kVersions}},
};

// A new object is made for each case, so each gets its own folder, trace file and saved settings
// from KernelStoreTest.
class RestrictionTest : public ::testing::TestWithParam<RestrictionCase>, protected KernelStoreTest
{
  protected:
    void SetUp() override { Prepare(); }
    void TearDown() override { Restore(); }
};

TEST_P(RestrictionTest, TvrByte2AndTrace)
{
    const RestrictionCase &c = GetParam();
    Fill(0x00, c.card);
    if (HasFatalFailure())
        return;
    // Set after Prepare and read by the step as a global; Restore returns it to AREA_UNKNOWN so
    // that the next test does not inherit it.
    g_transactionArea = c.area;

    EXPECT_EQ(c.expected, iProcessingRestrictions(c.date));

    // The step's own entry comes first, even when nothing is found or the data are refused. The
    // findings follow in the order version, expiry, effective date, usage.
    std::string trace = T("-- EMV: Processing Restrictions");
    for (const auto &t : c.traces)
        trace += T(t);
    EXPECT_EQ(trace, Trace());
    // The other four bytes are expected to be zero, so a finding that lands in the wrong byte
    // fails the case too.
    const uint8_t tvr[5] = {0, c.tvr2, 0, 0, 0};
    EXPECT_EQ(Hex(tvr, 5), Tvr());
    EXPECT_EQ("0000", Tsi());
}

INSTANTIATE_TEST_SUITE_P(Cases, RestrictionTest, ::testing::ValuesIn(kRestrictionCases),
                         [](const ::testing::TestParamInfo<RestrictionCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- cardholder verification without the PIN pad ------------------------ */

struct CvmCase {
    const char *name;
    // Bit 0x10 announces cardholder verification. With 0x20 alone the list is not walked, and the
    // results stay 3F0000 with TVR and TSI at zero.
    uint8_t aip1;
    // Eight bytes of amounts and then rules of two bytes, a code and a condition. The length must
    // be even and at least 10: lists of 8, 9 and 11 bytes are refused.
    const char *cvmList; /* hex of tag 0x8E, null: absent */
    int expected;
    // Rule code, condition and outcome. The outcome is 02 for no CVM required (1F0002), 01 for a
    // failed rule (040001) and 00 where it is not yet known, as with a signature (1E0300). 3F0000
    // stands when no rule was applied.
    const char *results; /* CVM Results afterwards */
    // Byte 3 takes 0x80 when verification failed, 0x40 for an unrecognised rule and 0x04 for
    // online PIN. A list that is announced but absent shows in byte 1 as 0x20 instead.
    const char *tvr;
    // 4000 once a valid list has been walked, whether or not verification succeeded; zero when the
    // list is missing, refused or not asked for.
    const char *tsi;
    uint16_t flags;
};

void PrintTo(const CvmCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The amounts X and Y of every list; they are not used. */
#define AMOUNTS "00 00 12 34 00 00 56 78 "

// Bit 0x40 of a rule decides what follows a failure. 44 00 1F 00 goes on to the second rule and
// ends in 1F0002 with a clean TVR, while 05 00 1F 00 stops at 050001. Rules whose condition is not
// met are passed over, and so are unrecognised ones, even without the bit. In 44 00 1D 00 the
// results stay those of the failed 44, and byte 3 collects 0x80 and 0x40 as C0.
const CvmCase kCvmCases[] = {
    {"AipWithoutVerification", 0x20, AMOUNTS "1F 00", 0, "3F0000", "0000000000", "0000", 0},
    {"NoListWhenAnnounced", 0x10, nullptr, 0, "3F0000", "2000000000", "0000", 0},
    {"ListOfNineBytes", 0x10, AMOUNTS "1F", PP_RC_CARD_DATA, "3F0000", "0000000000", "0000", 0},
    {"ListOfEightBytes", 0x10, AMOUNTS, PP_RC_CARD_DATA, "3F0000", "0000000000", "0000", 0},
    {"ListOfOddLength", 0x10, AMOUNTS "1F 00 1E", PP_RC_CARD_DATA, "3F0000", "0000000000", "0000",
     0},
    {"NoCvmRequired", 0x10, AMOUNTS "1F 00", 0, "1F0002", "0000000000", "4000", 0},
    {"SignatureIfSupported", 0x10, AMOUNTS "1E 03", 0, "1E0300", "0000000000", "4000",
     PP_CVM_SIGNATURE},
    {"SignatureWithApplyNextBit", 0x10, AMOUNTS "5E 02", 0, "5E0200", "0000000000", "4000",
     PP_CVM_SIGNATURE},
    {"OnlinePin", 0x10, AMOUNTS "42 03", 0, "420300", "0000040000", "4000", PP_CVM_ONLINE_PIN},
    {"UnsatisfiedConditionSkipped", 0x10, AMOUNTS "41 01 1E 03", 0, "1E0300", "0000000000", "4000",
     PP_CVM_SIGNATURE},
    {"OtherConditionsSkipped", 0x10, AMOUNTS "1F 04 1F 05 1F 06 1F 07 1F 08 1F 09 1F 0A 1E 00", 0,
     "1E0000", "0000000000", "4000", PP_CVM_SIGNATURE},
    {"OnlyUnsatisfiedConditions", 0x10, AMOUNTS "1F 01 5E 04", 0, "3F0000", "0000800000", "4000",
     0},
    {"EncipheredOfflinePinFails", 0x10, AMOUNTS "04 00", 0, "040001", "0000800000", "4000", 0},
    {"FailedRuleWithoutApplyNextStops", 0x10, AMOUNTS "05 00 1F 00", 0, "050001", "0000800000",
     "4000", 0},
    {"FailedRuleWithApplyNextGoesOn", 0x10, AMOUNTS "44 00 1F 00", 0, "1F0002", "0000000000",
     "4000", 0},
    {"FailCvmProcessing", 0x10, AMOUNTS "00 00 1F 00", 0, "000001", "0000800000", "4000", 0},
    {"UnrecognisedAlone", 0x10, AMOUNTS "08 00", 0, "3F0000", "0000C00000", "4000", 0},
    {"UnrecognisedGoesOnWithoutApplyNext", 0x10, AMOUNTS "06 00 20 00 3F 02 1D 03 1F 00", 0,
     "1F0002", "0000400000", "4000", 0},
    {"UnrecognisedKeepsEarlierResults", 0x10, AMOUNTS "44 00 1D 00", 0, "440001", "0000C00000",
     "4000", 0},
    {"OnlinePinEndsTheWalk", 0x10, AMOUNTS "42 00 1E 00", 0, "420000", "0000040000", "4000",
     PP_CVM_ONLINE_PIN},
};

class CardholderVerificationTest : public ::testing::TestWithParam<CvmCase>,
                                   protected KernelStoreTest
{
  protected:
    void SetUp() override { Prepare(); }
    void TearDown() override { Restore(); }
};

TEST_P(CardholderVerificationTest, ResultsTvrTsiAndFlags)
{
    const CvmCase &c = GetParam();
    Objects card;
    // A null list leaves tag 0x8E out of the store altogether, which is a different case from a
    // list that is present but too short.
    if (c.cvmList != nullptr)
        card.push_back({0x8E, H(c.cvmList)});
    Fill(c.aip1, card);
    if (HasFatalFailure())
        return;
    // Zeroed, so cvmFlags starts at 0 and the value compared below comes from this call alone.
    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    // Preset to a value no case expects: even the cases that end in an error must find 3F0000
    // written over it.
    uint8_t results[3] = {0xEE, 0xEE, 0xEE};

    EXPECT_EQ(c.expected, iCardholderVerification(&record, results));
    EXPECT_EQ(c.results, Hex(results, 3));
    EXPECT_EQ(c.tvr, Tvr());
    EXPECT_EQ(c.tsi, Tsi());
    EXPECT_EQ(c.flags, record.cvmFlags);
    // The step writes one entry whatever the outcome; failed and unrecognised rules add nothing to
    // the trace.
    EXPECT_EQ(T("-- EMV: Cardholder Verification"), Trace());
}

INSTANTIATE_TEST_SUITE_P(Cases, CardholderVerificationTest, ::testing::ValuesIn(kCvmCases),
                         [](const ::testing::TestParamInfo<CvmCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- the flow's terminal objects ---------------------------------------- */

class TerminalObjectsTest : public ::testing::Test, protected KernelStoreTest
{
  protected:
    void SetUp() override { Prepare(); }
    void TearDown() override { Restore(); }

    /* Runs the flow up to the card (the connection is closed, so the first
     * card command fails) and returns the store's bytes. */
    std::string StoreAfterFlow(const char *date)
    {
        static const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};
        GetCardRecord record{};
        record.tag = PP_GET_CARD_TAG;
        record.date = date;
        // Left over on purpose from an earlier transaction. The check after the flow shows that
        // the area was reset to unknown.
        g_transactionArea = AREA_INTERNATIONAL;
        // The expected failure marks the point where the flow turns to the card. By then the
        // terminal objects are in the store, and no card object has been added.
        EXPECT_EQ(PP_RC_NOT_OPEN, iEmvTransactionFlow(&record, aid, sizeof(aid)));
        EXPECT_EQ(AREA_UNKNOWN, g_transactionArea);
        // The used part of the store in hex, two digits for each byte, so the tests can compare
        // order, tags and lengths as one text.
        return Hex(g_emvStore.bytes, static_cast<size_t>(g_emvStore.length));
    }
};

/* The objects in their order; the last four bytes are the unpredictable
 * number. */
const std::string kTerminalObjects = "950500000000009B020000820200009F1A0200765F2A0209865F3601029F"
                                     "090200849F3303E0E0809F40056000B0F0009F350121";

TEST_F(TerminalObjectsTest, StoredInOrderWithDateAndUnpredictableNumber)
{
    /* Left from an earlier card: the flow starts from an empty store. */
    ASSERT_EQ(0, iEmvStoreAdd(0x5A, 1, reinterpret_cast<const uint8_t *>("\x12"), nullptr));
    const std::string store = StoreAfterFlow("20040615");
    // 10 digits for the date object (9A 03 and three bytes) and 14 for the unpredictable number
    // (9F37 04 and four bytes). Fatal, because the substr calls below count back from the end.
    ASSERT_EQ(kTerminalObjects.size() + 10 + 14, store.size()) << store;
    // Leaves off the last 8 digits, the four random bytes, which cannot be predicted. The tag and
    // length before them are still compared, and the date is stored without its century as 040615.
    EXPECT_EQ(kTerminalObjects + "9A03040615" + "9F3704", store.substr(0, store.size() - 8));
    const std::string unpredictable = store.substr(store.size() - 8);

    /* The pointers are those of the stored TVR, TSI and AIP. */
    EXPECT_EQ(g_emvStore.bytes + 2, g_emvFlow.tvr);
    // The offsets follow from the layout: 95 05 puts the TVR at 2 and its end at 7, 9B 02 puts the
    // TSI at 9 and its end at 11, and 82 02 puts the AIP at 13.
    EXPECT_EQ(g_emvStore.bytes + 9, g_emvFlow.tsi);
    EXPECT_EQ(g_emvStore.bytes + 13, g_emvFlow.aip);

    /* A fresh number for the next transaction (equal by chance once in
     * 2^32 runs). */
    const std::string again = StoreAfterFlow("20040615");
    ASSERT_EQ(store.size(), again.size());
    EXPECT_NE(unpredictable, again.substr(again.size() - 8));
}

/* No date, the zero date, or a text too short to read one from. */
TEST_F(TerminalObjectsTest, NoDateNoTransactionDate)
{
    // The cast gives the list one element type; a bare nullptr beside the string literals could
    // not be deduced. The third text has seven characters, one short of a date.
    for (const char *date : {static_cast<const char *>(nullptr), "00000000", "2004061"}) {
        const std::string store = StoreAfterFlow(date);
        // Only the 14 digits of the unpredictable number are added here: the date object is left
        // out entirely, not stored with zeros.
        ASSERT_EQ(kTerminalObjects.size() + 14, store.size()) << store;
        EXPECT_EQ(kTerminalObjects + "9F3704", store.substr(0, store.size() - 8));
    }
}

} // namespace
