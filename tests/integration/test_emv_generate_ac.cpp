/*
 * test_emv_generate_ac.cpp - the trace of terminal action analysis
 * against padsim, with a scripted card in reader A: its step, the TVR and
 * the IAC - Denial, and the terminal's decline before the GENERATE AC.
 * The analysis' commands and results are checked in process
 * (tests/unit/test_emv_generate_ac.cpp).
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emv/emv.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

class GenerateAcTraceTest : public PadsimFixture
{
  protected:
    void TearDown() override
    {
        vEmvStoreClear();
        g_emvFlow = EmvFlowValues{};
        g_transactionArea = AREA_UNKNOWN;
        PadsimFixture::TearDown();
    }
};

TEST_F(GenerateAcTraceTest, DeclineTraced)
{
    /* The CDOL1 data: amounts, country, the TVR after the analysis,
     * currency, date, type and the unpredictable number. */
    const std::string data =
        std::string(24, '0') + "0076" + "4000008800" + "0986" + "040615" + "00" + "11223344";
    const std::string command = "80AE0000" + Lc(data) + data;
    /* The card's AAC: CID, ATC and the cryptogram, format 1. */
    const std::string aac = Compact("80 0B 00 0001 1122334455667788 9000");
    json card = {{"model", "scripted"},
                 {"atr", "3B021450"},
                 {"apdus", json::array({{{"command", command}, {"response", aac}}})}};
    json scenario = {{"readers", {{"A", {{"card", card}}}}}};
    ASSERT_TRUE(Open(scenario, "[Debug]\nFileName=" + TempPath("trace.txt") + "\n"));
    ASSERT_EQ(0, PP_iSCPower(0, 0));

    /* The store as the flow leaves it: SDA failed (TVR byte 1). */
    const std::pair<uint16_t, const char *> objects[] = {
        {0x95, "4000000000"}, {0x9B, "E800"},
        {0x82, "5800"},       {0x9F1A, "0076"},
        {0x5F2A, "0986"},     {0x9A, "040615"},
        {0x9F37, "11223344"}, {0x8C, "9F0206 9F0306 9F1A02 9505 5F2A02 9A03 9C01 9F3704"}};
    vEmvStoreClear();
    for (const auto &o : objects) {
        const Bytes v = H(o.second);
        uint8_t *stored = nullptr;
        ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(v.size()), v.data(), &stored));
        if (o.first == 0x95)
            g_emvFlow.tvr = stored;
        else if (o.first == 0x9B)
            g_emvFlow.tsi = stored;
        else if (o.first == 0x82)
            g_emvFlow.aip = stored;
    }
    g_transactionArea = AREA_DOMESTIC;

    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    EXPECT_EQ(PP_RC_DECLINED, iTerminalActionAnalysis(&record));
    EXPECT_EQ(std::vector<std::string>{Compact(command)}, Apdus('A'));
    Close();

    std::string trace;
    ASSERT_TRUE(ReadTempFile("trace.txt", &trace));
    const std::string expected = "\n\n-- EMV: Terminal Action Analisys"
                                 "\nTVR    >> 40 00 00 88 00"
                                 "\nIACden >> 00 00 00 00 00"
                                 "\n\n*** Transacao negada pelo terminal"
                                 "\n\nEXCHANGE";
    EXPECT_NE(std::string::npos, trace.find(expected)) << trace;
}

} // namespace
