/*
 * test_trace.cpp - the trace file: entry formats, the switch by file name,
 * names that cannot be opened, and the masking of card data in
 * hexadecimal entries (templates, PAN digits, malformed and hostile data).
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "temp_folder.h"
#include "trace/trace.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The trace file name is set through vTraceUseFile and stays in force between calls, so each test
// names its own file on entry and clears the name on exit.
class TraceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(folder_.ok());
        UseFile(folder_.file("trace.txt"));
    }
    // Runs before the fixture's members are destroyed, so tracing is already off when folder_ goes
    // away.
    void TearDown() override { vTraceUseFile(""); }

    void UseFile(const std::string &path) { vTraceUseFile(path.c_str()); }
    // Reads trace.txt whatever name is current, and reads it from disk, so an entry must have
    // reached the file by the time its trace call returns.
    std::string Contents() const { return TempFolder::read(folder_.file("trace.txt")); }

    // GoogleTest builds a new fixture for every test, so no entries carry over from one test to
    // the next.
    TempFolder folder_;
};

// Separators come before an entry, not after it: two newlines for a text, one for a hexadecimal
// entry, and a space for a number, which therefore joins the line before it.
TEST_F(TraceTest, EntryFormats)
{
    const uint8_t cmd[] = {0x00, 0xA4, 0x04, 0x00, 0xFF};
    const uint8_t rsp[] = {0x90, 0x00};
    vTraceText("EXCHANGE");
    vTraceNumber(0);
    vTraceHex("Cmd", cmd, sizeof(cmd));
    vTraceHex("Rsp", rsp, sizeof(rsp));
    // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
    vTraceNumber(-2147483647 - 1);
    // Length 0 with a valid pointer leaves just the label, with no space after the arrows.
    vTraceHex("ATR", rsp, 0);
    vTraceText("");
    EXPECT_EQ("\n\nEXCHANGE (0)\nCmd >> 00 A4 04 00 FF\nRsp >> 90 00 (-2147483648)\nATR >>\n\n",
              Contents());
}

TEST_F(TraceTest, BeginAndEndMarkers)
{
    vTraceBegin("PP_iGetCard");
    vTraceEnd("PP_iGetCard", -45);
    EXPECT_EQ("\n\n\n\n>>>>>>>>>>>>>>>>>> PP_iGetCard\n\n<<<<<<<<<<<<<<<<<< PP_iGetCard (-45)",
              Contents());
}

TEST_F(TraceTest, AppendsToExistingFile)
{
    // The existing text has no final newline; the new entry's own leading newlines set it apart.
    folder_.write("trace.txt", "earlier run");
    vTraceText("next");
    EXPECT_EQ("earlier run\n\nnext", Contents());
}

TEST_F(TraceTest, EntriesFollowTheCurrentName)
{
    vTraceText("first");
    UseFile(folder_.file("other.txt"));
    vTraceText("second");
    // Read only after the switch, so a second entry that still went to the old file would show
    // here.
    EXPECT_EQ("\n\nfirst", Contents());
    EXPECT_EQ("\n\nsecond", TempFolder::read(folder_.file("other.txt")));
}

TEST_F(TraceTest, NothingWrittenWhenNameUnusable)
{
    const uint8_t bytes[] = {0x57, 0x01, 0x11};
    const std::string names[] = {
        "",                                       /* tracing off */
        folder_.file("missing-folder/trace.txt"), /* folder does not exist */
        folder_.path(),                           /* a folder, not a file */
    };
    // None of the six entry functions reports an error, so the test is that they return normally
    // and leave nothing on disk.
    for (const std::string &name : names) {
        UseFile(name);
        vTraceText("text");
        vTraceNumber(1);
        vTraceHex("Cmd", bytes, sizeof(bytes));
        vTraceHexMasked("Rsp", bytes, sizeof(bytes));
        vTraceBegin("PP_iGetCard");
        vTraceEnd("PP_iGetCard", 0);
    }
    // SetUp had already named this file without tracing anything, so its absence also shows that
    // naming a file does not create it.
    EXPECT_FALSE(TempFolder::exists(folder_.file("trace.txt")));
    EXPECT_FALSE(TempFolder::exists(folder_.file("missing-folder")));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path())) << "no file may be created";
}

struct MaskCase {
    const char *name;
    Bytes data;
    std::string expected; /* what follows "Rsp >>" */
};

// The tail takes raw bytes that are not part of the text, such as the status word 90 00 after a
// response.
Bytes Ascii(const std::string &text, Bytes tail = {})
{
    Bytes bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// A masked byte takes three characters, a space and two stars, just like a byte written in clear.
std::string Stars(int count)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        text += " **";
    }
    return text;
}

// Wraps inner in 70 templates, two bytes per level. The length goes into a single byte, which is a
// valid short form only up to 127; twenty levels around four bytes reach 42.
Bytes Nested(int levels, Bytes inner)
{
    for (int i = 0; i < levels; i++) {
        Bytes outer = {0x70, (uint8_t)inner.size()};
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    return inner;
}

// TraceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. Each row gets the folder and file set up by
// TraceTest.
class TraceMaskTest : public TraceTest, public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(TraceMaskTest, MasksCardData)
{
    const MaskCase &c = GetParam();
    std::vector<uint8_t> copy(c.data); /* exact size: an overread is caught */
    // An empty row passes a null pointer with length 0, which must still write the label.
    vTraceHexMasked("Rsp", copy.empty() ? nullptr : copy.data(), (int32_t)copy.size());
    // Compares the whole file, so a dropped, extra or reordered byte fails as well as a wrong
    // mask.
    EXPECT_EQ("\nRsp >>" + c.expected, Contents());
}

// For tag 5A the first six and last four digits stay readable, but a byte is shown only if both
// its digits may be. With 19 digits and one F, digit 16 shares a byte with digit 15, so 56 is
// masked and just 78 9F remains. In plain text, a digit run before a separator is masked from
// eight digits on: AsciiTrackInsideObject has eight, ShortDigitRunStaysClear seven.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceMaskTest,
    ::testing::Values(
        MaskCase{"Track2Equivalent", {0x57, 0x03, 0x41, 0x11, 0xD2}, " 57 03 ** ** **"},
        MaskCase{"CardholderName", {0x5F, 0x20, 0x02, 0x41, 0x42}, " 5F 20 02 ** **"},
        MaskCase{"EveryTrackObject",
                 {0x56, 0x01, 0x01, 0x9F, 0x1F, 0x01, 0x02, 0x9F, 0x20, 0x01, 0x03, 0x9F, 0x6B,
                  0x01, 0x04, 0x9F, 0x02, 0x01, 0x05},
                 " 56 01 ** 9F 1F 01 ** 9F 20 01 ** 9F 6B 01 ** 9F 02 01 05"},
        MaskCase{"OtherObjectsInClear", {0x82, 0x02, 0x19, 0x80, 0x90, 0x00}, " 82 02 19 80 90 00"},
        MaskCase{"Pan16",
                 {0x5A, 0x08, 0x41, 0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
                 " 5A 08 41 11 11 ** ** ** 55 66"},
        MaskCase{"Pan19PaddedWithF",
                 {0x5A, 0x0A, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x9F},
                 " 5A 0A 12 34 56 ** ** ** ** ** 78 9F"},
        /* 15 digits: byte 6 holds the 11th and 12th digit, the 12th is one
         * of the last four but the byte is masked all the same. */
        MaskCase{"Pan15MixedByteMasked",
                 {0x5A, 0x08, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x5F},
                 " 5A 08 12 34 56 ** ** ** 34 5F"},
        /* 14 digits and a whole padding byte: the last four digits sit in
         * the two bytes before it. */
        MaskCase{"Pan14PaddedWithWholeByte",
                 {0x5A, 0x08, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0xFF},
                 " 5A 08 12 34 56 ** ** 12 34 FF"},
        MaskCase{"RecordTemplate",
                 {0x70, 0x0E, 0x57, 0x02, 0x41, 0x11, 0x5A, 0x08, 0x41, 0x11, 0x11,
                  0x22, 0x33, 0x44, 0x55, 0x66, 0x9F, 0x08, 0x02, 0x00, 0x8C},
                 " 70 0E 57 02 ** ** 5A 08 41 11 11 ** ** ** 55 66 9F 08 02 00 8C"},
        MaskCase{"TwoLevels",
                 {0x77, 0x06, 0x70, 0x04, 0x5F, 0x20, 0x01, 0x4A, 0x90, 0x00},
                 " 77 06 70 04 5F 20 01 ** 90 00"},
        MaskCase{"LongFormLength", {0x70, 0x81, 0x03, 0x57, 0x01, 0x99}, " 70 81 03 57 01 **"},
        MaskCase{"ZeroFillerSkipped",
                 {0x57, 0x01, 0xAA, 0x00, 0x00, 0x57, 0x01, 0xBB},
                 " 57 01 ** 00 00 57 01 **"},
        MaskCase{"MalformedAfterSecret",
                 {0x57, 0x02, 0xAA, 0xBB, 0x5A, 0x09, 0x12},
                 " 57 02 ** ** 5A 09 12"},
        /* The template's own frame is sound, so the walk goes on after it. */
        MaskCase{"MalformedInsideTemplate",
                 {0x70, 0x03, 0x5A, 0x05, 0x12, 0x57, 0x01, 0x99},
                 " 70 03 5A 05 12 57 01 **"},
        MaskCase{"SecretRunningPastEnd", {0x57, 0x05, 0x41, 0x11}, " 57 05 41 11"},
        MaskCase{"HostileLength",
                 {0x70, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x57, 0x01, 0x99},
                 " 70 84 FF FF FF FF 57 01 99"},
        MaskCase{"LengthFieldTooLong",
                 {0x70, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01},
                 " 70 85 00 00 00 00 01"},
        MaskCase{"NotTlv", {0x01, 0x02}, " 01 02"},
        MaskCase{"CardholderNameExtended", {0x9F, 0x0B, 0x02, 0x41, 0x42}, " 9F 0B 02 ** **"},
        /* The identification file of a purse card: the track 1 text in
         * ASCII, not TLV coded. */
        MaskCase{"AsciiTrack1", Ascii("%B4111111111111111^PUBLIC/JOHN^0412101000?", {0x90, 0x00}),
                 " 25 42" + Stars(40) + " 90 00"},
        MaskCase{"AsciiTrack2", Ascii("4111111111111111=04121010000?", {0x90, 0x00}),
                 Stars(29) + " 90 00"},
        MaskCase{"AsciiTrack1WithoutEndSentinel", Ascii("X4111111111111111^PUBLIC", {0x01, 0x02}),
                 " 58" + Stars(23) + " 01 02"},
        MaskCase{
            "AsciiTrackInsideObject",
            {0x9F, 0x10, 0x0B, '1', '2', '3', '4', '5', '6', '7', '8', '=', '9', '9', 0x90, 0x00},
            " 9F 10 0B" + Stars(11) + " 90 00"},
        MaskCase{"ShortDigitRunStaysClear", Ascii("1234567^AB"), " 31 32 33 34 35 36 37 5E 41 42"},
        MaskCase{"DigitsWithoutSeparatorStayClear", Ascii("123456789012", {0x90, 0x00}),
                 " 31 32 33 34 35 36 37 38 39 30 31 32 90 00"},
        MaskCase{"TagCutShort", {0x57, 0x01, 0x11, 0x9F}, " 57 01 ** 9F"},
        MaskCase{"Empty", {}, ""}),
    [](const ::testing::TestParamInfo<MaskCase> &info) { return std::string(info.param.name); });

TEST_F(TraceTest, DeepNestingStaysMasked)
{
    /* Twenty nested templates around track data: however deep the walk
     * stops descending, the value bytes never appear. */
    const Bytes data = Nested(20, {0x57, 0x02, 0x12, 0x34});
    vTraceHexMasked("Rsp", data.data(), (int32_t)data.size());
    const std::string text = Contents();
    EXPECT_EQ(std::string::npos, text.find("12 34")) << text;
    // rfind with position 0 tests for a prefix. It is fatal because the substr below throws if the
    // text is shorter than these seven characters.
    ASSERT_EQ(0u, text.rfind("\nRsp >>", 0));
    /* Every byte is still written, in order, as one item. */
    EXPECT_EQ(std::string("\nRsp >>").size() + 3 * data.size(), text.size());
    // The data is 44 bytes: 4 + 20 * 2. The outer length is therefore 42 (2A) and the next one 40
    // (28); four bytes of three characters make the 12 compared.
    EXPECT_EQ(std::string(" 70 2A 70 28"), text.substr(7, 12));
}

TEST_F(TraceTest, MaskedEntryWithoutMaskedObjectsEqualsPlainEntry)
{
    // A template with one unmasked object, followed by a status word outside the template.
    const uint8_t data[] = {0x6F, 0x07, 0x84, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x90, 0x00};
    vTraceHex("Rsp", data, sizeof(data));
    const std::string plain = Contents();
    vTraceHexMasked("Rsp", data, sizeof(data));
    // The second entry is appended to the first, so equal output means the same text twice.
    EXPECT_EQ(plain + plain, Contents());
}

} // namespace
