/*
 * test_emv_flow_inprocess.cpp - the card-side EMV flow, iEmvTransactionFlow,
 * in process over the card channel's seam with a scripted card in slot 0
 * and the fake line for the PIN pad's screens and its PIN entry: from the
 * application's SELECT and GET PROCESSING OPTIONS with the PDOL data,
 * through the records of the AFL and the GET DATA of the PIN try counter,
 * to the first GENERATE AC with its reference control and the CDOL1 data.
 *
 * The TVR, TSI and CVM Results are checked where the card sees them, in
 * the CDOL1 data of the GENERATE AC it must receive, and in the store.
 * Every case checks the exact commands the card received, in order, and
 * that nothing more was sent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "emv/emv.h"
#include "fake_pad_open.h"
#include "guarded_text.h"
#include "hex4_text.h"
#include "padlink.h"
#ifdef PADLINK_HAVE_OPENSSL
#include "rsa_test_keys.h"
#endif
#include "scripted_card.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using Apdu = testcard::Answers;

const char kOk[] = " 90 00";
const char kDate[] = "20240615";

const std::string kAid = "A0 00 00 09 99 10 10 01";
const std::string kSelect = "00 A4 04 00 08 " + kAid;

/* The PDOL asks for the terminal's country, currency, date and type. */
const std::string kPdol = "9F1A 02 5F2A 02 9A 03 9F35 01";
const std::string kGpo = "80 A8 00 00 0A 83 08 0076 0986 240615 21";
const std::string kFci =
    Tlv("6F", Tlv("84", kAid) + Tlv("A5", Tlv("50", Hex(std::string("CREDITO"))) + Tlv("87", "01") +
                                              Tlv("9F 38", kPdol))) +
    kOk;

/* AIP byte 1: cardholder verification and terminal risk management, with
 * and without static data authentication. */
const char kAipNoSda[] = "18 00";
const char kAipSda[] = "58 00";
/* SFI 1 records 1 and 2, both authenticated; SFI 2 record 1. */
const char kAfl[] = "08 01 02 02 10 01 01 00";

std::string Read(int sfi, int record)
{
    const uint8_t p1p2[2] = {static_cast<uint8_t>(record), static_cast<uint8_t>(sfi * 8 + 4)};
    return "00 B2 " + Hex(p1p2, 2) + " 00";
}

const char kTrack2[] = "9990001234567890D25122010000000000000F";
const char kName[] = "CLIENTE/TESTE";
const std::string kTrackObjects =
    Tlv("57", kTrack2) + Tlv("5F 20", Hex(std::string(kName))) + Tlv("9F 1F", "30 30 30 30 30");
const std::string kTrackRecord = Tlv("70", kTrackObjects) + kOk;

/* The CDOL1: amounts, country, TVR, currency, date, type, TSI and CVM
 * Results (no unpredictable number, so that the command is known). */
const char kCdol1[] = "9F02 06 9F03 06 9F1A 02 95 05 5F2A 02 9A 03 9C 01 9B 02 9F34 03";
const std::string kCdolRecord = Tlv("70", Tlv("8C", kCdol1)) + kOk;

std::string Gac(const char *p1, const std::string &tvr, const std::string &tsi,
                const std::string &cvmResults)
{
    const std::string data = Repeat("00", 12) + "0076" + Compact(tvr) + "0986" + "240615" + "00" +
                             Compact(tsi) + Compact(cvmResults);
    return std::string("80 AE ") + p1 + " 00 " + Lc(data) + " " + data;
}

/* A format 1 answer to GENERATE AC: CID, ATC, the cryptogram and an issuer
 * application data of a cryptogram version the SAM does not check. */
std::string AcAnswer(const char *cid)
{
    return Tlv("80", std::string(cid) + " 0001 1122334455667788 06010A03A00000") + kOk;
}

const char kGetPinTries[] = "80 CA 9F 17 00";

using Objects = std::vector<std::pair<std::string, std::string>>;

/* A CVM list: amounts X and Y of zero, then the rules. */
std::string Rules(const std::string &rules)
{
    return "00000000 00000000 " + rules;
}

/* The objects of the issuer record (SFI 1 record 2): the good card's, with
 * the changes of a case (an empty value drops the object; a new tag is
 * appended). */
std::string IssuerObjects(const Objects &changes)
{
    Objects objects = {{"5A", "9990001234567890"}, {"5F24", "251231"},    {"5F25", "200101"},
                       {"5F28", "0076"},           {"5F34", "01"},        {"9F07", "FF00"},
                       {"9F08", "0084"},           {"8E", Rules("1F00")}, {"9F0D", "0000000000"},
                       {"9F0E", "0000000000"},     {"9F0F", "0000000000"}};
    for (const auto &c : changes) {
        bool found = false;
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            if (it->first == c.first) {
                found = true;
                if (c.second.empty())
                    objects.erase(it);
                else
                    it->second = c.second;
                break;
            }
        }
        if (!found)
            objects.push_back(c);
    }
    std::string body;
    for (const auto &o : objects)
        body += Tlv(o.first, o.second);
    return body;
}

std::string IssuerRecord(const Objects &changes)
{
    return Tlv("70", IssuerObjects(changes)) + kOk;
}

/* The objects of static data authentication, without a key for them in
 * the terminal: CA key index, issuer certificate, exponent, signed data. */
const Objects kSdaObjects = {
    {"8F", "01"}, {"90", Repeat("11", 64)}, {"9F32", "03"}, {"93", Repeat("22", 64)}};

Objects With(Objects objects, const Objects &more)
{
    objects.insert(objects.end(), more.begin(), more.end());
    return objects;
}

/* The commands of a card read to its last record, then more. */
std::vector<std::string> ReadThen(const std::vector<std::string> &more = {})
{
    std::vector<std::string> commands = {kSelect, kGpo, Read(1, 1), Read(1, 2), Read(2, 1)};
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
}

/* The TVR, TSI and CVM Results of the good card, read without SDA and
 * sent online: ODA not performed, floor limit and forced online; CVM
 * performed; no CVM required, successful. */
const char kTvrOnline[] = "80 00 00 88 00";
const char kTsiCvm[] = "40 00";
const char kNoCvm[] = "1F 00 02";

struct FlowCase {
    const char *name;
    std::string aip;
    Objects changes;           /* to the issuer record */
    std::vector<Apdu> answers; /* ahead of the good card's answers */
    std::vector<std::string> commands;
    int expected;
    std::string tvr = ""; /* in the store afterwards; "" not looked at */
    std::string tsi = "";
    std::string cvmResults = "";
    bool declinedByTerminal = false; /* "Z1" stored */
    bool cardData = false;           /* the caller's buffers filled */
    uint16_t cvmFlags = 0;
};

void PrintTo(const FlowCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The card's answers: the case's first, then the good card's. */
std::vector<testcard::Exchange> Expected(const FlowCase &c)
{
    std::vector<Apdu> script = c.answers;
    const std::vector<Apdu> good = {{kSelect, {kFci}},
                                    {kGpo, {Tlv("77", Tlv("82", c.aip) + Tlv("94", kAfl)) + kOk}},
                                    {Read(1, 1), {kTrackRecord}},
                                    {Read(1, 2), {IssuerRecord(c.changes)}},
                                    {Read(2, 1), {kCdolRecord}},
                                    {kGetPinTries, {"9F17 01 03" + std::string(kOk)}},
                                    {"80 AE 80 *", {AcAnswer("80")}},
                                    {"80 AE 00 *", {AcAnswer("00")}}};
    script.insert(script.end(), good.begin(), good.end());
    return testcard::Answered(0, script, c.commands);
}

class EmvFlowInProcess : public FakePadOpen, public ::testing::WithParamInterface<FlowCase>
{
  protected:
    void SetUp() override
    {
        FakePadOpen::SetUp();
        /* The PIN pad takes the PIN (the confirm key) and the card accepts
         * it, when the flow asks for an offline PIN. */
        fakeline::AckAll({{"87", "87UNIT"},
                          {"FF84*", "FF84" + Hex4({0x3F})},
                          {"FFAA*", "FFAA" + Hex4({0x00}) + "0000" + Hex4({0x90, 0x00})}});
    }
    void TearDown() override
    {
        FakePadOpen::TearDown();
        vEmvStoreClear();
        g_emvFlow = EmvFlowValues{};
        g_transactionArea = AREA_UNKNOWN;
    }

    static std::string Stored(uint16_t tag)
    {
        int16_t length = 0;
        const uint8_t *value = nullptr;
        if (iEmvStoreGet(tag, &length, &value) != 1)
            return "absent";
        return Hex(value, static_cast<size_t>(length));
    }

    /* Runs the flow on the case's card and checks what came of it. */
    void RunAndCheck(const FlowCase &c)
    {
        testcard::ScriptedCard card(Expected(c));
        GuardedText track2(40), pan(21), name(31), discretionary(61);
        GetCardRecord record{};
        record.tag = PP_GET_CARD_TAG;
        record.timeout = 30;
        record.date = kDate;
        record.track2 = track2.data();
        record.pan = pan.data();
        record.name = name.data();
        record.track1Discretionary = discretionary.data();

        const Bytes aid = H(kAid);
        EXPECT_EQ(c.expected,
                  iEmvTransactionFlow(&record, aid.data(), static_cast<int16_t>(aid.size())));
        EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                               : card.Unexpected().front());

        if (!c.tvr.empty()) {
            EXPECT_EQ(Compact(c.tvr), Stored(0x95)) << "TVR";
        }
        if (!c.tsi.empty()) {
            EXPECT_EQ(Compact(c.tsi), Stored(0x9B)) << "TSI";
        }
        if (!c.cvmResults.empty()) {
            EXPECT_EQ(Compact(c.cvmResults), Stored(0x9F34)) << "CVM Results";
        }
        EXPECT_EQ(c.declinedByTerminal ? "5A31" : "absent", Stored(0x8A));
        EXPECT_EQ(c.cvmFlags, record.cvmFlags);
        EXPECT_EQ((c.cvmFlags & PP_CVM_OFFLINE_PIN) ? 1 : 0, PinEntries());

        if (c.cardData) {
            EXPECT_EQ("9990001234567890=25122010000000000000", track2.Text());
            EXPECT_EQ("9990001234567890", pan.Text());
            EXPECT_EQ(kName, name.Text());
            EXPECT_EQ("00000", discretionary.Text());
        } else {
            EXPECT_TRUE(track2.Untouched());
            EXPECT_TRUE(pan.Untouched());
            EXPECT_TRUE(name.Untouched());
            EXPECT_TRUE(discretionary.Untouched());
        }
        EXPECT_TRUE(track2.GuardIntact() && pan.GuardIntact() && name.GuardIntact() &&
                    discretionary.GuardIntact());
    }

    /* The PIN entry frames the PIN pad got. */
    static int PinEntries()
    {
        int n = 0;
        for (const std::string &t : fakeline::SentTexts())
            n += t.compare(0, 4, "FF84") == 0;
        return n;
    }
};

TEST_P(EmvFlowInProcess, CommandsAndOutcome)
{
    RunAndCheck(GetParam());
}

std::string CaseName(const ::testing::TestParamInfo<FlowCase> &info)
{
    return info.param.name;
}

/* ---- outcomes in the TVR and TSI, and the cryptogram asked for ---------- */

INSTANTIATE_TEST_SUITE_P(
    Outcomes, EmvFlowInProcess,
    ::testing::Values(FlowCase{"OnlineWithoutSda",
                               kAipNoSda,
                               {},
                               {},
                               ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                               0,
                               kTvrOnline,
                               kTsiCvm,
                               kNoCvm,
                               false,
                               true},
                      /* SDA performed and failed: the terminal declines. */
                      FlowCase{"SdaFailedWithoutTheCaKey",
                               kAipSda,
                               kSdaObjects,
                               {},
                               ReadThen({Gac("00", "40 00 00 88 00", "C0 00", kNoCvm)}),
                               PP_RC_DECLINED,
                               "40 00 00 88 00",
                               "C0 00",
                               kNoCvm,
                               true},
                      FlowCase{"SdaFailedSignedDataMissing",
                               kAipSda,
                               With(kSdaObjects, {{"93", ""}}),
                               {},
                               ReadThen({Gac("00", "60 00 00 88 00", "C0 00", kNoCvm)}),
                               PP_RC_DECLINED,
                               "60 00 00 88 00",
                               "C0 00",
                               kNoCvm,
                               true},
                      FlowCase{"ExpiredApplicationStillOnline",
                               kAipNoSda,
                               {{"5F24", "240614"}},
                               {},
                               ReadThen({Gac("80", "80 40 00 88 00", kTsiCvm, kNoCvm)}),
                               0,
                               "80 40 00 88 00",
                               kTsiCvm,
                               kNoCvm,
                               false,
                               true},
                      FlowCase{"ApplicationVersionsDiffer",
                               kAipNoSda,
                               {{"9F08", "0002"}},
                               {},
                               ReadThen({Gac("80", "80 80 00 88 00", kTsiCvm, kNoCvm)}),
                               0,
                               "80 80 00 88 00",
                               kTsiCvm,
                               kNoCvm,
                               false,
                               true},
                      /* The issuer denies an expired application: "Z1" and an AAC. */
                      FlowCase{"IssuerDeniesTheExpiredApplication",
                               kAipNoSda,
                               {{"5F24", "240614"}, {"9F0E", "0040000000"}},
                               {},
                               ReadThen({Gac("00", "80 40 00 88 00", kTsiCvm, kNoCvm)}),
                               PP_RC_DECLINED,
                               "80 40 00 88 00",
                               kTsiCvm,
                               kNoCvm,
                               true},
                      /* The card answers an ARQC request with an AAC or a TC. */
                      FlowCase{"CardAnswersAacToArqc",
                               kAipNoSda,
                               {},
                               {{"80 AE 80 *", {AcAnswer("00")}}},
                               ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                               PP_RC_DECLINED,
                               kTvrOnline,
                               kTsiCvm,
                               kNoCvm},
                      FlowCase{"CardAnswersTcToArqc",
                               kAipNoSda,
                               {},
                               {{"80 AE 80 *", {AcAnswer("40")}}},
                               ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                               PP_RC_DECLINED,
                               kTvrOnline,
                               kTsiCvm,
                               kNoCvm},
                      /* Without GET PROCESSING OPTIONS the track record alone gives the
                       * card data; no cryptogram is asked for. */
                      FlowCase{"RefusedGpoGivesTheTrackData",
                               kAipNoSda,
                               {},
                               {{kGpo, {"6D 00"}}},
                               {kSelect, kGpo, Read(1, 1)},
                               0,
                               "00 00 00 00 00",
                               "00 00",
                               "",
                               false,
                               true}),
    CaseName);

/* ---- cardholder verification with the PIN try counter ------------------- */

INSTANTIATE_TEST_SUITE_P(
    PinTryCounter, EmvFlowInProcess,
    ::testing::Values(
        FlowCase{"PinEnteredAndAccepted",
                 kAipNoSda,
                 {{"8E", Rules("0100")}},
                 {},
                 ReadThen({kGetPinTries, Gac("80", kTvrOnline, kTsiCvm, "01 00 02")}),
                 0,
                 kTvrOnline,
                 kTsiCvm,
                 "01 00 02",
                 false,
                 true,
                 PP_CVM_OFFLINE_PIN},
        /* A counter the card does not give is unknown: the PIN is asked. */
        FlowCase{"CounterNotGivenStillAsksThePin",
                 kAipNoSda,
                 {{"8E", Rules("0100")}},
                 {{kGetPinTries, {"6A 88"}}},
                 ReadThen({kGetPinTries, Gac("80", kTvrOnline, kTsiCvm, "01 00 02")}),
                 0,
                 kTvrOnline,
                 kTsiCvm,
                 "01 00 02",
                 false,
                 true,
                 PP_CVM_OFFLINE_PIN},
        /* No tries left: no PIN entry, the try limit and the CVM failed in
         * the TVR, and the flow goes online. */
        FlowCase{"NoTriesLeft",
                 kAipNoSda,
                 {{"8E", Rules("0100")}},
                 {{kGetPinTries, {"9F17 01 00" + std::string(kOk)}}},
                 ReadThen({kGetPinTries, Gac("80", "80 00 A0 88 00", kTsiCvm, "01 00 01")}),
                 0,
                 "80 00 A0 88 00",
                 kTsiCvm,
                 "01 00 01",
                 false,
                 true},
        /* The next rule after a failed PIN (apply next): signature. */
        FlowCase{"NoTriesLeftThenSignature",
                 kAipNoSda,
                 {{"8E", Rules("4100 1E00")}},
                 {{kGetPinTries, {"9F17 01 00" + std::string(kOk)}}},
                 ReadThen({kGetPinTries, Gac("80", "80 00 20 88 00", kTsiCvm, "1E 00 00")}),
                 0,
                 "80 00 20 88 00",
                 kTsiCvm,
                 "1E 00 00",
                 false,
                 true,
                 PP_CVM_SIGNATURE}),
    CaseName);

/* ---- malformed or refused answers at each step -------------------------- */

INSTANTIATE_TEST_SUITE_P(
    Malformed, EmvFlowInProcess,
    ::testing::Values(
        FlowCase{"SelectRefused", kAipNoSda, {}, {{kSelect, {"6A 82"}}}, {kSelect}, -47},
        FlowCase{"GpoAnswerTooShort",
                 kAipNoSda,
                 {},
                 {{kGpo, {Tlv("80", "18 00") + kOk}}},
                 {kSelect, kGpo},
                 PP_RC_CARD_DATA},
        FlowCase{"RecordCannotBeWalked",
                 kAipNoSda,
                 {},
                 {{Read(1, 2), {"70 04 5A 08 12 34" + std::string(kOk)}}},
                 {kSelect, kGpo, Read(1, 1), Read(1, 2)},
                 PP_RC_CARD_REFUSED},
        FlowCase{"IssuerCountryOfThreeBytes",
                 kAipNoSda,
                 {{"5F28", "007600"}},
                 {},
                 ReadThen(),
                 PP_RC_CARD_DATA},
        FlowCase{
            "ExpiryDateNotBcd", kAipNoSda, {{"5F24", "25AB31"}}, {}, ReadThen(), PP_RC_CARD_DATA},
        FlowCase{"CvmListOfOddLength",
                 kAipNoSda,
                 {{"8E", Rules("1F00 1E")}},
                 {},
                 ReadThen(),
                 PP_RC_CARD_DATA},
        FlowCase{"PinTryCounterAnswerCut",
                 kAipNoSda,
                 {{"8E", Rules("0100")}},
                 {{kGetPinTries, {"9F 17 02 03" + std::string(kOk)}}},
                 ReadThen({kGetPinTries, Gac("80", kTvrOnline, kTsiCvm, "01 00 02")}),
                 0,
                 kTvrOnline,
                 kTsiCvm,
                 "01 00 02",
                 false,
                 true,
                 PP_CVM_OFFLINE_PIN},
        FlowCase{"GenerateAcAnswerEmpty",
                 kAipNoSda,
                 {},
                 {{"80 AE 80 *", {"80 00" + std::string(kOk)}}},
                 ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                 PP_RC_EMV_TEMPLATE},
        FlowCase{"GenerateAcAnswerOtherTemplate",
                 kAipNoSda,
                 {},
                 {{"80 AE 80 *", {Tlv("70", "9F27 01 80") + kOk}}},
                 ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                 PP_RC_EMV_TEMPLATE},
        FlowCase{"GenerateAcRefused",
                 kAipNoSda,
                 {},
                 {{"80 AE 80 *", {"69 85"}}},
                 ReadThen({Gac("80", kTvrOnline, kTsiCvm, kNoCvm)}),
                 PP_RC_EMV_6985}),
    CaseName);

#ifdef PADLINK_HAVE_OPENSSL

/* ---- static data authentication that passes ----------------------------- */

/* A card whose static data (the templates of SFI 1 records 1 and 2, the
 * CDOL1 among them) are signed by an issuer key certified by a CA key the
 * terminal holds; the certificate and the signature fill the record that
 * is not authenticated. */
class EmvFlowSignedCard : public EmvFlowInProcess
{
  protected:
    static const int kCaBytes = 128;
    static const int kIssuerBytes = kCaBytes - 36; /* the key fills the certificate */

    void Configure(const TempFolder &folder) override
    {
        ca_ = rsatestkeys::MakeKey(kCaBytes);
        issuer_ = rsatestkeys::MakeKey(kIssuerBytes);
        std::string ini = "[A00000099999]\nExp=03\n";
        const std::string mod = Hex(ca_.modulus);
        for (size_t i = 0; i < mod.size(); i += 64) {
            char key[16];
            snprintf(key, sizeof(key), "Mod%02d", static_cast<int>(i / 64));
            ini += std::string(key) + "=" + mod.substr(i, 64) + "\n";
        }
        folder.write(CONFIG_FILE_NAME, ini);
    }

    /* The issuer record with the CDOL1. */
    static Objects IssuerChanges() { return {{"8C", kCdol1}}; }

    /* The record of SFI 2: CA key index 0x99, the issuer's certificate
     * and exponent, the signed static data. */
    std::string SignedRecord() const
    {
        const Bytes exponent = {0x03};
        Bytes cert = H("02 999000FF 1249 000001 01 01");
        cert.push_back(static_cast<uint8_t>(kIssuerBytes));
        cert.push_back(0x01);
        cert = Cat(cert, issuer_.modulus);
        Bytes certBlock = Cat(Bytes{0x6A}, Cat(cert, rsatestkeys::Sha1(Cat(cert, exponent))));
        certBlock.push_back(0xBC);

        Bytes ssad = H("03 01 DA C0");
        ssad.resize(kIssuerBytes - 22, 0xBB);
        const Bytes staticData = H(kTrackObjects + IssuerObjects(IssuerChanges()));
        Bytes ssadBlock = Cat(Bytes{0x6A}, Cat(ssad, rsatestkeys::Sha1(Cat(ssad, staticData))));
        ssadBlock.push_back(0xBC);

        return Tlv("70", Tlv("8F", "99") + Tlv("90", Hex(rsatestkeys::Sign(ca_, certBlock))) +
                             Tlv("9F32", "03") +
                             Tlv("93", Hex(rsatestkeys::Sign(issuer_, ssadBlock)))) +
               kOk;
    }

    rsatestkeys::RsaKey ca_, issuer_;
};

TEST_F(EmvFlowSignedCard, PassedAuthenticationGoesOnline)
{
    /* ODA performed and passed: nothing in TVR byte 1. */
    RunAndCheck(FlowCase{"SdaPassed",
                         kAipSda,
                         IssuerChanges(),
                         {{Read(2, 1), {SignedRecord()}}},
                         ReadThen({Gac("80", "00 00 00 88 00", "C0 00", kNoCvm)}),
                         0,
                         "00 00 00 88 00",
                         "C0 00",
                         kNoCvm,
                         false,
                         true});
}

#endif

} // namespace
