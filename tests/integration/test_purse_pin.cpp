/*
 * test_purse_pin.cpp - the cardholder's PIN on a purse card against
 * padsim: a scripted card in reader A answers the VERIFY (class 0xA0) that
 * the PIN pad builds from padsim's "offlinePin" outcomes.
 *
 * Each case checks the result, the exact screens in order (the wrong-PIN
 * messages and the closing "  PROCESSANDO") and the exact APDUs the card
 * received.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/purse.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

/* The VERIFY the PIN pad sends with the EMV control byte 2 (PIN block
 * 0x2N, digits, F padding) or, for any other control byte, the digits as
 * ASCII padded with 0xFF. */
std::string Verify(const char *pin, int control)
{
    if (control == 2)
        return std::string("A020000108") + "24" + pin + "FFFFFFFFFF";
    std::string ascii;
    for (const char *p = pin; *p; p++)
        ascii += Hex(std::string(1, *p));
    return "A020000108" + ascii + "FFFFFFFF";
}

/* Each PIN prompt is two screens: the first line by the display command,
 * then the PIN pad's own prompt with its empty second line. */
const char kPrompt[] = "<prompt>";
const char kPromptScreen[] = "DIGITE A SENHA\n";
const char kTryAgain[] = "SENHA INCORRETA!\nTente novamente.";
const char kLastTry[] = "SENHA INCORRETA!\nProxima bloqueia";
const char kBlocked[] = "SENHA INCORRETA!\nSenha bloqueada.";
const char kProcessing[] = "  PROCESSANDO\n";

struct PursePinCase {
    const char *name;
    int control; /* PurseState.pinControl */
    std::vector<std::string> verifyAnswers;
    json outcomes;
    int expected;
    std::vector<std::string> screens;
    std::vector<std::string> pins; /* one VERIFY each */
};

void PrintTo(const PursePinCase &c, std::ostream *os)
{
    *os << c.name;
}

const PursePinCase kCases[] = {
    {"RightPinAtOnce", 2, {"9000"}, {"1234"}, 0, {kPrompt, kProcessing}, {"1234"}},
    {"HeldBackAnswerAccepted", 2, {"6108"}, {"1234"}, 0, {kPrompt, kProcessing}, {"1234"}},
    {"ControlByteHandedToThePinPad", 0, {"9000"}, {"1234"}, 0, {kPrompt, kProcessing}, {"1234"}},
    {"WrongThenRight",
     2,
     {"6302", "9000"},
     {"1111", "1234"},
     0,
     {kPrompt, kTryAgain, kPrompt, kProcessing},
     {"1111", "1234"}},
    {"LastTryThenBlocked",
     2,
     {"6301", "6300"},
     {"1111", "1111"},
     PP_RC_PURSE_BLOCKED,
     {kPrompt, kLastTry, kPrompt, kBlocked, kProcessing},
     {"1111", "1111"}},
    {"OtherStatusMapped", 2, {"6982"}, {"1234"}, -164, {kPrompt, kProcessing}, {"1234"}},
    {"CancelWithoutProcessingScreen", 2, {"9000"}, {"cancel"}, PP_RC_CANCELLED, {kPrompt}, {}},
};

class PursePinVerification : public PadsimFixture,
                             public ::testing::WithParamInterface<PursePinCase>
{
};

TEST_P(PursePinVerification, ScreensApdusAndResult)
{
    const PursePinCase &c = GetParam();
    json verify = json::array();
    for (const std::string &a : c.verifyAnswers)
        verify.push_back(a);
    json card = {{"model", "scripted"},
                 {"atr", "3B021450"},
                 {"apdus", {{{"command", "A020000108*"}, {"responses", verify}}}}};
    ASSERT_TRUE(Open({{"offlinePin", c.outcomes}, {"readers", {{"A", {{"card", card}}}}}}));
    ASSERT_EQ(0, PP_iSCPower(0, 0));
    g_purseTransaction.state.pinControl = (uint8_t)c.control;

    EXPECT_EQ(c.expected, iPurseVerifyPin(&g_purseTransaction, 30, nullptr));

    std::vector<std::string> screens;
    for (const std::string &s : c.screens) {
        if (s == kPrompt) {
            screens.push_back(kPromptScreen);
            screens.push_back(kPromptScreen);
        } else {
            screens.push_back(s);
        }
    }
    if (!screens.empty()) {
        const std::string last = screens.back();
        WaitFor([&](const json &) {
            std::vector<std::string> now = Screens();
            return !now.empty() && now.back() == last;
        });
    }
    EXPECT_EQ(screens, Screens());
    std::vector<std::string> apdus;
    for (const std::string &pin : c.pins)
        apdus.push_back(Hex(H(Verify(pin.c_str(), c.control))));
    EXPECT_EQ(apdus, Apdus('A'));
}

INSTANTIATE_TEST_SUITE_P(PursePin, PursePinVerification, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PursePinCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
