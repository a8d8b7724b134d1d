/*
 * test_emv_offline_pin.cpp - offline plaintext PIN verification and the
 * CVM rules that use it, against padsim: a scripted card in reader A
 * answers GET DATA of the PIN Try Counter and the VERIFY that the PIN pad
 * builds from padsim's "offlinePin" outcomes.
 *
 * Each case checks the result, the exact screens in order (the wrong-PIN
 * messages and the closing "  PROCESSANDO") and the exact APDUs the card
 * received, so that a prompt or a VERIFY that should not happen shows.
 */
#include <gtest/gtest.h>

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

// Plays PIN entries against a scripted card and compares what the library returns, shows and sends
// with rows of expected values. Start opens the simulator with the card's answers and the PIN
// pad's outcomes and powers the card; the call under test then runs, and the recorded screens and
// APDUs are read back. One table calls iOfflinePinVerification directly. The other goes through
// iCardholderVerification, so it first needs the TVR, TSI, AIP and CVM list in the EMV store, and
// g_emvFlow pointing at the first three of them.
const char kGetCounter[] = "80CA9F1700";
const char kCounter3[] = "9F1701039000";
const char kCounter0[] = "9F1701009000";

/* The VERIFY the PIN pad sends for the PIN 1234 (or 1111) with P2. */
std::string Verify(const char *p2, const char *pin = "1234")
{
    // After the header come Lc 08 and an eight-byte PIN block: 2 marks the format, 4 the PIN
    // length, then the digits and F padding. PIN 1234 gives 24 12 34 FF FF FF FF FF. The length is
    // fixed in the text, so pin must have four digits.
    return std::string("002000") + p2 + "0824" + pin + "FFFFFFFFFF";
}

/* Each PIN prompt is two screens: the first line by the display command,
 * then the PIN pad's own prompt with its empty second line. The marker
 * kPrompt stands for both in the tables. */
const char kPrompt[] = "<prompt>";
const char kPromptScreen[] = "DIGITE A SENHA\n";
const char kTryAgain[] = "SENHA INCORRETA!\nTente novamente.";
const char kLastTry[] = "SENHA INCORRETA!\nProxima bloqueia";
const char kBlocked[] = "SENHA INCORRETA!\nSenha bloqueada.";
const char kProcessing[] = "  PROCESSANDO\n";

/* The card: its answer to GET DATA 9F17 and its answers to successive
 * VERIFY commands (of either P2). */
struct CardScript {
    std::string counterAnswer;
    std::vector<std::string> verifyAnswers;
};

json CardJson(const CardScript &s)
{
    json verify = json::array();
    for (const std::string &a : s.verifyAnswers)
        verify.push_back(a);
    // A script with no VERIFY answers still gets one, 6D00 (instruction not supported), so the
    // response list is not empty even where no VERIFY is expected.
    if (verify.empty())
        verify.push_back("6D00");
    return {{"model", "scripted"},
            {"atr", "3B021450"},
            {"apdus",
             {{{"command", kGetCounter}, {"response", s.counterAnswer}},
              {{"command", "002000??08*"}, {"responses", verify}}}}};
}

class OfflinePinTest : public PadsimFixture
{
  protected:
    /* padsim with the card in reader A and the PIN outcomes, the library
     * open and the card powered. */
    void Start(const CardScript &script, const json &outcomes, const std::string &extraIni = "")
    {
        json scenario = {{"offlinePin", outcomes},
                         {"readers", {{"A", {{"card", CardJson(script)}}}}}};
        ASSERT_TRUE(Open(scenario, extraIni));
        ASSERT_EQ(0, PP_iSCPower(0, 0));
    }

    /* Screens, once the last expected one has been recorded. */
    std::vector<std::string> ScreensEndingWith(const std::vector<std::string> &expected)
    {
        // With no screen expected there is nothing to wait for, and the screens recorded so far
        // are returned as they are.
        if (!expected.empty()) {
            const std::string last = expected.back();
            WaitFor([&](const json &e) {
                if (e.value("type", "") != "screen")
                    return false;
                std::string l1 = e.value("line1", ""), l2 = e.value("line2", "");
                // Trailing blanks are cut from both lines to match the constants above, so a
                // prompt with a blank second line becomes "DIGITE A SENHA\n". Leading blanks stay,
                // as "  PROCESSANDO" needs them.
                while (!l1.empty() && l1.back() == ' ')
                    l1.pop_back();
                while (!l2.empty() && l2.back() == ' ')
                    l2.pop_back();
                return l1 + "\n" + l2 == last;
            });
        }
        // The result of the wait is not checked here: a screen that did not come shows as a
        // difference when the caller compares the lists.
        return Screens();
    }
};

/* ---- iOfflinePinVerification -------------------------------------------- */

struct PinCase {
    const char *name;
    // 1 gives a VERIFY with P2 80, 0 one with P2 01.
    int selector;
    CardScript card;
    json outcomes;
    int expected;
    std::vector<std::string> screens;
    std::vector<std::string> apdus;
};

// GoogleTest finds this by its name and prints the case's name on a failure instead of the raw
// bytes of the structure.
void PrintTo(const PinCase &c, std::ostream *os)
{
    *os << c.name;
}

// The last digit of 63Cx is the number of tries left and picks the message: 63C2 shows kTryAgain,
// 63C1 kLastTry, 63C0 kBlocked, and the last ends with PP_RC_EMV_6983. A card that answers 6983
// itself gives the same result without the kBlocked screen. A counter that is refused or cannot be
// read does not stop the entry, but a zero or an overlong one ends it before any prompt. Cancelled
// entries leave out the closing screen.
const PinCase kPinCases[] = {
    {"RightPin",
     1,
     {kCounter3, {"9000"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"PurseSelectorUsesP2Of01",
     0,
     {kCounter3, {"9000"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("01")}},
    {"StatusWithAnySecondByteAccepted",
     1,
     {kCounter3, {"9001"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"WrongThenRight",
     1,
     {kCounter3, {"63C2", "9000"}},
     {"1111", "1234"},
     0,
     {kPrompt, kTryAgain, kPrompt, kProcessing},
     {kGetCounter, Verify("80", "1111"), Verify("80")}},
    {"WrongUntilBlocked",
     1,
     {kCounter3, {"63C2", "63C1", "63C0"}},
     {"1111", "1111", "1111"},
     PP_RC_EMV_6983,
     {kPrompt, kTryAgain, kPrompt, kLastTry, kPrompt, kBlocked, kProcessing},
     {kGetCounter, Verify("80", "1111"), Verify("80", "1111"), Verify("80", "1111")}},
    {"LastTryWrongAtOnce",
     1,
     {kCounter3, {"63C0"}},
     {"1111"},
     PP_RC_EMV_6983,
     {kPrompt, kBlocked, kProcessing},
     {kGetCounter, Verify("80", "1111")}},
    {"CounterZeroBeforeAnyPrompt",
     1,
     {kCounter0, {"9000"}},
     {"1234"},
     PP_RC_EMV_6983,
     {},
     {kGetCounter}},
    {"CounterRefusedCountsAsUnknown",
     1,
     {"6A88", {"9000"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"CounterAnswerWithoutTheTag",
     1,
     {"9F36020001 9000", {"9000"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"CounterAnswerNotWalkable",
     1,
     {"9F1705 01 9000", {"9000"}},
     {"1234"},
     0,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"CounterLongerThanFiveBytesEndsAtOnce",
     1,
     {"9F1706010203040506 9000", {"9000"}},
     {"1234"},
     PP_RC_TOO_LONG,
     {},
     {kGetCounter}},
    {"PinBlocked6983",
     1,
     {kCounter3, {"6983"}},
     {"1234"},
     PP_RC_EMV_6983,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"ReferenceDataInvalidated6984",
     1,
     {kCounter3, {"6984"}},
     {"1234"},
     PP_RC_EMV_6984,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"OtherStatusRefused",
     1,
     {kCounter3, {"6985"}},
     {"1234"},
     PP_RC_CARD_REFUSED,
     {kPrompt, kProcessing},
     {kGetCounter, Verify("80")}},
    {"CancelAtThePinPad",
     1,
     {kCounter3, {"9000"}},
     {"cancel"},
     PP_RC_CANCELLED,
     {kPrompt},
     {kGetCounter}},
    {"CancelAfterAWrongPin",
     1,
     {kCounter3, {"63C2", "9000"}},
     {"1111", "cancel"},
     PP_RC_CANCELLED,
     {kPrompt, kTryAgain, kPrompt},
     {kGetCounter, Verify("80", "1111")}},
};

class OfflinePinVerification : public OfflinePinTest, public ::testing::WithParamInterface<PinCase>
{
};

TEST_P(OfflinePinVerification, ScreensApdusAndResult)
{
    const PinCase &c = GetParam();
    Start(c.card, c.outcomes);
    // An ASSERT inside Start returns from Start alone, so the test has to stop here itself or it
    // would go on without an open library or a powered card.
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.expected, iOfflinePinVerification(c.selector, 30, nullptr));
    std::vector<std::string> screens;
    for (const std::string &s : c.screens) {
        if (s == kPrompt) {
            // Both screens of a prompt read the same once blanks are cut, so the marker becomes
            // two equal entries: RightPin's two items turn into three screens.
            screens.push_back(kPromptScreen);
            screens.push_back(kPromptScreen);
        } else {
            screens.push_back(s);
        }
    }
    EXPECT_EQ(screens, ScreensEndingWith(screens));
    std::vector<std::string> apdus;
    for (const std::string &a : c.apdus)
        apdus.push_back(Hex(H(a)));
    EXPECT_EQ(apdus, Apdus('A'));
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflinePinVerification, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase> &info) {
                             // The name becomes part of the test's name, so each row needs a
                             // unique one made of letters and digits.
                             return std::string(info.param.name);
                         });

/* The cardholder's own abort ends the entry like the cancel key. */
int16_t PP_STDCALL AbortAtOnce()
{
    return 1;
}

TEST_F(OfflinePinTest, AbortCallbackEndsTheEntry)
{
    // The PIN is held back for five seconds, so the callback's nonzero answer ends the entry
    // before the PIN arrives. The explicit json::array keeps the single outcome a list.
    Start({kCounter3, {"9000"}}, json::array({json{{"pin", "1234"}, {"delayMs", 5000}}}));
    if (HasFatalFailure())
        return;
    EXPECT_EQ(PP_RC_CANCELLED, iOfflinePinVerification(1, 30, AbortAtOnce));
    EXPECT_EQ(std::vector<std::string>{Hex(H(kGetCounter))}, Apdus('A'));
    const std::vector<std::string> screens = Screens();
    for (const std::string &s : screens)
        EXPECT_NE(kProcessing, s);
}

/* The PIN pad builds the PIN block itself; nothing of the PIN reaches the
 * library's trace. */
TEST_F(OfflinePinTest, PinNeverInTheTrace)
{
    Start({kCounter3, {"63C2", "9000"}}, {"1111", "1234"},
          "[Debug]\nFileName=" + TempPath("trace.txt") + "\n");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, iOfflinePinVerification(1, 30, nullptr));
    Close();
    std::string trace;
    ASSERT_TRUE(ReadTempFile("trace.txt", &trace));
    // This search must succeed first: on an empty trace the searches for the PIN below would pass
    // and prove nothing. They look for both the spaced form of traced bytes and plain digits, for
    // the wrong PIN and the right one.
    EXPECT_NE(std::string::npos, trace.find("80 CA 9F 17 00")) << "the GET DATA is traced";
    EXPECT_EQ(std::string::npos, trace.find("12 34")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("11 11")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("1234")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("1111")) << trace;
}

/* ---- the offline PIN rules of the CVM list ------------------------------ */

struct CvmPinCase {
    const char *name;
    // Pairs of rule and condition bytes: "41 03 1E 03" is rule 41 under condition 03, then rule 1E
    // under 03.
    const char *cvmList; /* after the amounts */
    CardScript card;
    json outcomes;
    int expected;
    // Rule, condition and outcome of the rule that decided: 02 succeeded, 01 failed, 00 not known
    // yet, as for a signature. Compared only where expected is 0.
    const char *results;
    const char *tvr;
    const char *tsi;
    uint16_t flags;
};

void PrintTo(const CvmPinCase &c, std::ostream *os)
{
    *os << c.name;
}

// Bit 40 of a rule lets the next one be tried when it fails. In TriesRunOutThenOnlinePin, rule 41
// ends at 63C0 and sets 20 in TVR byte 3, then rule 02 adds 04 for the online PIN: 24. Without bit
// 40 the list fails and 80 is added, so a blocked PIN gives A0 and a cancelled one, 08, gives 88.
// TSI 4000 marks the verification as done; it stays 0000 when the card's refusal ends the flow.
const CvmPinCase kCvmPinCases[] = {
    {"PlainPinVerified",
     "01 00",
     {kCounter3, {"9000"}},
     {"1234"},
     0,
     "010002",
     "0000000000",
     "4000",
     PP_CVM_OFFLINE_PIN},
    {"PlainPinAndSignature",
     "03 03",
     {kCounter3, {"9000"}},
     {"1234"},
     0,
     "030302",
     "0000000000",
     "4000",
     PP_CVM_OFFLINE_PIN | PP_CVM_SIGNATURE},
    {"CounterZeroMovesToNextRule",
     "41 03 1E 03",
     {kCounter0, {}},
     {"1234"},
     0,
     "1E0300",
     "0000200000",
     "4000",
     PP_CVM_SIGNATURE},
    {"BlockedWithoutApplyNextFails",
     "01 00 1F 00",
     {kCounter3, {"6983"}},
     {"1234"},
     0,
     "010001",
     "0000A00000",
     "4000",
     0},
    {"InvalidatedThenNoCvm",
     "41 00 1F 00",
     {kCounter3, {"6984"}},
     {"1234"},
     0,
     "1F0002",
     "0000200000",
     "4000",
     0},
    {"TriesRunOutThenOnlinePin",
     "41 00 02 00",
     {kCounter3, {"63C1", "63C0"}},
     {"1111", "1111"},
     0,
     "020000",
     "0000240000",
     "4000",
     PP_CVM_ONLINE_PIN},
    {"CancelledPinFails",
     "01 00",
     {kCounter3, {"9000"}},
     {"cancel"},
     0,
     "010001",
     "0000880000",
     "4000",
     0},
    {"CancelledPinThenSignature",
     "43 00 1E 00",
     {kCounter3, {"9000"}},
     {"cancel"},
     0,
     "1E0000",
     "0000080000",
     "4000",
     PP_CVM_SIGNATURE},
    {"CardRefusalEndsTheFlow",
     "41 00 1F 00",
     {kCounter3, {"6A80"}},
     {"1234"},
     PP_RC_CARD_REFUSED,
     "410000",
     "0000000000",
     "0000",
     0},
    {"OtherKeyIsACancel",
     "01 00",
     {kCounter3, {"9000"}},
     json::array({json{{"key", "0x3E"}}}),
     0,
     "010001",
     "0000880000",
     "4000",
     0},
};

class OfflinePinRules : public OfflinePinTest, public ::testing::WithParamInterface<CvmPinCase>
{
  protected:
    void TearDown() override
    {
        vEmvStoreClear();
        // The flow values hold pointers handed out by the store, so they are reset together with
        // it and the next case does not start with old ones.
        g_emvFlow = EmvFlowValues{};
        OfflinePinTest::TearDown();
    }
};

TEST_P(OfflinePinRules, ResultsTvrTsiAndFlags)
{
    const CvmPinCase &c = GetParam();
    Start(c.card, c.outcomes);
    if (HasFatalFailure())
        return;
    static const uint8_t zeros[5] = {0, 0, 0, 0, 0};
    // Bit 10 of the first AIP byte says that the card supports cardholder verification.
    const uint8_t aip[2] = {0x10, 0x00};
    // The eight zero bytes are the two four-byte amounts that come before the rules in a CVM list.
    const Bytes list = H(std::string("00 00 00 00 00 00 00 00 ") + c.cvmList);
    vEmvStoreClear();
    // The store writes the address of its own copy into g_emvFlow, so the bits set during the call
    // can be read through the same pointers afterwards. TVR and TSI start at zero, so each bit
    // found later comes from the call.
    ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, zeros, &g_emvFlow.tvr));
    ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, zeros, &g_emvFlow.tsi));
    ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aip, &g_emvFlow.aip));
    ASSERT_EQ(0, iEmvStoreAdd(0x8E, static_cast<int16_t>(list.size()), list.data(), nullptr));

    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    record.timeout = 30;
    uint8_t results[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(c.expected, iCardholderVerification(&record, results));
    if (c.expected == 0) {
        EXPECT_EQ(c.results, Hex(results, 3));
    }
    // Checked on errors too: a flow ended by the card must leave both objects at zero.
    EXPECT_EQ(c.tvr, Hex(g_emvFlow.tvr, 5));
    EXPECT_EQ(c.tsi, Hex(g_emvFlow.tsi, 2));
    EXPECT_EQ(c.flags, record.cvmFlags);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflinePinRules, ::testing::ValuesIn(kCvmPinCases),
                         [](const ::testing::TestParamInfo<CvmPinCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
