/*
 * test_emv_completion.cpp - PP_iFinishChip in process, over the card
 * channel's seam with a scripted card: the transaction is left as the flow
 * leaves it after an ARQC, then completed with the host's answer. Each
 * case checks the exact commands the card received, the result, the TVR,
 * TSI, 8A and 9F5B in the store and the record's outputs; the host data
 * that are refused, and the calls without an ARQC outstanding, send
 * nothing at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "acquire/transaction.h"
#include "device/device.h"
#include "emv/emv.h"
#include "fake_line.h"
#include "fake_pad_open.h"
#include "hex4_text.h"
#include "padlink.h"
#include "scripted_card.h"
#include "temp_folder.h"
#include "test_bytes.h"
#include "trace/trace.h"

namespace
{

using namespace testbytes;
using testcard::Exchange;

/* One BER-TLV object in hex: tag, length (short, 0x81 or 0x82 form), value. */
std::string Tlv(const std::string &tag, const std::string &value)
{
    size_t n = Compact(value).size() / 2;
    const Bytes length = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (n > 255)
        return tag + " 82 " + Hex(length) + " " + value + " ";
    return tag + (n > 127 ? " 81 " : " ") + Hex(&length[1], 1) + " " + value + " ";
}

const char kOk[] = "90 00";
const std::string kAipIssuerAuth = "5C 00"; /* byte 1 bit 0x04: issuer authentication */
const std::string kAipPlain = "58 00";
const std::string kCdol2 = "8A 02 95 05 9F 37 04";
const std::string kCdol2WithAuth = "91 0A 8A 02 95 05 9F 37 04";
const std::string kTvrAtArqc = "00 00 00 88 00";
const std::string kTsiAtArqc = "48 00";
const std::string kUnpredictable = "11 22 33 44";
const std::string kArqc = "A1 A2 A3 A4 A5 A6 A7 A8";
const std::string kArpc = "B1 B2 B3 B4 B5 B6 B7 B8 30 30"; /* ARPC and its response code */
const std::string kFinalAc = "C1 C2 C3 C4 C5 C6 C7 C8";

/* The second GENERATE AC over CDOL2 kCdol2: 8A, the TVR (its byte 5 as
 * the case leaves it) and the unpredictable number. */
std::string Gac(const std::string &p1, const std::string &code, const std::string &tvr5,
                const std::string &auth = "")
{
    const std::string data = auth + code + " 00 00 00 88 " + tvr5 + " " + kUnpredictable;
    const uint8_t lc = static_cast<uint8_t>(Compact(data).size() / 2);
    return "80 AE " + p1 + " 00 " + Hex(&lc, 1) + " " + data;
}
const char kCode00[] = "30 30";
const char kCode05[] = "30 35";
const char kCodeZ3[] = "5A 33";

/* A format 1 answer to GENERATE AC with the given CID, ATC 0002. */
std::string AcAnswer(const std::string &cid)
{
    return Tlv("80", cid + " 00 02 " + kFinalAc + " 06 01 0A 03 60 00 00") + kOk;
}

const std::string kExternalAuth = "00 82 00 00 0A " + kArpc;

/* Issuer script commands: an application block and a put data, each with
 * its MAC. */
const std::string kBlock = "84 1E 00 00 08 D1 D2 D3 D4 D5 D6 D7 D8";
const std::string kPutData = "04 DA 9F 58 09 01 E1 E2 E3 E4 E5 E6 E7 E8";
const std::string kUnblock = "84 18 00 00 08 F1 F2 F3 F4 F5 F6 F7 F8";

std::string Script(const std::string &tag, const std::string &id,
                   const std::vector<std::string> &commands)
{
    std::string body = id.empty() ? "" : Tlv("9F 18", id);
    for (const std::string &c : commands)
        body += Tlv("86", c);
    return Tlv(tag, body);
}

struct FinishCase {
    const char *name;
    uint16_t outcome;
    std::string code;       /* the response code's two characters, hex */
    std::string issuerAuth; /* 91, hex */
    std::string scripts;    /* templates 71 and 72, hex */
    std::string aip;
    std::string cdol2;
    std::vector<Exchange> card; /* every command the card must see, with its answer */
    int expected;
    uint8_t tvr5;   /* TVR byte 5 afterwards */
    uint8_t tsi1;   /* TSI byte 1 afterwards */
    uint8_t cid;    /* the record's cryptogramType */
    std::string ac; /* the record's cryptogram */
    std::string code8A;
    std::string results; /* 9F5B, hex; empty: not stored */
};

void PrintTo(const FinishCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The slot and the transaction as PP_iGetCard leaves them after an ARQC:
 * the card in slot 0 powered by the flow, the store with the terminal
 * objects, the card's data and the first GENERATE AC's answer. */
void PrepareArqc(const std::string &aip, const std::string &cdol2)
{
    vEmvDataWipe(g_cardTransaction.emv);
    const Bytes tvr = H(kTvrAtArqc), tsi = H(kTsiAtArqc), aipBytes = H(aip);
    ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, tvr.data(), &g_emvFlow.tvr));
    ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, tsi.data(), &g_emvFlow.tsi));
    ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aipBytes.data(), &g_emvFlow.aip));
    const std::vector<std::pair<uint16_t, std::string>> objects = {
        {0x9F37, kUnpredictable},
        {0x8C, "9F 02 06 9F 37 04"},
        {0x8D, cdol2},
        {0x9F27, "80"},
        {0x9F36, "00 01"},
        {0x9F26, kArqc},
        {0x9F10, "06 01 0A 03 A0 00 00"}};
    for (const auto &o : objects) {
        const Bytes value = H(o.second);
        ASSERT_EQ(0,
                  iEmvStoreAdd(o.first, static_cast<int16_t>(value.size()), value.data(), nullptr))
            << std::hex << o.first;
    }
    g_cardTransaction.emv->phase = EMV_PHASE_ARQC;
    g_cardTransaction.emv->cardSession = g_slotTable[0].powerCommands;
}

/* The completion record of a case; the script results go to results. */
ChipCompletionRecord Record(uint16_t outcome, const std::string &code,
                            const std::string &issuerAuth, const Bytes &scripts,
                            uint8_t *results = nullptr, uint16_t resultsSize = 0)
{
    ChipCompletionRecord r;
    std::memset(&r, 0xEE, sizeof r);
    r.tag = PP_CHIP_COMPLETION_TAG;
    r.hostOutcome = outcome;
    const Bytes c = H(code);
    std::memset(r.responseCode, 0, sizeof r.responseCode);
    if (!c.empty())
        std::memcpy(r.responseCode, c.data(), std::min(c.size(), sizeof r.responseCode));
    const Bytes a = H(issuerAuth);
    r.issuerAuthLength = static_cast<uint16_t>(a.size());
    if (!a.empty())
        std::memcpy(r.issuerAuth, a.data(), std::min(a.size(), sizeof r.issuerAuth));
    r.scripts = scripts.empty() ? nullptr : scripts.data();
    r.scriptsLength = static_cast<uint16_t>(scripts.size());
    r.scriptResults = results;
    r.scriptResultsSize = resultsSize;
    return r;
}

std::string Stored(uint16_t tag)
{
    int16_t length = 0;
    const uint8_t *value = nullptr;
    if (!iEmvStoreGet(tag, &length, &value))
        return "absent";
    return Hex(value, static_cast<size_t>(length));
}

/* The PIN pad's answer to the status query of slot 0: 00 a card present
 * and powered, 03 none, 04 present but not powered. */
void SlotStatus(const std::string &status)
{
    fakeline::AckAll({{"87", "87UNIT"}, {"97", "98" + status}});
}

/* An open connection whose PIN pad reports the card in slot 0 present and
 * powered. */
class CompletionTest : public FakePadOpen
{
  protected:
    void SetUp() override
    {
        FakePadOpen::SetUp();
        SlotStatus("00");
    }
    void TearDown() override
    {
        FakePadOpen::TearDown();
        vEmvDataWipe(g_cardTransaction.emv);
    }
};

class FinishTest : public CompletionTest, public ::testing::WithParamInterface<FinishCase>
{
};

TEST_P(FinishTest, CompletesWithTheCard)
{
    const FinishCase &c = GetParam();
    PrepareArqc(c.aip, c.cdol2);
    if (HasFatalFailure())
        return;
    testcard::ScriptedCard card(c.card);
    const Bytes scripts = H(c.scripts);
    uint8_t results[64];
    std::memset(results, 0xEE, sizeof results);
    ChipCompletionRecord r =
        Record(c.outcome, c.code, c.issuerAuth, scripts, results, sizeof results);

    EXPECT_EQ(c.expected, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());
    EXPECT_EQ(Hex(&c.tvr5, 1), Hex(g_emvFlow.tvr + 4, 1));
    EXPECT_EQ(Hex(&c.tsi1, 1), Hex(g_emvFlow.tsi, 1));
    EXPECT_EQ(Compact(c.code8A), Stored(0x8A));
    EXPECT_EQ(c.cid, r.cryptogramType);
    EXPECT_EQ(Compact(c.ac), Hex(r.cryptogram, sizeof r.cryptogram));
    EXPECT_EQ(c.results.empty() ? "absent" : Compact(c.results), Stored(0x9F5B));
    EXPECT_EQ(Compact(c.results), Hex(results, r.scriptResultsLength));
    EXPECT_EQ(EMV_PHASE_DECIDED, g_cardTransaction.emv->phase);

    /* One completion per ARQC: a second call sends nothing. */
    ChipCompletionRecord again = Record(c.outcome, c.code, c.issuerAuth, scripts);
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iFinishChip(&again));
    EXPECT_EQ(c.card.size(), card.Sent().size());
}

std::vector<Exchange> Card(const std::vector<std::pair<std::string, std::string>> &exchanges)
{
    std::vector<Exchange> out;
    for (const auto &e : exchanges)
        out.push_back({0, e.first, e.second});
    return out;
}

const std::string kId1 = "00 00 00 01";
const std::string kId2 = "00 00 00 02";

INSTANTIATE_TEST_SUITE_P(
    Completion, FinishTest,
    ::testing::Values(
        FinishCase{"ApprovedWithValidArpc", PP_HOST_APPROVED, kCode00, kArpc, "", kAipIssuerAuth,
                   kCdol2, Card({{kExternalAuth, kOk}, {Gac("40", kCode00, "00"), AcAnswer("40")}}),
                   PP_RC_OK, 0x00, 0x58, 0x40, kFinalAc, kCode00, ""},
        FinishCase{"ArpcRefusedCardThenDeclines", PP_HOST_APPROVED, kCode00, kArpc, "",
                   kAipIssuerAuth, kCdol2,
                   Card({{kExternalAuth, "63 00"}, {Gac("40", kCode00, "40"), AcAnswer("00")}}),
                   PP_RC_DECLINED, 0x40, 0x58, 0x00, kFinalAc, kCode00, ""},
        FinishCase{"ArpcRefusedCardStillApproves", PP_HOST_APPROVED, kCode00, kArpc, "",
                   kAipIssuerAuth, kCdol2,
                   Card({{kExternalAuth, "69 85"}, {Gac("40", kCode00, "40"), AcAnswer("40")}}),
                   PP_RC_OK, 0x40, 0x58, 0x40, kFinalAc, kCode00, ""},
        FinishCase{"Declined", PP_HOST_DECLINED, kCode05, "", "", kAipIssuerAuth, kCdol2,
                   Card({{Gac("00", kCode05, "00"), AcAnswer("00")}}), PP_RC_DECLINED, 0x00, 0x48,
                   0x00, kFinalAc, kCode05, ""},
        /* No answer: the terminal's Z3, an AAC, and the issuer data of the
         * record not used. */
        FinishCase{"NoAnswerFromHost", PP_HOST_NO_ANSWER, "00 00", kArpc,
                   Script("71", kId1, {kBlock}), kAipIssuerAuth, kCdol2,
                   Card({{Gac("00", kCodeZ3, "00"), AcAnswer("00")}}), PP_RC_DECLINED, 0x00, 0x48,
                   0x00, kFinalAc, kCodeZ3, ""},
        FinishCase{"CardDeclinesAnApproval", PP_HOST_APPROVED, kCode00, "", "", kAipIssuerAuth,
                   kCdol2, Card({{Gac("40", kCode00, "00"), AcAnswer("00")}}), PP_RC_DECLINED, 0x00,
                   0x48, 0x00, kFinalAc, kCode00, ""},
        FinishCase{"ArpcInCdol2Data", PP_HOST_APPROVED, kCode00, kArpc, "", kAipIssuerAuth,
                   kCdol2WithAuth, Card({{Gac("40", kCode00, "00", kArpc + " "), AcAnswer("40")}}),
                   PP_RC_OK, 0x00, 0x48, 0x40, kFinalAc, kCode00, ""},
        /* 91 in CDOL2 but none from the host: zeros in its place. */
        FinishCase{
            "Cdol2AsksForArpcNoneGiven", PP_HOST_APPROVED, kCode00, "", "", kAipIssuerAuth,
            kCdol2WithAuth,
            Card({{Gac("40", kCode00, "00", "00 00 00 00 00 00 00 00 00 00 "), AcAnswer("00")}}),
            PP_RC_DECLINED, 0x00, 0x48, 0x00, kFinalAc, kCode00, ""},
        FinishCase{"CardWithoutIssuerAuthentication", PP_HOST_APPROVED, kCode00, kArpc, "",
                   kAipPlain, kCdol2, Card({{Gac("40", kCode00, "00"), AcAnswer("40")}}), PP_RC_OK,
                   0x00, 0x48, 0x40, kFinalAc, kCode00, ""},
        /* Template 71: every command runs before the GENERATE AC; 62xx
         * and 63xx do not stop a script. */
        FinishCase{"ScriptBeforePasses", PP_HOST_DECLINED, kCode05, "",
                   Script("71", kId1, {kBlock, kPutData}), kAipPlain, kCdol2,
                   Card({{kBlock, "62 83"},
                         {kPutData, "63 00"},
                         {Gac("00", kCode05, "00"), AcAnswer("00")}}),
                   PP_RC_DECLINED, 0x00, 0x4C, 0x00, kFinalAc, kCode05, "20" + kId1},
        /* A script stops at its failing command; the next still runs. */
        FinishCase{"ScriptBeforeFails", PP_HOST_APPROVED, kCode00, "",
                   Script("71", kId1, {kBlock, kPutData, kUnblock}) +
                       Script("71", kId2, {kUnblock}),
                   kAipPlain, kCdol2,
                   Card({{kBlock, kOk},
                         {kPutData, "6A 80"},
                         {kUnblock, kOk},
                         {Gac("40", kCode00, "20"), AcAnswer("40")}}),
                   PP_RC_OK, 0x20, 0x4C, 0x40, kFinalAc, kCode00, "12" + kId1 + "20" + kId2},
        /* Template 72 after the final cryptogram: its failure shows in the
         * TVR and 9F5B, not in the result; a script without identifier
         * has zeros in its entry. */
        FinishCase{
            "ScriptAfterFails", PP_HOST_APPROVED, kCode00, "",
            Script("72", "", {kPutData}) + Script("71", kId2, {kBlock}), kAipPlain, kCdol2,
            Card({{kBlock, kOk}, {Gac("40", kCode00, "00"), AcAnswer("40")}, {kPutData, "69 85"}}),
            PP_RC_OK, 0x10, 0x4C, 0x40, kFinalAc, kCode00, "11 00 00 00 00 20" + kId2},
        FinishCase{"ScriptAfterPasses", PP_HOST_DECLINED, kCode05, "", Script("72", kId1, {kBlock}),
                   kAipPlain, kCdol2,
                   Card({{Gac("00", kCode05, "00"), AcAnswer("00")}, {kBlock, kOk}}),
                   PP_RC_DECLINED, 0x00, 0x4C, 0x00, kFinalAc, kCode05, "20" + kId1},
        /* A reader failure in a script after the final cryptogram leaves
         * the card's decision standing. */
        FinishCase{"ScriptAfterReaderFails",
                   PP_HOST_APPROVED,
                   kCode00,
                   "",
                   Script("72", kId1, {kBlock}) + Script("72", kId2, {kBlock}),
                   kAipPlain,
                   kCdol2,
                   {{0, Gac("40", kCode00, "00"), AcAnswer("40")}, {0, kBlock, "", PP_RC_TIMEOUT}},
                   PP_RC_OK,
                   0x10,
                   0x4C,
                   0x40,
                   kFinalAc,
                   kCode00,
                   "11" + kId1 + "00" + kId2},
        /* The final cryptogram refused: the scripts of 72 not performed,
         * the record keeps the card's last AC (the ARQC). */
        FinishCase{"SecondGenerateAcRefused", PP_HOST_APPROVED, kCode00, "",
                   Script("72", kId1, {kBlock}), kAipPlain, kCdol2,
                   Card({{Gac("40", kCode00, "00"), "69 85"}}), PP_RC_EMV_6985, 0x00, 0x48, 0x80,
                   kArqc, kCode00, "00" + kId1},
        FinishCase{"ArqcInSecondAnswer", PP_HOST_APPROVED, kCode00, "", "", kAipPlain, kCdol2,
                   Card({{Gac("40", kCode00, "00"), AcAnswer("80")}}), PP_RC_EMV_TEMPLATE, 0x00,
                   0x48, 0x80, kFinalAc, kCode00, ""},
        FinishCase{"TcWhenAacAskedFor", PP_HOST_DECLINED, kCode05, "", "", kAipPlain, kCdol2,
                   Card({{Gac("00", kCode05, "00"), AcAnswer("40")}}), PP_RC_EMV_TEMPLATE, 0x00,
                   0x48, 0x40, kFinalAc, kCode05, ""},
        FinishCase{
            "FormatTwoAnswer", PP_HOST_APPROVED, kCode00, "", "", kAipPlain, kCdol2,
            Card({{Gac("40", kCode00, "00"),
                   Tlv("77", Tlv("9F 27", "40") + Tlv("9F 36", "00 02") + Tlv("9F 26", kFinalAc) +
                                 Tlv("9F 10", "06 01 0A 03 60 00 00")) +
                       kOk}}),
            PP_RC_OK, 0x00, 0x48, 0x40, kFinalAc, kCode00, ""},
        FinishCase{"AnswerWithoutCryptogram", PP_HOST_APPROVED, kCode00, "", "", kAipPlain, kCdol2,
                   Card({{Gac("40", kCode00, "00"), Tlv("80", "40 00 02") + kOk}}),
                   PP_RC_EMV_TEMPLATE, 0x00, 0x48, 0x80, kArqc, kCode00, ""},
        /* A reader failure in issuer authentication ends the completion. */
        FinishCase{"ReaderFailsInIssuerAuthentication",
                   PP_HOST_APPROVED,
                   kCode00,
                   kArpc,
                   Script("71", kId1, {kBlock}),
                   kAipIssuerAuth,
                   kCdol2,
                   {{0, kExternalAuth, "", PP_RC_TIMEOUT}},
                   PP_RC_TIMEOUT,
                   0x00,
                   0x58,
                   0x80,
                   kArqc,
                   kCode00,
                   "00" + kId1}),
    [](const ::testing::TestParamInfo<FinishCase> &info) { return std::string(info.param.name); });

/* ---- what is refused before any card command ---------------------------- */

struct RefusedCase {
    const char *name;
    uint16_t outcome;
    std::string code;
    std::string issuerAuth;
    std::string scripts;
    int expected;
    uint16_t resultsSize = 64;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedTest : public CompletionTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedTest, SendsNothing)
{
    const RefusedCase &c = GetParam();
    PrepareArqc(kAipIssuerAuth, kCdol2);
    if (HasFatalFailure())
        return;
    const std::string tvr = Hex(g_emvFlow.tvr, 5), tsi = Hex(g_emvFlow.tsi, 2);
    testcard::ScriptedCard card({});
    const Bytes scripts = H(c.scripts);
    uint8_t results[64];
    ChipCompletionRecord r =
        Record(c.outcome, c.code, c.issuerAuth, scripts, results, c.resultsSize);

    EXPECT_EQ(c.expected, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Sent().empty()) << card.Sent().front();
    EXPECT_EQ(tvr, Hex(g_emvFlow.tvr, 5));
    EXPECT_EQ(tsi, Hex(g_emvFlow.tsi, 2));
    EXPECT_EQ("absent", Stored(0x8A));
    EXPECT_EQ(0, r.scriptResultsLength);
    /* The ARQC stays outstanding for an answer that can be used. */
    EXPECT_EQ(EMV_PHASE_ARQC, g_cardTransaction.emv->phase);
}

const std::string kGoodScript = Script("71", kId1, {kBlock});

/* A command of 5 + lc bytes: PUT DATA with lc bytes of data. */
std::string PutData(int lc)
{
    const uint8_t n = static_cast<uint8_t>(lc);
    return "04 DA 9F 58 " + Hex(&n, 1) + " " + Repeat("AA ", lc);
}

/* One template 71 of 1023 + extra bytes in all (extra 0 to 2): an
 * identifier, seven commands of 133 bytes and one of 58 + extra. */
std::string ScriptOf1023Plus(int extra)
{
    std::vector<std::string> commands(7, PutData(128));
    commands.push_back(PutData(53 + extra));
    return Script("71", kId1, commands);
}

INSTANTIATE_TEST_SUITE_P(
    Completion, RefusedTest,
    ::testing::Values(
        RefusedCase{"HostOutcomeUnknown", 3, kCode00, "", "", PP_RC_HOST_DATA},
        RefusedCase{"ResponseCodeWithNul", PP_HOST_APPROVED, "30 00", "", "", PP_RC_HOST_DATA},
        RefusedCase{"ResponseCodeControl", PP_HOST_DECLINED, "0A 35", "", "", PP_RC_HOST_DATA},
        RefusedCase{"IssuerAuthTooShort", PP_HOST_APPROVED, kCode00, "B1 B2 B3 B4 B5 B6 B7", "",
                    PP_RC_HOST_DATA},
        RefusedCase{"TemplateOtherThan71Or72", PP_HOST_APPROVED, kCode00, "",
                    Tlv("73", Tlv("86", kBlock)), PP_RC_HOST_DATA},
        RefusedCase{"OtherObjectInScript", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("86", kBlock) + Tlv("9F 1A", "00 76")), PP_RC_HOST_DATA},
        RefusedCase{"IdentifierNotFirst", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("86", kBlock) + Tlv("9F 18", kId1)), PP_RC_HOST_DATA},
        RefusedCase{"IdentifierTwice", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("9F 18", kId1) + Tlv("9F 18", kId2) + Tlv("86", kBlock)),
                    PP_RC_HOST_DATA},
        RefusedCase{"IdentifierOfThreeBytes", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("9F 18", "00 00 01") + Tlv("86", kBlock)), PP_RC_HOST_DATA},
        RefusedCase{"ScriptWithoutCommand", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("9F 18", kId1)), PP_RC_HOST_DATA},
        RefusedCase{"CommandShorterThanHeader", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("86", "84 1E 00")), PP_RC_HOST_DATA},
        RefusedCase{"CommandLcDisagrees", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("86", "84 1E 00 00 08 D1 D2 D3")), PP_RC_HOST_DATA},
        RefusedCase{"CommandLcZero", PP_HOST_APPROVED, kCode00, "",
                    Tlv("71", Tlv("86", "84 1E 00 00 00 00")), PP_RC_HOST_DATA},
        /* The template claims more than there is. */
        RefusedCase{"TemplateCutShort", PP_HOST_APPROVED, kCode00, "", "71 20 " + Tlv("86", kBlock),
                    PP_RC_HOST_DATA},
        RefusedCase{"CommandCutShort", PP_HOST_APPROVED, kCode00, "", "71 0F 86 10 " + kBlock,
                    PP_RC_HOST_DATA},
        RefusedCase{"PaddingAfterScripts", PP_HOST_APPROVED, kCode00, "", kGoodScript + "00",
                    PP_RC_HOST_DATA},
        RefusedCase{"ElevenScripts", PP_HOST_APPROVED, kCode00, "", Repeat(kGoodScript, 11),
                    PP_RC_HOST_DATA},
        RefusedCase{"ScriptsOverTheirLimit", PP_HOST_APPROVED, kCode00, "", ScriptOf1023Plus(2),
                    PP_RC_HOST_DATA},
        RefusedCase{"ResultsBufferTooSmall", PP_HOST_APPROVED, kCode00, "",
                    kGoodScript + Script("72", kId2, {kBlock}), PP_RC_INVALID_ARG, 9}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST_F(CompletionTest, IssuerAuthLongerThanItsFieldIsRefused)
{
    PrepareArqc(kAipIssuerAuth, kCdol2);
    testcard::ScriptedCard card({});
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, kArpc, {});
    r.issuerAuthLength = PP_ISSUER_AUTH_MAX + 1;
    EXPECT_EQ(PP_RC_HOST_DATA, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Sent().empty());
}

TEST_F(CompletionTest, CallersRecordIsChecked)
{
    PrepareArqc(kAipIssuerAuth, kCdol2);
    testcard::ScriptedCard card({});
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iFinishChip(nullptr));

    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, "", {});
    r.tag = PP_GET_CARD_TAG;
    const ChipCompletionRecord before = r;
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iFinishChip(&r));
    EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r)) << "a record of another kind was written";

    /* A length with no scripts to go with it. */
    r = Record(PP_HOST_APPROVED, kCode00, "", {});
    r.scriptsLength = 20;
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Sent().empty());
    EXPECT_EQ(EMV_PHASE_ARQC, g_cardTransaction.emv->phase);
}

TEST_F(CompletionTest, ScriptsUpToTheirLimitRun)
{
    const Bytes scripts = H(ScriptOf1023Plus(1));
    ASSERT_EQ(1024u, scripts.size());
    PrepareArqc(kAipPlain, kCdol2);
    std::vector<std::string> commands(7, PutData(128));
    commands.push_back(PutData(54));
    commands.push_back(Gac("40", kCode00, "00"));
    testcard::ScriptedCard card(
        testcard::Answered(0, {{"04DA*", {kOk}}, {"80AE*", {AcAnswer("40")}}}, commands));
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, "", scripts);
    EXPECT_EQ(PP_RC_OK, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command unsent"
                                                           : card.Unexpected().front());
    EXPECT_EQ(Compact("20" + kId1), Stored(0x9F5B));
}

TEST_F(CompletionTest, TraceTellsEachStep)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    vTraceUseFile(folder.file("trace.txt").c_str());
    PrepareArqc(kAipIssuerAuth, kCdol2);
    testcard::ScriptedCard card(Card(
        {{kExternalAuth, "63 00"}, {kBlock, "6A 80"}, {Gac("40", kCode00, "60"), AcAnswer("40")}}));
    const Bytes scripts = H(Script("71", kId1, {kBlock}));
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, kArpc, scripts);
    EXPECT_EQ(PP_RC_OK, PP_iFinishChip(&r));
    vTraceUseFile("");

    const std::string trace = TempFolder::read(folder.file("trace.txt"));
    const std::vector<std::string> steps = {"PP_iFinishChip",
                                            "\n\n-- EMV: Issuer Authentication",
                                            "\n\n*** Issuer authentication failed",
                                            "\n\n-- EMV: Issuer Script Processing",
                                            "\n\n*** Issuer script failed",
                                            "\n\n-- EMV: Completion",
                                            "\nTVR    >> 00 00 00 88 60",
                                            "\nTSI    >> 5C 00",
                                            "\nScript Results >> 11 00 00 00 01"};
    size_t at = 0;
    for (const std::string &step : steps) {
        size_t found = trace.find(step, at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << step << "\n" << trace;
        at = found + step.size();
    }
}

/* A card whose CDOL2 is empty or cannot be built cannot give its final
 * cryptogram: nothing is sent, and the ARQC is not completed later. */
TEST_F(CompletionTest, CardWithoutUsableCdol2)
{
    for (const std::string &cdol2 :
         {std::string(""), std::string("8A 02 95"), std::string("9F 02 FF 9F 03 FF")}) {
        PrepareArqc(kAipIssuerAuth, cdol2);
        testcard::ScriptedCard card({});
        ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, kArpc, {});
        EXPECT_EQ(PP_RC_CARD_DATA, PP_iFinishChip(&r)) << cdol2;
        EXPECT_TRUE(card.Sent().empty()) << cdol2;
        EXPECT_EQ(EMV_PHASE_DECIDED, g_cardTransaction.emv->phase) << cdol2;
        EXPECT_EQ(0x80, r.cryptogramType) << cdol2;
    }
}

/* What the completion changed is what PP_iGetChipData gives afterwards. */
TEST_F(CompletionTest, ChipDataAfterCompletion)
{
    PrepareArqc(kAipIssuerAuth, kCdol2);
    testcard::ScriptedCard card(Card(
        {{kExternalAuth, "69 85"}, {Gac("40", kCode00, "40"), AcAnswer("00")}, {kBlock, kOk}}));
    const Bytes scripts = H(Script("72", kId1, {kBlock}));
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, kArpc, scripts);
    ASSERT_EQ(PP_RC_DECLINED, PP_iFinishChip(&r));

    const Bytes tags = H("95 9B 9F 27 9F 26 9F 36 8A 9F 5B");
    uint8_t buffer[128];
    uint16_t length = 0;
    ASSERT_EQ(0, PP_iGetChipData(tags.data(), static_cast<uint16_t>(tags.size()), buffer,
                                 sizeof buffer, &length));
    EXPECT_EQ(Compact(Tlv("95", "00 00 00 88 40") + Tlv("9B", "5C 00") + Tlv("9F 27", "00") +
                      Tlv("9F 26", kFinalAc) + Tlv("9F 36", "00 02") + Tlv("8A", kCode00) +
                      Tlv("9F 5B", "20" + kId1)),
              Hex(buffer, length));
}

TEST_F(CompletionTest, ScriptResultsWithoutBufferStayInTheStore)
{
    PrepareArqc(kAipPlain, kCdol2);
    testcard::ScriptedCard card(Card({{kBlock, kOk}, {Gac("40", kCode00, "00"), AcAnswer("40")}}));
    const Bytes scripts = H(Script("71", kId1, {kBlock}));
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, "", scripts);
    EXPECT_EQ(PP_RC_OK, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Done());
    EXPECT_EQ(5, r.scriptResultsLength);
    EXPECT_EQ(Compact("20" + kId1), Stored(0x9F5B));
}

/* No ARQC outstanding, or not from the card in the reader: -53, nothing
 * sent, the record's outputs empty. */
struct NoArqcCase {
    const char *name;
    void (*arrange)();
};

void PrintTo(const NoArqcCase &c, std::ostream *os)
{
    *os << c.name;
}

class NoArqcTest : public CompletionTest, public ::testing::WithParamInterface<NoArqcCase>
{
};

TEST_P(NoArqcTest, SendsNothing)
{
    PrepareArqc(kAipIssuerAuth, kCdol2);
    if (HasFatalFailure())
        return;
    GetParam().arrange();
    testcard::ScriptedCard card({});
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, kArpc, {});
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iFinishChip(&r));
    EXPECT_TRUE(card.Sent().empty()) << card.Sent().front();
    EXPECT_EQ(0, r.cryptogramType);
    EXPECT_EQ(Compact("00 00 00 00 00 00 00 00"), Hex(r.cryptogram, sizeof r.cryptogram));
}

INSTANTIATE_TEST_SUITE_P(
    Completion, NoArqcTest,
    ::testing::Values(
        NoArqcCase{"NothingRead", [] { vEmvDataWipe(g_cardTransaction.emv); }},
        NoArqcCase{"FinalCryptogramAtFirstAc",
                   [] { g_cardTransaction.emv->phase = EMV_PHASE_DECIDED; }},
        /* PP_iGetCard empties the transaction first, whatever it ends in. */
        NoArqcCase{"NewGetCard", [] { EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(nullptr)); }},
        NoArqcCase{"CardRemoved", [] { SlotStatus("03"); }},
        NoArqcCase{"CardBackUnpowered", [] { SlotStatus("04"); }},
        /* Powered again by the caller: the card's session has ended. */
        NoArqcCase{"CardPoweredAgain",
                   [] {
                       fakeline::AckAll({{"87", "87UNIT"},
                                         {"97", "9800"},
                                         {"FFA3", "FFA3"},
                                         {"FFA1", "FFA1" + Hex4({0x00, 0x02, 0x3B, 0x00}) + "00"}});
                       EXPECT_EQ(0, PP_iSCPower(0, SC_POWER_ON));
                   }}),
    [](const ::testing::TestParamInfo<NoArqcCase> &info) { return std::string(info.param.name); });

TEST(CompletionClosed, NotOpen)
{
    ChipCompletionRecord r = Record(PP_HOST_APPROVED, kCode00, "", {});
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iFinishChip(&r));
}

} // namespace
