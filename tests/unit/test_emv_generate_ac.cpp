/*
 * test_emv_generate_ac.cpp - terminal action analysis and the first
 * GENERATE AC in process, over the card channel's seam with a scripted
 * card in slot 0 and a scripted SAM in slot 1 (powered over the fake
 * line): the denial codes against the TVR, "Z1", the reference control,
 * the CDOL1 data with the TC hash, the card's cryptogram type, and the
 * SAM's verification of a domestic ARQC with its key derivation blocks
 * and the padded cryptogram input.
 *
 * Each case fills the data store as the flow leaves it, runs the analysis
 * and checks the result and the exact commands each slot received, in
 * order, and that nothing more was sent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "emv/emv.h"
#include "fake_pad_open.h"
#include "hex4_text.h"
#include "padlink.h"
#include "sam/sam.h"
#include "scripted_card.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

// Takes a count of bytes, not digits: each byte is two hex digits, so Zeros(12) gives 24
// characters.
std::string Zeros(int n)
{
    return std::string(static_cast<size_t>(2 * n), '0');
}

/* ---- the card ----------------------------------------------------------- */

const char kAip[] = "5800";
const char kPan[] = "4000123456789012";
// Each entry is a tag followed by a one-byte length. The lengths add up to 6+6+2+5+2+3+1+4 = 29
// bytes, which is the data length of GENERATE AC in every case that keeps this list.
const char kCdol1[] = "9F0206 9F0306 9F1A02 9505 5F2A02 9A03 9C01 9F3704";

/* The CDOL1 data for a TVR: amounts, country, TVR, currency, date, type
 * and the unpredictable number of the fixture. */
std::string CdolData(const char *tvr)
{
    // The fields follow the order of kCdol1 and have to change with it. Fill stores no amounts
    // (0x9F02, 0x9F03) and no type (0x9C), so those are expected as zeros; the other values repeat
    // what Fill puts in the store.
    return Zeros(12) + "0076" + tvr + "0986" + "040615" + "00" + "11223344";
}

// Byte 4 is 0x80 (floor limit exceeded) plus 0x08 (forced online) = 0x88. A preset of 4000000000
// therefore reaches the card as 4000008800.
const char kTvrOnline[] = "0000008800"; /* after the analysis, nothing else set */
// Built at start-up, as are kGacOnline and kCases, which use it. Initialisation follows the order
// of definition within a file, so these have to stay in this order.
const std::string kData = CdolData(kTvrOnline);
const char kAc[] = "1122334455667788";
// The first byte counts the six that follow. The NoSam cases each spoil one thing: the leading
// length (05), the third byte (0A for 0C), or the size, where one byte less makes the whole answer
// value 17 bytes instead of 18.
const char kIad[] = "06010C03A00000";

/* A format 1 answer of CID, ATC 0001, the AC and the IAD. */
std::string Answer(const char *cid, const std::string &iad = kIad)
{
    // With the default IAD the value is 1+2+8+7 = 18 bytes. The oversized case passes an IAD of
    // 4+55 = 59 bytes, whose own length byte 0x3A = 58 is consistent, so the value becomes 70
    // bytes and only the total size is at fault.
    const std::string value = std::string(cid) + "0001" + kAc + iad;
    return "80" + Lc(value) + value + "9000";
}

// P1 is the reference control: "80" asks for an ARQC and "00" for an AAC, the terminal's own
// refusal. Cases where the denial codes match the TVR expect "00" here, even when the card then
// answers with an ARQC.
std::string GenerateAc(const char *p1, const std::string &data)
{
    return std::string("80AE") + p1 + "00" + Lc(data) + Compact(data);
}

using Objects = std::vector<std::pair<uint16_t, std::string>>;

/* The card's objects; a case replaces or drops some (an empty value
 * drops the tag). */
Objects Card(const Objects &changes = {})
{
    // The defaults are enough for a full SAM verification: the CDOL1, the PAN and the PAN sequence
    // number. Each case gets its own copy to change.
    Objects card = {{0x8C, kCdol1}, {0x5A, kPan}, {0x5F34, "01"}};
    for (const auto &c : changes) {
        bool found = false;
        for (auto it = card.begin(); it != card.end(); ++it) {
            if (it->first == c.first) {
                found = true;
                // The erase invalidates the iterator, so the loop has to be left right after it,
                // which the break below does.
                if (c.second.empty())
                    card.erase(it);
                else
                    it->second = c.second;
                break;
            }
        }
        // Dropping a tag that the defaults do not hold has no effect; without the second test it
        // would be added with an empty value.
        if (!found && !c.second.empty())
            card.push_back(c);
    }
    return card;
}

/* ---- the SAM ------------------------------------------------------------ */

const char kSamAtr[] = "3B021450";                                /* proprietary */
// The second byte, 0x0F, announces 15 historical bytes: twelve zeros and 83 91 00. In kSamAtr the
// 0x02 announces two. With this answer to reset the case expects one ISO select, no cryptogram
// check and still a result of 0.
const char kIsoSamAtr[] = "3B0F 000000000000000000000000 839100"; /* 15 bytes */
const char kSelectDomestic[] = "01A40200026F62";
const char kSelectKeys[] = "01A4020001C3";
// Eight data bytes: the first three of the PAN (40 00 12), the 0076 that the fixture also stores
// as country, and three zeros. It needs no sequence number, so a card without 0x5F34 still gets as
// far as kDeriveA.
const char kBlockA[] = "0186000008 400012 0076 000000";
const char kDeriveA[] = "01E8000200";
// The PAN filled to eight bytes and stripped of its first, then the sequence number 01. A PAN of
// 400012345678 becomes 40 00 12 34 56 78 FF FF, so the block starts with 00 12 34 56 78 FF FF.
const char kBlockB[] = "0186000008 00123456789012 01";
const char kDeriveB[] = "01E8010200";
// Unlike the first two blocks, this one has no derive command after it; the verify command follows
// directly.
const char kBlockC[] = "0186000008 0000000000000000";

/* The cryptogram input of the CDOL1 data: AIP, ATC, IAD bytes 4 to 7,
 * zeros to a multiple of 8; and the verify command with the AC. */
std::string VerifyCommand(const std::string &data)
{
    // The usual 29 bytes of data grow by 2+2+4 to 37, are padded to 40, and the AC makes a body of
    // 48. In the boundary cases 33 bytes give 41 and take seven zeros, 56 give exactly 64 and take
    // none, and 57 give 65, which would pad to 72.
    std::string input = Compact(data) + kAip + "0001" + "03A00000";
    while ((input.size() / 2) % 8 != 0)
        input += "00";
    const std::string body = input + kAc;
    return "014E0000" + Lc(body) + body;
}

// The complete exchange for an accepted cryptogram: two selects, two blocks each with its
// derivation, the zero block and the verification. The order is checked, and cases that stop early
// take a prefix of it.
std::vector<std::string> SamSequence(const std::string &data)
{
    return {kSelectDomestic, kSelectKeys, kBlockA, kDeriveA,
            kBlockB,         kDeriveB,    kBlockC, VerifyCommand(data)};
}

std::vector<std::string> First(std::vector<std::string> v, size_t n)
{
    // n may not exceed the size of the list, or empty commands would be appended. Of the eight SAM
    // commands, 2 remain when the PAN is missing, 4 when the sequence number is, and 7 when the
    // cryptogram input is too long.
    v.resize(n);
    return v;
}

/* ---- cases -------------------------------------------------------------- */

struct AcCase {
    // Also becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    uint8_t area;
    // The TVR before the analysis; the commands carry it with 0x88 added in byte 4.
    const char *tvrPreset;
    Objects card;
    // A trailing * in a command stands for any remainder, as in "014E*".
    std::vector<std::pair<std::string, std::string>> cardScript; /* command, answer */
    const char *samAtr;
    // Only the answers that differ from a plain 9000; Expected adds the general acknowledgement.
    std::vector<std::pair<std::string, std::string>> samScript;
    // 0 also covers the cases where an ARQC is accepted without asking the SAM, such as an
    // international card.
    int expected;
    std::vector<std::string> apdusA;
    std::vector<std::string> apdusB;
    // False when the card itself declines with a TC or an AAC: the result is the same
    // PP_RC_DECLINED, but no response code is stored.
    bool declinedByTerminal; /* tag 0x8A "Z1" stored */
};

// GoogleTest finds this overload by the parameter's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const AcCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kGacOnline = GenerateAc("80", kData);

// A tag that Fill never stores, so its data are expected as zeros: 0x38 asks for 56 bytes and, in
// the next one, 0x39 for 57, the two sides of the 64-byte limit once the 8 bytes of AIP, ATC and
// IAD are added.
const std::string kCdol56 = "DF0138";
const std::string kCdol57 = "DF0139";
// Expected for 0x98 when the card has no TDOL (0x97), so nothing is hashed. Both hashes are 20
// bytes, the 0x14 that "9814" requests in the CDOL1.
const char kTcHashEmpty[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
const char kTcHashOfUn[] = "FC9DEF6A4F847576458241BF11C2A906140B1DB2"; /* of 11223344 */

// Entries are filled by position, so they follow the field order of AcCase. For the issuer denial
// codes, 0000000800 has its only bit in common with the 0x88 set by the analysis itself, so a
// blank preset is still declined. FFDFFF77FF is the opposite: against the TVR 0020008800, DF
// leaves out 20 and 77 leaves out 88, so the AND is zero in every byte and the transaction goes
// online. A denial code of four bytes, or a missing CDOL1, ends the analysis before any command is
// sent.
const AcCase kCases[] = {
    {"DomesticArqcVerifiedBySam",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     SamSequence(kData),
     false},
    {"SamRefusesTheCryptogram",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {{"014E*", "6A80"}},
     PP_RC_SAM_REFUSED,
     {kGacOnline},
     SamSequence(kData),
     false},
    {"SamSelectFailsAtOnce",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {{"01A4*", "6A82"}},
     PP_RC_SAM_FAILURE,
     {kGacOnline},
     {kSelectDomestic},
     false},
    {"Cid0xC0TakenAsArqc",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("C0")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     SamSequence(kData),
     false},
    {"InternationalCardNoSam",
     AREA_INTERNATIONAL,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {},
     false},
    {"UnknownAreaNoSam",
     AREA_UNKNOWN,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {},
     false},
    {"OtherCryptogramVersionNoSam",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80", "06010A03A00000")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {},
     false},
    {"ShortIadLengthNoSam",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80", "05010C03A00000")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {},
     false},
    {"AnswerOfSeventeenBytesNoSam",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80", "06010C03A000")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {},
     false},
    {"IsoSamNotAskedToVerify",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80")}},
     kIsoSamAtr,
     {{"00A4000000", "6F07A505DF50021234 9000"}},
     0,
     {kGacOnline},
     {"00A4000000"},
     false},
    {"CardAnswersTc",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("40")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {kGacOnline},
     {},
     false},
    {"CardAnswersAac",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("00")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {kGacOnline},
     {},
     false},
    {"EmptyAnswerRefused",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, "8000 9000"}},
     kSamAtr,
     {},
     PP_RC_EMV_TEMPLATE,
     {kGacOnline},
     {},
     false},
    {"AnswerOverSixtyFourBytesRefused",
     AREA_DOMESTIC,
     "0000000000",
     Card(),
     {{kGacOnline, Answer("80", "3A010C03" + Zeros(55))}},
     kSamAtr,
     {},
     PP_RC_TOO_LONG,
     {kGacOnline},
     {},
     false},
    {"SdaFailedDeclinedByTerminal",
     AREA_DOMESTIC,
     "4000000000",
     Card(),
     {{GenerateAc("00", CdolData("4000008800")), Answer("00")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {GenerateAc("00", CdolData("4000008800"))},
     {},
     true},
    {"DeclinedEvenIfCardSendsArqc",
     AREA_DOMESTIC,
     "0800000000",
     Card(),
     {{GenerateAc("00", CdolData("0800008800")), Answer("80")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {GenerateAc("00", CdolData("0800008800"))},
     {},
     true},
    {"IssuerDenialMatchesTvrByte5",
     AREA_INTERNATIONAL,
     "0000000008",
     Card({{0x9F0E, "0000000008"}}),
     {{GenerateAc("00", CdolData("0000008808")), Answer("00")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {GenerateAc("00", CdolData("0000008808"))},
     {},
     true},
    {"IssuerDenialOfForcedOnline",
     AREA_INTERNATIONAL,
     "0000000000",
     Card({{0x9F0E, "0000000800"}}),
     {{GenerateAc("00", kData), Answer("00")}},
     kSamAtr,
     {},
     PP_RC_DECLINED,
     {GenerateAc("00", kData)},
     {},
     true},
    {"IssuerDenialWithoutCommonBits",
     AREA_INTERNATIONAL,
     "0020000000",
     Card({{0x9F0E, "FFDF FF77 FF"}}),
     {{GenerateAc("80", CdolData("0020008800")), Answer("80")}},
     kSamAtr,
     {},
     0,
     {GenerateAc("80", CdolData("0020008800"))},
     {},
     false},
    {"IssuerDenialOfFourBytes",
     AREA_INTERNATIONAL,
     "0000000000",
     Card({{0x9F0E, "00000000"}}),
     {},
     kSamAtr,
     {},
     PP_RC_CARD_DATA,
     {},
     {},
     false},
    {"NoCdol1",
     AREA_INTERNATIONAL,
     "0000000000",
     Card({{0x8C, ""}}),
     {},
     kSamAtr,
     {},
     PP_RC_CARD_DATA,
     {},
     {},
     false},
    {"TcHashOfEmptyTdol",
     AREA_INTERNATIONAL,
     "0000000000",
     Card({{0x8C, "9814 9F3704"}}),
     {{GenerateAc("80", std::string(kTcHashEmpty) + "11223344"), Answer("80")}},
     kSamAtr,
     {},
     0,
     {GenerateAc("80", std::string(kTcHashEmpty) + "11223344")},
     {},
     false},
    {"TcHashOfTheTdolData",
     AREA_INTERNATIONAL,
     "0000000000",
     Card({{0x8C, "9F3704 9814"}, {0x97, "9F3704"}}),
     {{GenerateAc("80", std::string("11223344") + kTcHashOfUn), Answer("80")}},
     kSamAtr,
     {},
     0,
     {GenerateAc("80", std::string("11223344") + kTcHashOfUn)},
     {},
     false},
    {"PanMissingForTheSam",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x5A, ""}}),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     PP_RC_TOO_LONG,
     {kGacOnline},
     First(SamSequence(kData), 2),
     false},
    {"PanSequenceNumberMissing",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x5F34, ""}}),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     PP_RC_CARD_DATA,
     {kGacOnline},
     First(SamSequence(kData), 4),
     false},
    {"ShortPanPaddedInTheBlocks",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x5A, "400012345678"}}),
     {{kGacOnline, Answer("80")}},
     kSamAtr,
     {},
     0,
     {kGacOnline},
     {kSelectDomestic, kSelectKeys, kBlockA, kDeriveA, "0186000008 0012345678FFFF 01", kDeriveB,
      kBlockC, VerifyCommand(kData)},
     false},
    {"CryptogramInputPaddedWithSevenZeros",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x8C, "DF0121"}}),
     {{GenerateAc("80", Zeros(33)), Answer("80")}},
     kSamAtr,
     {},
     0,
     {GenerateAc("80", Zeros(33))},
     SamSequence(Zeros(33)),
     false},
    {"CryptogramInputOfSixtyFourBytes",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x8C, kCdol56}}),
     {{GenerateAc("80", Zeros(56)), Answer("80")}},
     kSamAtr,
     {},
     0,
     {GenerateAc("80", Zeros(56))},
     SamSequence(Zeros(56)),
     false},
    {"CryptogramInputOverSixtyFourBytesRefused",
     AREA_DOMESTIC,
     "0000000000",
     Card({{0x8C, kCdol57}}),
     {{GenerateAc("80", Zeros(57)), Answer("80")}},
     kSamAtr,
     {},
     PP_RC_TOO_LONG,
     {GenerateAc("80", Zeros(57))},
     First(SamSequence(Zeros(57)), 7),
     false},
};

/* The exchanges of both slots: the card's GENERATE AC comes before
 * anything the SAM is asked. The SAM acknowledges what its script does
 * not answer otherwise. */
std::vector<testcard::Exchange> Expected(const AcCase &c)
{
    std::vector<testcard::Answers> card, sam;
    for (const auto &e : c.cardScript)
        card.push_back({e.first, {e.second}});
    for (const auto &e : c.samScript)
        sam.push_back({e.first, {e.second}});
    // Has to stay after the case's own entries: a verify command fits both "014E*" and "01*", and
    // the refusal has to win. The ISO select starts with 00, so it is not covered here and its
    // case scripts the answer.
    sam.push_back({"01*", {"9000"}});
    // The slots are joined into one list, so a SAM command sent before the card has answered
    // counts as unexpected.
    std::vector<testcard::Exchange> exchanges = testcard::Answered(0, card, c.apdusA);
    for (const testcard::Exchange &e : testcard::Answered(SAM_SLOT, sam, c.apdusB))
        exchanges.push_back(e);
    return exchanges;
}

// The SAM state, the data store, the flow values and the area are globals shared with the code
// under test, so they are reset around each case to keep one from affecting the next.
class GenerateAcTest : public FakePadOpen, public ::testing::WithParamInterface<AcCase>
{
  protected:
    void SetUp() override
    {
        FakePadOpen::SetUp();
        // Starts with a SAM not yet powered; the test only prepares the power-on answer, and the
        // power-on itself is left to the analysis.
        g_samState = SamState{};
    }
    // The SAM is switched off first, while the fake pad is still open and g_samState still
    // describes it; only then is the state cleared and the pad closed.
    void TearDown() override
    {
        (void)iSamPower(&g_samState, SAM_POWER_OFF);
        vEmvStoreClear();
        g_emvFlow = EmvFlowValues{};
        g_transactionArea = AREA_UNKNOWN;
        g_samState = SamState{};
        FakePadOpen::TearDown();
    }

    /* The store as the flow leaves it before the analysis. */
    void Fill(const AcCase &c)
    {
        // The TVR, TSI and AIP are also passed with their g_emvFlow members, which is how the test
        // can read the TVR after the analysis. The other objects go into the store alone.
        const Bytes tvr = H(c.tvrPreset);
        const Bytes tsi = H("E800");
        const Bytes aip = H(kAip);
        vEmvStoreClear();
        ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, tvr.data(), &g_emvFlow.tvr));
        ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, tsi.data(), &g_emvFlow.tsi));
        ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aip.data(), &g_emvFlow.aip));
        // These values have to agree with the ones written out in CdolData, or every expected
        // GENERATE AC would differ.
        const std::pair<uint16_t, const char *> terminal[] = {
            {0x9F1A, "0076"}, {0x5F2A, "0986"}, {0x9A, "040615"}, {0x9F37, "11223344"}};
        for (const auto &t : terminal) {
            const Bytes v = H(t.second);
            ASSERT_EQ(0, iEmvStoreAdd(t.first, static_cast<int16_t>(v.size()), v.data(), nullptr));
        }
        // The card's objects come last and are the only part of the store, apart from the TVR,
        // that varies between cases. A failed add prints the tag in hex.
        for (const auto &o : c.card) {
            const Bytes v = H(o.second);
            ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(v.size()), v.data(), nullptr))
                << std::hex << o.first;
        }
        g_transactionArea = c.area;
    }
};

/* The PAN output of an accepted cryptogram: the digits of tag 0x5A. */
std::string PanOutput(const Objects &card)
{
    // The digits end at the first F of the padding; without one, find returns npos and substr
    // keeps them all. The empty result is not compared in any case, since the one without a PAN
    // expects an error.
    for (const auto &o : card) {
        if (o.first == 0x5A) {
            const std::string digits = Compact(o.second);
            return digits.substr(0, digits.find('F'));
        }
    }
    return "";
}

TEST_P(GenerateAcTest, ApdusOfCardAndSam)
{
    const AcCase &c = GetParam();
    /* The SAM in slot 1 answers its power-on with the case's answer to
     * reset. */
    fakeline::AckAll({{"87", "87UNIT"}, {"FFB3", "FFB3"}, {"FFB1", PowerOnAnswer(H(c.samAtr))}});
    // The script has to be in place before the analysis runs, because it supplies the answers of
    // both slots.
    testcard::ScriptedCard card(Expected(c));
    Fill(c);
    // An ASSERT inside Fill only returns from Fill, so the test has to stop here itself rather
    // than run on a half-filled store.
    if (HasFatalFailure())
        return;

    // Twenty marks and a terminator: if the analysis fails, the buffer has to come back with all
    // twenty still there, which shows that no digit of the PAN was written.
    std::vector<char> pan(21, 'x');
    pan.back() = '\0';
    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    record.pan = pan.data();

    EXPECT_EQ(c.expected, iTerminalActionAnalysis(&record));
    // Fails both for a command outside the script, whose text is then shown, and for an expected
    // one that never came.
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());

    /* TVR byte 4: floor limit exceeded and forced online, before the
     * analysis, whatever came of it. */
    EXPECT_EQ(0x88, EMV_BYTE(g_emvFlow.tvr, 4) & 0x88);
    // The store is expected to return 1 for a tag it holds and 0 for an absent one, so this also
    // checks that no "Z1" is left when the card or the SAM caused the failure.
    const uint8_t *z1 = nullptr;
    int16_t z1Length = 0;
    EXPECT_EQ(c.declinedByTerminal ? 1 : 0, iEmvStoreGet(0x8A, &z1Length, &z1));
    if (c.declinedByTerminal) {
        // An ASSERT, because the comparison below reads two bytes through z1.
        ASSERT_EQ(2, z1Length);
        EXPECT_EQ(0, std::memcmp(z1, "Z1", 2));
    }
    /* The card data go out only after an accepted cryptogram. */
    EXPECT_EQ(c.expected == 0 ? PanOutput(c.card) : std::string(20, 'x'), std::string(pan.data()));
}

INSTANTIATE_TEST_SUITE_P(Cases, GenerateAcTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AcCase> &info) {
                             // Gives each case a readable name to filter by, for example
                             // Cases/GenerateAcTest.ApdusOfCardAndSam/CardAnswersTc, instead of an
                             // index that shifts when cases are inserted.
                             return std::string(info.param.name);
                         });

} // namespace
