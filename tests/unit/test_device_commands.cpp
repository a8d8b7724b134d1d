/*
 * test_device_commands.cpp - the pure parts of the display, key, menu, PIN
 * and stripe services: the command texts they build, the prompt splitting
 * shared by both PIN entries, the menu order and screens, the key results
 * and the splitting of a stripe answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_internal.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

// Checks the conversion of a display text: each separator becomes a CR LF pair, and two limits cut
// the result, one on the text characters taken and one on the length of the command.
TEST(DisplayCommand, ConvertsAndCuts)
{
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    };
    const std::string head = "850\x0C";
    // The two limits work separately. Thirty-five separators stop after 34 pairs, since the head
    // of 4 plus 68 makes 72 characters, well before 40 text characters are used. Twenty line feeds
    // and 30 letters keep 20 letters: 20 + 20 text characters reach 40, though the output is
    // already 64 long. Literals are split after an escape such as \x7F because a following
    // hexadecimal digit would be read as part of it.
    const Case cases[] = {
        {"two lines", "    RETIRE O\r     CARTAO", head + "    RETIRE O\r\n     CARTAO"},
        {"empty text clears", "", head},
        {"sixty characters keep forty", std::string(60, 'x'), head + std::string(40, 'x')},
        {"35 separators stop at 71", std::string(35, '\r'), head + Repeat("\r\n", 34)},
        {"0x7F is copied, 0x80 and 0x1F are line breaks",
         "a\x7F"
         "b\x80"
         "c\x1F"
         "d",
         head + "a\x7F"
                "b\r\nc\r\nd"},
        {"the 40 counts text characters", std::string(20, '\n') + std::string(30, 'y'),
         head + Repeat("\r\n", 20) + std::string(20, 'y')},
    };
    for (const Case &c : cases) {
        char out[DISPLAY_COMMAND_MAX + 8];
        // The text is taken by the returned length, so the check doesn't depend on a NUL after the
        // command.
        int n = iBuildDisplayCommand(c.text.c_str(), out);
        EXPECT_EQ(c.expected, std::string(out, (size_t)n)) << c.name;
    }
}

// The first call copies up to 16 characters and sets rest to what follows; the second call turns
// rest into a blank-padded line. The character that ends the first line is consumed whatever it
// is: with 22 letters A to V, A to P fill the line, Q is dropped and the second line starts at R.
TEST(Prompt, SplitsIntoTwoLines)
{
    struct Case {
        const char *name;
        const char *prompt;
        std::string line1;
        std::string line2;
    };
    const Case cases[] = {
        {"first line only", "DIGITE A SENHA\r", "DIGITE A SENHA", std::string(16, ' ')},
        {"two lines", "SENHA\rLINHA DOIS", "SENHA", "LINHA DOIS      "},
        {"long line: the 17th is dropped", "ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOP",
         "RSTUV           "},
        {"exactly 16: the separator after them is dropped", "ABCDEFGHIJKLMNOP\rXY",
         "ABCDEFGHIJKLMNOP", "XY" + std::string(14, ' ')},
        {"second line cut to 16", "A\r0123456789ABCDEFGH", "A", "0123456789ABCDEF"},
        {"second separator pads the rest", "A\rB\rC", "A", "B" + std::string(15, ' ')},
        {"byte above 0x7F ends the line",
         "AB\x80"
         "CD",
         "AB", "CD" + std::string(14, ' ')},
        {"empty", "", "", std::string(16, ' ')},
        {"null", nullptr, "", std::string(16, ' ')},
    };
    for (const Case &c : cases) {
        // The first line has room for a NUL and is checked both by length and as a C string. The
        // second line is exactly PROMPT_LINE characters, padded with blanks and without a NUL, so
        // it may only be read by length.
        char line1[PROMPT_LINE + 1];
        const char *rest = nullptr;
        int n = iPromptFirstLine(c.prompt, line1, &rest);
        EXPECT_EQ(c.line1, std::string(line1, (size_t)n)) << c.name;
        EXPECT_EQ(c.line1, std::string(line1)) << c.name;
        char line2[PROMPT_LINE];
        vPromptSecondLine(rest, line2);
        EXPECT_EQ(c.line2, std::string(line2, PROMPT_LINE)) << c.name;
    }
}

// Six codes have a result of their own and the others tried give 48, whether digit, letter or
// 0x00. Callers therefore can't tell from 48 which key was pressed; 0x3D is the one code here with
// a negative result.
TEST(KeyResult, MapsEveryKeyCode)
{
    const struct {
        uint8_t code;
        int result;
    } cases[] = {
        {0x3F, 0},  {0x3A, 1},  {0x2C, 2},  {0xFF, 3},  {0x3E, 8},  {0x3D, -4},
        {0x30, 48}, {0x00, 48}, {0x3B, 48}, {0xFE, 48}, {0x41, 48},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, iKeyResult(c.code)) << (int)c.code;
}

MenuItem Item(const char *label, uint8_t id, uint16_t priority)
{
    MenuItem item;
    // Zeroing the whole item first supplies the NUL that strncpy leaves out when the label fills
    // all of its size - 1 characters.
    memset(&item, 0, sizeof item);
    strncpy(item.label, label, sizeof item.label - 1);
    item.identifier = id;
    item.priority = priority;
    return item;
}

// The order is found by picking the smallest remaining priority again and again, and each pick is
// marked by overwriting its priority with 65535. So 65535 also means "not offered" on input:
// {65535, 3, 2} gives the indexes 2, 1. The marking destroys the list, which must be filled again
// before it can be ordered a second time.
TEST(MenuOrder, SmallestPriorityFirstTiesByIndex)
{
    struct Case {
        std::vector<uint16_t> priorities;
        std::vector<int16_t> order;
    };
    const Case cases[] = {
        {{5, 1, 5}, {1, 0, 2}},      {{65535, 3, 2}, {2, 1}}, {{7, 7, 7, 7}, {0, 1, 2, 3}},
        {{65534, 0, 65535}, {1, 0}}, {{65535, 65535}, {}},
    };
    for (const Case &c : cases) {
        std::vector<MenuItem> items;
        for (size_t i = 0; i < c.priorities.size(); i++) {
            items.push_back(Item("x", (uint8_t)i, c.priorities[i]));
        }
        std::vector<int16_t> order(items.size(), -1);
        int n = iMenuOrder(items.data(), (int)items.size(), order.data());
        // Only the first n entries are results; the rest still hold the -1 set above and are cut
        // off before comparing.
        order.resize((size_t)n);
        EXPECT_EQ(c.order, order);
        for (const MenuItem &item : items)
            EXPECT_EQ(65535, item.priority);
    }
}

TEST(MenuScreen, ShowsTheArrowsThatCanBeUsed)
{
    struct Case {
        int position, count;
        std::string expected;
    };
    const Case cases[] = {
        {0, 3, "CREDITO         \r   Selecionar ->"},
        {1, 3, "CREDITO         \r<- Selecionar ->"},
        {2, 3, "CREDITO         \r<- Selecionar   "},
        {0, 1, "CREDITO         \r   Selecionar   "},
    };
    for (const Case &c : cases) {
        char out[MENU_SCREEN_SIZE];
        vMenuScreen("CREDITO", c.position, c.count, out);
        EXPECT_EQ(c.expected, std::string(out)) << c.position << "/" << c.count;
    }
    char out[MENU_SCREEN_SIZE];
    // The 20-character label is cut to the 16 of a display line, so the separator stays in the
    // same place as with a padded label.
    vMenuScreen("A LABEL OF TWENTY CH", 0, 2, out);
    EXPECT_EQ("A LABEL OF TWENT\r   Selecionar ->", std::string(out));
}

// The key index is written as two uppercase hexadecimal digits (15 is 0F, 10 is 0A). A working key
// gives exactly 16 characters to the command, so a longer text is cut.
TEST(PinCommands, KeyIndexSecondLineAndPan)
{
    char out[PIN_COMMAND_MAX + 8];
    int n = iBuildWorkingKeyCommand(15, "0123456789ABCDEF", out);
    EXPECT_EQ("A10F0123456789ABCDEF", std::string(out, (size_t)n));
    n = iBuildWorkingKeyCommand(0, "0123456789ABCDEFXYZ", out);
    EXPECT_EQ("A1000123456789ABCDEF", std::string(out, (size_t)n));

    struct Case {
        int keyIndex;
        const char *rest;
        const char *pan;
        std::string expected;
    };
    // The PAN is accepted from 8 characters on and cut to 19: the 20-digit one loses its last 0.
    // Seven digits, an empty text and a null pointer all give -2.
    const Case cases[] = {
        {3, "VALOR 10,00", "4000123412341234", "A303VALOR 10,00     4000123412341234"},
        {10, "", "12345678", "A30A" + std::string(16, ' ') + "12345678"},
        {1, "X", "12345678901234567890", "A301X" + std::string(15, ' ') + "1234567890123456789"},
        {1, "X", "1234567", "-2"},
        {1, "X", "", "-2"},
        {1, "X", nullptr, "-2"},
    };
    for (const Case &c : cases) {
        n = iBuildPinCommand(c.keyIndex, c.rest, c.pan, out);
        // A negative result is an error code and must not be used as a length, so it is turned
        // into text and compared through the same column as a command.
        std::string got = n < 0 ? std::to_string(n) : std::string(out, (size_t)n);
        EXPECT_EQ(c.expected, got) << (c.pan ? c.pan : "null");
    }
}

// Gives the requests a callback address that is not null, so that a pointer lost or shifted in the
// copy would show.
int16_t PP_STDCALL NeverAbort()
{
    return 0;
}

// The same normalising function takes a pointer to either struct. The size field, 32 or 30, is the
// one value that differs between the two requests, and a caller must set it to match the layout it
// passes.
TEST(PinRequestLayouts, PackedAndAlignedGiveTheSameRequest)
{
    char block[17] = {0};
    PinRequest aligned;
    memset(&aligned, 0, sizeof aligned);
    aligned.size = 32;
    aligned.timeoutSeconds = 45;
    aligned.prompt = "DIGITE A SENHA\r";
    aligned.abortCallback = NeverAbort;
    aligned.pan = "4000123412341234";
    aligned.reserved = 0x12345678;
    aligned.keyIndex = 7;
    aligned.workingKey = "FEDCBA9876543210";
    aligned.pinBlock = block;

    PinRequestPacked packed;
    memset(&packed, 0, sizeof packed);
    packed.size = 30;
    packed.timeoutSeconds = aligned.timeoutSeconds;
    packed.prompt = aligned.prompt;
    packed.abortCallback = aligned.abortCallback;
    packed.pan = aligned.pan;
    packed.reserved = aligned.reserved;
    packed.keyIndex = aligned.keyIndex;
    packed.workingKey = aligned.workingKey;
    packed.pinBlock = aligned.pinBlock;

    PinRequest fromPacked, fromAligned;
    vPinRequestNormalise(&packed, &fromPacked);
    vPinRequestNormalise(&aligned, &fromAligned);
    EXPECT_EQ(fromAligned.timeoutSeconds, fromPacked.timeoutSeconds);
    EXPECT_EQ(fromAligned.prompt, fromPacked.prompt);
    EXPECT_EQ(fromAligned.abortCallback, fromPacked.abortCallback);
    EXPECT_EQ(fromAligned.pan, fromPacked.pan);
    EXPECT_EQ(fromAligned.keyIndex, fromPacked.keyIndex);
    EXPECT_EQ(fromAligned.workingKey, fromPacked.workingKey);
    EXPECT_EQ(fromAligned.pinBlock, fromPacked.pinBlock);
    // Comparing the two copies with each other would also pass if both were wrong in the same way,
    // so two fields are checked against the numbers put in.
    EXPECT_EQ(45, fromAligned.timeoutSeconds);
    EXPECT_EQ(7, fromAligned.keyIndex);
}

// "No card yet" is a short list of exact forms. '@' in either group with nothing else counts as
// empty, also without a separator, but "0" in both groups does not, and one extra character, as in
// "84@\x1C@X", makes the answer a swipe.
TEST(StripeAnswer, NoCardYet)
{
    const struct {
        std::string text;
        int empty;
    } cases[] = {
        {"84@\x1C@", 1},
        {"84@\x1C"
         "0",
         1},
        {"840\x1C@", 1},
        {"84@", 1},
        {"84", 0},
        {"840\x1C"
         "0",
         0},
        {"84@\x1C@X", 0},
        {"840;1\x1C@", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.empty, iMagAnswerIsEmpty(c.text.data(), (int)c.text.size())) << c.text;
    }
}

// Track 1 starts after the three characters of echo and status, and track 2 one status character
// after the separator. Each track is limited on its own: 100 characters keep 79, yet track 2 is
// still found because the search goes on to the separator.
TEST(StripeAnswer, SplitsTheTracks)
{
    struct Case {
        const char *name;
        std::string text;
        std::string track1, track2;
    };
    const std::string t1 = "%B4000123412341234^SILVA/JOAO^25121010000000000000?";
    const std::string t2 = ";4000123412341234=25121010000000000000?";
    const Case cases[] = {
        {"both tracks",
         "840" + t1 +
             "\x1C"
             "0" +
             t2,
         t1, t2},
        {"track 2 only",
         "84@\x1C"
         "0" +
             t2,
         "", t2},
        {"track 1 only", "840" + t1 + "\x1C@", t1, ""},
        {"no separator", "840" + t1, t1, ""},
        {"overlong track 1 keeps 79, track 2 intact",
         "840" + std::string(100, 'A') +
             "\x1C"
             "0" +
             t2,
         std::string(79, 'A'), t2},
        {"overlong track 2 keeps 39",
         "840X\x1C"
         "0" +
             std::string(50, '5'),
         "X", std::string(39, '5')},
        {"track 2 ends at a second separator",
         "840X\x1C"
         "0"
         "12\x1C"
         "99",
         "X", "12"},
    };
    for (const Case &c : cases) {
        char track1[TRACK1_SIZE], track2[TRACK2_SIZE];
        // The fill makes a track that was left unwritten, or without its NUL, differ from the
        // expected empty text.
        memset(track1, 'Z', sizeof track1);
        memset(track2, 'Z', sizeof track2);
        vMagSplitAnswer(c.text.data(), (int)c.text.size(), track1, track2);
        EXPECT_EQ(c.track1, std::string(track1)) << c.name;
        EXPECT_EQ(c.track2, std::string(track2)) << c.name;
    }
}

// Both commands carry bytes as text. In the entry command each of the 16 display characters
// becomes two hexadecimal digits, so "OK" is 4F4B followed by 14 times 20.
TEST(VerifyCommands, EntryAndVerify)
{
    char entry[VERIFY_ENTRY_COMMAND_LENGTH + 1] = {0};
    vBuildVerifyEntryCommand("", entry);
    const std::string blanks = Repeat("20", 16);
    EXPECT_EQ("FF84"
              "30343043" +
                  blanks,
              std::string(entry, VERIFY_ENTRY_COMMAND_LENGTH));
    vBuildVerifyEntryCommand("OK", entry);
    EXPECT_EQ("FF84"
              "30343043"
              "4F4B" +
                  blanks.substr(4),
              std::string(entry, VERIFY_ENTRY_COMMAND_LENGTH));

    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    char verify[VERIFY_COMMAND_LENGTH + 1] = {0};
    // Each header byte becomes the character codes of its two digits, four characters in all: 0x20
    // is "20", sent as 3230. The last byte is sent as plain digits, so it sits at position 4 + 16
    // = 20.
    vBuildVerifyCommand(header, 0x02, verify);
    EXPECT_EQ("FFAA"
              "3030"
              "3230"
              "3030"
              "3830"
              "02",
              std::string(verify, VERIFY_COMMAND_LENGTH));
    vBuildVerifyCommand(header, 0xA5, verify);
    EXPECT_EQ("A5", std::string(verify + 20, 2));
}

} // namespace
