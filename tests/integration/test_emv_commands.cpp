/*
 * test_emv_commands.cpp - the EMV card command layer against a scripted
 * card in padsim's reader A: the T=0 re-send and GET RESPONSE rules, status
 * words through the card, the trailing Le on T=1, both answer formats of
 * GET PROCESSING OPTIONS and GENERATE AC, template and walk errors, the
 * caller's buffer limits and data refused before anything is sent.
 *
 * Every case checks the exact APDUs the card received. After each call a
 * marker APDU is sent straight through the reader, so a case that expects
 * no APDU proves that the line worked and none arrived before the marker.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "emv/emv.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

/* Answers to reset: T=0 (no interface bytes, two historical bytes) and
 * T=1 (TD1 0x81 announces TD2 0x31, whose low half is the protocol). */
const char kAtrT0[] = "3B 02 14 50";
// With this card SELECT, GET PROCESSING OPTIONS and GENERATE AC are expected to end in an extra
// 00. READ RECORD and GET DATA end in 00 under both protocols.
const char kAtrT1[] = "3B 80 81 31 FE 45";

// Written without spaces, unlike the other byte strings, because it is put into the script and
// compared with the received APDUs as it stands, without Compact.
const char kMarker[] = "FFEE0000";

// The byte strings are spaced for reading and pass through Compact or H before use. Those below
// are built from earlier ones, so their order matters: objects in one source file are initialised
// from top to bottom.
const std::string kAid = "A0 00 00 00 04 10 10";
const std::string kPse = "31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"; /* 1PAY.SYS.DDF01 */
// The inner lengths must follow the content: 0E counts the 14 bytes of the name, and 08 counts the
// 3 bytes of tag 88 plus the 5 bytes of tag 5F2D.
const std::string kPseFciValue = "84 0E " + kPse + " A5 08 88 01 02 5F 2D 02 70 74";
// The value is 16 + 10 = 26 bytes, hence 1A. With tag and length the template is 28 bytes, which
// is the 1C that the scripted card announces in "61 1C".
const std::string kPseFci = "6F 1A " + kPseFciValue;
const std::string kAppFciValue = "84 07 " + kAid + " A5 05 50 03 41 42 43";
// The value is 9 + 7 = 16 bytes, hence 10. The whole template has 18 bytes, the 12 in the "6C 12"
// answer. A buffer of 16 is therefore just enough for the value, and 15 gives -7.
const std::string kAppFci = "6F 10 " + kAppFciValue;

// Two bytes of application interchange profile and an eight byte file locator, 10 bytes in all.
// This is the value of a format 1 answer, and also what the library must assemble from tags 82 and
// 94 of a format 2 answer.
const std::string kAipAfl = "18 00 08 01 01 00 10 01 02 00";
// Cryptogram information (1 byte), transaction counter (2), cryptogram (8) and issuer data (7)
// make 18 bytes, the 12 in "80 12". Format 2 answers must be delivered in this same order and
// without tags.
const std::string kAcOutput = "80 00 01 11 22 33 44 55 66 77 88 06 0A 0A 03 A0 00 00";
// This and the next three are the same four values as tagged objects: 4 + 5 + 11 + 10 = 30 bytes,
// the 1E in "77 1E". They can be joined in any order, and without a space between them, to script
// a format 2 answer.
const std::string kCid = "9F 27 01 80";
const std::string kAtc = "9F 36 02 00 01";
const std::string kAc = "9F 26 08 11 22 33 44 55 66 77 88";
const std::string kIad = "9F 10 07 06 0A 0A 03 A0 00 00";

struct Apdu {
    // Hex text with or without spaces, or "*" to match any command. The cases where nothing may be
    // sent use "*", so that a command sent by mistake would get a good answer and show up as a
    // wrong result.
    std::string command;
    std::vector<std::string> responses; /* successive answers; the last repeats */
};

/* A command call: max is the caller's buffer size (for the exchange, the
 * answer buffer size given in *answerLength). */
using Call = std::function<int(int max, int *outLength, uint8_t *out)>;

// Builds a SELECT by name. The lambda copies its arguments because the case tables are built long
// before the tests run. fciSelector 1 delivers the value inside tag 6F and gives -188 if that tag
// is missing; 0 delivers the whole answer, tag and length included.
Call Select(uint8_t p2, const std::string &name, int fciSelector)
{
    return [=](int max, int *n, uint8_t *out) {
        // The bytes live until the library call returns, which is as long as the pointer passed to
        // it is needed.
        Bytes b = H(name);
        // P2 also decides the meaning of status 6A81: -46 for the first occurrence (0x00) but the
        // general -185 for the next one (0x02). On 6283 the library still fetches the file
        // information with GET RESPONSE and delivers it along with -189. If that fetch fails, its
        // own error is returned instead, such as -186 for 6A82.
        return iEmvSelect(p2, b.data(), static_cast<int>(b.size()), max, fciSelector, n, out);
    };
}
// The file number goes into the upper five bits of P2 and the low bits are 4. File 1 gives 0C,
// file 2 gives 14, and file 31, the highest that fits, gives 31 * 8 + 4 = FC.
Call ReadRecord(uint8_t sfi, uint8_t record, int templateSelector)
{
    return [=](int max, int *n, uint8_t *out) {
        // With selector 1 the value of tag 70 is delivered, so max is compared with that value and
        // not with the whole answer: a record of 255 bytes fits a buffer of 255 although its tag
        // and length add three more. With selector 0 a record without tag 70 is accepted as it is.
        return iEmvReadRecord(sfi, record, max, templateSelector, n, out);
    };
}
// Takes only the data for the card's object list; the library wraps it in tag 83. No data gives
// "02 83 00" after the header, and three bytes give "05 83 03 01 02 03". The limit is 60 bytes,
// where the lengths are 3E and 3C; 61 is refused with -7 before sending.
Call Gpo(const std::string &pdol)
{
    return [=](int max, int *n, uint8_t *out) {
        Bytes b = H(pdol);
        // The output is the profile followed by the file locator, whatever their order in a format
        // 2 answer. Tag 82 must have exactly two bytes, and the cases with an empty or a six byte
        // locator give -188, as locator entries are four bytes long. A buffer below 6, one profile
        // plus one entry, is refused before sending; a buffer of 9 for a 10 byte result fails only
        // after the card has answered.
        return iEmvGetProcessingOptions(static_cast<int>(b.size()), b.data(), max, n, out);
    };
}
// p1 goes into the header unchanged, so 0x80 gives "80 AE 80 00" and 0x40 gives "80 AE 40 00". The
// length byte follows even for empty data, which on T=0 makes the command end in 00. Up to 123
// bytes (7B) are accepted; 124 gives -7 with nothing sent.
Call Gac(uint8_t p1, const std::string &data)
{
    return [=](int max, int *n, uint8_t *out) {
        Bytes b = H(data);
        // In a format 2 answer all four objects must be present, and the first three must have
        // their exact sizes, otherwise the result is -188. The issuer data may be empty: tag 9F10
        // with length 0 leaves 11 bytes of output. A length that runs past its template gives -47
        // instead, since the answer cannot be walked at all.
        return iEmvGenerateAc(p1, static_cast<int>(b.size()), b.data(), max, n, out);
    };
}
// The tag fills P1 and P2, so 0x9F17 becomes "80 CA 9F 17 00" and the one byte tag C1 becomes "80
// CA 00 C1 00".
Call GetData(uint16_t tag)
{
    // Only the value of the requested tag is delivered. Other objects before it are skipped: in
    // "9F 36 02 00 01 9F 17 01 02" the result is the single byte 02. If the tag does not occur,
    // the result is -188.
    return [=](int max, int *n, uint8_t *out) { return iEmvGetData(tag, max, n, out); };
}
// Passes a raw command to the layer beneath the other calls, to test how a wrong length answer
// 6Cxx changes the command. A bare header or a command with data gets the card's length appended,
// while a command that already ends in a length has that byte replaced: "3F 00 00" is sent again
// as "3F 00 20".
Call Exchange(const std::string &command)
{
    // In this call the buffer must also hold the two status bytes, although they are not counted
    // in the resulting length. Eight data bytes need max 10 and then report 8; with max 9 the
    // result is -7.
    return [=](int max, int *n, uint8_t *out) {
        Bytes b = H(command);
        *n = max;
        // The length is both input and output here, which is why it is set just before. A command
        // shorter than the four byte header is refused with -2.
        return iEmvExchange(static_cast<int>(b.size()), b.data(), n, out);
    };
}

// One row of the tables below. The rows are filled by position, so a new member or a changed order
// affects every table. Each case gets its own simulator scenario, and the script should answer
// every command the library is expected to send, follow-up commands included.
struct CommandCase {
    const char *name;
    // Selects the protocol, and with it the trailing length byte, since the library takes the
    // protocol from this answer when the card is powered.
    const char *atr;
    // What the card answers, not what must happen: an entry that is never used does not fail a
    // case. "SecondHoldIsFinal" relies on this by scripting a third command that must not be sent.
    std::vector<Apdu> script;
    Call call;
    // A limit case comes in pairs, one where the data just fits and one where it is a byte too
    // long: 16 and 15 for the file information, 255 and 254 for a record, 18 and 17 for GENERATE
    // AC.
    int max;
    // Status words map to 6283 -189, 63Cx -181, 6983 -182, 6984 -183, 6985 -184, 6A81 -185, 6A82
    // -186 and 6A83 -187. Words without an entry, such as 6282 or 6D00, give -180, and so does a
    // second 6Cxx or 61xx. 9001 counts as success. Of the other results, -188 means an object is
    // missing or has the wrong size, -47 a length that runs past the data, and -7 a size limit.
    int expected;
    // The list is compared as a whole, so an extra, missing or reordered command fails the case.
    // An empty list means the library must refuse the call by itself.
    std::vector<std::string> apdus; /* what the card must have received */
    std::string output;             /* checked when the call delivers data */
};

// googletest finds this overload by the type of its argument, so it has to stay in the same
// namespace as CommandCase. Without it a failing case would be reported as a dump of the struct's
// bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

// Common base of the two parametrised suites below. They have different parameter types, so each
// adds its own WithParamInterface instead of taking it from here.
class EmvCommandTest : public PadsimFixture
{
  protected:
    /* padsim with a scripted card in reader A, the library open and the
     * card powered (its protocol taken from the answer to reset). */
    void StartCard(const std::vector<Apdu> &script, const char *atr, bool power = true,
                   json overrides = json::array())
    {
        /* The marker first, so that a catch-all entry cannot take it. */
        json apdus = json::array({{{"command", kMarker}, {"response", "9000"}}});
        // Script entries follow the marker in the order given.
        for (const Apdu &a : script) {
            json responses = json::array();
            // Each answer includes its status bytes at the end, so "90 00" belongs in the script
            // text and is absent from the expected output.
            for (const std::string &r : a.responses)
                responses.push_back(Compact(r));
            apdus.push_back({{"command", Compact(a.command)}, {"responses", responses}});
        }
        json card = {{"model", "scripted"}, {"atr", Compact(atr)}, {"apdus", apdus}};
        // The overrides belong to the reader and not to the card: they can force a reader status
        // whatever the card script says. The default empty array forces nothing.
        json scenario = {{"readers", {{"A", {{"card", card}, {"overrides", overrides}}}}}};
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // have to check HasFatalFailure() before they go on.
        ASSERT_TRUE(StartSim(scenario));
        ASSERT_EQ(0, PP_iOpen());
        // One reader case leaves the card without power on purpose, to get an exchange that
        // returns no bytes.
        if (power) {
            ASSERT_EQ(0, PP_iSCPower(0, 0));
        }
    }

    /* Sends the marker APDU straight through the reader. */
    void SendMarker()
    {
        Bytes marker = H(kMarker);
        uint8_t answer[EMV_ANSWER_SIZE];
        uint16_t length = 0;
        // This goes past the EMV layer, so none of its rules can act on the marker: no added
        // length byte, no second sending and no GET RESPONSE.
        ASSERT_EQ(0, PP_iSCTransmit(0, static_cast<uint16_t>(marker.size()), marker.data(), &length,
                                    answer));
        // The marker's scripted answer is just 9000. Another length would mean that a different
        // script entry had answered.
        ASSERT_EQ(2, length);
    }
};

// Each table below is a separate instantiation of this suite. Its prefix becomes part of the test
// name, so names such as "Format1" may occur in more than one table.
class EmvCommands : public EmvCommandTest, public ::testing::WithParamInterface<CommandCase>
{
};

// Traced for "WrongLengthResentWithCardsLe": READ RECORD goes out with length 00, the card answers
// 6C 10, and the command is repeated with 10. The 16 byte answer is tag 70, length 0E and 14 bytes
// of value. The result is 0, the output those 14 bytes, and the card has seen two commands and
// then the marker.
TEST_P(EmvCommands, SendsExactApdusAndDeliversResult)
{
    const CommandCase &c = GetParam();
    StartCard(c.script, c.atr);
    // Without a working simulator and an open library the call below would only add misleading
    // failures.
    if (HasFatalFailure())
        return;

    /* The caller's buffer of max bytes, followed by a guard that must stay
     * untouched. */
    const int kGuard = 32;
    // Filled with a known value so that any change in the last 32 bytes shows. The call is told
    // about c.max bytes only.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.max + kGuard), 0xA5);
    // A value the library would not produce, so that a call which returns without setting the
    // length fails both branches below.
    int outLength = -12345;
    int result = c.call(c.max, &outLength, buffer.data());
    // An EXPECT, so that the commands are still compared after a wrong result; they usually show
    // where the exchange went off course.
    EXPECT_EQ(c.expected, result);

    // Must come after the call and before the list is read, since it has to be the last command
    // the card receives.
    SendMarker();
    std::vector<std::string> expected;
    for (const std::string &a : c.apdus)
        expected.push_back(Compact(a));
    // Added without Compact because the constant is already in the form the simulator reports.
    expected.push_back(kMarker);
    EXPECT_EQ(expected, Apdus('A'));

    // Status 6283 counts as a delivery as well: an invalidated file still returns its file
    // information. In the GET DATA case with this status the expected output is empty, so the
    // length must be 0.
    if (result == 0 || result == PP_RC_EMV_6283) {
        // Both bounds are asserted before the length is used. A negative value cast to size_t
        // would make Hex read far beyond the buffer.
        ASSERT_GE(outLength, 0);
        ASSERT_LE(outLength, c.max);
        EXPECT_EQ(Compact(c.output), Hex(buffer.data(), static_cast<size_t>(outLength)));
    } else {
        // On any other result the length must be reset to 0, even if the card did send data.
        // Examples are 6D00 after a complete object, and a value that is one byte too long for the
        // buffer.
        EXPECT_EQ(0, outLength);
    }
    // Runs after failures too, because a value that does not fit must not be written beyond the
    // limit. Bytes below max are not checked here, so a failed call may have changed them.
    for (int i = c.max; i < c.max + kGuard; i++) {
        ASSERT_EQ(0xA5, buffer[static_cast<size_t>(i)]) << "written past the buffer at " << i;
    }
}

// googletest accepts only letters, digits and underscores in these names and requires them to be
// unique within one instantiation. A new case must therefore have a name without spaces or dashes.
std::string CaseName(const ::testing::TestParamInfo<CommandCase> &info)
{
    return info.param.name;
}

/* ---- T=0 rules of the exchange ------------------------------------------ */

INSTANTIATE_TEST_SUITE_P(
    T0Rules, EmvCommands,
    ::testing::Values(
        CommandCase{"WrongLengthResentWithCardsLe",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"6C 10"}},
                     {"00 B2 01 0C 10", {"70 0E 57 0C 12 34 56 78 90 12 34 56 D2 51 21 01 90 00"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    0,
                    {"00 B2 01 0C 00", "00 B2 01 0C 10"},
                    "57 0C 12 34 56 78 90 12 34 56 D2 51 21 01"},
        CommandCase{
            "HeldAnswerFetchedWithOneGetResponse",
            kAtrT0,
            {{"00 A4 04 00 0E " + kPse, {"61 1C"}}, {"00 C0 00 00 1C", {kPseFci + " 90 00"}}},
            Select(0x00, kPse, 1),
            255,
            0,
            {"00 A4 04 00 0E " + kPse, "00 C0 00 00 1C"},
            kPseFciValue},
        CommandCase{"SecondHoldIsFinal",
                    kAtrT0,
                    {{"00 A4 04 00 0E " + kPse, {"61 1C"}},
                     {"00 C0 00 00 1C", {"61 05"}},
                     {"00 C0 00 00 05", {kPseFci + " 90 00"}}},
                    Select(0x00, kPse, 1),
                    255,
                    -180,
                    {"00 A4 04 00 0E " + kPse, "00 C0 00 00 1C"},
                    ""},
        CommandCase{"WrongLengthThenHeldAnswer",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"6C 04"}},
                     {"80 CA 9F 17 04", {"61 04"}},
                     {"00 C0 00 00 04", {"9F 17 01 03 90 00"}}},
                    GetData(0x9F17),
                    16,
                    0,
                    {"80 CA 9F 17 00", "80 CA 9F 17 04", "00 C0 00 00 04"},
                    "03"},
        CommandCase{"SecondWrongLengthIsFinal",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"6C 10"}}, {"00 B2 01 0C 10", {"6C 12"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    -180,
                    {"00 B2 01 0C 00", "00 B2 01 0C 10"},
                    ""},
        CommandCase{
            "WrongLengthOnBareHeaderAppendsLe",
            kAtrT0,
            {{"80 12 00 00", {"6C 08"}}, {"80 12 00 00 08", {"01 02 03 04 05 06 07 08 90 00"}}},
            Exchange("80 12 00 00"),
            EMV_ANSWER_SIZE,
            0,
            {"80 12 00 00", "80 12 00 00 08"},
            "01 02 03 04 05 06 07 08"},
        CommandCase{"WrongLengthOnDataCommandAppendsLe",
                    kAtrT0,
                    {{"00 A4 04 00 02 3F 00", {"6C 20"}}, {"00 A4 04 00 02 3F 00 20", {"90 00"}}},
                    Exchange("00 A4 04 00 02 3F 00"),
                    EMV_ANSWER_SIZE,
                    0,
                    {"00 A4 04 00 02 3F 00", "00 A4 04 00 02 3F 00 20"},
                    ""},
        CommandCase{
            "WrongLengthReplacesExistingLe",
            kAtrT0,
            {{"00 A4 04 00 02 3F 00 00", {"6C 20"}}, {"00 A4 04 00 02 3F 00 20", {"6F 00 90 00"}}},
            Exchange("00 A4 04 00 02 3F 00 00"),
            EMV_ANSWER_SIZE,
            0,
            {"00 A4 04 00 02 3F 00 00", "00 A4 04 00 02 3F 00 20"},
            "6F 00"},
        CommandCase{"HoldAnsweredWithStatusOnly",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"61 00"}}, {"00 C0 00 00 00", {"90 00"}}},
                    ReadRecord(1, 1, 0),
                    255,
                    0,
                    {"00 B2 01 0C 00", "00 C0 00 00 00"},
                    ""},
        CommandCase{"Status9001IsSuccess",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 17 01 02 90 01"}}},
                    GetData(0x9F17),
                    16,
                    0,
                    {"80 CA 9F 17 00"},
                    "02"},
        CommandCase{"AnswerLargerThanExchangeBuffer",
                    kAtrT0,
                    {{"80 12 00 00 08", {"01 02 03 04 05 06 07 08 90 00"}}},
                    Exchange("80 12 00 00 08"),
                    9,
                    -7,
                    {"80 12 00 00 08"},
                    ""},
        CommandCase{"AnswerFillsExchangeBuffer",
                    kAtrT0,
                    {{"80 12 00 00 08", {"01 02 03 04 05 06 07 08 90 00"}}},
                    Exchange("80 12 00 00 08"),
                    10,
                    0,
                    {"80 12 00 00 08"},
                    "01 02 03 04 05 06 07 08"}),
    CaseName);

/* ---- status words through the card -------------------------------------- */

INSTANTIATE_TEST_SUITE_P(Status, EmvCommands,
                         ::testing::Values(CommandCase{"Invalidated6283",
                                                       kAtrT0,
                                                       {{"80 CA 9F 17 00", {"62 83"}}},
                                                       GetData(0x9F17),
                                                       16,
                                                       -189,
                                                       {"80 CA 9F 17 00"},
                                                       ""},
                                           CommandCase{"Warning6282",
                                                       kAtrT0,
                                                       {{"80 CA 9F 17 00", {"62 82"}}},
                                                       GetData(0x9F17),
                                                       16,
                                                       -180,
                                                       {"80 CA 9F 17 00"},
                                                       ""},
                                           CommandCase{"Counter63C2",
                                                       kAtrT0,
                                                       {{"80 CA 9F 17 00", {"63 C2"}}},
                                                       GetData(0x9F17),
                                                       16,
                                                       -181,
                                                       {"80 CA 9F 17 00"},
                                                       ""},
                                           CommandCase{"Blocked6983",
                                                       kAtrT0,
                                                       {{"00 B2 01 0C 00", {"69 83"}}},
                                                       ReadRecord(1, 1, 1),
                                                       255,
                                                       -182,
                                                       {"00 B2 01 0C 00"},
                                                       ""},
                                           CommandCase{"Data6984",
                                                       kAtrT0,
                                                       {{"00 B2 01 0C 00", {"69 84"}}},
                                                       ReadRecord(1, 1, 1),
                                                       255,
                                                       -183,
                                                       {"00 B2 01 0C 00"},
                                                       ""},
                                           CommandCase{"Conditions6985",
                                                       kAtrT0,
                                                       {{"80 AE 80 00 00", {"69 85"}}},
                                                       Gac(0x80, ""),
                                                       64,
                                                       -184,
                                                       {"80 AE 80 00 00"},
                                                       ""},
                                           CommandCase{"NotFound6A83",
                                                       kAtrT0,
                                                       {{"00 B2 05 0C 00", {"6A 83"}}},
                                                       ReadRecord(1, 5, 1),
                                                       255,
                                                       -187,
                                                       {"00 B2 05 0C 00"},
                                                       ""},
                                           CommandCase{"Other6A82",
                                                       kAtrT0,
                                                       {{"00 B2 01 0C 00", {"6A 82"}}},
                                                       ReadRecord(1, 1, 1),
                                                       255,
                                                       -186,
                                                       {"00 B2 01 0C 00"},
                                                       ""},
                                           CommandCase{"Unsupported6A81OutsideSelect",
                                                       kAtrT0,
                                                       {{"80 CA 9F 17 00", {"6A 81"}}},
                                                       GetData(0x9F17),
                                                       16,
                                                       -185,
                                                       {"80 CA 9F 17 00"},
                                                       ""},
                                           CommandCase{"Unlisted6D00WithData",
                                                       kAtrT0,
                                                       {{"80 CA 9F 17 00", {"9F 17 01 03 6D 00"}}},
                                                       GetData(0x9F17),
                                                       16,
                                                       -180,
                                                       {"80 CA 9F 17 00"},
                                                       ""}),
                         CaseName);

/* ---- SELECT ---------------------------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Select, EmvCommands,
    ::testing::Values(
        CommandCase{"InvalidatedFileDeliversFci",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"62 83"}},
                     {"00 C0 00 00 00", {"6C 12"}},
                     {"00 C0 00 00 12", {kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -189,
                    {"00 A4 04 00 07 " + kAid, "00 C0 00 00 00", "00 C0 00 00 12"},
                    kAppFciValue},
        CommandCase{"InvalidatedFileOnT1",
                    kAtrT1,
                    {{"00 A4 04 00 07 " + kAid + " 00", {"62 83"}},
                     {"00 C0 00 00 00", {kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -189,
                    {"00 A4 04 00 07 " + kAid + " 00", "00 C0 00 00 00"},
                    kAppFciValue},
        CommandCase{"InvalidatedFileGetResponseRefused",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"62 83"}}, {"00 C0 00 00 00", {"6A 82"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -186,
                    {"00 A4 04 00 07 " + kAid, "00 C0 00 00 00"},
                    ""},
        CommandCase{"FirstOccurrence6A81IsBlocked",
                    kAtrT0,
                    {{"00 A4 04 00 0E " + kPse, {"6A 81"}}},
                    Select(0x00, kPse, 1),
                    255,
                    -46,
                    {"00 A4 04 00 0E " + kPse},
                    ""},
        CommandCase{"NextOccurrence6A81",
                    kAtrT0,
                    {{"00 A4 04 02 07 " + kAid, {"6A 81"}}},
                    Select(0x02, kAid, 1),
                    255,
                    -185,
                    {"00 A4 04 02 07 " + kAid},
                    ""},
        CommandCase{"NextOccurrenceFound",
                    kAtrT0,
                    {{"00 A4 04 02 07 " + kAid, {kAppFci + " 90 00"}}},
                    Select(0x02, kAid, 1),
                    255,
                    0,
                    {"00 A4 04 02 07 " + kAid},
                    kAppFciValue},
        CommandCase{"WholeAnswerWithoutSelector",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 0),
                    255,
                    0,
                    {"00 A4 04 00 07 " + kAid},
                    kAppFci},
        CommandCase{"FciTemplateAbsent",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"A5 05 50 03 41 42 43 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -188,
                    {"00 A4 04 00 07 " + kAid},
                    ""},
        CommandCase{"FciTemplateRunsPastAnswer",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"6F 20 84 07 " + kAid + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -47,
                    {"00 A4 04 00 07 " + kAid},
                    ""},
        CommandCase{"FciLongFormLength",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"6F 81 10 " + kAppFciValue + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    0,
                    {"00 A4 04 00 07 " + kAid},
                    kAppFciValue},
        CommandCase{"ZeroByteBeforeFciEndsWalk",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {"00 " + kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    -188,
                    {"00 A4 04 00 07 " + kAid},
                    ""},
        CommandCase{"ZeroPaddingAfterFci",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {kAppFci + " 00 00 00 90 00"}}},
                    Select(0x00, kAid, 1),
                    255,
                    0,
                    {"00 A4 04 00 07 " + kAid},
                    kAppFciValue},
        CommandCase{"FciOneOverMax",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    15,
                    -7,
                    {"00 A4 04 00 07 " + kAid},
                    ""},
        CommandCase{"FciFillsMax",
                    kAtrT0,
                    {{"00 A4 04 00 07 " + kAid, {kAppFci + " 90 00"}}},
                    Select(0x00, kAid, 1),
                    16,
                    0,
                    {"00 A4 04 00 07 " + kAid},
                    kAppFciValue}),
    CaseName);

/* ---- READ RECORD and GET DATA -------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    ReadRecordAndGetData, EmvCommands,
    ::testing::Values(
        CommandCase{"SfiInHighBitsOfP2",
                    kAtrT0,
                    {{"00 B2 03 14 00", {"70 03 5A 01 12 90 00"}}},
                    ReadRecord(2, 3, 1),
                    255,
                    0,
                    {"00 B2 03 14 00"},
                    "5A 01 12"},
        CommandCase{"HighestSfi",
                    kAtrT0,
                    {{"00 B2 01 FC 00", {"70 03 5A 01 12 90 00"}}},
                    ReadRecord(31, 1, 1),
                    255,
                    0,
                    {"00 B2 01 FC 00"},
                    "5A 01 12"},
        CommandCase{"RecordLeOnT1Too",
                    kAtrT1,
                    {{"00 B2 01 0C 00", {"70 03 5A 01 12 90 00"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    0,
                    {"00 B2 01 0C 00"},
                    "5A 01 12"},
        CommandCase{"RecordTemplateAbsent",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"5A 01 12 90 00"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    -188,
                    {"00 B2 01 0C 00"},
                    ""},
        CommandCase{"RecordTemplateRunsPastAnswer",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"70 09 5A 01 12 90 00"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    -47,
                    {"00 B2 01 0C 00"},
                    ""},
        CommandCase{"WholeRecord",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"5A 01 12 90 00"}}},
                    ReadRecord(1, 1, 0),
                    255,
                    0,
                    {"00 B2 01 0C 00"},
                    "5A 01 12"},
        CommandCase{"LongestRecord",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"70 81 FF " + Repeat("5B", 255) + " 90 00"}}},
                    ReadRecord(1, 1, 1),
                    255,
                    0,
                    {"00 B2 01 0C 00"},
                    Repeat("5B", 255)},
        CommandCase{"RecordOneOverMax",
                    kAtrT0,
                    {{"00 B2 01 0C 00", {"70 81 FF " + Repeat("5B", 255) + " 90 00"}}},
                    ReadRecord(1, 1, 1),
                    254,
                    -7,
                    {"00 B2 01 0C 00"},
                    ""},
        CommandCase{"PinTryCounter",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 17 01 03 90 00"}}},
                    GetData(0x9F17),
                    16,
                    0,
                    {"80 CA 9F 17 00"},
                    "03"},
        CommandCase{"GetDataLeOnT1Too",
                    kAtrT1,
                    {{"80 CA 9F 17 00", {"9F 17 01 03 90 00"}}},
                    GetData(0x9F17),
                    16,
                    0,
                    {"80 CA 9F 17 00"},
                    "03"},
        CommandCase{"OneByteTag",
                    kAtrT0,
                    {{"80 CA 00 C1 00", {"C1 02 07 08 90 00"}}},
                    GetData(0x00C1),
                    16,
                    0,
                    {"80 CA 00 C1 00"},
                    "07 08"},
        CommandCase{"GetDataTagAbsent",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 36 02 00 01 90 00"}}},
                    GetData(0x9F17),
                    16,
                    -188,
                    {"80 CA 9F 17 00"},
                    ""},
        CommandCase{"GetDataAfterOtherTag",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 36 02 00 01 9F 17 01 02 90 00"}}},
                    GetData(0x9F17),
                    16,
                    0,
                    {"80 CA 9F 17 00"},
                    "02"},
        CommandCase{"GetDataMalformed",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 17 05 03 90 00"}}},
                    GetData(0x9F17),
                    16,
                    -47,
                    {"80 CA 9F 17 00"},
                    ""},
        CommandCase{"GetDataLargerThanMax",
                    kAtrT0,
                    {{"80 CA 9F 17 00", {"9F 17 02 03 04 90 00"}}},
                    GetData(0x9F17),
                    1,
                    -7,
                    {"80 CA 9F 17 00"},
                    ""}),
    CaseName);

/* ---- GET PROCESSING OPTIONS ----------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    GetProcessingOptions, EmvCommands,
    ::testing::Values(
        CommandCase{"Format1",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"80 0A " + kAipAfl + " 90 00"}}},
                    Gpo(""),
                    64,
                    0,
                    {"80 A8 00 00 02 83 00"},
                    kAipAfl},
        CommandCase{"Format1OnT1WithPdolData",
                    kAtrT1,
                    {{"80 A8 00 00 05 83 03 01 02 03 00", {"80 0A " + kAipAfl + " 90 00"}}},
                    Gpo("01 02 03"),
                    64,
                    0,
                    {"80 A8 00 00 05 83 03 01 02 03 00"},
                    kAipAfl},
        CommandCase{"Format1LongFormLength",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"80 81 0A " + kAipAfl + " 90 00"}}},
                    Gpo(""),
                    64,
                    0,
                    {"80 A8 00 00 02 83 00"},
                    kAipAfl},
        CommandCase{"Format1RunsPastAnswer",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"80 20 18 00 90 00"}}},
                    Gpo(""),
                    64,
                    -47,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"Format1OneOverMax",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"80 0A " + kAipAfl + " 90 00"}}},
                    Gpo(""),
                    9,
                    -7,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{
            "Format2",
            kAtrT0,
            {{"80 A8 00 00 02 83 00", {"77 0E 82 02 18 00 94 08 08 01 01 00 10 01 02 00 90 00"}}},
            Gpo(""),
            64,
            0,
            {"80 A8 00 00 02 83 00"},
            kAipAfl},
        CommandCase{"Format2OtherObjectsAndOrder",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00",
                      {"77 13 9F 36 02 00 01 94 08 08 01 01 00 10 01 02 00 82 02 18 00 90 00"}}},
                    Gpo(""),
                    64,
                    0,
                    {"80 A8 00 00 02 83 00"},
                    kAipAfl},
        CommandCase{
            "Format2FillsMax",
            kAtrT0,
            {{"80 A8 00 00 02 83 00", {"77 0E 82 02 18 00 94 08 08 01 01 00 10 01 02 00 90 00"}}},
            Gpo(""),
            10,
            0,
            {"80 A8 00 00 02 83 00"},
            kAipAfl},
        CommandCase{
            "Format2OneOverMax",
            kAtrT0,
            {{"80 A8 00 00 02 83 00", {"77 0E 82 02 18 00 94 08 08 01 01 00 10 01 02 00 90 00"}}},
            Gpo(""),
            9,
            -7,
            {"80 A8 00 00 02 83 00"},
            ""},
        CommandCase{"Format2AflOfSixBytes",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"77 0C 82 02 18 00 94 06 08 01 01 00 10 01 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"Format2AflEmpty",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"77 06 82 02 18 00 94 00 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"Format2AipOfThreeBytes",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00",
                      {"77 0F 82 03 18 00 00 94 08 08 01 01 00 10 01 02 00 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"Format2AipAbsent",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"77 0A 94 08 08 01 01 00 10 01 02 00 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"Format2AflAbsent",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"77 04 82 02 18 00 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"NeitherFormat",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"5A 01 12 90 00"}}},
                    Gpo(""),
                    64,
                    -188,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{
            "Format2TemplateRunsPastAnswer",
            kAtrT0,
            {{"80 A8 00 00 02 83 00", {"77 20 82 02 18 00 94 08 08 01 01 00 10 01 02 00 90 00"}}},
            Gpo(""),
            64,
            -47,
            {"80 A8 00 00 02 83 00"},
            ""},
        CommandCase{
            "Format2AflRunsPastTemplate",
            kAtrT0,
            {{"80 A8 00 00 02 83 00", {"77 0E 82 02 18 00 94 0A 08 01 01 00 10 01 02 00 90 00"}}},
            Gpo(""),
            64,
            -47,
            {"80 A8 00 00 02 83 00"},
            ""},
        CommandCase{"Format2AipRunsPastTemplate",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"77 04 82 05 18 00 90 00"}}},
                    Gpo(""),
                    64,
                    -47,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"RefusedByCard",
                    kAtrT0,
                    {{"80 A8 00 00 02 83 00", {"69 85"}}},
                    Gpo(""),
                    64,
                    -184,
                    {"80 A8 00 00 02 83 00"},
                    ""},
        CommandCase{"LongestPdolData",
                    kAtrT0,
                    {{"80 A8 00 00 3E 83 3C " + Repeat("11", 60), {"80 0A " + kAipAfl + " 90 00"}}},
                    Gpo(Repeat("11", 60)),
                    64,
                    0,
                    {"80 A8 00 00 3E 83 3C " + Repeat("11", 60)},
                    kAipAfl}),
    CaseName);

/* ---- GENERATE AC ----------------------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    GenerateAc, EmvCommands,
    ::testing::Values(
        CommandCase{"Format1",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"80 12 " + kAcOutput + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    64,
                    0,
                    {"80 AE 80 00 03 01 02 03"},
                    kAcOutput},
        CommandCase{"Format1OnT1",
                    kAtrT1,
                    {{"80 AE 40 00 03 01 02 03 00", {"80 12 " + kAcOutput + " 90 00"}}},
                    Gac(0x40, "01 02 03"),
                    64,
                    0,
                    {"80 AE 40 00 03 01 02 03 00"},
                    kAcOutput},
        CommandCase{"Format1OneOverMax",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"80 12 " + kAcOutput + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    17,
                    -7,
                    {"80 AE 80 00 03 01 02 03"},
                    ""},
        CommandCase{"Format2",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"77 1E " + kCid + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    64,
                    0,
                    {"80 AE 80 00 03 01 02 03"},
                    kAcOutput},
        CommandCase{"Format2AnyOrder",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"77 1E " + kIad + kAc + kAtc + kCid + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    64,
                    0,
                    {"80 AE 80 00 03 01 02 03"},
                    kAcOutput},
        CommandCase{"Format2FillsMax",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"77 1E " + kCid + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    18,
                    0,
                    {"80 AE 80 00 03 01 02 03"},
                    kAcOutput},
        CommandCase{"Format2OneOverMax",
                    kAtrT0,
                    {{"80 AE 80 00 03 01 02 03", {"77 1E " + kCid + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, "01 02 03"),
                    17,
                    -7,
                    {"80 AE 80 00 03 01 02 03"},
                    ""},
        CommandCase{"Format2EmptyIssuerData",
                    kAtrT0,
                    {{"80 AE 80 00 00", {"77 17 " + kCid + kAtc + kAc + " 9F 10 00 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    0,
                    {"80 AE 80 00 00"},
                    "80 00 01 11 22 33 44 55 66 77 88"},
        CommandCase{"Format2WithoutIssuerData",
                    kAtrT0,
                    {{"80 AE 80 00 00", {"77 14 " + kCid + kAtc + kAc + " 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -188,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{"Format2WithoutCid",
                    kAtrT0,
                    {{"80 AE 80 00 00", {"77 1A " + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -188,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{"Format2CidOfTwoBytes",
                    kAtrT0,
                    {{"80 AE 80 00 00", {"77 1F 9F 27 02 80 00" + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -188,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{
            "Format2AtcOfOneByte",
            kAtrT0,
            {{"80 AE 80 00 00", {"77 1D " + kCid + " 9F 36 01 01" + kAc + kIad + " 90 00"}}},
            Gac(0x80, ""),
            64,
            -188,
            {"80 AE 80 00 00"},
            ""},
        CommandCase{
            "Format2CryptogramOfSevenBytes",
            kAtrT0,
            {{"80 AE 80 00 00",
              {"77 1D " + kCid + kAtc + " 9F 26 07 11 22 33 44 55 66 77" + kIad + " 90 00"}}},
            Gac(0x80, ""),
            64,
            -188,
            {"80 AE 80 00 00"},
            ""},
        CommandCase{"Format2IssuerDataRunsPastTemplate",
                    kAtrT0,
                    {{"80 AE 80 00 00",
                      {"77 1E " + kCid + kAtc + kAc + " 9F 10 09 06 0A 0A 03 A0 00 00 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -47,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{"Format2TemplateRunsPastAnswer",
                    kAtrT0,
                    {{"80 AE 80 00 00", {"77 30 " + kCid + kAtc + kAc + kIad + " 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -47,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{"NeitherFormat",
                    kAtrT0,
                    {{"80 AE 80 00 00", {kCid + kAtc + " 90 00"}}},
                    Gac(0x80, ""),
                    64,
                    -188,
                    {"80 AE 80 00 00"},
                    ""},
        CommandCase{"LongestData",
                    kAtrT0,
                    {{"80 AE 80 00 7B " + Repeat("22", 123), {"80 12 " + kAcOutput + " 90 00"}}},
                    Gac(0x80, Repeat("22", 123)),
                    64,
                    0,
                    {"80 AE 80 00 7B " + Repeat("22", 123)},
                    kAcOutput}),
    CaseName);

/* ---- the trailing Le by protocol ------------------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    TrailingLe, EmvCommands,
    ::testing::Values(CommandCase{"SelectT0",
                                  kAtrT0,
                                  {{"00 A4 04 00 07 " + kAid, {"6A 82"}}},
                                  Select(0x00, kAid, 1),
                                  255,
                                  -186,
                                  {"00 A4 04 00 07 " + kAid},
                                  ""},
                      CommandCase{"SelectT1",
                                  kAtrT1,
                                  {{"00 A4 04 00 07 " + kAid + " 00", {"6A 82"}}},
                                  Select(0x00, kAid, 1),
                                  255,
                                  -186,
                                  {"00 A4 04 00 07 " + kAid + " 00"},
                                  ""},
                      CommandCase{"GpoT0",
                                  kAtrT0,
                                  {{"80 A8 00 00 04 83 02 AA BB", {"6A 82"}}},
                                  Gpo("AA BB"),
                                  64,
                                  -186,
                                  {"80 A8 00 00 04 83 02 AA BB"},
                                  ""},
                      CommandCase{"GpoT1",
                                  kAtrT1,
                                  {{"80 A8 00 00 04 83 02 AA BB 00", {"6A 82"}}},
                                  Gpo("AA BB"),
                                  64,
                                  -186,
                                  {"80 A8 00 00 04 83 02 AA BB 00"},
                                  ""},
                      CommandCase{"GenerateAcT0",
                                  kAtrT0,
                                  {{"80 AE 80 00 02 AA BB", {"6A 82"}}},
                                  Gac(0x80, "AA BB"),
                                  64,
                                  -186,
                                  {"80 AE 80 00 02 AA BB"},
                                  ""},
                      CommandCase{"GenerateAcT1",
                                  kAtrT1,
                                  {{"80 AE 80 00 02 AA BB 00", {"6A 82"}}},
                                  Gac(0x80, "AA BB"),
                                  64,
                                  -186,
                                  {"80 AE 80 00 02 AA BB 00"},
                                  ""}),
    CaseName);

/* ---- data refused before anything is sent --------------------------------- */

INSTANTIATE_TEST_SUITE_P(NothingSent, EmvCommands,
                         ::testing::Values(CommandCase{"PdolDataOverSixty",
                                                       kAtrT0,
                                                       {{"*", {"80 0A " + kAipAfl + " 90 00"}}},
                                                       Gpo(Repeat("11", 61)),
                                                       64,
                                                       -7,
                                                       {},
                                                       ""},
                                           CommandCase{"GpoOutputBelowSix",
                                                       kAtrT0,
                                                       {{"*", {"80 0A " + kAipAfl + " 90 00"}}},
                                                       Gpo(""),
                                                       5,
                                                       -7,
                                                       {},
                                                       ""},
                                           CommandCase{"GenerateAcDataOver123",
                                                       kAtrT1,
                                                       {{"*", {"80 12 " + kAcOutput + " 90 00"}}},
                                                       Gac(0x80, Repeat("22", 124)),
                                                       64,
                                                       -7,
                                                       {},
                                                       ""},
                                           CommandCase{"SelectNameOver255",
                                                       kAtrT0,
                                                       {{"*", {kAppFci + " 90 00"}}},
                                                       Select(0x00, Repeat("41", 256), 1),
                                                       255,
                                                       -7,
                                                       {},
                                                       ""},
                                           CommandCase{"ExchangeShorterThanHeader",
                                                       kAtrT0,
                                                       {{"*", {"90 00"}}},
                                                       Exchange("00 A4 04"),
                                                       EMV_ANSWER_SIZE,
                                                       -2,
                                                       {},
                                                       ""}),
                         CaseName);

/* ---- failures of the reader itself ----------------------------------------- */

struct ReaderCase {
    // Becomes the test name, so it follows the same naming rule as the command cases.
    const char *name;
    // False only for "NoStatusBytes". There the reader reports status 0x01, its success value, and
    // the failure comes from the empty answer.
    bool power;
    int status; /* reader status forced on the exchange */
    // The reader statuses 2, 3, 4 and 9 give -34, -32, -33 and -13. An answer without status bytes
    // gives -34 too, so that code alone does not tell the two causes apart.
    int expected;
};

// Needed separately from the overload above, because this suite has its own parameter type.
void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

// Kept apart from EmvCommands because here the command never becomes an exchange with the card, so
// there is no list of received APDUs or marker to compare.
class EmvReaderFailures : public EmvCommandTest, public ::testing::WithParamInterface<ReaderCase>
{
};

// These codes must come through the EMV layer as they are, not turned into one of its status word
// results such as -180. A caller can then tell a reader or card contact problem from a refusal by
// the card.
TEST_P(EmvReaderFailures, AreReturnedUnchanged)
{
    const ReaderCase &c = GetParam();
    // Applies to exchanges only, so powering the card is not disturbed, and it is used up after
    // one exchange.
    json overrides = json::array({{{"on", "exchange"}, {"status", c.status}, {"times", 1}}});
    // The script holds a good answer to this very command. With a powered card, a result of 0
    // would therefore mean that the forced status had been ignored.
    StartCard({{"80 CA 9F 17 00", {"9F 17 01 03 90 00"}}}, kAtrT0, c.power, overrides);
    if (HasFatalFailure())
        return;
    uint8_t out[16];
    // Starts at a value other than 0, so the check below shows that the failed call really resets
    // it.
    int outLength = -1;
    // GET DATA stands for all commands here, being the shortest to set up: a fixed five byte
    // command without data.
    EXPECT_EQ(c.expected, iEmvGetData(0x9F17, sizeof out, &outLength, out));
    EXPECT_EQ(0, outLength);
    /* The command reached the reader, which refused it or had no answer. */
    json refused = WaitFor([](const json &e) { return e.value("type", "") == "apdu_refused"; });
    // Asserted first, because reading a member from a null JSON would throw instead of reporting a
    // plain failure.
    ASSERT_FALSE(refused.is_null());
    // Shows that the complete command was sent and that the error was not raised earlier in the
    // library, before the reader was used.
    EXPECT_EQ("80CA9F1700", refused.value("command", ""));
}

// The name function is written as a lambda because CaseName accepts only the parameter type of the
// command cases.
INSTANTIATE_TEST_SUITE_P(
    Reader, EmvReaderFailures,
    ::testing::Values(
        /* The reader reports success but the unpowered card gave no bytes:
         * an answer without status bytes. */
        ReaderCase{"NoStatusBytes", false, 0x01, -34}, ReaderCase{"ReaderStatus2", true, 0x02, -34},
        ReaderCase{"ReaderStatus3", true, 0x03, -32}, ReaderCase{"ReaderStatus4", true, 0x04, -33},
        ReaderCase{"ReaderStatus9", true, 0x09, -13}),
    [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

} // namespace
