/*
 * test_emv_output.cpp - the card data output over a data store filled by
 * each case: the track 2 text and the expiry taken from it, the name and
 * discretionary data cut to their buffers, the PAN from tag 0x5A or from
 * the track 2 text, null outputs, and the expiry check with VerifyExp.
 *
 * The caller's buffers are heap blocks of exactly the promised sizes, so
 * that the sanitizer sees any write past them; outputs start with a marker
 * text that shows which were left alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "acquire/acquire.h"
#include "card/card.h"
#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using Objects = std::vector<std::pair<uint16_t, Bytes>>;

// Data objects carry their length apart from the value, so the bytes hold no terminator. A case's
// text therefore enters the store as the card would deliver it.
Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Serves twice: Buffer presets it, and a case names it as the expected text where an output must
// not be written. An expected empty string is different: there the output must have been
// overwritten with an empty text.
const char kUntouched[] = "untouched";

// Read nibble by nibble this is sixteen PAN digits, D as separator, 0412 as expiry year and month,
// 2010, then F as pad. The text output turns D into '=' and stops at F, giving
// 1234567890123456=04122010.
const Bytes kTrack2 = H("12 34 56 78 90 12 34 56 D0 41 22 01 0F");
// The same layout with expiry 0312, so the card is good through 31 December 2003 and expired from
// 1 January 2004.
const Bytes kTrack2Expiry0312 = H("40 00 12 34 12 34 12 34 D0 31 21 01 0F");
// 40 characters, ten more than the name output takes; cut at 30 the text ends in 1234567890ABC.
const std::string kName40 = "PUBLIC/JOHN Q MR 1234567890ABCDEFGHIJKLM";

struct OutputCase {
    const char *name;
    Objects card;
    // Zero means no PAN is asked for: the buffer keeps its marker, and even an overlong tag 0x5A
    // raises no error.
    int panSelector;
    // Zero switches the expiry check off, so a card past its month still gives result 0.
    int expirySelector;
    const char *date; /* null: none */
    uint16_t verifyExp;
    int expected;
    std::string track2, pan, holder, discretionary; /* kUntouched: not written */
    // The four digits after the separator, set whether or not the check runs. Empty when fewer
    // than four digits follow, as in 1234=041, or when there is no separator at all.
    std::string expiry;                             /* CardExpiry afterwards */
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

// Cases lean on digit counts. Twenty-five bytes of 0x12 are 50 nibbles: the track text is cut at
// 39, the PAN at 19, and with no D among them the expiry stays empty. A PAN tag of 10 bytes is cut
// to 19 digits, while one of 11 bytes is refused, after the other outputs have been written.
const OutputCase kCases[] = {
    {"Track2ImageGivesTextExpiryAndPan",
     {{0x57, kTrack2}},
     1,
     0,
     nullptr,
     1,
     0,
     "1234567890123456=04122010",
     "1234567890123456",
     "",
     "",
     "0412"},
    {"PanTagWinsOverTrack2AndStopsAtPad",
     {{0x57, kTrack2}, {0x5A, H("54 00 11 22 33 44 55 6F")}},
     1,
     0,
     nullptr,
     1,
     0,
     "1234567890123456=04122010",
     "540011223344556",
     "",
     "",
     "0412"},
    {"PanOfTwentyDigitsGivesNineteen",
     {{0x5A, H("12 34 56 78 90 12 34 56 78 90")}},
     1,
     0,
     nullptr,
     1,
     0,
     "",
     "1234567890123456789",
     "",
     "",
     ""},
    {"PanOfElevenBytesRefusedAfterTheOtherOutputs",
     {{0x57, kTrack2},
      {0x5F20, Text("PUBLIC/JOHN")},
      {0x9F1F, Text("1010")},
      {0x5A, H("12 34 56 78 90 12 34 56 78 90 12")}},
     1,
     0,
     nullptr,
     1,
     PP_RC_CARD_DATA,
     "1234567890123456=04122010",
     kUntouched,
     "PUBLIC/JOHN",
     "1010",
     "0412"},
    {"EmptyPanTagGivesEmptyPan",
     {{0x57, kTrack2}, {0x5A, Bytes{}}},
     1,
     0,
     nullptr,
     1,
     0,
     "1234567890123456=04122010",
     "",
     "",
     "",
     "0412"},
    {"NoPanSelectorLeavesPanAlone",
     {{0x57, kTrack2}, {0x5A, H("12 34 56 78 90 12 34 56 78 90 12")}},
     0,
     0,
     nullptr,
     1,
     0,
     "1234567890123456=04122010",
     kUntouched,
     "",
     "",
     "0412"},
    {"TrackPanOverNineteenDigitsCut",
     {{0x57, H("12 34 56 78 90 12 34 56 78 90 12 D4 91 2F")}},
     1,
     0,
     nullptr,
     1,
     0,
     "1234567890123456789012=4912",
     "1234567890123456789",
     "",
     "",
     "4912"},
    {"Track2CutAtThirtyNineNibbles",
     {{0x57, Bytes(25, 0x12)}},
     1,
     0,
     nullptr,
     1,
     0,
     std::string("121212121212121212121212121212121212121"),
     "1212121212121212121",
     "",
     "",
     ""},
    {"FewerThanFourAfterSeparatorNoExpiry",
     {{0x57, H("12 34 D0 41")}},
     1,
     1,
     "20990101",
     1,
     0,
     "1234=041",
     "1234",
     "",
     "",
     ""},
    {"PadBeforeSeparatorEndsTheText",
     {{0x57, H("12 34 F0 D0 41 22")}},
     1,
     1,
     "20990101",
     1,
     0,
     "1234",
     "1234",
     "",
     "",
     ""},
    {"ExpiryOnlyUpToThePad",
     {{0x57, H("12 34 D0 41 2F")}},
     0,
     1,
     "20041231",
     1,
     0,
     "1234=0412",
     kUntouched,
     "",
     "",
     "0412"},
    {"NoObjectsEmptiesEverything", {}, 1, 1, "20990101", 1, 0, "", "", "", "", ""},
    {"NameAndDiscretionaryCut",
     {{0x5F20, Text(kName40)}, {0x9F1F, Text(std::string(70, '7'))}},
     1,
     0,
     nullptr,
     1,
     0,
     "",
     "",
     kName40.substr(0, 30),
     std::string(60, '7'),
     ""},
    {"LastDayOfExpiryMonthNotExpired",
     {{0x57, kTrack2Expiry0312}},
     0,
     1,
     "20031231",
     1,
     0,
     "4000123412341234=03121010",
     kUntouched,
     "",
     "",
     "0312"},
    {"FirstDayAfterExpiryMonthExpired",
     {{0x57, kTrack2Expiry0312}},
     1,
     1,
     "20040101",
     1,
     PP_RC_CARD_EXPIRED,
     "4000123412341234=03121010",
     "4000123412341234",
     "",
     "",
     "0312"},
    {"ExpiredButNoExpirySelector",
     {{0x57, kTrack2Expiry0312}},
     0,
     0,
     "20040101",
     1,
     0,
     "4000123412341234=03121010",
     kUntouched,
     "",
     "",
     "0312"},
    {"VerifyExpOffNeverExpired",
     {{0x57, kTrack2Expiry0312}},
     0,
     1,
     "20040101",
     0,
     0,
     "4000123412341234=03121010",
     kUntouched,
     "",
     "",
     "0312"},
    {"NoDateNoExpiryCheck",
     {{0x57, kTrack2Expiry0312}},
     0,
     1,
     nullptr,
     1,
     0,
     "4000123412341234=03121010",
     kUntouched,
     "",
     "",
     "0312"},
    {"ZeroDateCountsAsNone",
     {{0x57, kTrack2Expiry0312}},
     0,
     1,
     "00000000",
     1,
     0,
     "4000123412341234=03121010",
     kUntouched,
     "",
     "",
     "0312"},
};

/* A text output of exactly `size` bytes on the heap, preset to a marker. */
struct Buffer {
    explicit Buffer(size_t size) : bytes(size, '\0')
    {
        // Copies at most size - 1 characters, so the zero in the last byte survives and the preset
        // is a terminated text.
        std::strncpy(bytes.data(), kUntouched, size - 1);
    }
    std::string Text() const
    {
        // strnlen keeps the read inside the block even if the code under test left no terminator.
        return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
    }
    std::vector<char> bytes;
};

// The settings and the data store are globals shared by the cases, so each case saves the
// settings, fills the store anew and puts both back in order afterwards.
class CardOutputTest : public ::testing::TestWithParam<OutputCase>
{
  protected:
    void SetUp() override { saved_ = g_settings; }
    void TearDown() override
    {
        g_settings = saved_;
        vEmvStoreClear();
    }

    // An ASSERT that fails here returns from Fill alone. Callers must test HasFatalFailure before
    // going on, or they would run against a half-filled store.
    void Fill(const Objects &card)
    {
        vEmvStoreClear();
        for (const auto &o : card) {
            // An object with no bytes goes in with length 0, which the empty PAN tag case needs: a
            // present but empty tag must give an empty PAN instead of falling back to track 2.
            ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(o.second.size()),
                                      o.second.data(), nullptr))
                << std::hex << o.first;
        }
    }

    Settings saved_;
};

TEST_P(CardOutputTest, TextsAndResult)
{
    const OutputCase &c = GetParam();
    Fill(c.card);
    if (HasFatalFailure())
        return;
    g_settings.verifyExp = c.verifyExp;
    // Stale texts from a supposed earlier card. Cases that expect an empty expiry or name prove
    // that these are cleared, not merely left unset.
    std::strcpy(g_cardExpiry, "9999");
    std::strcpy(g_cardholderName, "OLD NAME");

    // Each size is the longest text plus its terminator, for instance 39 + 1 for track 2, 30 + 1
    // for the name and 60 + 1 for the discretionary data. The PAN block has room for 20 digits,
    // though 19 is the cut.
    Buffer track1(80), track2(40), pan(21), name(31), discretionary(61);
    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    record.date = c.date;
    record.track1 = track1.bytes.data();
    record.track2 = track2.bytes.data();
    record.pan = pan.bytes.data();
    record.name = name.bytes.data();
    record.track1Discretionary = discretionary.bytes.data();

    // EXPECT rather than ASSERT, since the outputs are still checked when the result is an error:
    // a refused PAN or an expired card leaves the other texts filled in.
    EXPECT_EQ(c.expected, iReturnCardData(&record, c.panSelector, c.expirySelector));
    EXPECT_EQ(c.track2, track2.Text());
    EXPECT_EQ(c.pan, pan.Text());
    EXPECT_EQ(c.holder, name.Text());
    EXPECT_EQ(c.discretionary, discretionary.Text());
    // Track 1 is handed over like the others but must keep its marker in every case.
    EXPECT_EQ(kUntouched, track1.Text());
    EXPECT_EQ(c.expiry, std::string(g_cardExpiry));
    // The global name follows the same 30 character cut as the caller's buffer, so one expected
    // text covers both.
    EXPECT_EQ(c.holder, std::string(g_cardholderName));
}

INSTANTIATE_TEST_SUITE_P(Cases, CardOutputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutputCase> &info) {
                             // The case name becomes part of the test's name, so it must be unique
                             // in the table and made of letters and digits.
                             return std::string(info.param.name);
                         });

/* With every output pointer null only the card texts are set; without a
 * PAN output tag 0x5A is not looked at, so its 11 bytes give no -48. */
TEST_F(CardOutputTest, NullOutputsOnlySetTheCardTexts)
{
    Fill({{0x57, kTrack2Expiry0312},
          {0x5F20, Text("PUBLIC/JOHN")},
          {0x5A, H("12 34 56 78 90 12 34 56 78 90 12")}});
    if (HasFatalFailure())
        return;
    g_settings.verifyExp = 1;
    // Value initialisation leaves every output pointer null; just the tag and the date are set
    // below.
    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    record.date = "20040101";

    // Both selectors are on, so a PAN would be asked for if there were a buffer. The result is
    // that of the expiry check: 1 January 2004 against expiry 0312.
    EXPECT_EQ(PP_RC_CARD_EXPIRED, iReturnCardData(&record, 1, 1));
    EXPECT_EQ("0312", std::string(g_cardExpiry));
    EXPECT_EQ("PUBLIC/JOHN", std::string(g_cardholderName));
}

} // namespace
