/*
 * test_trace_card_data.cpp - the trace file as a payment-security assessor
 * reads it: every scenario that moves card data (a swipe, EMV cards with
 * either SAM and with a CDOL that asks for the track 2 equivalent, PAN and
 * name, purse card recognition with either SAM, debit, log and
 * invalidation, the purse application of an EMV card, and an EMV card sold
 * online through PP_iGetChipData, the issuer host and PP_iFinishChip) runs with the
 * trace on against padsim, and the trace is searched for the card's PAN
 * beyond its first 6 and last 4 digits, its track 2 data and the
 * cardholder name in every form a trace line can carry them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "card_data_search.h"
#include "emv/emv.h"
#include "get_card_caller.h"
#include "issuer/issuer_host.h"
#include "padlink.h"
#include "purse/purse.h"
#include "purse_driver_fixture.h"
#include "test_bytes.h"

namespace
{

using carddata::CardSecrets;
using carddata::FindCardData;
using getcardcaller::CallerRecord;
using getcardcaller::InsertedCard;
using getcardcaller::Outputs;
using nlohmann::json;
using testbytes::Hex;

/* The cards' data. The PANs have few repeated digits, so that a run of
 * seven of them cannot turn up in the trace by chance. */
const CardSecrets kStripeCard = {"4000271828182845", "4000271828182845=3012101000000",
                                 "LIMA/ROBERTO"};
const char kStripeTrack1[] = "B4000271828182845^LIMA/ROBERTO^3012101000000";
const CardSecrets kEmvCard = {"9990003141592653", "9990003141592653=25122010000000000000",
                              "CLIENTE/SIGILO"};
const CardSecrets kPurseCard = {"9900127315846209", "", "CLIENTE/SIGILO"};
const CardSecrets kEmvPurse = {"9900125772156649", "", "CARTEIRA SIGILOSA"};
const CardSecrets kOnlineCard = {"5890003979323846", "5890003979323846=30122010000000000000",
                                 "CLIENTE/ONLINE"};

const char kNoDate[] = "00000000";
const char kPurseDate[] = "20261224";

std::string SourcePath(const std::string &relative)
{
    return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / relative).string();
}

std::string ReadSource(const std::string &relative)
{
    std::ifstream in(SourcePath(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json SampleScenario(const std::string &name)
{
    json scenario = json::parse(ReadSource("sim/scenarios/" + name), nullptr, false);
    if (scenario.is_discarded())
        ADD_FAILURE() << "sample scenario " << name << " unreadable";
    return scenario;
}

/* Every string value of the JSON with each `from` replaced by `to`. */
void ReplaceAll(json &j, const std::string &from, const std::string &to)
{
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
        j = s;
    } else if (j.is_structured()) {
        for (auto &item : j)
            ReplaceAll(item, from, to);
    }
}

// ---- the scenarios' cards ------------------------------------------------------------

json Sam(bool iso)
{
    return {{"model", iso ? "isoSam" : "proprietarySam"}};
}

/* The sample EMV card's credit application with this test's PAN and name.
 * Its cryptogram is domestic, checked by the SAM, unless the CDOL1 asks
 * for more objects: the SAM's check takes no more data than the CDOL1's
 * own 34 bytes and a few. */
json EmvScenario(bool isoSam, const std::string &moreCdol1 = "")
{
    json app = SampleScenario("emv-card.json")["cards"]["emv"]["applications"][0];
    ReplaceAll(app, "9990001234567890", kEmvCard.pan);
    ReplaceAll(app, Hex(std::string("CLIENTE/TESTE  ")), Hex(kEmvCard.name + " "));
    if (!moreCdol1.empty()) {
        json &cdol1 = app["records"]["2"][0]["data"]["8C"];
        cdol1 = cdol1.get<std::string>() + moreCdol1;
        app["generateAc"]["iad"] = "06 01 0A 03 A0 00 00";
    }
    json card = {{"model", "emv"},
                 {"atr", "3B021450"},
                 {"pin", "1234"},
                 {"pse", true},
                 {"applications", {app}}};
    return InsertedCard(card,
                        {{"offlinePin", {"1234"}}, {"readers", {{"B", {{"card", Sam(isoSam)}}}}}});
}

/* The sample purse card of the debit scenario with this test's PAN and
 * name (the track text keeps its length, so the file's bytes after it
 * stay where they are). */
json PurseScenario(bool isoSam)
{
    json scenario = SampleScenario("purse-debit.json");
    ReplaceAll(scenario["cards"], "9900120000000001", kPurseCard.pan);
    ReplaceAll(scenario["cards"], "CLIENTE/DEBITO", kPurseCard.name);
    scenario["readers"]["B"]["card"] = Sam(isoSam);
    return scenario;
}

/* The purse records of the POS demo, whose product is this card's; with
 * invalidation the product lets the library invalidate the purse. */
std::string PurseRecords(bool invalidation = false)
{
    std::string records = ReadSource("tools/demo_records.txt");
    if (invalidation) {
        const std::string product = "CARTEIRA DEMO   8000" + std::string("0");
        const size_t at = records.find(product);
        if (at == std::string::npos)
            ADD_FAILURE() << "the demo product changed";
        else
            records[at + product.size() - 1] = '2';
    }
    return records;
}

/* The sample EMV card with a purse application, its purse being product B
 * of the extended sample records. */
json EmvPurseScenario(bool isoSam)
{
    json scenario = SampleScenario("emv-purse.json");
    ReplaceAll(scenario["cards"], "99 00 12 00 00 00 00 00 01 FF", "99 00 12 57 72 15 66 49 FF FF");
    ReplaceAll(scenario["cards"], "CLIENTE DA CARTEIRA", kEmvPurse.name);
    ReplaceAll(scenario["cards"], "A0 00 00 09 99 50 50", "A0 00 00 09 99 50 01");
    scenario["readers"]["B"]["card"] = Sam(isoSam);
    return scenario;
}

/* The online card that the issuer approves with a valid ARPC, with this
 * test's PAN (in its records and in the issuer's rules) and a name. */
json OnlineScenario()
{
    json scenario = SampleScenario("emv-online.json");
    ReplaceAll(scenario, "5890000000000010", kOnlineCard.pan);
    scenario["cards"]["online-approve"]["applications"][0]["records"]["1"][0]["data"]["5F20"] =
        Hex(kOnlineCard.name);
    scenario["readers"]["A"]["card"] = "online-approve";
    return scenario;
}

// ---- the caller's steps --------------------------------------------------------------

/* PP_iGetCard; the PAN handed back shows that the scenario ran to its
 * end. Each step tells whether it did. */
bool GetCard(uint16_t family, const char *date, const CardSecrets &card)
{
    Outputs out;
    CallerRecord record(false, 30, family, date, &out);
    const ResultCode rc = PP_iGetCard(record.Pointer());
    EXPECT_EQ(PP_RC_OK, rc);
    EXPECT_EQ(card.pan, out.pan.Text());
    return rc == PP_RC_OK && card.pan == out.pan.Text();
}

bool Debit()
{
    char output[100];
    PurseDebitRecord record;
    std::memset(&record, 0, sizeof record);
    record.tag = PP_PURSE_DEBIT_TAG;
    record.timeout = 30;
    record.amount = 250;
    record.callerCode = 1234;
    record.dateTime = "20261224103045";
    record.output = output;
    const ResultCode rc = PP_iKCDebit(&record);
    EXPECT_EQ(PP_RC_OK, rc);
    return rc == PP_RC_OK;
}

bool ReadWholeLog()
{
    char entry[57];
    int entries = 0;
    ResultCode rc;
    while ((rc = PP_iKCReadLog(entry)) == PP_RC_OK && entries < 10)
        entries++;
    EXPECT_EQ(PP_RC_NO_MORE_LOG, rc);
    EXPECT_GT(entries, 0);
    return rc == PP_RC_NO_MORE_LOG && entries > 0;
}

bool Invalidate()
{
    uint16_t flag = 0x7777;
    const ResultCode rc = PP_iKCBlackList(&flag);
    EXPECT_EQ(PP_RC_OK, rc);
    EXPECT_EQ(0, flag) << "the library invalidated the purse";
    return rc == PP_RC_OK && flag == 0;
}

/* A sale of 25,90 through the sale record, its authorisation data to the
 * scenario's issuer host and the answer to the card: a TC. */
bool OnlineSale(const json &scenario, const CardSecrets &card)
{
    Outputs out;
    GetCardSaleRecord record;
    std::memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_SALE_TAG;
    record.timeout = 30;
    record.date = "20261225103045";
    record.track1 = out.track1.data();
    record.track2 = out.track2.data();
    record.pan = out.pan.data();
    record.name = out.name.data();
    record.track1Discretionary = out.discretionary.data();
    record.amount = 2590;
    ResultCode rc = PP_iGetCard(&record);
    EXPECT_EQ(PP_RC_OK, rc);
    EXPECT_EQ(card.pan, out.pan.Text());
    uint8_t field55[512];
    uint16_t length = 0;
    if (rc != PP_RC_OK)
        return false;
    rc = PP_iGetChipData(nullptr, 0, field55, sizeof field55, &length);
    EXPECT_EQ(PP_RC_OK, rc);
    if (rc != PP_RC_OK)
        return false;
    const padsim::IssuerAnswer answer = padsim::IssuerHost(scenario).Authorise(
        card.pan, std::vector<uint8_t>(field55, field55 + length));
    ChipCompletionRecord completion;
    std::memset(&completion, 0, sizeof completion);
    completion.tag = PP_CHIP_COMPLETION_TAG;
    completion.hostOutcome = PP_HOST_APPROVED;
    std::memcpy(completion.responseCode, "00", 2);
    if (answer.responseCode != "00" || answer.issuerAuth.size() > sizeof completion.issuerAuth) {
        ADD_FAILURE() << "the issuer did not approve: " << answer.reason;
        return false;
    }
    completion.issuerAuthLength = static_cast<uint16_t>(answer.issuerAuth.size());
    if (!answer.issuerAuth.empty())
        std::memcpy(completion.issuerAuth, answer.issuerAuth.data(), answer.issuerAuth.size());
    rc = PP_iFinishChip(&completion);
    EXPECT_EQ(PP_RC_OK, rc) << "a TC";
    return rc == PP_RC_OK;
}

struct TraceScenario {
    const char *name;
    json scenario;
    std::string ini;           /* more DEZIZI.INI text */
    std::string records;       /* the purse driver's records; empty: none */
    bool capk;                 /* the CA keys of the scenario's cards */
    std::function<bool()> run; /* the caller's steps: true when they all worked */
    CardSecrets card;
    bool exchanges; /* the scenario talks to a card */
};

class TraceCardDataTest : public PurseDriverFixture
{
  protected:
    void TearDown() override
    {
        PurseDriverFixture::TearDown();
        Reset();
    }
    void Reset()
    {
        vEmvStoreClear();
        g_purseTransaction.state = PurseState{};
        std::remove(TempPath("trace.txt").c_str());
    }
};

TEST(CardDataSearch, FindsEachEncodingAndLetsTheMaskedFormsPass)
{
    const CardSecrets card = {"9990003141592653", "9990003141592653=25122010000000000000",
                              "CLIENTE/SIGILO"};
    struct Case {
        const char *name;
        std::string trace;
        bool found;
    };
    const Case cases[] = {
        {"digits", "PAN 9990003141592653", true},
        {"seven middle digits alone", "x0031415x", true},
        {"hex of the characters", "39393930303033313431", true},
        {"spaced hex of the characters", "Cmd >> 33 31 34 31 35 39 32", true},
        {"hex4 of BCD, as a PIN-pad frame carries it", "FFA53939393030303331343135", true},
        {"spaced hex4", "Rsp >> 33 33 33 31 33 34 33 31 33 35 33 39 33 32", true},
        {"BCD", "Rsp >> 5A 08 99 90 00 31 41 59 26 53", true},
        {"BCD from a low nibble", "Cmd >> 01 86 00 00 08 90 00 31 41 59 26 53 01", true},
        {"chip track 2 separator and tail", "57 13 ** ** D2 51 22 01 00", true},
        {"track 2 text tail", "3D 32 35 31 32 32 30 31", true},
        {"name", "Rsp >> 43 4C 49 45 4E 54 45 2F 53 49 47 49 4C 4F", true},
        {"first six and last four digits", "Rsp >> 5A 08 99 90 00 ** ** ** 26 53 999000 2653",
         false},
        {"masked name and track", "5F 20 0E ** ** ** 57 13 ** ** ** ** ** ** ** ** **", false},
        {"six middle digits", "003141 314159 141592 415926", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.found, !FindCardData(c.trace, card).empty()) << c.name;
}

TEST_F(TraceCardDataTest, NoCardDataInAnyTrace)
{
    json swipe = {{"events",
                   {{{"whenScreen", "Insira ou"},
                     {"swipe", {{"track1", kStripeTrack1}, {"track2", kStripeCard.track2}}}}}}};
    const std::string cdolSecrets = " 57 13 5A 08 5F20 0F";
    const std::string emvIni = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n";
    const std::string extended = ReadSource("drivers/sample_records_extended.txt");
    auto purse = [](std::function<bool()> then) {
        return [then]() { return GetCard(3, kPurseDate, kPurseCard) && (!then || then()); };
    };
    auto emvPurse = []() { return GetCard(0, kPurseDate, kEmvPurse) && Debit(); };
    auto emv = []() { return GetCard(0, kNoDate, kEmvCard); };
    const json online = OnlineScenario();
    auto onlineSale = [online]() { return OnlineSale(online, kOnlineCard); };
    const TraceScenario scenarios[] = {
        {"swipe", swipe, "", "", false, [] { return GetCard(0, kNoDate, kStripeCard); },
         kStripeCard, false},
        {"EMV card, proprietary SAM", EmvScenario(false), emvIni, "", true, emv, kEmvCard, true},
        {"EMV card, ISO SAM", EmvScenario(true), emvIni, "", true, emv, kEmvCard, true},
        {"EMV card whose CDOL1 asks for 57, 5A and 5F20", EmvScenario(false, cdolSecrets), emvIni,
         "", true, emv, kEmvCard, true},
        {"purse card recognition, proprietary SAM", PurseScenario(false), "", PurseRecords(), false,
         purse(nullptr), kPurseCard, true},
        {"purse card recognition, ISO SAM", PurseScenario(true), "", PurseRecords(), false,
         purse(nullptr), kPurseCard, true},
        {"purse card debit, proprietary SAM", PurseScenario(false), "", PurseRecords(), false,
         purse(Debit), kPurseCard, true},
        {"purse card debit, ISO SAM", PurseScenario(true), "", PurseRecords(), false, purse(Debit),
         kPurseCard, true},
        {"purse card log", PurseScenario(false), "", PurseRecords(), false, purse(ReadWholeLog),
         kPurseCard, true},
        {"purse card invalidation", PurseScenario(false), "", PurseRecords(true), false,
         purse(Invalidate), kPurseCard, true},
        {"EMV purse debit, ISO SAM", EmvPurseScenario(true), emvIni, extended, false, emvPurse,
         kEmvPurse, true},
        {"EMV purse debit, proprietary SAM", EmvPurseScenario(false), emvIni, extended, false,
         emvPurse, kEmvPurse, true},
        {"EMV card sold online", online, emvIni, "", false, onlineSale, kOnlineCard, true},
    };
    for (const TraceScenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        Reset();
        if (!s.records.empty())
            WriteRecords(s.records);
        std::string ini =
            "[Debug]\nFileName=" + TempPath("trace.txt") + "\n[General]\nDebConf=0\n" + s.ini;
        if (s.capk)
            ini += CapkIni(s.scenario);
        ASSERT_TRUE(Open(s.scenario, ini));
        const bool ran = s.run();
        Close();
        vKcbUnload();
        if (!ran)
            continue;

        const std::string trace = Trace();
        ASSERT_NE(std::string::npos, trace.find("<<<<<<<<<<<<<<<<<< PP_iGetCard"))
            << "the trace was written";
        EXPECT_EQ(s.exchanges, trace.find("EXCHANGE") != std::string::npos);
        EXPECT_EQ("", FindCardData(trace, s.card));
    }
}

} // namespace
