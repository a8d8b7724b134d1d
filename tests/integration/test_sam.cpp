/*
 * test_sam.cpp - the SAM command set against a scripted card in padsim's
 * reader B (slot 1): the exact bytes of every proprietary and ISO command,
 * the answers of both transports (status mapping, reader failures, the
 * T=0 re-send and GET RESPONSE of the ISO SAM), the lengths refused before
 * anything is sent, and power-up with the identification of both SAM kinds.
 *
 * After each call a marker APDU is sent straight through the reader, so a
 * case that expects no APDU proves that the line worked and none arrived
 * before the marker.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

/* n bytes counting up from first, as hex text. */
std::string Run(int first, int n)
{
    // The cast keeps the low eight bits, so a run that passes 0xFF goes on at 0x00. Run(0x40, 12)
    // gives the bytes 0x40 to 0x4B.
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(first + i));
    return Hex(b);
}

/* Answers to reset, protocol 0, no interface bytes: a proprietary SAM with
 * 12 historical bytes, an ISO SAM with 15 ending 0x83 0x9n 0x00. */
const std::string kAtrProprietary = "3B 0C " + Run(0x40, 12);
// Has to stand before kAtrIso: constants of one source file that are built at run time are
// initialised in the order of their definitions. It is kept apart so that the identification cases
// can append other values for the last three historical bytes.
const std::string kIsoHistoricalHead = Run(0x80, 12);
// The low half of 0x0F announces 15 historical bytes: the 12 of the head and the three written
// here. Whoever changes the number of bytes must change that digit with it.
const std::string kAtrIso = "3B 0F " + kIsoHistoricalHead + " 83 91 00";

// Written without spaces, unlike the other constants, because StartSam and ExpectApdus use it as
// it stands and do not pass it through Compact. No script entry in these tests starts with FF, so
// the marker is answered by its own entry alone.
const char kMarker[] = "FFEE0000";

// The spaces in these texts are for the reader only. Compact or H is applied before use, which is
// why kMac can be joined with "90 00" without a space between them.
const std::string kBlock = "01 02 03 04 05 06 07 08";
const std::string kCryptogram = "C1 C2 C3 C4 C5 C6 C7 C8";
const std::string kMac = "A1 A2 A3 A4 A5 A6 A7 A8";

/* An ISO SAM's FCI: 0x6F holding the name and the proprietary template
 * 0xA5 with 0xDF50. */
const std::string kFciValue = "84 02 3F 00 A5 06 DF 50 03 12 34 56";
// The length byte 0x0C is 12: four bytes for the name object 84 02 3F 00 and eight for A5 06 with
// its content. The content of 0xA5 is six bytes, DF 50 03 12 34 56, whose value starts with the 12
// 34 expected as samId after power-up.
const std::string kFci = "6F 0C " + kFciValue;

// One entry of the card's script. A command that ends in "*" leaves the rest of the APDU open,
// which spares a case from spelling out long data twice. The check loses nothing by it, because
// ExpectApdus compares the full bytes received with the list of the case.
struct Apdu {
    std::string command;
    std::vector<std::string> responses; /* successive answers; the last repeats */
};

/* A command call: max is the caller's buffer size; the call reports in
 * *outLength how many bytes it delivered. */
using Call = std::function<int(int max, int *outLength, uint8_t *out)>;

/* Status-only commands deliver nothing; fixed outputs deliver 8 bytes. */
Call StatusOnly(std::function<int()> f)
{
    // The lambda holds its own copy of f, since it is stored in a test parameter and runs long
    // after StatusOnly has returned. The caller's buffer is not handed on, so a null pointer for
    // it does no harm here.
    return [=](int, int *n, uint8_t *) {
        *n = 0;
        // The length was set to 0 before the call, which is right for both outcomes: these
        // commands have no output, and a failure must report 0 as well.
        return f();
    };
}
// For functions that report no length of their own. The wrapper states size on success and 0 on
// failure, and the test then looks for changed bytes from that position on. A function that writes
// a ninth byte, or writes anything before failing, is found that way.
Call Fixed(int size, std::function<int(uint8_t *)> f)
{
    return [=](int, int *n, uint8_t *out) {
        int rc = f(out);
        *n = rc == 0 ? size : 0;
        return rc;
    };
}

// The file is selected and, if readLength is not 0, that many bytes are read from it in a second
// APDU. With id 0x6F62 and readLength 4 the card sees 01 A4 00 00 02 6F 62 and then 01 A0 00 00
// 04. An id whose low byte is zero goes out as one byte, so 0xC300 becomes 01 C3.
Call SelectFile(uint8_t p1, uint16_t id, int readLength)
{
    return [=](int, int *n, uint8_t *out) {
        int rc = iSamSelectFile(SAM_SLOT, p1, id, readLength, out);
        *n = rc == 0 ? readLength : 0;
        return rc;
    };
}
Call LoadBlock(const std::string &block)
{
    // The vector returned by H is a temporary that lives until the end of the full expression, so
    // its data pointer stays valid for the whole call.
    return StatusOnly([=] { return iSamLoadBlock(SAM_SLOT, H(block).data()); });
}
// With no data to send and none to expect, this is the plainest command of the proprietary SAM.
// The transport A cases use it wherever the answer's status or the reader's status alone is to
// decide the result.
Call DeriveKey(uint8_t p1, uint8_t p2)
{
    return StatusOnly([=] { return iSamDeriveKey(SAM_SLOT, p1, p2); });
}
// The length passed is that of data alone. The SAM function adds the eight bytes of the cryptogram
// itself: three bytes of data give the length byte 0x0B, which is 3 + 8.
Call Verify(uint8_t p2, const std::string &data, const std::string &cryptogram)
{
    return StatusOnly([=] {
        // Kept in a named vector because both its address and its size are needed, and both must
        // come from the same object.
        Bytes d = H(data);
        return iSamVerifyCryptogram(SAM_SLOT, p2, d.data(), static_cast<int>(d.size()),
                                    H(cryptogram).data());
    });
}
// Two exchanges stand behind one call: 01 54 carries the data with p2, then 01 5A 00 00 08 fetches
// the MAC. If the first is refused the second must not be sent, which the case with the answer 6A
// 80 proves by its list of one APDU.
Call Mac(uint8_t p2, const std::string &data)
{
    return Fixed(8, [=](uint8_t *out) {
        Bytes d = H(data);
        return iSamComputeMac(SAM_SLOT, p2, static_cast<int>(d.size()), d.data(), out);
    });
}
// The offset travels in the two parameter bytes, high byte first, so 0x0102 with length 24 becomes
// 01 B0 01 02 18. The answer must hold exactly length bytes: three bytes for a length of 2 are a
// failure, not a longer read.
Call ReadBinary(uint16_t offset, int length)
{
    return [=](int, int *n, uint8_t *out) {
        int rc = iSamReadBinary(SAM_SLOT, offset, length, out);
        *n = rc == 0 ? length : 0;
        return rc;
    };
}
// The one wrapper that hands max on and lets the library fill in n itself, so a failing call must
// set the length to 0 on its own. Kind 4 sends 00 A4 00 00 00 and leaves the name out, while kinds
// 0 and 2 send the name under 00 A4 04 with 00 or 02 after it. With fciSelector 1 the caller gets
// the content of 0x6F, with 0 the whole answer. A max of 0 copies nothing and still succeeds; a
// max of 11 for a content of 12 bytes fails.
Call IsoSelect(int kind, const std::string &name, int fciSelector)
{
    return [=](int max, int *n, uint8_t *out) {
        Bytes b = H(name);
        return iSamIsoSelect(kind, b.data(), static_cast<int>(b.size()), max, fciSelector, n, out);
    };
}
// Only p2 and the data are chosen by the caller; 00 22 41 comes from the library. Data in the
// answer is dropped without an error, so 01 02 90 01 counts as success. Forty bytes are accepted,
// and 41 return -7 with nothing sent.
Call IsoEnv(uint8_t p2, const std::string &data)
{
    return StatusOnly([=] {
        Bytes d = H(data);
        return iSamIsoSetSecurityEnv(p2, static_cast<int>(d.size()), d.data());
    });
}
// Asks for eight bytes with 00 84 00 00 08. An answer of four bytes with status 90 00 is still a
// failure, so the caller never takes a half-filled challenge for a whole one.
Call IsoChallenge()
{
    return Fixed(8, [](uint8_t *out) { return iSamIsoGetChallenge(out); });
}
// As with Verify, the length given here leaves the cryptogram out and the length byte sent
// includes it: two bytes of data give 0x0A. The limit is therefore 67 bytes of data, which make 75
// with the cryptogram.
Call IsoAuth(const std::string &data, const std::string &cryptogram)
{
    return StatusOnly([=] {
        Bytes d = H(data);
        return iSamIsoExternalAuth(d.data(), static_cast<int>(d.size()), H(cryptogram).data());
    });
}
// The SAM may answer with more than eight bytes, and the first eight are delivered: of the ten
// bytes 0x90 to 0x99 the caller gets 0x90 to 0x97. Seven bytes are too few and give -60. Data may
// be 67 bytes long, 0x43 in the length byte.
Call IsoChecksum(const std::string &data)
{
    return Fixed(8, [=](uint8_t *out) {
        Bytes d = H(data);
        return iSamIsoComputeChecksum(static_cast<int>(d.size()), d.data(), out);
    });
}
// This call hands the two status bytes to the caller behind the data, so the buffer needs
// expectedLength + 2 bytes. For an expected length of 3 a case sets max to 5 and finds 11 22 33 90
// 05 in it.
Call Exchange(const std::string &command, int expectedLength)
{
    return [=](int, int *n, uint8_t *out) {
        Bytes c = H(command);
        int rc = iSamExchange(SAM_SLOT, static_cast<int>(c.size()), c.data(), expectedLength, out);
        *n = rc == 0 ? expectedLength + 2 : 0;
        return rc;
    };
}

// An aggregate filled by position, so the order of the fields is part of every case below. Only
// the last field has a default, which lets cases without a reader fault leave it out. A new field
// belongs after it, with a default of its own, or each case would have to change.
struct CommandCase {
    const char *name;
    std::string atr;
    std::vector<Apdu> script;
    Call call;
    int max;
    int expected;
    std::vector<std::string> apdus; /* what the SAM must have received */
    std::string output;             /* checked when the call succeeds */
    json overrides = json::array(); /* status overrides of reader B */
};

// Found by googletest through the namespace of its argument, so it must stay in the same namespace
// as the type. It makes a failure message show the name of the case in place of a dump of the
// object's bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

// A test first calls StartSam, then the functions under test, then ExpectApdus once after the last
// command, because that call adds the marker to what the card has received. The reader must be
// powered at that moment, or the marker itself cannot be exchanged.
class SamTest : public PadsimFixture
{
  protected:
    /* padsim with a scripted card in reader B and the library open; the
     * SAM state is library-wide, so each test starts it unpowered. */
    void StartSam(const std::vector<Apdu> &script, const std::string &atr,
                  json overrides = json::array())
    {
        // The marker gets its entry first, so it is answered even when a case has an empty script.
        // json::array is spelled out because a bare brace list becomes an object or an array
        // depending on its content.
        json apdus = json::array({{{"command", kMarker}, {"response", "9000"}}});
        // Entries keep the order of the script, and the answers of an entry keep theirs. The order
        // of the answers decides the cases that get 6C 08 on the first try and data on the second.
        for (const Apdu &a : script) {
            json responses = json::array();
            for (const std::string &r : a.responses)
                responses.push_back(Compact(r));
            apdus.push_back({{"command", Compact(a.command)}, {"responses", responses}});
        }
        json card = {{"model", "scripted"}, {"atr", Compact(atr)}, {"apdus", apdus}};
        // The overrides belong to the reader and not to the card: they stand for faults on the
        // line, where no answer of the card exists.
        json scenario = {{"readers", {{"B", {{"card", card}, {"overrides", overrides}}}}}};
        memset(&g_samState, 0, sizeof(g_samState));
        // A failed ASSERT leaves only this function, not the test that called it. Callers
        // therefore look at HasFatalFailure before they go on.
        ASSERT_TRUE(StartSim(scenario));
        ASSERT_EQ(0, PP_iOpen());
    }

    // Goes through PP_iSCTransmit and so past the SAM functions with their own status mapping.
    // What the call under test left in the SAM state has no say in whether the marker gets
    // through.
    void SendMarker()
    {
        Bytes marker = H(kMarker);
        uint8_t answer[SAM_ANSWER_SIZE];
        uint16_t length = 0;
        // A failure here ends SendMarker alone; ExpectApdus still compares the lists afterwards,
        // so the report shows what the card did receive.
        ASSERT_EQ(0, PP_iSCTransmit(SAM_SLOT, static_cast<uint16_t>(marker.size()), marker.data(),
                                    &length, answer));
        // Two bytes are the status 9000 of the marker's script entry and nothing more. Any other
        // length would mean that this is not the answer to the marker.
        ASSERT_EQ(2, length);
    }

    // Compares the complete list of what the card received, so a missing, repeated, additional or
    // misplaced APDU fails the test. The marker has to be sent before the list is fetched, since
    // it closes the expected list.
    void ExpectApdus(const std::vector<std::string> &apdus)
    {
        SendMarker();
        std::vector<std::string> expected;
        for (const std::string &a : apdus)
            expected.push_back(Compact(a));
        expected.push_back(kMarker);
        EXPECT_EQ(expected, Apdus('B'));
    }

    /* The PIN-pad commands sent, cut to their command letters ("FFB1"). */
    std::vector<std::string> ReaderCommands() const
    {
        // Four hex digits are the first two bytes of a command. The rest is cut off because these
        // checks are about which commands were sent and in what order; the APDUs inside them are
        // compared by ExpectApdus.
        std::vector<std::string> out;
        for (const std::string &c : Commands())
            out.push_back(c.substr(0, 4));
        return out;
    }
};

// One test body serves the four tables Proprietary, TransportA, Iso and TransportB. A new command
// needs a wrapper that returns a Call and a row in one of them, not a test of its own.
class SamCommands : public SamTest, public ::testing::WithParamInterface<CommandCase>
{
};

// The reader is powered through PP_iSCPower and not through iSamPower. Identification would send a
// SELECT to an ISO SAM, which would then stand in the list of APDUs and use up an answer of the
// script.
TEST_P(SamCommands, SendsExactApdusAndDeliversResult)
{
    const CommandCase &c = GetParam();
    StartSam(c.script, c.atr, c.overrides);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, PP_iSCPower(SAM_SLOT, 1));

    /* The caller's buffer of max bytes, followed by a guard that must stay
     * untouched; on failure nothing at all is written. */
    const int kGuard = 32;
    // At least 32 bytes exist even when max is 0, so the pointer handed to the call is valid in
    // every case. The fill value is what the loop at the end looks for.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.max + kGuard), 0xA5);
    // A length no call can sensibly report. If a function returns without setting it, the range
    // check fails after a success and the comparison with 0 fails after an error.
    int outLength = -12345;
    int result = c.call(c.max, &outLength, buffer.data());
    // EXPECT and not ASSERT, so that a wrong result is reported together with the APDUs that led
    // to it.
    EXPECT_EQ(c.expected, result);

    ExpectApdus(c.apdus);
    // The branch follows the result the call gave and not the expected one, so the buffer is
    // checked against what happened even if the line above has already failed.
    if (result == 0) {
        // Both bounds must hold before the length is used: a negative value would become a huge
        // one in the cast to size_t, and one beyond max could lead the comparison past the end of
        // the buffer.
        ASSERT_GE(outLength, 0);
        ASSERT_LE(outLength, c.max);
        EXPECT_EQ(Compact(c.output), Hex(buffer.data(), static_cast<size_t>(outLength)));
    } else {
        EXPECT_EQ(0, outLength);
        // After a failure the whole buffer must be untouched. Starting the loop at 0 ensures that,
        // whatever length the call reported.
        outLength = 0;
    }
    // Covers the unused part of max as well as the guard. For max 64 and an output of 12 bytes,
    // positions 12 to 95 are checked; for a challenge of 8 bytes in a buffer of 8, positions 8 to
    // 39.
    for (size_t i = static_cast<size_t>(outLength); i < buffer.size(); i++)
        ASSERT_EQ(0xA5, buffer[i]) << "written outside the delivered output at " << i;
}

// The names become part of the test names, so within a table they must be unique and hold only
// letters, digits and underscores. googletest rejects others at start-up.
std::string CaseName(const ::testing::TestParamInfo<CommandCase> &info)
{
    return info.param.name;
}

/* ---- proprietary SAM commands ------------------------------------------- */

const std::string k67 = Run(0x10, 67);
// Seventy-five bytes, 0x4B, are the longest data field accepted here. Mac reaches it with its data
// alone, Verify with k67 and the eight bytes of the cryptogram. Appending "FF" to either constant
// gives the first length that is refused.
const std::string k75 = Run(0x10, 75);

// Each limit is tested on both sides: reads of 18 and 19 bytes after a select, 24 and 25 for
// ReadBinary, data of 67 and 68 for Verify, 75 and 76 for Mac. The refusals differ: a read that is
// too long returns -60, data that is too long returns -7. In both cases the empty APDU list proves
// that the length was checked before sending.
INSTANTIATE_TEST_SUITE_P(
    Proprietary, SamCommands,
    ::testing::Values(
        CommandCase{"SelectFileLowByteZeroSendsHighByteOnly",
                    kAtrProprietary,
                    {{"01 A4 02 00 01 C3", {"90 00"}}},
                    SelectFile(0x02, 0xC300, 0),
                    0,
                    0,
                    {"01 A4 02 00 01 C3"},
                    ""},
        CommandCase{"SelectFileSendsBothBytes",
                    kAtrProprietary,
                    {{"01 A4 02 00 02 6F 62", {"90 00"}}},
                    SelectFile(0x02, 0x6F62, 0),
                    0,
                    0,
                    {"01 A4 02 00 02 6F 62"},
                    ""},
        CommandCase{
            "SelectFileThenReadsTheLength",
            kAtrProprietary,
            {{"01 A4 00 00 02 6F 62", {"90 00"}}, {"01 A0 00 00 04", {"11 22 33 44 90 00"}}},
            SelectFile(0x00, 0x6F62, 4),
            4,
            0,
            {"01 A4 00 00 02 6F 62", "01 A0 00 00 04"},
            "11 22 33 44"},
        CommandCase{
            "SelectFileReadsAtMost18",
            kAtrProprietary,
            {{"01 A4 00 00 01 C3", {"90 00"}}, {"01 A0 00 00 12", {Run(0x20, 18) + " 90 00"}}},
            SelectFile(0x00, 0xC300, 18),
            18,
            0,
            {"01 A4 00 00 01 C3", "01 A0 00 00 12"},
            Run(0x20, 18)},
        CommandCase{"SelectFileRead19RefusedBeforeSending",
                    kAtrProprietary,
                    {},
                    SelectFile(0x00, 0xC300, 19),
                    19,
                    -60,
                    {},
                    ""},
        CommandCase{"SelectFileRefusedReadsNothing",
                    kAtrProprietary,
                    {{"01 A4 00 00 02 6F 62", {"6A 82"}}},
                    SelectFile(0x00, 0x6F62, 4),
                    4,
                    -60,
                    {"01 A4 00 00 02 6F 62"},
                    ""},
        CommandCase{"SelectFileShortReadFails",
                    kAtrProprietary,
                    {{"01 A4 00 00 02 6F 62", {"90 00"}}, {"01 A0 00 00 04", {"11 22 33 90 00"}}},
                    SelectFile(0x00, 0x6F62, 4),
                    4,
                    -60,
                    {"01 A4 00 00 02 6F 62", "01 A0 00 00 04"},
                    ""},
        CommandCase{"LoadBlock",
                    kAtrProprietary,
                    {{"01 86 00 00 08 " + kBlock, {"90 00"}}},
                    LoadBlock(kBlock),
                    0,
                    0,
                    {"01 86 00 00 08 " + kBlock},
                    ""},
        CommandCase{"DeriveKey",
                    kAtrProprietary,
                    {{"01 E8 11 22 00", {"90 00"}}},
                    DeriveKey(0x11, 0x22),
                    0,
                    0,
                    {"01 E8 11 22 00"},
                    ""},
        CommandCase{"VerifyCryptogramLengthCountsTheCryptogram",
                    kAtrProprietary,
                    {{"01 4E 00 05 0B AA BB CC " + kCryptogram, {"90 00"}}},
                    Verify(0x05, "AA BB CC", kCryptogram),
                    0,
                    0,
                    {"01 4E 00 05 0B AA BB CC " + kCryptogram},
                    ""},
        CommandCase{"VerifyCryptogramRefused",
                    kAtrProprietary,
                    {{"01 4E 00 05 *", {"6A 80"}}},
                    Verify(0x05, "AA BB CC", kCryptogram),
                    0,
                    -42,
                    {"01 4E 00 05 0B AA BB CC " + kCryptogram},
                    ""},
        CommandCase{"VerifyCryptogram67Bytes",
                    kAtrProprietary,
                    {{"01 4E 00 01 4B *", {"90 00"}}},
                    Verify(0x01, k67, kCryptogram),
                    0,
                    0,
                    {"01 4E 00 01 4B " + k67 + kCryptogram},
                    ""},
        CommandCase{"VerifyCryptogram68BytesRefusedBeforeSending",
                    kAtrProprietary,
                    {},
                    Verify(0x01, k67 + "FF", kCryptogram),
                    0,
                    -7,
                    {},
                    ""},
        CommandCase{
            "ComputeMacSendsDataThenFetchesMac",
            kAtrProprietary,
            {{"01 54 00 03 04 0A 0B 0C 0D", {"90 00"}}, {"01 5A 00 00 08", {kMac + "90 00"}}},
            Mac(0x03, "0A 0B 0C 0D"),
            8,
            0,
            {"01 54 00 03 04 0A 0B 0C 0D", "01 5A 00 00 08"},
            kMac},
        CommandCase{"ComputeMacRefusedDataFetchesNothing",
                    kAtrProprietary,
                    {{"01 54 00 03 *", {"6A 80"}}},
                    Mac(0x03, "0A 0B 0C 0D"),
                    8,
                    -42,
                    {"01 54 00 03 04 0A 0B 0C 0D"},
                    ""},
        CommandCase{"ComputeMacShortMacFails",
                    kAtrProprietary,
                    {{"01 54 00 03 *", {"90 00"}}, {"01 5A 00 00 08", {"A1 A2 A3 A4 90 00"}}},
                    Mac(0x03, "0A 0B 0C 0D"),
                    8,
                    -60,
                    {"01 54 00 03 04 0A 0B 0C 0D", "01 5A 00 00 08"},
                    ""},
        CommandCase{"ComputeMac75Bytes",
                    kAtrProprietary,
                    {{"01 54 00 00 4B *", {"90 00"}}, {"01 5A 00 00 08", {kMac + "90 00"}}},
                    Mac(0x00, k75),
                    8,
                    0,
                    {"01 54 00 00 4B " + k75, "01 5A 00 00 08"},
                    kMac},
        CommandCase{"ComputeMac76BytesRefusedBeforeSending",
                    kAtrProprietary,
                    {},
                    Mac(0x00, k75 + "FF"),
                    8,
                    -7,
                    {},
                    ""},
        CommandCase{"ReadBinary24",
                    kAtrProprietary,
                    {{"01 B0 01 02 18", {Run(0x30, 24) + " 90 00"}}},
                    ReadBinary(0x0102, 24),
                    24,
                    0,
                    {"01 B0 01 02 18"},
                    Run(0x30, 24)},
        CommandCase{"ReadBinary25RefusedBeforeSending",
                    kAtrProprietary,
                    {},
                    ReadBinary(0x0102, 25),
                    25,
                    -60,
                    {},
                    ""},
        CommandCase{"ReadBinaryLongerAnswerFails",
                    kAtrProprietary,
                    {{"01 B0 00 00 02", {"11 22 33 90 00"}}},
                    ReadBinary(0x0000, 2),
                    2,
                    -60,
                    {"01 B0 00 00 02"},
                    ""}),
    CaseName);

/* ---- transport A -------------------------------------------------------- */

json ExchangeStatus(int status)
{
    // A single use is enough and also required: the fault hits the exchange of the command under
    // test and is spent when the marker follows. Without the limit the marker would fail too, and
    // the check for an empty list could not be made.
    return json::array({{{"on", "exchange"}, {"status", status}, {"times", 1}}});
}

// Any status 90 xx is a success, even 90 01. 6A 80 gives -42 where no data came with it; behind
// two data bytes it gives -60, as do 69 85 and data that was not asked for. Of the reader's own
// statuses 2, 3 and 4 become -60, while 5 comes back as -13.
INSTANTIATE_TEST_SUITE_P(TransportA, SamCommands,
                         ::testing::Values(CommandCase{"SecondStatusByteNotLookedAt",
                                                       kAtrProprietary,
                                                       {{"01 E8 00 00 00", {"90 01"}}},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       0,
                                                       {"01 E8 00 00 00"},
                                                       ""},
                                           CommandCase{"ExtraBytesWhenNoneExpected",
                                                       kAtrProprietary,
                                                       {{"01 E8 00 00 00", {"11 22 90 00"}}},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -60,
                                                       {"01 E8 00 00 00"},
                                                       ""},
                                           CommandCase{"Refused6A80",
                                                       kAtrProprietary,
                                                       {{"01 E8 00 00 00", {"6A 80"}}},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -42,
                                                       {"01 E8 00 00 00"},
                                                       ""},
                                           CommandCase{"OtherStatus6985",
                                                       kAtrProprietary,
                                                       {{"01 E8 00 00 00", {"69 85"}}},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -60,
                                                       {"01 E8 00 00 00"},
                                                       ""},
                                           CommandCase{"Refusal6A80AfterDataIsAFailure",
                                                       kAtrProprietary,
                                                       {{"01 B0 00 00 02", {"11 22 6A 80"}}},
                                                       ReadBinary(0x0000, 2),
                                                       2,
                                                       -60,
                                                       {"01 B0 00 00 02"},
                                                       ""},
                                           CommandCase{"AnswerWithStatusGoesToCaller",
                                                       kAtrProprietary,
                                                       {{"01 C0 00 00 03", {"11 22 33 90 05"}}},
                                                       Exchange("01 C0 00 00 03", 3),
                                                       5,
                                                       0,
                                                       {"01 C0 00 00 03"},
                                                       "11 22 33 90 05"},
                                           CommandCase{"ReaderNoCard",
                                                       kAtrProprietary,
                                                       {},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -60,
                                                       {},
                                                       "",
                                                       ExchangeStatus(3)},
                                           CommandCase{"ReaderNotPowered",
                                                       kAtrProprietary,
                                                       {},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -60,
                                                       {},
                                                       "",
                                                       ExchangeStatus(4)},
                                           CommandCase{"ReaderMuteCard",
                                                       kAtrProprietary,
                                                       {},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -60,
                                                       {},
                                                       "",
                                                       ExchangeStatus(2)},
                                           CommandCase{"OtherReaderStatusUnchanged",
                                                       kAtrProprietary,
                                                       {},
                                                       DeriveKey(0x00, 0x00),
                                                       0,
                                                       -13,
                                                       {},
                                                       "",
                                                       ExchangeStatus(5)}),
                         CaseName);

/* ---- ISO SAM commands and transport B ----------------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Iso, SamCommands,
    ::testing::Values(CommandCase{"SelectByKindGivesFciValue",
                                  kAtrIso,
                                  {{"00 A4 00 00 00", {kFci + " 90 00"}}},
                                  IsoSelect(4, "3F 00", 1),
                                  64,
                                  0,
                                  {"00 A4 00 00 00"},
                                  kFciValue},
                      CommandCase{"SelectByNameGivesWholeAnswer",
                                  kAtrIso,
                                  {{"00 A4 04 00 05 A0 00 00 01 02", {kFci + " 90 00"}}},
                                  IsoSelect(0, "A0 00 00 01 02", 0),
                                  64,
                                  0,
                                  {"00 A4 04 00 05 A0 00 00 01 02"},
                                  kFci},
                      CommandCase{"SelectWithoutRoomCopiesNothing",
                                  kAtrIso,
                                  {{"00 A4 04 02 02 3F 00", {kFci + " 90 00"}}},
                                  IsoSelect(2, "3F 00", 1),
                                  0,
                                  0,
                                  {"00 A4 04 02 02 3F 00"},
                                  ""},
                      CommandCase{"SelectWithoutFciTemplate",
                                  kAtrIso,
                                  {{"00 A4 00 00 00", {"84 02 3F 00 90 00"}}},
                                  IsoSelect(4, "", 1),
                                  64,
                                  -60,
                                  {"00 A4 00 00 00"},
                                  ""},
                      CommandCase{"SelectOutputLongerThanMaximum",
                                  kAtrIso,
                                  {{"00 A4 00 00 00", {kFci + " 90 00"}}},
                                  IsoSelect(4, "", 1),
                                  11,
                                  -60,
                                  {"00 A4 00 00 00"},
                                  ""},
                      CommandCase{"SelectOutputFillsMaximum",
                                  kAtrIso,
                                  {{"00 A4 00 00 00", {kFci + " 90 00"}}},
                                  IsoSelect(4, "", 1),
                                  12,
                                  0,
                                  {"00 A4 00 00 00"},
                                  kFciValue},
                      CommandCase{"SetSecurityEnvIgnoresAnswerData",
                                  kAtrIso,
                                  {{"00 22 41 B6 03 83 01 10", {"01 02 90 01"}}},
                                  IsoEnv(0xB6, "83 01 10"),
                                  0,
                                  0,
                                  {"00 22 41 B6 03 83 01 10"},
                                  ""},
                      CommandCase{"SetSecurityEnv40Bytes",
                                  kAtrIso,
                                  {{"00 22 41 A4 28 *", {"90 00"}}},
                                  IsoEnv(0xA4, Run(0x01, 40)),
                                  0,
                                  0,
                                  {"00 22 41 A4 28 " + Run(0x01, 40)},
                                  ""},
                      CommandCase{"SetSecurityEnv41BytesRefusedBeforeSending",
                                  kAtrIso,
                                  {},
                                  IsoEnv(0xA4, Run(0x01, 41)),
                                  0,
                                  -7,
                                  {},
                                  ""},
                      CommandCase{"GetChallenge",
                                  kAtrIso,
                                  {{"00 84 00 00 08", {Run(0x71, 8) + " 90 00"}}},
                                  IsoChallenge(),
                                  8,
                                  0,
                                  {"00 84 00 00 08"},
                                  Run(0x71, 8)},
                      CommandCase{"GetChallengeFourBytesFails",
                                  kAtrIso,
                                  {{"00 84 00 00 08", {"71 72 73 74 90 00"}}},
                                  IsoChallenge(),
                                  8,
                                  -60,
                                  {"00 84 00 00 08"},
                                  ""},
                      CommandCase{"ExternalAuthLengthCountsTheCryptogram",
                                  kAtrIso,
                                  {{"00 82 00 00 0A 01 02 " + kCryptogram, {"90 00"}}},
                                  IsoAuth("01 02", kCryptogram),
                                  0,
                                  0,
                                  {"00 82 00 00 0A 01 02 " + kCryptogram},
                                  ""},
                      CommandCase{"ExternalAuthRefused63",
                                  kAtrIso,
                                  {{"00 82 00 00 *", {"63 C1"}}},
                                  IsoAuth("01 02", kCryptogram),
                                  0,
                                  -42,
                                  {"00 82 00 00 0A 01 02 " + kCryptogram},
                                  ""},
                      CommandCase{"ExternalAuth67Bytes",
                                  kAtrIso,
                                  {{"00 82 00 00 4B *", {"90 00"}}},
                                  IsoAuth(k67, kCryptogram),
                                  0,
                                  0,
                                  {"00 82 00 00 4B " + k67 + kCryptogram},
                                  ""},
                      CommandCase{"ExternalAuth68BytesRefusedBeforeSending",
                                  kAtrIso,
                                  {},
                                  IsoAuth(k67 + "FF", kCryptogram),
                                  0,
                                  -7,
                                  {},
                                  ""},
                      CommandCase{"ChecksumFirstEightBytes",
                                  kAtrIso,
                                  {{"00 2A 8E 80 03 01 02 03", {Run(0x90, 10) + " 90 00"}}},
                                  IsoChecksum("01 02 03"),
                                  8,
                                  0,
                                  {"00 2A 8E 80 03 01 02 03"},
                                  Run(0x90, 8)},
                      CommandCase{"ChecksumSevenBytesFails",
                                  kAtrIso,
                                  {{"00 2A 8E 80 *", {Run(0x90, 7) + " 90 00"}}},
                                  IsoChecksum("01 02 03"),
                                  8,
                                  -60,
                                  {"00 2A 8E 80 03 01 02 03"},
                                  ""},
                      CommandCase{"Checksum67Bytes",
                                  kAtrIso,
                                  {{"00 2A 8E 80 43 *", {Run(0x90, 8) + " 90 00"}}},
                                  IsoChecksum(k67),
                                  8,
                                  0,
                                  {"00 2A 8E 80 43 " + k67},
                                  Run(0x90, 8)},
                      CommandCase{"Checksum68BytesRefusedBeforeSending",
                                  kAtrIso,
                                  {},
                                  IsoChecksum(k67 + "FF"),
                                  8,
                                  -7,
                                  {},
                                  ""}),
    CaseName);

// On 6C xx the command is sent again with xx as its last byte: 00 A4 00 00 00 answered by 6C 0E
// becomes 00 A4 00 00 0E, 14 being the size of kFci. On 61 xx the answer is fetched with 00 C0 00
// 00 xx. Both may follow each other in one call, but a 61 08 in reply to the fetch ends it with
// -60. Unlike transport A, reader status 5 is also -60 here, and 63 00 is a refusal, -42.
INSTANTIATE_TEST_SUITE_P(
    TransportB, SamCommands,
    ::testing::Values(
        CommandCase{"WrongLengthResentWithSamsLength",
                    kAtrIso,
                    {{"00 84 00 00 08", {"6C 08", Run(0x71, 8) + " 90 00"}}},
                    IsoChallenge(),
                    8,
                    0,
                    {"00 84 00 00 08", "00 84 00 00 08"},
                    Run(0x71, 8)},
        CommandCase{"WrongLengthReplacesLastByte",
                    kAtrIso,
                    {{"00 A4 00 00 00", {"6C 0E"}}, {"00 A4 00 00 0E", {kFci + " 90 00"}}},
                    IsoSelect(4, "", 1),
                    64,
                    0,
                    {"00 A4 00 00 00", "00 A4 00 00 0E"},
                    kFciValue},
        CommandCase{"HeldAnswerFetchedWithGetResponse",
                    kAtrIso,
                    {{"00 2A 8E 80 *", {"61 10"}}, {"00 C0 00 00 10", {Run(0x90, 16) + " 90 00"}}},
                    IsoChecksum("01 02 03"),
                    8,
                    0,
                    {"00 2A 8E 80 03 01 02 03", "00 C0 00 00 10"},
                    Run(0x90, 8)},
        CommandCase{
            "WrongLengthThenHeldAnswer",
            kAtrIso,
            {{"00 84 00 00 08", {"6C 08", "61 08"}}, {"00 C0 00 00 08", {Run(0x71, 8) + " 90 00"}}},
            IsoChallenge(),
            8,
            0,
            {"00 84 00 00 08", "00 84 00 00 08", "00 C0 00 00 08"},
            Run(0x71, 8)},
        CommandCase{"SecondHoldIsFinal",
                    kAtrIso,
                    {{"00 84 00 00 08", {"61 08"}}, {"00 C0 00 00 08", {"61 08"}}},
                    IsoChallenge(),
                    8,
                    -60,
                    {"00 84 00 00 08", "00 C0 00 00 08"},
                    ""},
        CommandCase{"Refused63WithoutCounter",
                    kAtrIso,
                    {{"00 2A 8E 80 *", {"63 00"}}},
                    IsoChecksum("01 02 03"),
                    8,
                    -42,
                    {"00 2A 8E 80 03 01 02 03"},
                    ""},
        CommandCase{"OtherStatus6A88",
                    kAtrIso,
                    {{"00 22 41 B6 *", {"6A 88"}}},
                    IsoEnv(0xB6, "83 01 10"),
                    0,
                    -60,
                    {"00 22 41 B6 03 83 01 10"},
                    ""},
        CommandCase{"ReaderNoCard", kAtrIso, {}, IsoChallenge(), 8, -60, {}, "", ExchangeStatus(3)},
        CommandCase{"AnyReaderStatusFails",
                    kAtrIso,
                    {},
                    IsoChallenge(),
                    8,
                    -60,
                    {},
                    "",
                    ExchangeStatus(5)}),
    CaseName);

/* An exchange answer of a single byte, which no scripted card gives: a raw
 * answer of the PIN pad in place of the first exchange. Neither transport
 * takes it for a status. */
TEST_F(SamTest, AnswerShorterThanStatusFails)
{
    // Holds what differs between the two rounds. The commands chosen expect no data, so the lone
    // byte can only be judged as a status, and not as an answer of the wrong length for a read.
    struct Case {
        const char *name;
        std::string atr;
        Call call;
    };
    const Case cases[] = {
        {"transport A", kAtrProprietary, DeriveKey(0x00, 0x00)},
        {"transport B", kAtrIso, IsoEnv(0xB6, "83 01 10")},
    };
    // Each round starts the simulator anew, because the replaced answer is meant for the first
    // exchange of a session.
    for (const Case &c : cases) {
        // Adds the transport's name to any failure below, as both rounds run through the same
        // lines.
        SCOPED_TRACE(c.name);
        /* "FFB5", status 0, unused group, the one response byte 0x90, two more */
        std::string raw = "FFB5" + Hex4(std::string(1, '\0')) + Hex4(std::string(1, '\0')) +
                          Hex4(std::string(1, '\x90')) + "00";
        // The card would answer 9000 by default. An exchange that reached it would therefore
        // succeed, and -60 can be put down to the raw answer.
        json card = {{"atr", Compact(c.atr)}, {"default", "9000"}};
        json scenario = {{"readers", {{"B", {{"card", card}}}}},
                         {"answers", json::array({{{"command", "FFB5"}, {"answer", raw}}})}};
        ASSERT_TRUE(Open(scenario));
        ASSERT_EQ(0, PP_iSCPower(SAM_SLOT, 1));
        // The wrapper writes its length through this pointer, so it must be a real variable,
        // although the value is not checked. The output pointer may be null because StatusOnly
        // does not use it.
        int n = -1;
        EXPECT_EQ(-60, c.call(0, &n, nullptr));
        // Without this event the -60 could stem from some other failure, and the test would pass
        // without having shown the short answer to the library.
        EXPECT_TRUE(
            WaitFor([](const json &e) { return e.value("type", "") == "raw_answer"; }).is_object())
            << "the raw answer was used";
        // The raw answer took the place of the exchange, so the card itself received nothing. No
        // marker is needed, since the event above proves that the line worked.
        EXPECT_TRUE(Apdus('B').empty());
        // Needed inside the loop: the next round opens a simulator and the library again with
        // another card.
        Close();
    }
}

/* ---- power-up and identification ---------------------------------------- */

struct PowerCase {
    // Filled by position like CommandCase. Here the call is the same in every row, so a row
    // describes only the card and what iSamPower must make of it.
    const char *name;
    std::string atr;
    std::vector<Apdu> script;
    int expected;
    // The APDUs sent during identification. Their number also tells the test how many exchange
    // commands the reader must have seen, so an empty list stands for a decision made on the
    // answer to reset alone.
    std::vector<std::string> apdus;
    uint16_t isoSam; /* checked on success */
    // Two bytes as hex text. A proprietary SAM leaves the field as StartSam cleared it, hence 00
    // 00; rows that expect a failure leave the text empty because it is not compared.
    std::string samId;
};

void PrintTo(const PowerCase &c, std::ostream *os)
{
    *os << c.name;
}

// Kept apart from SamCommands because these tests go through iSamPower and look at g_samState and
// the reader commands, which the command tests bypass.
class SamPowerUp : public SamTest, public ::testing::WithParamInterface<PowerCase>
{
};

TEST_P(SamPowerUp, IdentifiesTheSam)
{
    const PowerCase &c = GetParam();
    StartSam(c.script, c.atr);
    if (HasFatalFailure())
        return;

    // A wrong result does not end the test, so the state and the commands below are reported with
    // it.
    EXPECT_EQ(c.expected, iSamPower(&g_samState, 1));
    /* Power off and on, one exchange per APDU; after a failure the SAM is
     * powered off again. */
    std::vector<std::string> commands = {"FFB3", "FFB1"};
    // Adds one exchange command for each expected APDU and none for an empty list. A SAM
    // identified by its SELECT thus gives FFB3, FFB1, FFB5.
    commands.insert(commands.end(), c.apdus.size(), "FFB5");
    if (c.expected == 0) {
        EXPECT_EQ(1, g_samState.powered);
        EXPECT_EQ(c.isoSam, g_samState.isoSam);
        EXPECT_EQ(Compact(c.samId), Hex(g_samState.samId, 2));
    } else {
        EXPECT_EQ(0, g_samState.powered) << "a SAM that was not identified is forgotten";
        commands.push_back("FFB3");
    }
    // Must come before the two steps that follow: switching the reader on again and sending the
    // marker are PIN-pad commands themselves and would appear in the list.
    EXPECT_EQ(commands, ReaderCommands());
    // A failed identification leaves the reader without power, and the marker needs a powered
    // card. The raw power-on brings the line back without a new identification, so no further
    // SELECT gets into the list.
    if (!g_samState.powered) {
        ASSERT_EQ(0, PP_iSCPower(SAM_SLOT, 1)) << "on again for the marker";
    }
    ExpectApdus(c.apdus);
}

// The lengths add up from the inside: five bytes for DF 50 02 AB CD and three for 87 01 01 make
// 08, and the two bytes of A5 08 make 0A. It shows that 0xDF50 may hold just two bytes, may be
// followed by another object and needs no name object before it.
const std::string kFciDf50 = "6F 0A A5 08 DF 50 02 AB CD 87 01 01";

// Fifteen historical bytes mark a candidate for an ISO SAM; twelve or two lead to the proprietary
// kind with no exchange. Of the fifteen, the 13th must be 83, the 14th 9n and the 15th 00, or
// power-up fails before any SELECT. After the SELECT, 0xDF50 must lie in 0xA5 with at least two
// bytes. In the last row the content of 0x6F is 0x41, or 65 bytes: 60 of data, three for DF 50 3C
// and two for A5 3F, one more than the 64 allowed.
INSTANTIATE_TEST_SUITE_P(
    Identification, SamPowerUp,
    ::testing::Values(
        PowerCase{"ProprietaryTwelveHistoricalBytes", kAtrProprietary, {}, 0, {}, 0, "00 00"},
        PowerCase{"ProprietaryAnyOtherCount", "3B 02 14 50", {}, 0, {}, 0, "00 00"},
        PowerCase{"IsoSamIdFromDf50",
                  kAtrIso,
                  {{"00 A4 00 00 00", {kFci + " 90 00"}}},
                  0,
                  {"00 A4 00 00 00"},
                  1,
                  "12 34"},
        PowerCase{"IsoAnyLowNibbleOf9n",
                  "3B 0F " + kIsoHistoricalHead + " 83 9F 00",
                  {{"00 A4 00 00 00", {kFciDf50 + " 90 00"}}},
                  0,
                  {"00 A4 00 00 00"},
                  1,
                  "AB CD"},
        PowerCase{
            "IsoWrong13thByte", "3B 0F " + kIsoHistoricalHead + " 84 91 00", {}, -60, {}, 0, ""},
        PowerCase{
            "IsoWrong14thByte", "3B 0F " + kIsoHistoricalHead + " 83 A1 00", {}, -60, {}, 0, ""},
        PowerCase{
            "IsoWrong15thByte", "3B 0F " + kIsoHistoricalHead + " 83 91 01", {}, -60, {}, 0, ""},
        PowerCase{"IsoSelectRefused",
                  kAtrIso,
                  {{"00 A4 00 00 00", {"6A 82"}}},
                  -60,
                  {"00 A4 00 00 00"},
                  0,
                  ""},
        PowerCase{"IsoNoProprietaryTemplate",
                  kAtrIso,
                  {{"00 A4 00 00 00", {"6F 04 84 02 3F 00 90 00"}}},
                  -60,
                  {"00 A4 00 00 00"},
                  0,
                  ""},
        PowerCase{"IsoNoDf50",
                  kAtrIso,
                  {{"00 A4 00 00 00", {"6F 06 A5 04 87 02 01 01 90 00"}}},
                  -60,
                  {"00 A4 00 00 00"},
                  0,
                  ""},
        PowerCase{"IsoDf50OneByte",
                  kAtrIso,
                  {{"00 A4 00 00 00", {"6F 06 A5 04 DF 50 01 AB 90 00"}}},
                  -60,
                  {"00 A4 00 00 00"},
                  0,
                  ""},
        PowerCase{"IsoFciLongerThan64",
                  kAtrIso,
                  {{"00 A4 00 00 00", {"6F 41 A5 3F DF 50 3C " + Run(0x01, 60) + " 90 00"}}},
                  -60,
                  {"00 A4 00 00 00"},
                  0,
                  ""}),
    [](const ::testing::TestParamInfo<PowerCase> &info) { return std::string(info.param.name); });

// Powering on is idempotent: once the state says powered, iSamPower returns 0 without touching the
// reader. A caller may ask for power before each use and pays for identification once.
TEST_F(SamTest, SecondPowerOnSendsNothing)
{
    StartSam({{"00 A4 00 00 00", {kFci + " 90 00"}}}, kAtrIso);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, iSamPower(&g_samState, 1));
    // Counted after the first power-on, so its commands are in the number and only those of the
    // second call could change it.
    size_t before = Commands().size();
    ASSERT_EQ(0, iSamPower(&g_samState, 1));
    EXPECT_EQ(before, Commands().size()) << "no PIN-pad command at all";
    EXPECT_EQ(1, g_samState.powered);
    EXPECT_EQ("1234", Hex(g_samState.samId, 2));
    ExpectApdus({"00 A4 00 00 00"});
}

// Without a card the power-on itself fails, and there is nothing to identify or switch off. The
// list therefore ends with FFB1, whereas a failed identification adds another FFB3.
TEST_F(SamTest, PowerOnWithoutSamFails)
{
    // Done by hand because this test does not go through StartSam. A powered flag left by an
    // earlier test would make iSamPower return 0 at once.
    memset(&g_samState, 0, sizeof(g_samState));
    ASSERT_TRUE(Open(json::object()));
    EXPECT_EQ(-60, iSamPower(&g_samState, 1));
    EXPECT_EQ(0, g_samState.powered);
    EXPECT_EQ(ReaderCommands(), (std::vector<std::string>{"FFB3", "FFB1"}));
}

TEST_F(SamTest, FailedIdentificationIsRetriedAtTheNextPowerOn)
{
    // The same SELECT is answered with 6A 82 the first time and with the FCI the second time, so
    // one session shows both the failure and the recovery.
    StartSam({{"00 A4 00 00 00", {"6A 82", kFci + " 90 00"}}}, kAtrIso);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(-60, iSamPower(&g_samState, 1));
    EXPECT_EQ(0, g_samState.powered);
    // Works because the failure before it left powered at 0. Had the flag stayed set, this call
    // would return 0 without an exchange, and isoSam and samId would remain unset.
    EXPECT_EQ(0, iSamPower(&g_samState, 1));
    EXPECT_EQ(1, g_samState.powered);
    EXPECT_EQ(1, g_samState.isoSam);
    EXPECT_EQ("1234", Hex(g_samState.samId, 2));
    /* power-up, exchange, power-off after the failure; power-up and exchange again */
    EXPECT_EQ(ReaderCommands(),
              (std::vector<std::string>{"FFB3", "FFB1", "FFB5", "FFB3", "FFB3", "FFB1", "FFB5"}));
    // The SELECT was sent twice, which shows that the second identification asked the card again
    // and did not rely on anything kept from the first.
    ExpectApdus({"00 A4 00 00 00", "00 A4 00 00 00"});
}

// Follows the powered flag through off, on, off and on. A proprietary SAM is used because it is
// identified without an exchange, so the command lists hold power commands alone.
TEST_F(SamTest, PowerOffWhenPowered)
{
    StartSam({}, kAtrProprietary);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(0, iSamPower(&g_samState, 0)) << "not powered: nothing to do";
    // Opening the library has put nothing in this list either, so the commands counted from here
    // on all come from iSamPower.
    EXPECT_TRUE(Commands().empty());

    ASSERT_EQ(0, iSamPower(&g_samState, 1));
    ASSERT_EQ(0, iSamPower(&g_samState, 0));
    EXPECT_EQ(0, g_samState.powered);
    /* mode 2: power off only, no power-on after it */
    EXPECT_EQ(ReaderCommands(), (std::vector<std::string>{"FFB3", "FFB1", "FFB3"}));
    uint8_t historical[32];
    // Starts at a value other than 0, so that the 0 checked below must have been written by the
    // call.
    uint16_t count = 99;
    // Asking for the historical bytes of a reader that is off succeeds with a count of 0.
    // Power-off has dropped the twelve bytes of the earlier answer to reset, so they cannot be
    // taken for those of the next card.
    ASSERT_EQ(0, PP_iSCGetCapabilities(SAM_SLOT, PP_CAP_HISTORICAL, &count, historical));
    EXPECT_EQ(0, count);

    /* the next power-on powers up and identifies afresh */
    ASSERT_EQ(0, iSamPower(&g_samState, 1));
    // The third FFB3 belongs to the second power-on, which starts with a power-off of its own even
    // though the reader is off already.
    EXPECT_EQ(ReaderCommands(), (std::vector<std::string>{"FFB3", "FFB1", "FFB3", "FFB3", "FFB1"}));
}

} // namespace
