/*
 * test_purse_card.cpp - the purse card command set in process, over the
 * card channel's seam with a scripted purse card in slot 0 and a scripted
 * SAM in slot 1: the exact bytes of every command, the answers refused for
 * their length or layout (status-only answers to the commands that need
 * data among them), the directory depth kept by SELECT, the secured layout
 * (m, the MAC input given to either SAM kind and the command sent to the
 * card), the commands of the purse application on EMV cards, and outputs
 * that stay within the caller's buffer.
 *
 * Every case checks the exact commands of each slot, in order (the SAM's
 * MAC before the card's command), and that nothing more was sent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "purse/purse.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "scripted_card.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

/* n bytes counting up from first, as hex text. */
std::string Run(int first, int n)
{
    // The cast keeps the low byte, so a run that passed FF would go on at 00. Runs can be joined:
    // Run(0, 96), Run(0x60, 96) and Run(0xC0, 8) together equal Run(0, 200), which the reads in
    // pieces use.
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(first + i));
    return Hex(b);
}

// The challenge, the cryptogram and the MAC each have their own high digit (C, D and A), so a
// field put in the wrong place shows at once in a failed comparison.
const std::string kChallenge = "C1 C2 C3 C4 C5 C6 C7 C8";
const std::string kCryptogram = "D1 D2 D3 D4 D5 D6 D7 D8";
const std::string kMac = "A1 A2 A3 A4 A5 A6 A7 A8";
// Appears in the MAC inputs as the three bytes 12 34 56, high byte first. Three different bytes
// make a wrong order visible.
const uint32_t kCounter = 0x123456;

using Apdu = testcard::Answers;

/* A call writes its output to out, which holds the case's max bytes, and
 * may report a length or flag in *note. */
using Call = std::function<int(uint8_t *out, std::string *note)>;

// One call with the answers scripted for each slot and the commands that must arrive there. The
// scripts and the expected commands are kept apart, so a script may match a command loosely while
// the expected list spells out its bytes. The fields after samApdus have defaults, so rows without
// output, note or reader failure can end there.
struct CommandCase {
    // Becomes the last part of the test's name through CaseName, so it must be unique within its
    // suite and hold only letters, digits or underscores.
    const char *name;
    std::vector<Apdu> card;
    std::vector<Apdu> sam;
    Call call;
    // The size of the caller's buffer in bytes. Bytes from here on belong to the guard, and 0
    // means that the call may write nothing at all.
    int max;
    // The result the call must return. In the purse command rows a card status is translated (6A
    // 82 and 6A 83 give -159, 69 82 and 69 85 give -164, 6B 00 gives -155), while an answer of the
    // wrong length or layout gives -154 even when its status is good.
    int expected;
    // An empty list is a check of its own: the call must be refused, or have nothing to do, before
    // this slot gets a command.
    std::vector<std::string> cardApdus;
    std::vector<std::string> samApdus;
    std::string output = ""; /* the bytes written at the start of out */
    std::string note = "";
    int readerResult = 0; /* the reader's failure on the card's commands */
};

// GoogleTest finds this overload through the type's namespace and prints the name for a failing
// case; without it the output would be a dump of the object's bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

// The suites below share this fixture and its single test body. Their prefix is part of the full
// test name, so the proprietary and the ISO SAM suites can use the same case names without a
// clash.
class PurseCardCommands : public ::testing::TestWithParam<CommandCase>
{
};

// Joins the two scripts into one ordered list, makes the call, then checks in turn the result, the
// note, the exchanges and the bytes of the buffer. The checks before the buffer do not stop the
// test, so one run shows a wrong result together with the command that caused it.
TEST_P(PurseCardCommands, SendsExactApdusAndDeliversResult)
{
    const CommandCase &c = GetParam();
    /* The SAM computes its MAC before the card gets the command. */
    std::vector<testcard::Exchange> exchanges = testcard::Answered(SAM_SLOT, c.sam, c.samApdus);
    // Appending the card's exchanges after those of the SAM is enough because no case goes back to
    // the SAM once the card has been addressed. The reader's failure is passed for slot 0 alone.
    for (const testcard::Exchange &e : testcard::Answered(0, c.card, c.cardApdus, c.readerResult))
        exchanges.push_back(e);
    // Has to exist before the call, which reaches it through the card channel, and is asked
    // afterwards whether the script was used up.
    testcard::ScriptedCard card(exchanges);

    /* The caller's buffer of max bytes and a guard, all 0xA5 before the
     * call: only the expected output may have changed afterwards. */
    const int kGuard = 32;
    // The guard also gives the calls with a max of 0 a valid pointer, so a stray write lands in
    // memory that is checked below.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.max + kGuard), 0xA5);
    std::string note;
    EXPECT_EQ(c.expected, c.call(buffer.data(), &note));
    // Calls that report nothing leave the string empty, which is also the default of the case's
    // note; a row that forgets its note therefore fails.
    EXPECT_EQ(c.note, note);
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());
    // Two hex digits stand for one byte: the 16 digits of kCryptogram give 8.
    const size_t written = Compact(c.output).size() / 2;
    // Stops a row whose output is longer than its own max, since the comparison would otherwise
    // take guard bytes for output.
    ASSERT_LE(written, static_cast<size_t>(c.max));
    EXPECT_EQ(Compact(c.output), Hex(buffer.data(), written));
    // Starts at the end of the expected output and not at max, so the unused part of the buffer is
    // checked as well. When a read of 100 bytes fails after its first piece, 96 bytes are expected
    // and the last 4 must still be 0xA5.
    for (size_t i = written; i < buffer.size(); i++)
        ASSERT_EQ(0xA5, buffer[i]) << "written outside the output at " << i;
}

std::string CaseName(const ::testing::TestParamInfo<CommandCase> &info)
{
    return info.param.name;
}

/* ---- calls -------------------------------------------------------------- */

Call GetResponse(uint8_t le)
{
    // Captured by value, here and in the other makers of calls: the lambda runs in the test body,
    // long after the parameters of this function are gone.
    return [=](uint8_t *out, std::string *) { return iPurseCardGetResponse(0, le, out); };
}
/* The FCI length goes to the note when the FCI is asked for. */
Call Select(uint16_t p1p2, uint16_t id, bool withFci)
{
    // P1 and P2 travel in one number, high byte first: 0x02F1 sends 02 F1. With P1 = 03 the
    // identifier is left out of the command although the caller passes one. When the FCI is
    // wanted, the low byte of the card's status says how much to fetch: 61 1E leads to a GET
    // RESPONSE of 30 bytes, whose template 85 1C holds the 28 bytes delivered.
    return [=](uint8_t *out, std::string *note) {
        // A value that no case expects, so a note of "0" proves that the call itself cleared the
        // length, also when it failed.
        uint16_t length = 0xEEEE;
        // The length and the buffer are given together or both left null; with null the call must
        // not fetch the FCI even if the card offers it with 61 xx.
        int rc = iPurseCardSelect(&g_purseTransaction, 0, p1p2, id, withFci ? &length : nullptr,
                                  withFci ? out : nullptr);
        if (withFci)
            *note = std::to_string(length);
        return rc;
    };
}
// A long read goes out in pieces of at most 96 bytes: 200 bytes are read as 96 at 0000, 96 at 0060
// and 8 at 00C0. Pieces that arrived before a failure stay in the buffer, so a caller must go by
// the result and not by the content.
Call ReadBinary(uint16_t offset, uint16_t count)
{
    return [=](uint8_t *out, std::string *) { return iPurseCardReadBinary(0, offset, count, out); };
}
// The length asked for is also the exact length of the data that must come back: for 16 bytes, an
// answer of 17 is refused just like a bare status.
Call ReadRecord(uint8_t p1, uint8_t p2, uint8_t le)
{
    return [=](uint8_t *out, std::string *) { return iPurseCardReadRecord(0, p1, p2, le, out); };
}
// The value follows the challenge as two bytes, high byte first, which makes the data 8 + 2 = 0A
// bytes long: 0x1234 ends the command with 12 34. The cryptogram is then fetched by a GET
// RESPONSE.
Call InternalAuth(uint8_t p2, uint16_t value)
{
    return [=](uint8_t *out, std::string *) {
        // The temporary from H lives until the end of the full expression, so its data stays valid
        // for the whole call.
        return iPurseCardInternalAuth(0, p2, H(kChallenge).data(), value, out);
    };
}
// Delivers no data, so the output parameter is unnamed and the cases use a max of 0.
Call ExternalAuth()
{
    return
        [=](uint8_t *, std::string *) { return iPurseCardExternalAuth(0, H(kCryptogram).data()); };
}
// The answer must hold exactly 8 bytes; a shorter challenge is refused and none of it reaches the
// buffer.
Call GetChallenge()
{
    return [=](uint8_t *out, std::string *) { return iPurseCardGetChallenge(0, out); };
}
// The key number is sent as P2 and the command carries no data: key 4 gives A0 E6 00 04 00.
Call SetKey(uint8_t key)
{
    return [=](uint8_t *, std::string *) { return iPurseCardSetKey(0, key); };
}
// iso selects the kind of SAM that computes the MAC, 0 for the proprietary and 1 for the ISO one.
// The offset is split over P1 and P2, so 0x0102 sends 01 02.
Call UpdateBinary(int iso, uint16_t offset, const std::string &data)
{
    return [=](uint8_t *, std::string *) {
        // Decoded into a local variable because the call needs both its length and its bytes, and
        // the pointer must hold until the call returns.
        Bytes d = H(data);
        return iPurseCardUpdateBinary(0, SAM_SLOT, iso, kCounter, offset,
                                      static_cast<int>(d.size()), d.data(), nullptr);
    };
}
// Takes at most 24 bytes of data, like UpdateBinary; with 25 the call gives -150 before either
// slot gets a command.
Call UpdateRecord(int iso, uint8_t p1, uint8_t p2, const std::string &data)
{
    return [=](uint8_t *, std::string *) {
        Bytes d = H(data);
        return iPurseCardUpdateRecord(0, SAM_SLOT, iso, kCounter, p1, p2,
                                      static_cast<int>(d.size()), d.data());
    };
}
// Just the instruction byte varies: the command goes out with class A0, zero parameters and no
// data of its own, so its body is the counter and the MAC behind the repeated header.
Call SecuredCommand(int iso, uint8_t ins)
{
    return [=](uint8_t *, std::string *) {
        return iPurseCardSecuredCommand(0, SAM_SLOT, iso, kCounter, ins);
    };
}
/* The raw answer goes to out (max bytes), its length to the note. */
Call SecuredSend(int iso, const std::string &command, int max)
{
    return [=](uint8_t *out, std::string *note) {
        Bytes c = H(command);
        // Goes in as the room in the buffer and comes back as the length of the answer, status
        // bytes included. An answer of 4 bytes fits a max of 4 and gives "4"; one of 5 is refused,
        // sets the length to 0 and leaves the buffer alone.
        int length = max;
        // A card status is no failure here: 69 85 comes back as the last two bytes of the answer
        // while the call returns 0, so the caller has to look at the status itself.
        int rc = iPurseCardSecuredSend(0, SAM_SLOT, iso, kCounter, static_cast<int>(c.size()),
                                       c.data(), &length, out);
        *note = std::to_string(length);
        return rc;
    };
}
// The answer is delivered whole, with tag and length: 9F 36 02 00 05 counts as 5 bytes. A max of 4
// gives -7 and an empty output rather than a cut one.
Call EmvGetData(uint16_t p1p2, int max)
{
    return [=](uint8_t *out, std::string *note) {
        // Differs from each expected note, so the "0" in the failing rows shows that the length
        // was cleared by the call.
        uint16_t length = 0xEEEE;
        int rc = iEmvPurseGetData(p1p2, max, &length, out);
        *note = std::to_string(length);
        return rc;
    };
}
// The size of the data is passed along because more than one length is valid: the cases accept 8
// and 11 bytes, and 9 gives -7 without a command. The answer must be tag 80 with length 08; a
// length of 07 is refused even when a further byte brings the answer to ten.
Call EmvInternalAuth(uint8_t p2, const std::string &data)
{
    return [=](uint8_t *out, std::string *) {
        Bytes d = H(data);
        return iEmvPurseInternalAuth(p2, d.data(), static_cast<int>(d.size()), out);
    };
}
/* The flag goes to the note when the outputs are given. */
Call EmvUpdateRecord(int iso, uint8_t sfi, const std::string &data, bool outputs)
{
    return [=](uint8_t *out, std::string *note) {
        Bytes d = H(data);
        // 0xEEEE is 61166 in decimal, the note expected when 41 bytes are refused: that check
        // comes before the flag is touched. Once the data is accepted the flag is cleared, so a
        // failing SAM or card leaves 0.
        uint16_t flag = 0xEEEE;
        // The flag and the buffer are given together or both null. With null, an answer the card
        // holds back with 61 xx is not fetched, and the update still counts as done.
        int rc = iEmvPurseUpdateRecord(iso, sfi, kCounter, static_cast<int>(d.size()), d.data(),
                                       outputs ? &flag : nullptr, outputs ? out : nullptr, nullptr);
        if (outputs)
            *note = std::to_string(flag);
        return rc;
    };
}

/* ---- plain purse card commands ------------------------------------------ */

const std::string kFci28 = Run(0x30, 28);

// The rows come in pairs of a good answer and the answers next to it that must be refused.
// Template 85 must state exactly the requested length less its own two bytes: a request for 0A
// needs 85 08. A bare 90 00 is refused wherever data is due. A SELECT answered by 90 01 with the
// FCI wanted gives -154 with no second command, as one byte could not even hold the template's tag
// and length. A failure of the reader, unlike a card status, is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Plain, PurseCardCommands,
    ::testing::Values(
        CommandCase{"GetResponseUnwrapsTemplate85",
                    {{"A0 C0 00 00 0A", {"85 08 " + kCryptogram + " 90 00"}}},
                    {},
                    GetResponse(10),
                    8,
                    0,
                    {"A0 C0 00 00 0A"},
                    {},
                    kCryptogram},
        CommandCase{"GetResponseOtherTagRefused",
                    {{"A0 C0 00 00 0A", {"84 08 " + kCryptogram + " 90 00"}}},
                    {},
                    GetResponse(10),
                    8,
                    -154,
                    {"A0 C0 00 00 0A"},
                    {}},
        CommandCase{"GetResponseTemplateLengthMustBeLeLessTwo",
                    {{"A0 C0 00 00 0A", {"85 09 " + kCryptogram + " 90 00"}}},
                    {},
                    GetResponse(10),
                    8,
                    -154,
                    {"A0 C0 00 00 0A"},
                    {}},
        CommandCase{"GetResponseStatusOnlyRefused",
                    {{"A0 C0 00 00 0A", {"90 00"}}},
                    {},
                    GetResponse(10),
                    8,
                    -154,
                    {"A0 C0 00 00 0A"},
                    {}},
        CommandCase{"GetResponseStatusMapped",
                    {{"A0 C0 00 00 0A", {"6A 82"}}},
                    {},
                    GetResponse(10),
                    8,
                    -159,
                    {"A0 C0 00 00 0A"},
                    {}},
        CommandCase{"GetResponseBelowTwoSendsNothing", {}, {}, GetResponse(1), 0, -154, {}, {}},
        CommandCase{"SelectIntoDirectory",
                    {{"A0 A4 02 F1 02 40 00", {"90 00"}}},
                    {},
                    Select(0x02F1, 0x4000, false),
                    0,
                    0,
                    {"A0 A4 02 F1 02 40 00"},
                    {}},
        CommandCase{"SelectParentSendsNoIdentifier",
                    {{"A0 A4 03 00 00", {"90 00"}}},
                    {},
                    Select(0x0300, 0x4000, false),
                    0,
                    0,
                    {"A0 A4 03 00 00"},
                    {}},
        CommandCase{"SelectFetchesFci",
                    {{"A0 A4 00 F1 02 30 00", {"61 1E"}},
                     {"A0 C0 00 00 1E", {"85 1C " + kFci28 + " 90 00"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    0,
                    {"A0 A4 00 F1 02 30 00", "A0 C0 00 00 1E"},
                    {},
                    kFci28,
                    "28"},
        CommandCase{"SelectLongestFciFillsTheBuffer",
                    {{"A0 A4 00 F1 02 30 00", {"61 FF"}},
                     {"A0 C0 00 00 FF", {"85 FD " + Repeat("5A", 253) + " 90 00"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    0,
                    {"A0 A4 00 F1 02 30 00", "A0 C0 00 00 FF"},
                    {},
                    Repeat("5A", 253),
                    "253"},
        CommandCase{"SelectWithoutFciFetchesNothing",
                    {{"A0 A4 00 F1 02 30 00", {"61 1E"}}},
                    {},
                    Select(0x00F1, 0x3000, false),
                    0,
                    0,
                    {"A0 A4 00 F1 02 30 00"},
                    {}},
        CommandCase{"SelectNotFound",
                    {{"A0 A4 00 F1 02 30 00", {"6A 82"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    -159,
                    {"A0 A4 00 F1 02 30 00"},
                    {},
                    "",
                    "0"},
        CommandCase{"SelectInvalidated",
                    {{"A0 A4 02 F1 02 50 30", {"62 84"}}},
                    {},
                    Select(0x02F1, 0x5030, false),
                    0,
                    -158,
                    {"A0 A4 02 F1 02 50 30"},
                    {}},
        CommandCase{"SelectAnswerWithDataRefused",
                    {{"A0 A4 00 F1 02 30 00", {"11 22 90 00"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    -154,
                    {"A0 A4 00 F1 02 30 00"},
                    {},
                    "",
                    "0"},
        CommandCase{"SelectFciTooShortForItsTemplate",
                    {{"A0 A4 00 F1 02 30 00", {"90 01"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    -154,
                    {"A0 A4 00 F1 02 30 00"},
                    {},
                    "",
                    "0"},
        CommandCase{"SelectFciOfTheWrongLength",
                    {{"A0 A4 00 F1 02 30 00", {"61 1E"}},
                     {"A0 C0 00 00 1E", {"85 1C " + Run(0x30, 27) + " 90 00"}}},
                    {},
                    Select(0x00F1, 0x3000, true),
                    PURSE_FCI_SIZE,
                    -154,
                    {"A0 A4 00 F1 02 30 00", "A0 C0 00 00 1E"},
                    {},
                    "",
                    "0"},
        CommandCase{"SelectReaderFailureUnchanged",
                    {},
                    {},
                    Select(0x00F1, 0x3000, false),
                    0,
                    -32,
                    {"A0 A4 00 F1 02 30 00"},
                    {},
                    "",
                    "",
                    PP_RC_READER_STATUS3},
        CommandCase{"ReadBinaryInPiecesOf96",
                    {{"A0 B0 00 00 60", {Run(0x00, 96) + " 90 00"}},
                     {"A0 B0 00 60 60", {Run(0x60, 96) + " 90 00"}},
                     {"A0 B0 00 C0 08", {Run(0xC0, 8) + " 90 00"}}},
                    {},
                    ReadBinary(0, 200),
                    200,
                    0,
                    {"A0 B0 00 00 60", "A0 B0 00 60 60", "A0 B0 00 C0 08"},
                    {},
                    Run(0x00, 200)},
        CommandCase{"ReadBinaryAtOffset",
                    {{"A0 B0 01 02 03", {"AA BB CC 61 00"}}},
                    {},
                    ReadBinary(0x0102, 3),
                    3,
                    0,
                    {"A0 B0 01 02 03"},
                    {},
                    "AA BB CC"},
        CommandCase{"ReadBinaryOfNothingSendsNothing", {}, {}, ReadBinary(0, 0), 0, 0, {}, {}},
        CommandCase{"ReadBinaryStatusOnlyRefused",
                    {{"A0 B0 00 00 03", {"90 00"}}},
                    {},
                    ReadBinary(0, 3),
                    3,
                    -154,
                    {"A0 B0 00 00 03"},
                    {}},
        CommandCase{"ReadBinaryShortPieceRefused",
                    {{"A0 B0 00 00 60", {Run(0x00, 95) + " 90 00"}}},
                    {},
                    ReadBinary(0, 100),
                    100,
                    -154,
                    {"A0 B0 00 00 60"},
                    {}},
        CommandCase{"ReadBinaryStopsAtAFailedPiece",
                    {{"A0 B0 00 00 60", {Run(0x00, 96) + " 90 00"}}, {"A0 B0 00 60 04", {"6B 00"}}},
                    {},
                    ReadBinary(0, 100),
                    100,
                    -155,
                    {"A0 B0 00 00 60", "A0 B0 00 60 04"},
                    {},
                    Run(0x00, 96)},
        CommandCase{"ReadRecord",
                    {{"A0 B2 01 05 0C", {Run(0x70, 12) + " 90 00"}}},
                    {},
                    ReadRecord(1, 5, 12),
                    12,
                    0,
                    {"A0 B2 01 05 0C"},
                    {},
                    Run(0x70, 12)},
        CommandCase{"ReadRecordStatusOnlyRefused",
                    {{"A0 B2 00 02 10", {"90 00"}}},
                    {},
                    ReadRecord(0, 2, 16),
                    16,
                    -154,
                    {"A0 B2 00 02 10"},
                    {}},
        CommandCase{"ReadRecordNotFound",
                    {{"A0 B2 00 02 10", {"6A 83"}}},
                    {},
                    ReadRecord(0, 2, 16),
                    16,
                    -159,
                    {"A0 B2 00 02 10"},
                    {}},
        CommandCase{"ReadRecordLongerAnswerRefused",
                    {{"A0 B2 00 02 10", {Run(0x70, 17) + " 90 00"}}},
                    {},
                    ReadRecord(0, 2, 16),
                    16,
                    -154,
                    {"A0 B2 00 02 10"},
                    {}},
        CommandCase{"InternalAuthFetchesCryptogram",
                    {{"A0 88 00 03 0A *", {"61 0A"}},
                     {"A0 C0 00 00 0A", {"85 08 " + kCryptogram + " 90 00"}}},
                    {},
                    InternalAuth(3, 0x1234),
                    8,
                    0,
                    {"A0 88 00 03 0A " + kChallenge + " 12 34", "A0 C0 00 00 0A"},
                    {},
                    kCryptogram},
        CommandCase{"InternalAuthRefused",
                    {{"A0 88 00 03 0A *", {"69 82"}}},
                    {},
                    InternalAuth(3, 0),
                    8,
                    -164,
                    {"A0 88 00 03 0A " + kChallenge + " 00 00"},
                    {}},
        CommandCase{"ExternalAuth",
                    {{"A0 86 00 00 08 *", {"90 00"}}},
                    {},
                    ExternalAuth(),
                    0,
                    0,
                    {"A0 86 00 00 08 " + kCryptogram},
                    {}},
        CommandCase{"ExternalAuthWrongPin",
                    {{"A0 86 00 00 08 *", {"63 C2"}}},
                    {},
                    ExternalAuth(),
                    0,
                    -156,
                    {"A0 86 00 00 08 " + kCryptogram},
                    {}},
        CommandCase{"GetChallenge",
                    {{"A0 84 00 00 08", {kChallenge + " 90 00"}}},
                    {},
                    GetChallenge(),
                    8,
                    0,
                    {"A0 84 00 00 08"},
                    {},
                    kChallenge},
        CommandCase{"GetChallengeStatusOnlyRefused",
                    {{"A0 84 00 00 08", {"61 08"}}},
                    {},
                    GetChallenge(),
                    8,
                    -154,
                    {"A0 84 00 00 08"},
                    {}},
        CommandCase{"GetChallengeShortRefused",
                    {{"A0 84 00 00 08", {"C1 C2 C3 C4 90 00"}}},
                    {},
                    GetChallenge(),
                    8,
                    -154,
                    {"A0 84 00 00 08"},
                    {}},
        CommandCase{"SetKey",
                    {{"A0 E6 00 04 00", {"90 00"}}},
                    {},
                    SetKey(4),
                    0,
                    0,
                    {"A0 E6 00 04 00"},
                    {}}),
    CaseName);

/* ---- secured purse card commands ---------------------------------------- */

const std::string k24 = Run(0x40, 24);
/* MAC inputs: header, plain Lc, counter, data, 0x00 fill to m - 8. */
const std::string kRecordInput = "A0 DC 01 04 18 12 34 56 " + k24;                   /* m = 40 */
// The command has no data, so header and counter already make 8 bytes and need no fill. With the
// MAC that is 16, sent to the card as the length 10.
const std::string kCommandInput = "A0 04 00 00 00 12 34 56";                         /* m = 16 */
// The length byte inside the input is the plain one, 03. Header, counter and data make 5 + 3 + 3 =
// 11 bytes, five zeros bring them to 16, and the MAC makes m = 24, the 18 of the command sent. The
// card receives this whole input, header and fill included, behind its own header.
const std::string kBinary3Input = "A0 D6 01 02 03 12 34 56 AA BB CC 00 00 00 00 00"; /* m = 24 */

/* The SAM's exchanges for a MAC over input: the proprietary SAM loads the
 * data and hands out the MAC, the ISO SAM computes its checksum. */
std::vector<Apdu> SamScript(int iso)
{
    // One exchange is enough for the ISO SAM, as its answer to the command already carries the
    // MAC; the proprietary SAM answers the data with a bare status and needs a second command.
    if (iso)
        return {{"00 2A 8E 80 *", {kMac + " 90 00"}}};
    return {{"01 54 00 00 *", {"90 00"}}, {"01 5A 00 00 08", {kMac + " 90 00"}}};
}
// Builds the exact commands that go with SamScript. The two must list the same number of exchanges
// in the same order, since each script entry is matched with one expected command.
std::vector<std::string> SamApdus(int iso, const std::string &input)
{
    // The length of the MAC input alone, without the MAC to come: 08 for a command without data,
    // 20 for a record of 24 bytes. It has to fit in one byte, which the inputs here do easily.
    const std::string length = Hex(Bytes{static_cast<uint8_t>(H(input).size())});
    if (iso)
        return {"00 2A 8E 80 " + length + input};
    return {"01 54 00 00 " + length + input, "01 5A 00 00 08"};
}

// The same rows serve both kinds of SAM. What changes with iso is the traffic in the SAM's slot;
// the command sent to the card must be identical byte for byte. The rows with 25 bytes are given a
// SAM script but expect no command in either slot, so the size has to be checked before the MAC is
// asked for. The same kind of card answer is refused by SecuredCommand when it carries data, and
// handed out unread by SecuredSend.
std::vector<CommandCase> SecuredCases(int iso)
{
    return {
        CommandCase{"UpdateRecordOf24BytesFillsNoBlock",
                    {{"A0 DC 01 04 28 *", {"90 00"}}},
                    SamScript(iso),
                    UpdateRecord(iso, 1, 4, k24),
                    0,
                    0,
                    {"A0 DC 01 04 28 " + kRecordInput + kMac},
                    SamApdus(iso, kRecordInput)},
        CommandCase{"SecuredCommandWithoutData",
                    {{"A0 04 00 00 10 *", {"90 00"}}},
                    SamScript(iso),
                    SecuredCommand(iso, 0x04),
                    0,
                    0,
                    {"A0 04 00 00 10 " + kCommandInput + kMac},
                    SamApdus(iso, kCommandInput)},
        CommandCase{"UpdateBinaryFillsWithZeros",
                    {{"A0 D6 01 02 18 *", {"90 00"}}},
                    SamScript(iso),
                    UpdateBinary(iso, 0x0102, "AA BB CC"),
                    0,
                    0,
                    {"A0 D6 01 02 18 " + kBinary3Input + kMac},
                    SamApdus(iso, kBinary3Input)},
        CommandCase{"UpdateBinaryOf25BytesSendsNothing",
                    {},
                    SamScript(iso),
                    UpdateBinary(iso, 0, k24 + "FF"),
                    0,
                    -150,
                    {},
                    {}},
        CommandCase{"UpdateRecordOf25BytesSendsNothing",
                    {},
                    SamScript(iso),
                    UpdateRecord(iso, 1, 4, k24 + "FF"),
                    0,
                    -150,
                    {},
                    {}},
        CommandCase{"CardStatusMapped",
                    {{"A0 DC 01 04 28 *", {"69 85"}}},
                    SamScript(iso),
                    UpdateRecord(iso, 1, 4, k24),
                    0,
                    -164,
                    {"A0 DC 01 04 28 " + kRecordInput + kMac},
                    SamApdus(iso, kRecordInput)},
        CommandCase{"CardAnswerWithDataRefused",
                    {{"A0 04 00 00 10 *", {"01 90 00"}}},
                    SamScript(iso),
                    SecuredCommand(iso, 0x04),
                    0,
                    -154,
                    {"A0 04 00 00 10 " + kCommandInput + kMac},
                    SamApdus(iso, kCommandInput)},
        CommandCase{"SecuredSendHandsOutTheRawAnswer",
                    {{"A0 04 00 00 10 *", {"12 34 69 85"}}},
                    SamScript(iso),
                    SecuredSend(iso, "A0 04 00 00 00", 4),
                    4,
                    0,
                    {"A0 04 00 00 10 " + kCommandInput + kMac},
                    SamApdus(iso, kCommandInput),
                    "12 34 69 85",
                    "4"},
        CommandCase{"SecuredSendAnswerLongerThanTheBuffer",
                    {{"A0 04 00 00 10 *", {"12 34 56 90 00"}}},
                    SamScript(iso),
                    SecuredSend(iso, "A0 04 00 00 00", 4),
                    4,
                    -154,
                    {"A0 04 00 00 10 " + kCommandInput + kMac},
                    SamApdus(iso, kCommandInput),
                    "",
                    "0"},
    };
}

/* A SAM that refuses: its failure is returned and the card gets nothing. */
const std::vector<CommandCase> kSamFailures = {
    CommandCase{"ProprietarySamRefuses",
                {},
                {{"01 54 00 00 *", {"6A 80"}}},
                SecuredCommand(0, 0x04),
                0,
                -42,
                {},
                {"01 54 00 00 08 " + kCommandInput}},
    CommandCase{"IsoSamFails",
                {},
                {{"00 2A 8E 80 *", {"6A 88"}}},
                SecuredCommand(1, 0x04),
                0,
                -60,
                {},
                {"00 2A 8E 80 08 " + kCommandInput}},
};

INSTANTIATE_TEST_SUITE_P(ProprietarySam, PurseCardCommands, ::testing::ValuesIn(SecuredCases(0)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(IsoSam, PurseCardCommands, ::testing::ValuesIn(SecuredCases(1)), CaseName);
// Each kind of SAM has its own failure code, -42 for the proprietary and -60 for the ISO one, and
// neither is turned into a card status code. After a refused 01 54 the MAC is not asked for, so
// one SAM command is expected and no card command.
INSTANTIATE_TEST_SUITE_P(SamFailure, PurseCardCommands, ::testing::ValuesIn(kSamFailures),
                         CaseName);

/* ---- purse application on EMV cards ------------------------------------- */

const std::string k37 = Run(0x10, 37);
// The longest data an EMV purse update takes; a row below adds one byte and expects -7.
const std::string k40 = Run(0x10, 40);
/* A4 DC 00 (SFI 2 * 8 + 3) (L + 8), the counter, the data. */
const std::string kEmv37Input = "A4 DC 00 13 2D 12 34 56 " + k37;
// Already 48 bytes long, a multiple of 8, and so the input that shows whether a whole block of
// fill is still added. The length 30 is 40 bytes of data plus 8 of MAC.
const std::string kEmv40Input = "A4 DC 00 13 30 12 34 56 " + k40;
// The first two bytes are left out of the output: the eight from B1 to B8 are what the caller
// gets.
const std::string kAnswer10 = "01 02 B1 B2 B3 B4 B5 B6 B7 B8";

// Unlike the purse card's own commands, an EMV update sends neither the counter nor the fill to
// the card: both belong to the MAC input alone. For the proprietary SAM the input is filled with
// 80 and zeros up to the next multiple of 8: 45 bytes become 48, and 48 become 56. The ISO SAM
// gets the 45 bytes as they are. Statuses 96 02 and 96 03 have results of their own, -109 and
// -108, while 69 85 gives the general -47. An answer of nine bytes is too short to use, yet the
// update succeeded, so the flag stays 0.
INSTANTIATE_TEST_SUITE_P(
    EmvPurse, PurseCardCommands,
    ::testing::Values(
        CommandCase{"GetDataWholeAnswer",
                    {{"00 CA 9F 36 00", {"9F 36 02 00 05 90 00"}}},
                    {},
                    EmvGetData(0x9F36, 5),
                    5,
                    0,
                    {"00 CA 9F 36 00"},
                    {},
                    "9F 36 02 00 05",
                    "5"},
        CommandCase{"GetDataLongerThanMax",
                    {{"00 CA 9F 36 00", {"9F 36 02 00 05 90 00"}}},
                    {},
                    EmvGetData(0x9F36, 4),
                    4,
                    -7,
                    {"00 CA 9F 36 00"},
                    {},
                    "",
                    "0"},
        CommandCase{"GetDataHeldBackAnswer",
                    {{"00 CA DF 01 00", {"61 03"}}, {"00 C0 00 00 03", {"DF 01 00 90 00"}}},
                    {},
                    EmvGetData(0xDF01, 3),
                    3,
                    0,
                    {"00 CA DF 01 00", "00 C0 00 00 03"},
                    {},
                    "DF 01 00",
                    "3"},
        CommandCase{"GetDataStatusMappedByTheEmvLayer",
                    {{"00 CA 9F 36 00", {"6A 81"}}},
                    {},
                    EmvGetData(0x9F36, 5),
                    5,
                    -185,
                    {"00 CA 9F 36 00"},
                    {},
                    "",
                    "0"},
        CommandCase{"InternalAuthTag80",
                    {{"00 88 00 01 08 *", {"80 08 " + kCryptogram + " 90 00"}}},
                    {},
                    EmvInternalAuth(1, kChallenge),
                    8,
                    0,
                    {"00 88 00 01 08 " + kChallenge},
                    {},
                    kCryptogram},
        CommandCase{"InternalAuthEleven",
                    {{"00 88 00 02 0B *", {"80 08 " + kCryptogram + " 90 00"}}},
                    {},
                    EmvInternalAuth(2, kChallenge + " 01 02 03"),
                    8,
                    0,
                    {"00 88 00 02 0B " + kChallenge + " 01 02 03"},
                    {},
                    kCryptogram},
        CommandCase{"InternalAuthNineBytesSendsNothing",
                    {},
                    {},
                    EmvInternalAuth(1, kChallenge + " 01"),
                    8,
                    -7,
                    {},
                    {}},
        CommandCase{"InternalAuthShortTagRefused",
                    {{"00 88 00 01 08 *", {"80 07 D1 D2 D3 D4 D5 D6 D7 00 90 00"}}},
                    {},
                    EmvInternalAuth(1, kChallenge),
                    8,
                    -47,
                    {"00 88 00 01 08 " + kChallenge},
                    {}},
        CommandCase{"InternalAuthAnswerBelowTenRefused",
                    {{"00 88 00 01 08 *", {"80 07 D1 D2 D3 D4 D5 D6 D7 90 00"}}},
                    {},
                    EmvInternalAuth(1, kChallenge),
                    8,
                    -47,
                    {"00 88 00 01 08 " + kChallenge},
                    {}},
        CommandCase{"UpdateRecordProprietaryPadsTo48",
                    {{"A4 DC 00 13 2D *", {"90 00"}}},
                    SamScript(0),
                    EmvUpdateRecord(0, 2, k37, true),
                    8,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(0, kEmv37Input + "80 00 00"),
                    "",
                    "0"},
        CommandCase{"UpdateRecordProprietaryWholeBlockOfFill",
                    {{"A4 DC 00 13 30 *", {"90 00"}}},
                    SamScript(0),
                    EmvUpdateRecord(0, 2, k40, false),
                    0,
                    0,
                    {"A4 DC 00 13 30 " + k40 + kMac},
                    SamApdus(0, kEmv40Input + "80 00 00 00 00 00 00 00")},
        CommandCase{"UpdateRecordIsoWithoutFill",
                    {{"A4 DC 00 13 2D *", {"90 00"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        CommandCase{"UpdateRecordFetchesTheCardsAnswer",
                    {{"A4 DC 00 13 2D *", {"61 0A"}}, {"00 C0 00 00 0A", {kAnswer10 + " 90 00"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac, "00 C0 00 00 0A"},
                    SamApdus(1, kEmv37Input),
                    "B1 B2 B3 B4 B5 B6 B7 B8",
                    "1"},
        CommandCase{"UpdateRecordHeldBackAnswerNotWanted",
                    {{"A4 DC 00 13 2D *", {"61 0A"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, false),
                    0,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(1, kEmv37Input)},
        CommandCase{"UpdateRecordAnswerOfNineBytesIgnored",
                    {{"A4 DC 00 13 2D *", {"61 09"}}, {"00 C0 00 00 09", {Run(1, 9) + " 90 00"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac, "00 C0 00 00 09"},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        /* Once the card answered 61 xx the update is done: a GET RESPONSE
         * it refuses only means no certificate. */
        CommandCase{"UpdateRecordDoneWhenGetResponseRefused",
                    {{"A4 DC 00 13 2D *", {"61 0A"}}, {"00 C0 00 00 0A", {"69 85"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    0,
                    {"A4 DC 00 13 2D " + k37 + kMac, "00 C0 00 00 0A"},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        CommandCase{"UpdateRecordAboveCardBalance",
                    {{"A4 DC 00 13 2D *", {"96 02"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    -109,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        CommandCase{"UpdateRecordAboveReadBalance",
                    {{"A4 DC 00 13 2D *", {"96 03"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    -108,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        CommandCase{"UpdateRecordOtherStatusRefused",
                    {{"A4 DC 00 13 2D *", {"69 85"}}},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k37, true),
                    8,
                    -47,
                    {"A4 DC 00 13 2D " + k37 + kMac},
                    SamApdus(1, kEmv37Input),
                    "",
                    "0"},
        CommandCase{"UpdateRecordOf41BytesSendsNothing",
                    {},
                    SamScript(1),
                    EmvUpdateRecord(1, 2, k40 + "FF", true),
                    8,
                    -7,
                    {},
                    {},
                    "",
                    "61166"},
        CommandCase{"UpdateRecordSamFailureSendsNothingToTheCard",
                    {},
                    {{"01 54 00 00 *", {"6A 80"}}},
                    EmvUpdateRecord(0, 2, k37, true),
                    8,
                    -42,
                    {},
                    {"01 54 00 00 30 " + kEmv37Input + "80 00 00"},
                    "",
                    "0"}),
    CaseName);

/* ---- directory depth ---------------------------------------------------- */

TEST(PurseCardSelect, KeepsTheDirectoryDepth)
{
    // The commands in the order of the steps below, one for each. The third move to the parent is
    // listed too: it is sent to the card even though the depth is already 0.
    testcard::ScriptedCard card({{0, "A0A402F1023000", "9000"},
                                 {0, "A0A401F1023000", "9000"},
                                 {0, "A0A400F1023000", "9000"},
                                 {0, "A0A402F1026F00", "6A82"},
                                 {0, "A0A4030000", "9000"},
                                 {0, "A0A4030000", "9000"},
                                 {0, "A0A4030000", "9000"},
                                 {0, "A0A401F1023000", "9000"}});

    struct Step {
        uint16_t p1p2;
        uint16_t id;
        int expected;
        // The depth expected after this step. The steps build on each other, so a row cannot be
        // moved or removed without working out the following ones again.
        int depth;
    };
    // A P1 of 01 or 02 adds one level, 00 selects without changing the level, and 03 takes one
    // away. The depth changes only when the card accepts the command, so the refused 02F1 leaves
    // it at 2. The last row shows that counting goes on properly from 0 after the extra move up:
    // it must reach 1.
    const Step steps[] = {
        {0x02F1, 0x3000, 0, 1}, {0x01F1, 0x3000, 0, 2},
        {0x00F1, 0x3000, 0, 2}, {0x02F1, 0x6F00, -159, 2}, /* a failed SELECT leaves it */
        {0x0300, 0x0000, 0, 1}, {0x0300, 0x0000, 0, 0},
        {0x0300, 0x0000, 0, 0}, /* never below 0 */
        {0x01F1, 0x3000, 0, 1},
    };
    // The transaction is global and the SELECT cases above work on it too, so the depth must be
    // set before the first step counts from it.
    g_purseTransaction.cardDepth = 0;
    for (const Step &s : steps) {
        // Neither the FCI length nor a buffer is given, so each step is a single command and no
        // GET RESPONSE needs a place in the script.
        EXPECT_EQ(s.expected,
                  iPurseCardSelect(&g_purseTransaction, 0, s.p1p2, s.id, nullptr, nullptr))
            << std::hex << s.p1p2 << " " << s.id;
        // Checked after each step and not just at the end, because a level wrongly added could be
        // hidden by a later move to the parent.
        EXPECT_EQ(s.depth, g_purseTransaction.cardDepth) << std::hex << s.p1p2 << " " << s.id;
    }
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command unsent"
                                                           : card.Unexpected().front());
}

} // namespace
