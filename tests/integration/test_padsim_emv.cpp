/*
 * test_padsim_emv.cpp - padsim's EMV card model driven through the
 * library's EMV card commands: the T=0 GET RESPONSE and wrong-length
 * rules against T=1, the payment system directory with a nested directory,
 * blocked cards and applications, partial selection, both answer formats
 * of GET PROCESSING OPTIONS and GENERATE AC, records, the PIN and its try
 * counter through the PIN pad's VERIFY, and static data authentication:
 * the card's certificate chain is checked here with the library's RSA and
 * SHA-1 and the CA key the simulator prints for DEZIZI.INI, and every
 * spoil knob must break exactly its own check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "device/device.h"
#include "emv/emv.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "test_bytes.h"
#include "util/util.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

// The cast keeps only the low byte, so a length above 255 would wrap. The callers use it for the
// one-byte Le at the end of an expected APDU.
std::string Hx2(size_t n)
{
    return Hex(Bytes{static_cast<uint8_t>(n)});
}

const char kAtrT0[] = "3B021450";
const char kAtrT1[] = "3B808131FE45";
// This and kAid2 share their first seven bytes and differ only in the eighth, which lets the
// partial selection test match both with A0000009991010. The space is only for reading; H() turns
// the text into 8 bytes.
const std::string kAid1 = "A0000009991010 01";
const std::string kAid2 = "A0000009991010 02";
const std::string kPse = "1PAY.SYS.DDF01";
/* PDOL 9F02 06 5F2A 02: 8 bytes of data. CDOL1: 9F02 06 9F1A 02 95 05 9A 03
 * 9F37 04: 20 bytes. */
const char kPdol[] = "9F02065F2A02";
const char kCdol1[] = "9F02069F1A0295059A039F3704";

// Records are keyed by SFI as text, and each array position gives the record number from 1. The
// entries marked "sda" are the signed ones: record 1 of SFI 1 and record 1 of SFI 11. Together
// they yield the AFL 08010201 58010101 that the processing options test expects, so adding, moving
// or marking a record here changes that answer too.
json BaseApp(const std::string &aid = kAid1)
{
    return {{"aid", aid},
            {"label", "CREDITO"},
            {"priority", 1},
            {"pdol", kPdol},
            {"records",
             {{"1",
               {{{"data",
                  {{"5A", "9990001234567890"},
                   {"5F24", "251231"},
                   {"5F28", "0076"},
                   {"5F34", "01"},
                   {"8E", "000000000000000041031F00"}}},
                 {"sda", true}},
                {{"data", {{"8C", kCdol1}, {"9F4A", "82"}}}}}},
              {"11", {{{"data", "9F0D05FC00000000"}, {"sda", true}}}}}}};
}

// Without an ATR argument the card speaks T=0. The tests that compare the protocols pass kAtrT1
// for the second round.
json Card(json apps, const char *atr = kAtrT0)
{
    return {{"model", "emv"}, {"atr", atr}, {"applications", apps}};
}

// P2 0x00 asks for the first match and 0x02 for the next one. The result holds the FCI without its
// 6F header, so tags 84 and A5 are found at the top level. Length starts at 0, so the result is
// empty unless the library delivers data, which it can do along with a nonzero code, as for a
// blocked application.
Bytes Select(const std::string &name, uint8_t p2, int *rc, int fci = 1)
{
    Bytes n = H(name);
    uint8_t out[EMV_ANSWER_SIZE];
    int length = 0;
    *rc = iEmvSelect(p2, n.data(), static_cast<int>(n.size()), sizeof(out), fci, &length, out);
    return Bytes(out, out + length);
}

// Select() takes hex digits, so a directory name given as text is first turned into the hex of its
// characters.
Bytes SelectText(const std::string &name, int *rc)
{
    return Select(Hex(name), 0x00, rc);
}

// With selector 1 the result is the content of the 70 template, and a record without that template
// gives PP_RC_EMV_TEMPLATE. With 0 the record comes back whole, template header included.
Bytes ReadRecord(uint8_t sfi, uint8_t record, int *rc, int templateSelector = 1)
{
    uint8_t out[EMV_ANSWER_SIZE];
    int length = 0;
    *rc = iEmvReadRecord(sfi, record, sizeof(out), templateSelector, &length, out);
    return Bytes(out, out + length);
}

// The caller passes the bare PDOL values; the library puts the 83 tag and length in front of them.
// The output is the two AIP bytes followed by the AFL, the same for both answer formats.
Bytes Gpo(const Bytes &pdolData, int *rc)
{
    uint8_t out[EMV_ANSWER_SIZE];
    int length = 0;
    *rc = iEmvGetProcessingOptions(static_cast<int>(pdolData.size()), pdolData.data(), sizeof(out),
                                   &length, out);
    return Bytes(out, out + length);
}

// Whatever format the card answers in, the output is laid out as CID (1 byte), ATC (2), cryptogram
// (8) and then the issuer application data.
Bytes Gac(uint8_t p1, const Bytes &data, int *rc)
{
    uint8_t out[EMV_ANSWER_SIZE];
    int length = 0;
    *rc = iEmvGenerateAc(p1, static_cast<int>(data.size()), data.data(), sizeof(out), &length, out);
    return Bytes(out, out + length);
}

// The result is the value alone: the card sends 9F17 01 03 and the caller gets 03.
Bytes GetData(uint16_t tag, int *rc)
{
    uint8_t out[EMV_ANSWER_SIZE];
    int length = 0;
    *rc = iEmvGetData(tag, sizeof(out), &length, out);
    return Bytes(out, out + length);
}

/* The value of a tag in one level of data; empty when absent. */
Bytes Find(uint16_t tag, const Bytes &data, int occurrence = 0)
{
    // Occurrence counts from 0, so 1 means the second object with that tag. An object of length
    // zero also gives an empty result; use Has() where present but empty must be told from absent.
    int16_t length = 0;
    const uint8_t *value = nullptr;
    if (iTlvFind(tag, occurrence, static_cast<int32_t>(data.size()), data.data(), &length,
                 &value) != 1)
        return {};
    return Bytes(value, value + length);
}

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

bool Has(uint16_t tag, const Bytes &data)
{
    return iTlvFind(tag, 0, static_cast<int32_t>(data.size()), data.data(), nullptr, nullptr) == 1;
}

class PadsimEmvTest : public PadsimFixture
{
  protected:
    /* padsim with the card in reader A (more scenario keys in extra), the
     * library open with the CA keys in DEZIZI.INI and the card powered. */
    void Start(const json &card, json extra = json::object())
    {
        // Any "readers" key in extra is replaced by the card under test. The INI text is built
        // from the finished scenario and handed to StartSim, because the library reads the CA keys
        // from it. The ASSERT macros need a function returning void, which is why Start returns
        // nothing.
        json scenario = extra;
        scenario["readers"] = {{"A", {{"card", card}}}};
        std::string ini = CapkIni(scenario);
        ASSERT_TRUE(StartSim(scenario, ini));
        ASSERT_EQ(0, PP_iOpen());
        ASSERT_EQ(0, PP_iSCPower(0, 0));
    }

    /* Selects the application and runs GET PROCESSING OPTIONS with zeros
     * for the PDOL; the AIP and AFL. */
    Bytes Initiate(const std::string &aid = kAid1)
    {
        // Eight zero bytes match the length kPdol asks for (6 + 2). The function returns a value,
        // so it can use only EXPECT; on a failure it still returns what it got, and callers that
        // index into the result check its size first.
        int rc = 0;
        Select(aid, 0x00, &rc);
        EXPECT_EQ(0, rc) << "SELECT " << aid;
        Bytes out = Gpo(Bytes(8, 0x00), &rc);
        EXPECT_EQ(0, rc) << "GET PROCESSING OPTIONS";
        return out;
    }
};

// --- transmission ------------------------------------------------------------

TEST_F(PadsimEmvTest, T0AnswersThroughGetResponseAndWrongLengthT1Directly)
{
    // The same exchange runs over both protocols and must give the same data to the caller; only
    // the APDUs seen by the card differ. Each round ends with Close() so that the next Start()
    // begins with a new simulator and its own APDU list.
    for (bool t1 : {false, true}) {
        SCOPED_TRACE(t1 ? "T=1" : "T=0");
        Start(Card({BaseApp()}, t1 ? kAtrT1 : kAtrT0));
        int rc = 0;
        Bytes fci = Select(kAid1, 0x00, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(H(kAid1), Find(0x84, fci));
        Bytes a5 = Find(0xA5, fci);
        EXPECT_EQ("CREDITO", Text(Find(0x50, a5)));
        EXPECT_EQ(H(kPdol), Find(0x9F38, a5));
        Bytes aipAfl = Gpo(H("0000000010000986"), &rc);
        ASSERT_EQ(0, rc);
        Bytes record = ReadRecord(1, 1, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(H("9990001234567890"), Find(0x5A, record));
        Bytes counter = GetData(0x9F17, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(H("03"), counter);

        /* Answer sizes: FCI 6F L value, GPO 77 L (82 02 AIP 94 L AFL),
         * record 70 L value, 9F17 01 counter. */
        std::string select = "00A4040008" + Hex(H(kAid1));
        // Lc is 0A: the two bytes 83 08 and the eight data bytes, an amount of 000000001000 and
        // the currency 0986.
        std::string gpo = "80A800000A83080000000010000986";
        std::vector<std::string> expected;
        if (t1) {
            // T=1 carries Le 00 in the command and gets the answer straight back, so there is one
            // APDU for each call.
            expected = {select + "00", gpo + "00", "00B2010C00", "80CA9F1700"};
        } else {
            // Under T=0 a command with data goes out without Le, and GET RESPONSE fetches the
            // answer with its exact length. A command without data is first sent with Le 00 and
            // then repeated with the right length. For 9F17 that is 04: two tag bytes, one length
            // byte and the counter. P2 0C of READ RECORD is SFI 1 shifted left by three, plus 4.
            expected = {select,       "00C00000" + Hx2(fci.size() + 2),
                        gpo,          "00C00000" + Hx2(aipAfl.size() + 6),
                        "00B2010C00", "00B2010C" + Hx2(record.size() + 2),
                        "80CA9F1700", "80CA9F1704"};
        }
        EXPECT_EQ(expected, Apdus('A'));
        Close();
    }
}

// --- selection ----------------------------------------------------------------

TEST_F(PadsimEmvTest, DirectoryListsApplicationsAndNestedDirectory)
{
    json second = BaseApp(kAid2);
    second["label"] = "DEBITO";
    // With no priority in the scenario the directory entry must leave tag 87 out, which the last
    // check of this test relies on.
    second.erase("priority");
    json card = Card({BaseApp(), second});
    // Each element of "entries" becomes one record, and each object within it one 61 template. The
    // second element therefore gives record 2 with two templates.
    card["pse"] = {
        {"sfi", 1},
        {"entries", {{{"app", kAid1}}, {{{"ddf", "DOMESTIC.DDF"}}, {{"raw", "4F05A000000998"}}}}}};
    card["ddfs"] = {{"DOMESTIC.DDF", {{"sfi", 3}, {"entries", {{{"app", kAid2}}}}}}};
    Start(card);

    int rc = 0;
    Bytes fci = SelectText(kPse, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(Bytes(kPse.begin(), kPse.end()), Find(0x84, fci));
    EXPECT_EQ(H("01"), Find(0x88, Find(0xA5, fci)));

    Bytes first = ReadRecord(1, 1, &rc);
    ASSERT_EQ(0, rc);
    Bytes entry = Find(0x61, first);
    EXPECT_EQ(H(kAid1), Find(0x4F, entry));
    EXPECT_EQ(std::string("CREDITO"), Text(Find(0x50, entry)));
    EXPECT_EQ(H("01"), Find(0x87, entry));

    /* Record 2 holds two entries: the nested directory, then raw data. */
    Bytes groups = ReadRecord(1, 2, &rc);
    ASSERT_EQ(0, rc);
    std::string ddf = "DOMESTIC.DDF";
    EXPECT_EQ(Bytes(ddf.begin(), ddf.end()), Find(0x9D, Find(0x61, groups)));
    EXPECT_EQ(H("A000000998"), Find(0x4F, Find(0x61, groups, 1)));
    // The directory has two records, and 6A83 for the third is how a reader learns that the list
    // has ended.
    ReadRecord(1, 3, &rc);
    EXPECT_EQ(PP_RC_EMV_6A83, rc);

    fci = SelectText(ddf, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(H("03"), Find(0x88, Find(0xA5, fci)));
    // Selecting the nested directory makes its own SFI 3 the readable file.
    ReadRecord(1, 1, &rc);
    EXPECT_EQ(PP_RC_EMV_6AXX, rc) << "the PSE's SFI is not a file of the nested directory";
    entry = Find(0x61, ReadRecord(3, 1, &rc));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(H(kAid2), Find(0x4F, entry));
    EXPECT_FALSE(Has(0x87, entry));
}

TEST_F(PadsimEmvTest, CardsWithoutDirectoryOrBlocked)
{
    // Without a directory the application can still be selected by its AID, while a blocked card
    // refuses both selections.
    struct Case {
        const char *name;
        bool blocked;
        int pse;
        int app;
    } cases[] = {
        {"no directory", false, PP_RC_EMV_6AXX, 0},
        {"card blocked", true, PP_RC_CARD_BLOCKED, PP_RC_CARD_BLOCKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json card = Card({BaseApp()});
        card["blocked"] = c.blocked;
        Start(card);
        int rc = 0;
        SelectText(kPse, &rc);
        EXPECT_EQ(c.pse, rc);
        Select(kAid1, 0x00, &rc);
        EXPECT_EQ(c.app, rc);
        Close();
    }
}

TEST_F(PadsimEmvTest, BlockedApplicationDeliversFciAfter6283)
{
    for (bool t1 : {false, true}) {
        SCOPED_TRACE(t1 ? "T=1" : "T=0");
        json app = BaseApp();
        app["blocked"] = true;
        Start(Card({app}, t1 ? kAtrT1 : kAtrT0));
        int rc = 0;
        Bytes fci = Select(kAid1, 0x00, &rc);
        EXPECT_EQ(PP_RC_EMV_6283, rc);
        EXPECT_EQ(H(kAid1), Find(0x84, fci));
        std::string select = "00A4040008" + Hex(H(kAid1));
        std::vector<std::string> expected;
        // The warning 6283 arrives without the FCI, so even T=1 needs a GET RESPONSE here. T=0
        // needs two: the one with length 00 is followed by another with the exact length, the FCI
        // plus its two header bytes.
        if (t1)
            expected = {select + "00", "00C0000000"};
        else
            expected = {select, "00C0000000", "00C00000" + Hx2(fci.size() + 2)};
        EXPECT_EQ(expected, Apdus('A'));
        Gpo(Bytes(8, 0x00), &rc);
        EXPECT_EQ(PP_RC_EMV_6985, rc) << "a blocked application refuses processing";
        Close();
    }
}

TEST_F(PadsimEmvTest, PartialAidSelectsEachOccurrenceInTurn)
{
    // The application in the middle has another prefix, so the second selection must skip it and
    // reach kAid2. The order of the calls matters: P2 0x02 continues from the selection before it,
    // and a third one finds nothing left.
    Start(Card({BaseApp(kAid1), BaseApp("A0000009992020 01"), BaseApp(kAid2)}));
    int rc = 0;
    EXPECT_EQ(H(kAid1), Find(0x84, Select("A0000009991010", 0x00, &rc)));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(H(kAid2), Find(0x84, Select("A0000009991010", 0x02, &rc)));
    EXPECT_EQ(0, rc);
    Select("A0000009991010", 0x02, &rc);
    EXPECT_EQ(PP_RC_EMV_6AXX, rc);
    Select("A0000009993030", 0x00, &rc);
    EXPECT_EQ(PP_RC_EMV_6AXX, rc);
}

// --- processing options and records -------------------------------------------

TEST_F(PadsimEmvTest, ProcessingOptionsInBothFormatsAndRefusals)
{
    // The expected AFL reads as groups of four bytes: SFI shifted left by three, first record,
    // last record, number of signed records. 08010201 is SFI 1 (08 >> 3), records 1 to 2, one
    // signed; 58010101 is SFI 11 (58 >> 3), record 1, signed. An AIP and AFL given in the scenario
    // replace the derived ones.
    struct Case {
        const char *name;
        json gpo;
        Bytes pdolData;
        int result;
        std::string output;
    } cases[] = {
        /* AIP 18 00 (CVM list, no SDA); SFI 1 records 1-2 with the first
         * signed, SFI 11 record 1 signed. */
        {"format 1", {{"format", 1}}, Bytes(8, 0), 0, "1800 08010201 58010101"},
        {"format 2", {{"format", 2}}, Bytes(8, 0), 0, "1800 08010201 58010101"},
        {"given AIP and AFL",
         {{"aip", "5C00"}, {"afl", "08010100"}},
         Bytes(8, 0),
         0,
         "5C00 08010100"},
        {"refused", {{"refuse", "6985"}}, Bytes(8, 0), PP_RC_EMV_6985, ""},
        {"PDOL data of a wrong length", json::object(), Bytes(7, 0), PP_RC_EMV_STATUS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json app = BaseApp();
        app["gpo"] = c.gpo;
        Start(Card({app}));
        int rc = 0;
        Select(kAid1, 0x00, &rc);
        ASSERT_EQ(0, rc);
        Bytes out = Gpo(c.pdolData, &rc);
        EXPECT_EQ(c.result, rc);
        if (c.result == 0) {
            EXPECT_EQ(Hex(H(c.output)), Hex(out));
        }
        Close();
    }
}

TEST_F(PadsimEmvTest, RecordsAsTheScenarioGivesThem)
{
    json app = BaseApp();
    // SFI 12 is added for this test only: its record goes out without the 70 template around it.
    app["records"]["12"] = {{{"data", "5F2001 41"}, {"template", false}}};
    Start(Card({app}));
    int rc = 0;
    Select(kAid1, 0x00, &rc);
    ASSERT_EQ(0, rc);
    Bytes second = ReadRecord(1, 2, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(H(kCdol1), Find(0x8C, second));
    EXPECT_EQ(H("82"), Find(0x9F4A, second));
    EXPECT_EQ(H("9F0D05FC00000000"), ReadRecord(11, 1, &rc));
    EXPECT_EQ(0, rc);
    /* Without a template the record is served as it stands. */
    EXPECT_EQ(H("5F200141"), ReadRecord(12, 1, &rc, 0));
    EXPECT_EQ(0, rc);
    // Selector 1 insists on the template, so the record that selector 0 has just returned is now
    // an error.
    ReadRecord(12, 1, &rc, 1);
    EXPECT_EQ(PP_RC_EMV_TEMPLATE, rc);
    // A missing record in a file that exists gives 6A83; a file that does not exist gives the 6AXX
    // code.
    ReadRecord(1, 3, &rc);
    EXPECT_EQ(PP_RC_EMV_6A83, rc);
    ReadRecord(2, 1, &rc);
    EXPECT_EQ(PP_RC_EMV_6AXX, rc);
}

// --- GENERATE AC ----------------------------------------------------------------

TEST_F(PadsimEmvTest, GenerateAcCidCounterAndFormats)
{
    // "asked" echoes the type requested in P1. A named type or a number is answered whatever P1
    // says, so "TC" gives 0x40 to a request for 0x80.
    struct Case {
        json cid; /* null: the default */
        uint8_t p1;
        uint8_t expected;
    } cases[] = {
        {nullptr, 0x80, 0x80}, {"asked", 0x00, 0x00}, {"asked", 0x40, 0x40}, {"TC", 0x80, 0x40},
        {"AAC", 0x80, 0x00},   {"ARQC", 0x00, 0x80},  {"0xC0", 0x80, 0xC0},
    };
    json apps = json::array();
    // Each case gets an application of its own, numbered from 1 in the last AID digit. The number
    // has to stay a single digit for the AID to remain 8 bytes, so there is room for nine cases.
    // The format alternates: 2 for even indexes and 1 for odd ones.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        json app = BaseApp("A00000099910100" + std::to_string(i + 1));
        app["generateAc"] = {{"format", i % 2 ? 1 : 2}, {"atc", 0x0110}, {"iad", "06010A03A00000"}};
        if (!cases[i].cid.is_null())
            app["generateAc"]["cid"] = cases[i].cid;
        apps.push_back(app);
    }
    Start(Card(apps));
    // The 20 bytes follow kCdol1: amount (6), terminal country (2), verification results (5), date
    // (3) and unpredictable number (4).
    Bytes cdol1Data = H("000000001000 0076 0000000000 240615 11223344");
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE("application " + std::to_string(i + 1));
        std::string aid = "A00000099910100" + std::to_string(i + 1);
        int rc = 0;
        Select(aid, 0x00, &rc);
        ASSERT_EQ(0, rc);
        // This refused command must not move the transaction counter: the first accepted one below
        // still has to answer 0x0111, one above the 0x0110 in the scenario.
        Gac(0x80, cdol1Data, &rc);
        EXPECT_EQ(PP_RC_EMV_6985, rc) << "GENERATE AC before GET PROCESSING OPTIONS";
        Initiate(aid);
        // The counter rises with each accepted command. Every application starts again at 0x0111,
        // so each keeps a counter of its own.
        for (uint16_t atc : {0x0111, 0x0112}) {
            Bytes out = Gac(cases[i].p1, cdol1Data, &rc);
            ASSERT_EQ(0, rc);
            // 1 byte of CID, 2 of ATC, 8 of cryptogram and 7 of issuer application data make 18,
            // so the issuer data starts at offset 11.
            ASSERT_EQ(18u, out.size());
            EXPECT_EQ(cases[i].expected, out[0]);
            EXPECT_EQ(atc, (out[1] << 8) | out[2]);
            EXPECT_EQ(H("06010A03A00000"), Bytes(out.begin() + 11, out.end()));
        }
        Gac(0x80, Bytes(19, 0x00), &rc);
        EXPECT_EQ(PP_RC_EMV_STATUS, rc) << "data shorter than the CDOL1 asks";
    }
    /* The card received the CDOL1 data as sent. */
    std::vector<std::string> apdus = Apdus('A');
    EXPECT_NE(std::find(apdus.begin(), apdus.end(), "80AE800014" + Hex(cdol1Data)), apdus.end());
}

TEST_F(PadsimEmvTest, DomesticCryptogramIsDeterministicAndTheKnobSpoilsIt)
{
    /* Two applications alike but for the knob: the domestic input holds no
     * AID, so their cryptograms differ only by the spoiled bit. */
    json plain = BaseApp(kAid1);
    plain["generateAc"] = {{"iad", "06010C03A00000"}};
    json spoiled = BaseApp(kAid2);
    spoiled["generateAc"] = {{"iad", "06010C03A00000"}, {"spoilCryptogram", true}};
    Start(Card({plain, spoiled}));
    Bytes cdol1Data = H("000000001000 0076 0000000000 240615 11223344");
    Bytes ac[2];
    for (int i = 0; i < 2; ++i) {
        Initiate(i ? kAid2 : kAid1);
        int rc = 0;
        Bytes out = Gac(0x80, cdol1Data, &rc);
        ASSERT_EQ(0, rc);
        ASSERT_GE(out.size(), 11u);
        ac[i].assign(out.begin() + 3, out.begin() + 11);
    }
    Bytes expected = ac[0];
    // The knob flips the lowest bit of the last cryptogram byte and leaves the other seven bytes
    // alone.
    expected[7] ^= 0x01;
    EXPECT_EQ(Hex(expected), Hex(ac[1]));
    // Guards against a card that answers with an empty cryptogram, which the comparison above
    // would not notice.
    EXPECT_NE(Bytes(8, 0x00), ac[0]);
}

// --- PIN --------------------------------------------------------------------------

TEST_F(PadsimEmvTest, PinTryCounterFollowsVerify)
{
    // The simulator hands out one PIN per VERIFY in this order. The wrong 9999 leaves 2 tries, the
    // right 1234 restores 3, and three times 0000 counts down to 0. The last 1234 is right but
    // comes too late: the PIN is blocked and the card answers 6983.
    json extra = {{"offlinePin", {"9999", "1234", "0000", "0000", "0000", "1234"}}};
    Start(Card({BaseApp()}), extra);
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    struct Step {
        std::string sw;
        int counter;
    } steps[] = {{"63C2", 2}, {"9000", 3}, {"63C2", 2}, {"63C1", 1}, {"63C0", 0}, {"6983", 0}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.sw);
        uint8_t sw[2] = {0, 0};
        // A PIN refused by the card still returns 0; the card's verdict is found only in the two
        // status bytes.
        ASSERT_EQ(0, iPinpadVerifyPin(0, "SENHA", 10, header, 0x02, nullptr, sw));
        EXPECT_EQ(s.sw, Hex(sw, 2));
        int rc = 0;
        EXPECT_EQ(Bytes{static_cast<uint8_t>(s.counter)}, GetData(0x9F17, &rc));
        EXPECT_EQ(0, rc);
    }
    std::vector<std::string> apdus = Apdus('A');
    // The PIN block is 8 bytes: 2 for the format, 4 for the number of digits, the digits 1234 and
    // F as padding.
    EXPECT_NE(std::find(apdus.begin(), apdus.end(), "0020008008241234FFFFFFFFFF"), apdus.end());
}

TEST_F(PadsimEmvTest, PinTryCounterCanBeUnreadable)
{
    json card = Card({BaseApp()});
    card["pinTryCounter"] = false;
    Start(card);
    int rc = 0;
    GetData(0x9F17, &rc);
    EXPECT_EQ(PP_RC_EMV_6AXX, rc);
}

// --- static data authentication ------------------------------------------------

/* What a terminal collects for static data authentication. */
struct SdaData {
    // The AID is kept because the CA key is looked up with it, together with the index in tag 8F.
    // The static data holds exactly the bytes that enter the last hash, in card order, so nothing
    // may be sorted or dropped.
    Bytes aid, aip;
    std::map<uint16_t, Bytes> tags;
    Bytes staticData;
};

// In order: CA key index, issuer certificate, remainder of the issuer key, issuer exponent, signed
// static data, PAN and the list of tags to be authenticated.
const uint16_t kSdaTags[] = {0x8F, 0x90, 0x92, 0x9F32, 0x93, 0x5A, 0x9F4A};

/* The card's application read as the library reads it: the records of the
 * AFL, the marked ones collected (template value for SFI 1 to 10, the
 * whole record above), then the values of the tag list. */
SdaData ReadForSda(PadsimEmvTest *, const Bytes &aipAfl)
{
    SdaData d;
    d.aid = H(kAid1);
    d.aip.assign(aipAfl.begin(), aipAfl.begin() + 2);
    // The AFL starts after the two AIP bytes and comes in groups of four. An incomplete group at
    // the end is ignored.
    for (size_t e = 2; e + 4 <= aipAfl.size(); e += 4) {
        uint8_t sfi = aipAfl[e] >> 3;
        for (int r = aipAfl[e + 1]; r <= aipAfl[e + 2]; ++r) {
            int rc = 0;
            // Selector 0 keeps the 70 header, which belongs to the signed data for SFIs above 10.
            // The inner value is then taken out with Find().
            Bytes whole = ReadRecord(sfi, static_cast<uint8_t>(r), &rc, 0);
            EXPECT_EQ(0, rc) << "SFI " << int(sfi) << " record " << r;
            Bytes value = Find(0x70, whole);
            // The signed records are the first ones of each group. With 08010201 only record 1
            // passes (1 - 1 < 1), while record 2 does not (2 - 1 < 1 is false).
            if (r - aipAfl[e + 1] < aipAfl[e + 3]) {
                const Bytes &part = sfi <= 10 ? value : whole;
                d.staticData.insert(d.staticData.end(), part.begin(), part.end());
            }
            for (uint16_t tag : kSdaTags) {
                // The first occurrence of a tag wins. Tags are taken from unsigned records as
                // well, because the certificate chain lies in such records.
                if (Has(tag, value) && !d.tags.count(tag))
                    d.tags[tag] = Find(tag, value);
            }
        }
    }
    // If the card has no tag list, the lookup creates an empty one and the loop does nothing. The
    // AIP has to come after all records, because the hash depends on the order.
    for (uint8_t tag : d.tags[0x9F4A]) {
        EXPECT_EQ(0x82, tag) << "only the AIP is listed here";
        d.staticData.insert(d.staticData.end(), d.aip.begin(), d.aip.end());
    }
    return d;
}

Bytes Sha1(const Bytes &data)
{
    Sha1Context context;
    uint8_t digest[20];
    vSha1Init(&context);
    vSha1Update(&context, data.data(), static_cast<uint32_t>(data.size()));
    vSha1Final(digest, &context);
    return Bytes(digest, digest + 20);
}

/* The checks of static data authentication in their order, with the CA key
 * from DEZIZI.INI; the name of the first that fails (the name of the spoil
 * knob made for it), or "ok". The transaction date is 15 June 2024. */
std::string FirstFailingCheck(SdaData &d)
{
    // The lookup with [] inserts an empty value for a missing tag, so d cannot be const, and
    // count() has to be asked before [] wherever absence matters. References into a std::map stay
    // valid when entries are added, so those held here survive the later lookups.
    const Bytes &index = d.tags[0x8F];
    if (index.size() != 1 || !d.tags.count(0x90) || !d.tags.count(0x9F32) || !d.tags.count(0x93))
        return "missing objects";
    uint8_t modulus[RSA_MAX_BYTES], exponent[3];
    uint16_t nca = 0, exponentLength = 0;
    if (iReadCapk(d.aid.data(), index[0], modulus, &nca, exponent, &exponentLength) != 1)
        return "caIndex";
    const Bytes &cert = d.tags[0x90];
    // An RSA block is as long as its modulus, so the length is checked before recovery, which
    // works on nca bytes.
    if (cert.size() != nca)
        return "certLength";
    Bytes rec(nca);
    if (iRsaRecover(cert.data(), modulus, nca, exponent, exponentLength, rec.data()) != 0)
        return "certRsa";
    if (rec[0] != 0x6A)
        return "certHeader";
    if (rec[1] != 0x02)
        return "certFormat";
    if (rec[nca - 1] != 0xBC)
        return "certTrailer";
    // In the recovered certificate byte 13 is the length of the issuer modulus and byte 14 that of
    // its exponent. The modulus starts at 15.
    size_t ni = rec[13];
    const Bytes &issuerExp = d.tags[0x9F32];
    if (rec[14] != issuerExp.size())
        return "exponentLength";
    // 36 bytes of the certificate are not key: 15 in front, 20 of hash and the trailer. A 1024-bit
    // CA key leaves 128 - 36 = 92 bytes, so an issuer key of 144 bytes needs a remainder of 52,
    // and one of 92 bytes needs none.
    bool remainder = nca - 36u < ni;
    Bytes rem;
    if (remainder) {
        if (!d.tags.count(0x92))
            return "remainderMissing";
        rem = d.tags[0x92];
        if (rem.size() + nca - 36 != ni)
            return "remainderLength";
    }
    if (rec[11] != 0x01)
        return "hashAlgorithm";
    // The hash covers everything between the header byte and the hash itself, padding included,
    // then the remainder and the exponent. Changing this order breaks the comparison for every
    // card.
    Bytes hashed(rec.begin() + 1, rec.begin() + (nca - 21));
    hashed.insert(hashed.end(), rem.begin(), rem.end());
    hashed.insert(hashed.end(), issuerExp.begin(), issuerExp.end());
    if (Sha1(hashed) != Bytes(rec.begin() + (nca - 21), rec.begin() + (nca - 1)))
        return "certHash";
    // Four bytes of issuer identifier are compared with the first eight PAN digits. The identifier
    // is padded with F on the right: for 999000FF, k stops at 5 and six digits are compared. Fewer
    // than three digits count as too short, and a letter left among the digits is a mismatch.
    std::string pan = Hex(d.tags[0x5A]).substr(0, 8);
    std::string id = Hex(Bytes(rec.begin() + 2, rec.begin() + 6));
    int k = 7;
    while (k > 0 && id[k] == 'F')
        --k;
    if (k < 2)
        return "panTooShort";
    for (int i = k; i >= 0; --i) {
        if (id[i] > '9' || id[i] != pan[i])
            return "panMismatch";
    }
    // The expiry is stored as MMYY. The digits are checked first because std::stoi would throw or
    // stop early on a letter. Year and month are then swapped for comparison: 1225 becomes 2512.
    // June 2024 itself (2406) still passes.
    std::string mmyy = Hex(Bytes(rec.begin() + 6, rec.begin() + 8));
    if (mmyy.find_first_not_of("0123456789") != std::string::npos)
        return "expiryBcd";
    if (std::stoi(mmyy.substr(2, 2)) * 100 + std::stoi(mmyy.substr(0, 2)) < 2406)
        return "expired";
    if (rec[12] != 0x01)
        return "keyAlgorithm";
    // Taking the smaller length leaves out the BB padding when the key is shorter than the room
    // for it; otherwise the part in the certificate is joined with the remainder.
    Bytes issuerModulus(rec.begin() + 15, rec.begin() + 15 + std::min<size_t>(ni, nca - 36u));
    issuerModulus.insert(issuerModulus.end(), rem.begin(), rem.end());
    const Bytes &ssad = d.tags[0x93];
    if (ssad.size() != ni)
        return "ssadLength";
    Bytes sig(ni);
    if (iRsaRecover(ssad.data(), issuerModulus.data(), static_cast<int>(ni), issuerExp.data(),
                    static_cast<int>(issuerExp.size()), sig.data()) != 0)
        return "ssadRsa";
    if (sig[0] != 0x6A)
        return "ssadHeader";
    if (sig[1] != 0x03)
        return "ssadFormat";
    if (sig[ni - 1] != 0xBC)
        return "ssadTrailer";
    // This hash covers the recovered block between its header byte and its own hash, then the
    // static data, so a change in any signed record or in the listed AIP shows up here.
    hashed.assign(sig.begin() + 1, sig.begin() + (ni - 21));
    hashed.insert(hashed.end(), d.staticData.begin(), d.staticData.end());
    if (Sha1(hashed) != Bytes(sig.begin() + (ni - 21), sig.begin() + (ni - 1)))
        return "ssadHash";
    return "ok";
}

json SdaApp(const std::string &ca, const std::string &issuer, json spoil = json::array())
{
    json app = BaseApp();
    // The CA and issuer keys are named by their size in bits. The chain is placed in SFI 2, which
    // BaseApp leaves free, and an empty spoil list gives a chain that verifies.
    app["sda"] = {{"ca", ca}, {"issuer", issuer}, {"sfi", 2}, {"spoil", spoil}};
    return app;
}

TEST_F(PadsimEmvTest, SdaChainVerifiesForEachKeyPairing)
{
    struct Case {
        const char *ca, *issuer;
        bool remainder;
    } cases[] = {
        {"1024", "1152", true},  /* 52 bytes of the key in the remainder */
        {"1024", "736", false},  /* the key fills the certificate exactly */
        {"1408", "1024", false}, /* padded with 0xBB */
        {"1408", "1152", true},  /* a remainder of 4 bytes */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ca) + " / " + c.issuer);
        Start(Card({SdaApp(c.ca, c.issuer)}));
        Bytes aipAfl = Initiate();
        ASSERT_GE(aipAfl.size(), 2u);
        EXPECT_EQ(0x40, aipAfl[0] & 0x40) << "the AIP announces SDA";
        /* The chain sits in two records of its own after the given SFI 2
         * records, not signed themselves. */
        EXPECT_NE(Hex(aipAfl).find("10010200"), std::string::npos) << Hex(aipAfl);
        SdaData d = ReadForSda(this, aipAfl);
        // Tag 92 may appear only when the issuer key does not fit; a card that sent it anyway
        // would fail here.
        EXPECT_EQ(c.remainder, d.tags.count(0x92) == 1);
        EXPECT_EQ("ok", FirstFailingCheck(d));
        Close();
    }
}

TEST_F(PadsimEmvTest, EachSpoilKnobBreaksOnlyItsCheck)
{
    // Since the first failure is what gets reported, a knob has to leave all earlier checks
    // intact. For panMismatch or expired, which come after certHash, the certificate must carry a
    // matching hash over the altered content.
    const char *knobs[] = {"certHeader",      "certFormat",   "certTrailer",    "certHash",
                           "hashAlgorithm",   "keyAlgorithm", "exponentLength", "panMismatch",
                           "panTooShort",     "expired",      "expiryBcd",      "remainderMissing",
                           "remainderLength", "certLength",   "ssadLength",     "ssadHeader",
                           "ssadFormat",      "ssadTrailer",  "ssadHash",       "caIndex"};
    for (const char *knob : knobs) {
        SCOPED_TRACE(knob);
        // The 1024/1152 pairing is needed because the remainder knobs apply only to a key that
        // does not fit; the simulator refuses them otherwise.
        Start(Card({SdaApp("1024", "1152", {knob})}));
        SdaData d = ReadForSda(this, Initiate());
        EXPECT_EQ(knob, FirstFailingCheck(d));
        Close();
    }
}

TEST_F(PadsimEmvTest, ScenarioErrorsOfTheCardAreRefused)
{
    // These are mistakes in the scenario itself, so they must be reported when it is checked,
    // before any card is powered. The last application has no records and therefore no 5F34 for
    // the domestic cryptogram.
    struct Case {
        const char *name;
        json app;
    } cases[] = {
        {"unknown spoil knob", SdaApp("1024", "1152", {"certColour"})},
        {"remainder knob for a key that fits", SdaApp("1024", "736", {"remainderMissing"})},
        {"unknown CA key", SdaApp("2048", "1152")},
        {"domestic cryptogram without PAN sequence number",
         {{"aid", kAid1}, {"generateAc", {{"iad", "06010C03A00000"}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("bad.json");
        // The unnamed stream is destroyed at the end of this statement, so the file is written and
        // closed before CheckScenario reads it.
        std::ofstream(path) << json{{"readers", {{"A", {{"card", Card({c.app})}}}}}}.dump();
        EXPECT_EQ(2, CheckScenario(path));
    }
}

} // namespace
