/*
 * test_profile.cpp - the POSIX profile reader: INI syntax, the lookup rules
 * of the Windows profile functions (case, blanks, quotes, defaults), cut
 * values and lines, integer values, and where a bare file name is looked
 * up.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "platform/platform.h"
#include "temp_folder.h"

namespace
{

// Writes small INI files into a temporary folder, points PADLINK_CONFIG_DIR at it and reads them
// back through ulPlatProfileString and lPlatProfileInt, so that a bare file name leads to the file
// just written. The string rules run as a table of StringCase rows through one parameterized test,
// while long values, null arguments, integers and the folder lookup have tests of their own. The
// tests on this fixture depend on the folder existing before the variable is set, which the order
// of its members ensures.
class ProfileTest : public ::testing::Test
{
  protected:
    ProfileTest() : env_("PADLINK_CONFIG_DIR", folder_.path().c_str()) {}
    // A fatal assertion cannot stand in a constructor, so the folder is checked here; when it
    // fails, GoogleTest skips the test body.
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    // Must stay declared before env_: members are built in declaration order, and env_ takes this
    // folder's path in its initializer. Destruction runs the other way round, so the guard goes
    // before the folder does.
    TempFolder folder_;
    EnvGuard env_;
};

// One lookup and its result. The length of expected is also the return value the call must give,
// and size must stay below the 4096 bytes of the test's buffer, because the byte at that index is
// checked too.
struct StringCase {
    const char *name;
    // A std::string rather than a C string, because one row holds a zero byte in the middle of its
    // text.
    std::string ini;
    const char *section, *key, *defaultValue;
    uint32_t size;
    std::string expected;
};

class ProfileStringTest : public ProfileTest, public ::testing::WithParamInterface<StringCase>
{
};

TEST_P(ProfileStringTest, Reads)
{
    const StringCase &c = GetParam();
    folder_.write("TEST.INI", c.ini);
    char out[4096];
    // Gives the byte just behind the announced size a known value, which the last check of this
    // test relies on.
    memset(out, '#', sizeof(out));
    const uint32_t n =
        ulPlatProfileString(c.section, c.key, c.defaultValue, out, c.size, "TEST.INI");
    EXPECT_EQ(c.expected, std::string(out));
    // The count leaves out the terminating null: "0123456789" read into a buffer of 5 gives "0123"
    // and returns 4.
    EXPECT_EQ(c.expected.size(), n);
    EXPECT_EQ('#', out[c.size]) << "written past the buffer";
}

// 3006 characters with the key and the line end, used both as a line to be skipped and as a value
// that is itself read.
const std::string kLongLine = "Junk=" + std::string(3000, 'j') + "\n";

// The first field of each row becomes part of the test's name, so it must be unique here and hold
// only letters, digits or underscores. The zero byte row passes its length, 16, because the
// constructor would otherwise stop at that byte and lose the line L=2. In the long line row,
// "K=wrong" follows 3000 blanks: a reader that took the tail of the cut line for a new line would
// find that key first and return it, since the first occurrence wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileStringTest,
    ::testing::Values(
        StringCase{"Plain", "[EMV]\nCountry=076\n", "EMV", "Country", "x", 64, "076"},
        StringCase{"SectionWithoutCase", "[emv]\nCountry=076\n", "EMV", "Country", "x", 64, "076"},
        StringCase{"KeyWithoutCase", "[EMV]\ncOUNTRY=076\n", "EMV", "Country", "x", 64, "076"},
        StringCase{"BlanksAroundNamesAndValue", "  [ EMV ]  \n\t Country \t=  0 7 6 \t\n", "EMV",
                   "Country", "x", 64, "0 7 6"},
        StringCase{"CrLfLineEnds", "[EMV]\r\nA=1\r\nCountry=076\r\n", "EMV", "Country", "x", 64,
                   "076"},
        StringCase{"NoLineEndAtEnd", "[EMV]\nCountry=076", "EMV", "Country", "x", 64, "076"},
        StringCase{"DoubleQuotes", "[S]\nK=\" a b \"\n", "S", "K", "x", 64, " a b "},
        StringCase{"SingleQuotes", "[S]\nK='ab'\n", "S", "K", "x", 64, "ab"},
        StringCase{"UnmatchedQuoteKept", "[S]\nK=\"ab\n", "S", "K", "x", 64, "\"ab"},
        StringCase{"MixedQuotesKept", "[S]\nK=\"ab'\n", "S", "K", "x", 64, "\"ab'"},
        StringCase{"LoneQuoteKept", "[S]\nK=\"\n", "S", "K", "x", 64, "\""},
        StringCase{"EqualsInValue", "[S]\nK=a=b\n", "S", "K", "x", 64, "a=b"},
        StringCase{"SemicolonInValueKept", "[S]\nK=1 ; note\n", "S", "K", "x", 64, "1 ; note"},
        StringCase{"EmptyValueIsNotDefault", "[S]\nK=\n", "S", "K", "x", 64, ""},
        StringCase{"CommentLineIgnored", "[S]\n;K=1\n", "S", "K", "dflt", 64, "dflt"},
        StringCase{"IndentedCommentIgnored", "[S]\n   ;K=1\nK=2\n", "S", "K", "x", 64, "2"},
        StringCase{"LineWithoutEqualsIgnored", "[S]\nK\nK=2\n", "S", "K", "x", 64, "2"},
        StringCase{"KeyInOtherSection", "[A]\nK=1\n[B]\nL=2\n", "B", "K", "dflt", 64, "dflt"},
        StringCase{"KeyBeforeAnySection", "K=1\n[S]\n", "S", "K", "dflt", 64, "dflt"},
        StringCase{"SectionPrefixIsNotSection", "[SS]\nK=1\n", "S", "K", "dflt", 64, "dflt"},
        StringCase{"KeyPrefixIsNotKey", "[S]\nKK=1\n", "S", "K", "dflt", 64, "dflt"},
        StringCase{"ShorterSectionIsNotSection", "[S]\nK=1\n", "SS", "K", "dflt", 64, "dflt"},
        StringCase{"ShorterKeyIsNotKey", "[S]\nK=1\n", "S", "KK", "dflt", 64, "dflt"},
        StringCase{"FirstOccurrenceWins", "[S]\nK=1\nK=2\n", "S", "K", "x", 64, "1"},
        StringCase{"RepeatedSection", "[S]\nA=1\n[T]\nK=9\n[S]\nK=2\n", "S", "K", "x", 64, "2"},
        StringCase{"MissingSection", "[T]\nK=1\n", "S", "K", "dflt", 64, "dflt"},
        StringCase{"DefaultTrailingBlanksDropped", "", "S", "K", "dflt  ", 64, "dflt"},
        StringCase{"NullDefault", "", "S", "K", nullptr, 64, ""},
        StringCase{"ValueCutToBuffer", "[S]\nK=0123456789\n", "S", "K", "x", 5, "0123"},
        StringCase{"DefaultCutToBuffer", "", "S", "K", "0123456789", 4, "012"},
        StringCase{"BufferOfOne", "[S]\nK=0123\n", "S", "K", "x", 1, ""},
        StringCase{"ByteOrderMark", "\xEF\xBB\xBF[S]\nK=1\n", "S", "K", "x", 64, "1"},
        StringCase{"LongLineDoesNotBreakNext", "[S]\n" + kLongLine + "K=after\n", "S", "K", "x", 64,
                   "after"},
        /* Wherever a long line is cut, its tail must not count as a line. */
        StringCase{"LongLineTailIsNotALine",
                   "[S]\nJunk=" + std::string(3000, ' ') + "K=wrong\nK=after\n", "S", "K", "x", 64,
                   "after"},
        StringCase{"NulByteCutsLine", std::string("[S]\nK=ab\0cd\nL=2\n", 16), "S", "L", "x", 64,
                   "2"},
        StringCase{"BrokenSectionHeaderIgnored", "[S]\n[T\nK=1\n", "S", "K", "x", 64, "1"}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST_F(ProfileTest, LongValues)
{
    /* The longest values the library reads (259 characters) come whole;
     * a longer line gives a cut value of its own characters only. */
    const std::string name(259, 'n');
    folder_.write("TEST.INI", "[S]\nName=" + name + "\n" + kLongLine);
    char out[4096];
    // 260 is the value's 259 characters plus the terminating null, the smallest buffer that takes
    // it whole.
    EXPECT_EQ(259u, ulPlatProfileString("S", "Name", "", out, 260, "TEST.INI"));
    EXPECT_EQ(name, std::string(out));
    const uint32_t n = ulPlatProfileString("S", "Junk", "", out, sizeof(out), "TEST.INI");
    // The exact point where the reader cuts a line is left open; the two bounds only demand at
    // least the longest value the library reads and no more than the file holds.
    EXPECT_GE(n, 259u);
    EXPECT_LE(n, 3000u);
    EXPECT_EQ(std::string(n, 'j'), std::string(out));
}

TEST_F(ProfileTest, MissingFileGivesDefault)
{
    char out[16];
    // The default is delivered like a value found in the file, with its length, 4, as the result.
    EXPECT_EQ(4u, ulPlatProfileString("S", "K", "dflt", out, sizeof(out), "NONE.INI"));
    EXPECT_STREQ("dflt", out);
    EXPECT_EQ(-3, lPlatProfileInt("S", "K", -3, "NONE.INI"));
}

// A null section or key gives an empty string and 0, not the default "d". The integer reader
// differs here: for a null section it returns its default.
TEST_F(ProfileTest, NullSectionOrKeyOrBuffer)
{
    folder_.write("TEST.INI", "[S]\nK=1\n");
    char out[8] = "#######";
    EXPECT_EQ(0u, ulPlatProfileString(nullptr, "K", "d", out, sizeof(out), "TEST.INI"));
    EXPECT_STREQ("", out);
    // Filled again before each call, so that the empty string checked next is the work of that
    // call and not of the one before.
    strcpy(out, "#######");
    EXPECT_EQ(0u, ulPlatProfileString("S", nullptr, "d", out, sizeof(out), "TEST.INI"));
    EXPECT_STREQ("", out);
    strcpy(out, "#######");
    // With a size of 0 there is no room even for the terminating null, so the buffer must stay as
    // it was.
    EXPECT_EQ(0u, ulPlatProfileString("S", "K", "d", out, 0, "TEST.INI"));
    EXPECT_STREQ("#######", out);
    EXPECT_EQ(0u, ulPlatProfileString("S", "K", "d", nullptr, 8, "TEST.INI"));
    EXPECT_EQ(5, lPlatProfileInt(nullptr, "K", 5, "TEST.INI"));
}

// Digits are read up to the first other character, so "12abc" gives 12. Text without leading
// digits gives 0 and not the default, which is kept for an empty value or a missing key.
// 4294967297 is 2^32 + 1 and wraps to 1; 4294967295 has all 32 bits set and comes out as -1.
TEST_F(ProfileTest, IntegerValues)
{
    struct {
        const char *value;
        int32_t defaultValue, expected;
    } cases[] = {
        {"42", 9, 42},         {"-7", 9, -7},     {"+5", 9, 5},
        {"12abc", 9, 12},      {"abc", 9, 0},     {"", 9, 9}, /* empty value: the default */
        {"  8  ", 9, 8},       {"\"15\"", 9, 15}, {"4294967297", 9, 1}, /* wraps modulo 2^32 */
        {"4294967295", 9, -1}, {"-", 9, 0},       {"0x10", 9, 0},       /* decimal only */
    };
    for (const auto &c : cases) {
        // The same file name is written for each row, so a reader that kept the content of an
        // earlier call would return the value of a previous row.
        folder_.write("TEST.INI", std::string("[S]\nK=") + c.value + "\n");
        EXPECT_EQ(c.expected, lPlatProfileInt("S", "K", c.defaultValue, "TEST.INI")) << c.value;
    }
    EXPECT_EQ(9, lPlatProfileInt("S", "Other", 9, "TEST.INI"));
}

TEST_F(ProfileTest, WhereTheFileIsLookedUp)
{
    // Both folders hold a TEST.INI with the same section and key but a different value, so the
    // text that comes back tells which folder was used.
    TempFolder other;
    ASSERT_TRUE(other.ok());
    folder_.write("TEST.INI", "[S]\nK=config-folder\n");
    other.write("TEST.INI", "[S]\nK=other-folder\n");
    char out[32];

    /* A path with a '/' is used as it is. */
    ulPlatProfileString("S", "K", "none", out, sizeof(out), other.file("TEST.INI").c_str());
    EXPECT_STREQ("other-folder", out);
    /* A bare name is looked up in PADLINK_CONFIG_DIR. */
    ulPlatProfileString("S", "K", "none", out, sizeof(out), "TEST.INI");
    EXPECT_STREQ("config-folder", out);
    {
        // A folder that already ends in a slash must lead to the same file as one without.
        EnvGuard slash("PADLINK_CONFIG_DIR", (other.path() + "/").c_str());
        ulPlatProfileString("S", "K", "none", out, sizeof(out), "TEST.INI");
        EXPECT_STREQ("other-folder", out);
    }
    {
        /* Without the variable the system folder is used, never the
         * current directory or a previous folder. */
        EnvGuard unset("PADLINK_CONFIG_DIR", nullptr);
        ulPlatProfileString("S", "K", "none", out, sizeof(out), "PADLINK-NO-SUCH-FILE.INI");
        EXPECT_STREQ("none", out);
    }
    /* An empty file name finds nothing. */
    ulPlatProfileString("S", "K", "none", out, sizeof(out), "");
    EXPECT_STREQ("none", out);
}

TEST_F(ProfileTest, FileExists)
{
    // An empty file is enough: existence does not depend on content.
    folder_.write("HERE.INI", "");
    struct {
        std::string path;
        int expected;
    } cases[] = {
        {folder_.file("HERE.INI"), 1},
        {folder_.file("GONE.INI"), 0},
        {folder_.path(), 1}, /* a folder's attributes can be read too */
        {folder_.file("no-folder/HERE.INI"), 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, iPlatFileExists(c.path.c_str())) << c.path;
    }
    EXPECT_EQ(0, iPlatFileExists(nullptr));
}

} // namespace
