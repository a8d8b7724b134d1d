/*
 * test_track.cpp - sentinel removal and the split of track 1 texts.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "util/util.h"

namespace
{

// The rows fix three rules: one leading % is dropped, the text ends at the first ?, and at most 99
// characters remain. The dropped % does not count towards the 99, as the last row shows.
TEST(StripTrackSentinels, InPlace)
{
    struct {
        std::string text, expected;
    } cases[] = {
        {"%B4111^X/Y^0412101?;junk", "B4111^X/Y^0412101"},
        {"B4111^X/Y^0412101", "B4111^X/Y^0412101"},
        {"%", ""},
        {"", ""},
        {"abc?def", "abc"},
        {"?abc", ""},
        {"%%A", "%A"}, /* only one leading sentinel */
        {"A%B", "A%B"},
        {std::string(150, '7'), std::string(99, '7')},
        {"%" + std::string(120, 'x') + "?", std::string(99, 'x')},
    };
    for (const auto &c : cases) {
        // A fresh copy for each row, since the function edits the text where it stands.
        std::string buffer = c.text;
        // Makes the terminator an ordinary character of the string, which the function may
        // overwrite; the string's implicit one may not be changed.
        buffer.push_back('\0');
        vStripTrackSentinels(buffer.data());
        // Going through c_str() ends the comparison at the new terminator and ignores what is left
        // behind it.
        EXPECT_EQ(c.expected, std::string(buffer.c_str())) << c.text;
    }
}

struct Track1Case {
    const char *name;
    const char *track;
    // Sizes include the terminator: a panSize of 5 keeps four digits, "1234".
    int panSize, nameSize;
    int expectedResult;
    // Null in rows that expect a failure; the loop leaves before reading them.
    const char *pan, *holder, *expiry, *service;
};

TEST(ParseTrack1, Fields)
{
    // After the second separator come four expiry digits and three service digits, and anything
    // further is ignored: 04121010000 gives 0412 and 101. Six digits are too few. A first
    // character above '9', such as B or the semicolon, is not taken into the PAN.
    const Track1Case cases[] = {
        {"FormatCode", "B1234567890123456^PUBLIC/JOHN^04121010000", 20, 31, 1, "1234567890123456",
         "PUBLIC/JOHN", "0412", "101"},
        {"NoFormatCode", "4111111111111111^DOE/JANE^2501201", 20, 31, 1, "4111111111111111",
         "DOE/JANE", "2501", "201"},
        {"AngleSeparators", "B4111>A B>0412101", 20, 31, 1, "4111", "A B", "0412", "101"},
        {"EmptyName", "B4111^^0412101", 20, 31, 1, "4111", "", "0412", "101"},
        {"PanCut", "B1234567890123456^N^0412101", 5, 31, 1, "1234", "N", "0412", "101"},
        {"NameCut", "B4111^PUBLIC/JOHN^0412101", 20, 4, 1, "4111", "PUB", "0412", "101"},
        {"SemicolonIsAboveNine", ";4111^N^0412101", 20, 31, 1, "4111", "N", "0412", "101"},
        {"NoPanSeparator", "B4111111111111111", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
        {"NoNameSeparator", "B4111^PUBLIC", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
        {"SixDigits", "B4111^N^041210", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
        {"LetterInExpiry", "B4111^N^04A2101", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
        {"LetterInService", "B4111^N^04121X1", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
        {"Empty", "", 20, 31, 0, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Track1Case &c : cases) {
        // The arrays are larger than any size passed, so the element just past that size can be
        // inspected.
        char pan[32], holder[40], expiry[8], service[8];
        // No input contains '#', so a surviving one marks an untouched byte, and any terminator
        // must come from the call.
        memset(pan, '#', sizeof(pan));
        memset(holder, '#', sizeof(holder));
        memset(expiry, '#', sizeof(expiry));
        memset(service, '#', sizeof(service));
        const int rc = iParseTrack1(c.track, pan, c.panSize, holder, c.nameSize, expiry, service);
        EXPECT_EQ(c.expectedResult, rc) << c.name;
        // Either condition makes the comparisons unusable: the outputs may lack a terminator, or
        // the expected texts are null.
        if (rc != 1 || c.expectedResult != 1) {
            continue;
        }
        EXPECT_STREQ(c.pan, pan) << c.name;
        EXPECT_STREQ(c.holder, holder) << c.name;
        EXPECT_STREQ(c.expiry, expiry) << c.name;
        EXPECT_STREQ(c.service, service) << c.name;
        EXPECT_EQ('#', pan[c.panSize]) << c.name << ": PAN written past its size";
        EXPECT_EQ('#', holder[c.nameSize]) << c.name << ": name written past its size";
    }
}

TEST(ParseTrack1, NullOutputs)
{
    EXPECT_EQ(1, iParseTrack1("B4111^N^0412101", nullptr, 0, nullptr, 0, nullptr, nullptr));
    char service[4];
    // Here the sizes are not zero, so the null pointer alone must suppress the output.
    EXPECT_EQ(1, iParseTrack1("B4111^N^0412101", nullptr, 20, nullptr, 31, nullptr, service));
    EXPECT_STREQ("101", service);
    // The service digits are missing, and the track is refused even though no output was asked
    // for.
    EXPECT_EQ(0, iParseTrack1("B4111^N^0412", nullptr, 0, nullptr, 0, nullptr, nullptr));
}

} // namespace
