/*
 * ui_view_test.cpp - the interactive page's view of padsim's transcript:
 * card data masked as the library's trace masks them, frames and APDUs
 * decoded, and the PIN never shown.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"
#include "ui/ui_view.h"

using padsim::Json;

namespace
{

// A literal that fails to parse marks the test failed and prints itself, but the test goes on with
// whatever bytes were read. Blanks may stand anywhere between bytes, since the cases use them only
// to group tags, lengths and values.
padsim::Bytes B(const std::string &hex)
{
    padsim::Bytes b;
    EXPECT_TRUE(padsim::ParseHex(hex, &b)) << hex;
    return b;
}

// The mask is computed on the same bytes it is applied to, so each expected text checks the
// finding of card data and its printing together.
std::string Masked(const std::string &hex)
{
    padsim::Bytes b = B(hex);
    return padsim::MaskedHex(b, padsim::CardDataMask(b));
}

// Gives the characters' codes as hex digits, so that a text can be joined to other hex before B
// turns the whole into bytes.
std::string Ascii(const std::string &text)
{
    return testbytes::Hex(text);
}

} // namespace

TEST(UiViewMask, CardDataAsTheTraceMasksIt)
{
    // Masking works on whole bytes, two digits each. In the 19-digit PAN the last four digits are
    // 6789, but the 6 shares byte 56 with a hidden 5, so that byte is starred and only 78 9F stay.
    struct Case {
        const char *what;
        std::string hex;
        std::string masked;
    } cases[] = {
        {"PAN of 16 digits keeps 6 and 4", "5A083999123456781234", "5A 08 39 99 12 ** ** ** 12 34"},
        {"PAN with F padding counts its digits only", "5A0A1234567890123456789F",
         "5A 0A 12 34 56 ** ** ** ** ** 78 9F"},
        {"a byte holding a hidden digit is hidden", "5A07 123456789012 3F",
         "5A 07 12 34 56 ** ** 12 3F"},
        {"track 2 and name hidden in a record template",
         "7010 5703 112233 5F2003 414243 9F0802 0084",
         "70 10 57 03 ** ** ** 5F 20 03 ** ** ** 9F 08 02 00 84"},
        {"nested templates entered", "77 07 70 05 9F1F 02 3132", "77 07 70 05 9F 1F 02 ** **"},
        {"filler bytes between objects stepped over", "00 00 5F20 01 41", "00 00 5F 20 01 **"},
        {"malformed length: the rest as it stands", "5F20 09 4142", "5F 20 09 41 42"},
        {"other objects in the clear", "8C 03 9F0206", "8C 03 9F 02 06"},
    };
    // The rows share one assertion, so the description is what tells which of them failed.
    for (const Case &c : cases)
        EXPECT_EQ(Masked(c.hex), c.masked) << c.what;
}

TEST(UiViewMask, AsciiTrackTextsOutsideTlv)
{
    // A purse card's identification file: the track text in ASCII.
    std::string file = "00" + Ascii("%B9900120000000001^CLIENTE/DEMO^2812?") + "1234";
    // The file is 40 bytes: the leading 00, "%B", 35 characters of track text and the two bytes 12
    // 34.
    padsim::Bytes b = B(file);
    std::vector<bool> mask = padsim::CardDataMask(b);
    size_t start = 3; // after 00 '%' 'B'
    // 3 + 35 = 38, so the closing '?' is masked too and the last two bytes must stay clear.
    size_t end = start + std::string("9900120000000001^CLIENTE/DEMO^2812?").size();
    // Checks both directions: a card byte left clear fails, and so does a neighbouring byte masked
    // without need.
    for (size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(mask[i], i >= start && i < end) << "byte " << i;

    // A stripe answer's tracks; the status digit before track 2 goes with it.
    EXPECT_EQ(padsim::MaskTrackTexts("B4000123412341234^SILVA/MARIA^3012\x1C"
                                     "04000123412341234=3012"),
              "B" + std::string(33, '*') + "\x1C" + std::string(22, '*'));
    EXPECT_EQ(padsim::MaskTrackTexts("1234567^NO"), "1234567^NO") << "too few digits";
    EXPECT_EQ(padsim::MaskPan("4000123412341234"), "400012******1234");
    // With eight digits the first six and last four overlap, so nothing lies between them to hide.
    EXPECT_EQ(padsim::MaskPan("12345678"), "12345678");
}

TEST(UiViewEntry, FramesDecodedWithTheirCardDataMasked)
{
    // READ RECORD answer on T=0 holding a PAN: hex4 of status, 00, response.
    padsim::Bytes answer = B("00 00 70 0A 5A 08 39 99 12 34 56 78 12 34 90 00");
    // The answer's bytes are wrapped in the frame's own characters, so the view has to find the
    // PAN inside the encoded text.
    std::string text = "FFA5" + padsim::Hex4(answer) + "00";
    Json v =
        padsim::ViewEntry({{"type", "tx"}, {"kind", "frame"}, {"n", 7}, {"text", text}, {"t", 5}});
    EXPECT_EQ(v["kind"], "frame");
    EXPECT_EQ(v["dir"], "out");
    EXPECT_EQ(v["title"], "exchange A answer: 9000 ok");
    std::string shown = v["text"];
    // 34 56 78 are the PAN's three hidden bytes, searched in the encoding the frame uses. The
    // PAN's closing 12 34 may legitimately show, so a search for those would prove nothing.
    EXPECT_EQ(shown.find(padsim::Hex4(B("345678"))), std::string::npos) << shown;
    // Stars must be present, so a view that merely dropped the text would not pass.
    EXPECT_NE(shown.find("****"), std::string::npos);
    EXPECT_EQ(v["bytes"], "00 00 70 0A 5A 08 39 99 12 ** ** ** 12 34 90 00");

    // The stripe answer carries both tracks in the clear on the line.
    Json s = padsim::ViewEntry(
        {{"type", "tx"},
         {"kind", "frame"},
         {"text", "840B4000123412341234^SILVA/MARIA^3012\u001C04000123412341234=3012"}});
    EXPECT_EQ(s["title"], "stripe answer");
    EXPECT_EQ(s["text"].get<std::string>().find("SILVA"), std::string::npos);
    // Both tracks hold this PAN, so one search covers the two of them.
    EXPECT_EQ(s["text"].get<std::string>().find("4000123412341234"), std::string::npos);

    Json d = padsim::ViewEntry({{"type", "rx"}, {"n", 3}, {"text", "850\fSelecionar:\rDEBITO"}});
    // Control characters appear as their hex code in angle brackets, which keeps the title on one
    // line.
    EXPECT_EQ(d["title"], "display \"<0C>Selecionar:<0D>DEBITO\"");
    EXPECT_EQ(d["dir"], "in");

    Json pin =
        padsim::ViewEntry({{"type", "rx"}, {"text", "A303SENHA:          4000123412341234"}});
    EXPECT_EQ(pin["title"], "PIN entry");
    // The prompt and its padding stay as sent; only the PAN after them is masked.
    EXPECT_EQ(pin["text"], "A303SENHA:          400012******1234");
}

TEST(UiViewEntry, ApdusNamedWithTheirStatusWord)
{
    // The title combines the reader, the command's name and the status word. Some words carry a
    // number: 6C1C gives 0x1C = 28 bytes expected, and 63C2 gives 2 tries left in its low digit.
    struct Case {
        std::string command, response, title;
    } cases[] = {
        {"00A404000E315041592E5359532E444446303100", "6A82", "A: SELECT - 6A82 not found"},
        {"00B2010C00", "6C1C", "A: READ RECORD - 6C1C wrong length, 28 expected"},
        {"80A8000002830000", "9000", "A: GET PROCESSING OPTIONS - 9000 ok"},
        {"0020008008241234FFFFFFFFFF", "63C2", "A: VERIFY - 63C2 wrong PIN, 2 tries left"},
        {"00C0000010", "", "A: GET RESPONSE - no answer"},
        {"841E0000081122334455667788", "9000", "A: APPLICATION BLOCK - 9000 ok"},
        {"84DA9F5909051122334455667788", "9000", "A: PUT DATA - 9000 ok"},
    };
    for (const Case &c : cases) {
        Json v = padsim::ViewEntry({{"type", "apdu"},
                                    {"reader", "A"},
                                    {"form", "T0"},
                                    {"command", c.command},
                                    {"response", c.response},
                                    {"status", "00"}});
        EXPECT_EQ(v["title"], c.title) << c.command;
    }
    // VERIFY data is the PIN: never shown, and the transcript's pin field is dropped.
    Json v = padsim::ViewEntry({{"type", "apdu"},
                                {"reader", "A"},
                                {"form", "verify"},
                                {"pin", "1234"},
                                {"command", "0020008008241234FFFFFFFFFF"},
                                {"response", "9000"},
                                {"status", "00"}});
    // The five header bytes stay readable and all eight data bytes are starred, the FF filler
    // included, so the PIN's length does not show either.
    EXPECT_EQ(v["command"], "00 20 00 80 08 ** ** ** ** ** ** ** **");
    // Searching the whole entry catches the PIN in any field, including one copied over from the
    // input. It would miss "12 34" with a blank, which the exact comparison above covers.
    EXPECT_EQ(v.dump().find("1234"), std::string::npos) << v.dump();
    Json refused = padsim::ViewEntry({{"type", "apdu_refused"},
                                      {"reader", "A"},
                                      {"form", "T0"},
                                      {"command", "00B2010C00"},
                                      {"status", "03"}});
    // A refused command has no response, so the reason comes from the reader's status, here 03.
    EXPECT_EQ(refused["title"], "A: READ RECORD refused (no card)");
}

TEST(UiViewEntry, PinEntriesShowNoPin)
{
    // The clear block is the PIN block 041234FFFFFFFFFF XORed with the PAN digits
    // 0000012341234123. Whoever sees it beside the PAN can work out the PIN, so it must stay out
    // of the view like the PIN itself.
    Json v = padsim::ViewEntry({{"type", "pin"},
                                {"outcome", "pin"},
                                {"keyIndex", 3},
                                {"pan", "4000123412341234"},
                                {"clearBlock", "041235DCBEDCBEDC"},
                                {"block", "B578703E151435EB"}});
    EXPECT_EQ(v["title"], "PIN entry: pin");
    EXPECT_EQ(v["text"], "PAN 400012******1234");
    std::string all = v.dump();
    // The start of each block is searched rather than "1234", which the masked PAN rightly ends
    // with.
    EXPECT_EQ(all.find("041235"), std::string::npos);
    EXPECT_EQ(all.find("B578"), std::string::npos);
    // An entry of a type the view does not know gives a null JSON value, not an exception or an
    // empty object.
    EXPECT_TRUE(padsim::ViewEntry({{"type", "unknown_kind"}}).is_null());
}
