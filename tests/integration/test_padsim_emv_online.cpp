/*
 * test_padsim_emv_online.cpp - padsim's online EMV card and the issuer
 * host: the cryptograms against the scheme of sim/README.md, computed here
 * from its byte strings; the second GENERATE AC with the card's decisions,
 * EXTERNAL AUTHENTICATE and 91 in the CDOL2 data; issuer script commands
 * and their MAC; the fault knobs; the commands an application without an
 * issuer key still refuses as before; the host's rules and ARQC check; and
 * each card of emv-online.json through a whole transaction with its host.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emv/emv.h"
#include "get_card_caller.h"
#include "issuer/issuer_host.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "test_bytes.h"
#include "util/util.h"

namespace
{

using namespace testbytes;
using nlohmann::json;
using padsim::IssuerAnswer;
using padsim::IssuerHost;

// The space is only for reading: the text stands for eight bytes, which is why the SELECT commands
// below can write their Lc as a plain 8.
const char kAid[] = "A0000009991010 01";
const char kPan[] = "5890000000000010";
// 32 hex digits, so 16 bytes. Cutting the first two digits with substr(2) gives the 15-byte key of
// the broken-scenario test.
const char kKey[] = "000102030405060708090A0B0C0D0E0F";
/* CDOL1 9F02 06 9F03 06 9F37 04: 16 bytes; CDOL2 8A 02 9F37 04: 6 bytes,
 * or with 91 0A first: 16 bytes. */
const char kCdol1[] = "9F0206 9F0306 9F3704";
const char kCdol2[] = "8A02 9F3704";
const char kCdol2With91[] = "910A 8A02 9F3704";
const char kUn[] = "A1B2C3D4";
// The same values serve twice: as P1 of GENERATE AC, for the cryptogram asked for, and as the
// value of 9F27, for the one given. That lets the tests compare the two directly.
constexpr uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;

/* The scheme, written from its documentation: the first 8 bytes of
 * HMAC-SHA256 under the issuer key over the label and the data. */
Bytes Hmac8(const Bytes &key, const std::string &label, const Bytes &data)
{
    // The label goes in as its plain characters without a terminating zero. It keeps the uses of
    // the one key apart: "AC" for the card's cryptogram, "ARPC" for the issuer's answer and "MAC"
    // for script commands.
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), data.begin(), data.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 gives 32 bytes, so taking the first 8 below needs no look at the returned length.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), digest,
         &length);
    return Bytes(digest, digest + 8);
}

// Joins byte strings in the order given. A braced number such as {8} is a string of one byte with
// that value, while Bytes(10, 0x00) in parentheses is ten zero bytes; the commands below depend on
// the difference.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, as the card sends and signs the ATC: 42 becomes 00 2A.
Bytes U16(uint16_t v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Writes the length as one byte, so the value must stay within 127 bytes, the short form of
// BER-TLV. The longest template built here, a script 71 with an identifier and two commands, is
// well below that.
Bytes Tlv(const Bytes &tag, const Bytes &value)
{
    return Cat({tag, {static_cast<uint8_t>(value.size())}, value});
}

/* The value of a tag in one level of data; empty when absent. */
Bytes Find(uint16_t tag, const Bytes &data, int occurrence = 0)
{
    int16_t length = 0;
    const uint8_t *value = nullptr;
    // Occurrences count from 0. An empty value and an absent tag both come back as empty bytes,
    // and the script loops further down use that as their end mark.
    if (iTlvFind(tag, occurrence, static_cast<int32_t>(data.size()), data.data(), &length,
                 &value) != 1)
        return {};
    return Bytes(value, value + length);
}

/* An online application: PAN, CDOLs and the issuer key; extra keys merged in. */
json OnlineApp(json extra = json::object(), const char *cdol2 = kCdol2)
{
    json app = {
        {"aid", kAid},
        {"gpo", {{"aip", "1C00"}}},
        {"records",
         {{"1", {{{"data", {{"5A", kPan}, {"5F24", "301231"}, {"8C", kCdol1}, {"8D", cdol2}}}}}}}},
        {"issuerKey", kKey}};
    // update() replaces whole top-level keys and does not merge below them: an extra "records"
    // would drop the PAN and both CDOLs. Tests that change one data object therefore edit the
    // finished application instead.
    app.update(extra);
    return app;
}

json Card(const json &app)
{
    return {{"model", "emv"}, {"atr", "3B021450"}, {"applications", {app}}};
}

struct Answer {
    Bytes data;
    uint16_t sw = 0;
};

/* The first GENERATE AC's answer, template 0x77. */
struct FirstAc {
    // 0xFF is none of the three cryptogram types, so an answer that could not be read fails a
    // test's check of the type instead of passing for an AAC, which is 0x00.
    uint8_t cid = 0xFF;
    uint16_t atc = 0;
    Bytes ac;
    // The CDOL1 data as sent, kept so that a test can compute the cryptogram again or repeat the
    // command.
    Bytes cdolData;
};

/* ARPC || ARC for an ARQC, by the scheme, or spoiled. */
Bytes IssuerAuth(const Bytes &arqc, bool valid, const std::string &arc = "00")
{
    // The response code goes in as characters: "00" is the bytes 30 30. With the 8 bytes of the
    // ARPC that makes 10, the 0A seen as Lc of EXTERNAL AUTHENTICATE and as the length of 91.
    Bytes arcBytes(arc.begin(), arc.end());
    Bytes arpc = Hmac8(H(kKey), "ARPC", Cat({arqc, arcBytes}));
    if (!valid)
        arpc[7] ^= 0x01;
    return Cat({arpc, arcBytes});
}

/* A script command: header, Lc, value and its MAC over ATC || ARQC || the
 * command before the MAC. */
Bytes Script(const Bytes &header, const Bytes &value, const FirstAc &tx, bool spoil = false)
{
    // Lc already counts the 8 bytes of the MAC and is itself covered by it. Header 84DA9F59 with
    // value 05 gives 84 DA 9F 59 09 05 and then the MAC; an empty value gives Lc 08.
    Bytes command = Cat({header, {static_cast<uint8_t>(value.size() + 8)}, value});
    // ATC and ARQC tie the command to one transaction: the same command needs another MAC in the
    // next one, even under the same key.
    Bytes mac = Hmac8(H(kKey), "MAC", Cat({U16(tx.atc), tx.ac, command}));
    if (spoil)
        mac[0] ^= 0xFF;
    return Cat({command, mac});
}

class PadsimEmvOnlineTest : public PadsimFixture
{
  protected:
    // Puts the card into reader A, replacing whatever "readers" the scenario had, and powers it
    // up. The application is not selected yet; that is left to Initiate() or Begin().
    void Start(const json &card, json scenario = json::object())
    {
        scenario["readers"] = {{"A", {{"card", card}}}};
        ASSERT_TRUE(StartSim(scenario));
        ASSERT_EQ(0, PP_iOpen());
        ASSERT_EQ(0, PP_iSCPower(0, 0));
    }

    /* One command through the library's card channel with the T=0 rules;
     * the answer data and status bytes (0 when the card gave none). */
    Answer Send(const Bytes &apdu)
    {
        // A copy, because the exchange takes a pointer it may write through and the caller's bytes
        // are const.
        Bytes command = apdu;
        uint8_t buffer[EMV_ANSWER_SIZE] = {0};
        // Two bytes of the buffer are held back for SW1 SW2, which follow the data. The range
        // check after the call uses the same limit, so buffer[length + 1] is at most the last
        // byte.
        int length = sizeof(buffer) - 2;
        iEmvExchange(static_cast<int>(command.size()), command.data(), &length, buffer);
        if (length < 0 || length > static_cast<int>(sizeof(buffer)) - 2)
            return {};
        return {Bytes(buffer, buffer + length),
                static_cast<uint16_t>((buffer[length] << 8) | buffer[length + 1])};
    }
    uint16_t Status(const Bytes &apdu) { return Send(apdu).sw; }

    /* SELECT and GET PROCESSING OPTIONS (no PDOL). */
    uint16_t Initiate()
    {
        // Only 9000 goes on to GET PROCESSING OPTIONS. A blocked application answers its selection
        // with 6283, so this returns there, and the block test sends the two commands by itself.
        uint16_t sw = Status(Cat({H("00A40400"), {8}, H(kAid), {0}}));
        if (sw != 0x9000)
            return sw;
        // The data 83 00 is an empty command template, as there is no PDOL to fill.
        return Status(H("80A80000028300 00"));
    }

    /* SELECT, GPO and the first GENERATE AC asking for p1, with the amount
     * and the unpredictable number as its CDOL1 data. */
    FirstAc Begin(uint8_t p1 = kArqc, const std::string &amount = "000000002590")
    {
        // Each call selects the application again and so opens a new transaction with a new ATC.
        // Failures are recorded with EXPECT and the result is still returned, so a test should
        // check cid before it builds on ac.
        FirstAc out;
        EXPECT_EQ(0x9000, Initiate());
        // In the order of kCdol1: amount 6 bytes, other amount 6, unpredictable number 4, together
        // the 16 bytes that Lc announces. An application with another CDOL1 cannot use this
        // method.
        out.cdolData = Cat({H(amount), H("000000000000"), H(kUn)});
        Answer a = Send(Cat({{0x80, 0xAE, p1, 0x00, static_cast<uint8_t>(out.cdolData.size())},
                             out.cdolData,
                             {0}}));
        EXPECT_EQ(0x9000, a.sw);
        Bytes body = Find(0x77, a.data);
        Bytes cid = Find(0x9F27, body), atc = Find(0x9F36, body);
        out.ac = Find(0x9F26, body);
        // Sizes are checked before the bytes are read; if either field is missing or has another
        // length, cid keeps 0xFF and atc keeps 0.
        if (cid.size() == 1 && atc.size() == 2) {
            out.cid = cid[0];
            out.atc = static_cast<uint16_t>((atc[0] << 8) | atc[1]);
        }
        return out;
    }

    // Selects nothing and checks nothing, so it continues the transaction Begin() opened. The
    // caller must lay out the data in the order of the card's CDOL2.
    Answer SecondAc(uint8_t p1, const Bytes &cdol2Data)
    {
        return Send(
            Cat({{0x80, 0xAE, p1, 0x00, static_cast<uint8_t>(cdol2Data.size())}, cdol2Data, {0}}));
    }

    Bytes GetData(uint16_t tag, uint16_t *sw)
    {
        // The tag is P1 P2 of the command: 9F59 is sent as 80 CA 9F 59 00.
        Answer a = Send(Cat({H("80CA"), U16(tag), {0}}));
        *sw = a.sw;
        return a.data;
    }
};

// --- the cryptograms ----------------------------------------------------------

TEST_F(PadsimEmvOnlineTest, FirstAcIsTheSchemesCryptogramOverCdolDataAtcAndUn)
{
    // The knob sets the counter before the first transaction: starting at 41, the first cryptogram
    // carries 42. The expected values below therefore depend on the order of the loop.
    json app = OnlineApp({{"generateAc", {{"atc", 41}}}});
    Start(Card(app));
    for (uint8_t asked : {kArqc, kTc, kAac}) {
        SCOPED_TRACE(static_cast<int>(asked));
        FirstAc tx = Begin(asked);
        EXPECT_EQ(asked, tx.cid);
        /* The ATC goes up with every first GENERATE AC. */
        EXPECT_EQ(asked == kArqc ? 42 : asked == kTc ? 43 : 44, tx.atc);
        // The number is signed twice here, once inside the CDOL1 data and once at the end. The
        // leading byte is the type given, which for this card equals the type asked for.
        EXPECT_EQ(Hmac8(H(kKey), "AC", Cat({{asked}, tx.cdolData, U16(tx.atc), H(kUn)})), tx.ac);
    }
}

TEST_F(PadsimEmvOnlineTest, UnpredictableNumberIsZerosWhenTheCdol1HasNone)
{
    json app = OnlineApp();
    // The date 9A, 3 bytes, takes the place of the 4-byte number, so the data is 6 + 6 + 3 = 15
    // bytes. Begin() would send 16, which is why this test builds its own command.
    app["records"]["1"][0]["data"]["8C"] = "9F0206 9F0306 9A03";
    Start(Card(app));
    ASSERT_EQ(0x9000, Initiate());
    Bytes data = Cat({H("000000002590"), H("000000000000"), H("261224")});
    Answer a = Send(Cat({H("80AE8000"), {15}, data, {0}}));
    ASSERT_EQ(0x9000, a.sw);
    Bytes body = Find(0x77, a.data);
    // With no 9F37 among the CDOL1 tags the scheme still has its last field, filled with four zero
    // bytes.
    EXPECT_EQ(Hmac8(H(kKey), "AC", Cat({{kArqc}, data, Find(0x9F36, body), H("00000000")})),
              Find(0x9F26, body));
}

// --- completion -----------------------------------------------------------------

TEST_F(PadsimEmvOnlineTest, SecondAcDecidesByIssuerAuthenticationAndTheCardsRules)
{
    // For a card with 91 in its CDOL2, kNone means ten zero bytes in that place, since the data
    // has a fixed length. For the others it means that EXTERNAL AUTHENTICATE is not sent.
    enum Auth { kNone, kValid, kWrong };
    struct Case {
        const char *name;
        json secondAc; // the card's rules
        bool in91;     // 91 in the CDOL2 data instead of EXTERNAL AUTHENTICATE
        Auth auth;
        uint8_t asked;
        // 6300 is the card's answer to a wrong ARPC. It does not end the transaction: the second
        // GENERATE AC still follows and is answered with 9000.
        uint16_t externalAuthSw; // when sent
        uint8_t given;
    } cases[] = {
        {"valid ARPC, TC", json::object(), false, kValid, kTc, 0x9000, kTc},
        {"wrong ARPC, TC all the same", json::object(), false, kWrong, kTc, 0x6300, kTc},
        {"wrong ARPC, the card declines",
         {{"declineApprovalWithoutArpc", true}},
         false,
         kWrong,
         kTc,
         0x6300,
         kAac},
        {"no ARPC, the card declines",
         {{"declineApprovalWithoutArpc", true}},
         false,
         kNone,
         kTc,
         0,
         kAac},
        {"no ARPC, TC", json::object(), false, kNone, kTc, 0, kTc},
        {"AAC asked", json::object(), false, kValid, kAac, 0x9000, kAac},
        {"the card declines every approval",
         {{"declineApproval", true}},
         false,
         kValid,
         kTc,
         0x9000,
         kAac},
        {"valid 91 in CDOL2", {{"declineApprovalWithoutArpc", true}}, true, kValid, kTc, 0, kTc},
        {"wrong 91 in CDOL2", {{"declineApprovalWithoutArpc", true}}, true, kWrong, kTc, 0, kAac},
        {"zeros for 91 in CDOL2 (none)",
         {{"declineApprovalWithoutArpc", true}},
         true,
         kNone,
         kTc,
         0,
         kAac},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(Card(OnlineApp({{"secondAc", c.secondAc}}, c.in91 ? kCdol2With91 : kCdol2)));
        FirstAc tx = Begin();
        ASSERT_EQ(kArqc, tx.cid);
        // The wrong ARPC is made from this transaction's own ARQC with one bit changed, so the
        // cases differ in nothing but the check of the ARPC.
        Bytes auth = c.auth == kNone ? Bytes(10, 0x00) : IssuerAuth(tx.ac, c.auth == kValid);
        if (!c.in91 && c.auth != kNone) {
            EXPECT_EQ(c.externalAuthSw, Status(Cat({H("008200000A"), auth})));
        }
        // 16 bytes with 91 in front, otherwise 6. The response code is sent as 30 30 in every
        // case, even where an AAC is asked for, so it cannot be what makes the card decline.
        Bytes data = Cat({c.in91 ? auth : Bytes(), H("3030"), H(kUn)});
        Answer a = SecondAc(c.asked, data);
        ASSERT_EQ(0x9000, a.sw);
        Bytes body = Find(0x77, a.data);
        EXPECT_EQ(Bytes{c.given}, Find(0x9F27, body));
        /* The same transaction: the ATC stays. */
        EXPECT_EQ(U16(tx.atc), Find(0x9F36, body));
        // Signed with the type given, not the one asked for: when the card turns a TC down, the
        // first byte is 00 and not 40. The data includes 91 where the CDOL2 has it.
        EXPECT_EQ(Hmac8(H(kKey), "AC", Cat({{c.given}, data, U16(tx.atc), H(kUn)})),
                  Find(0x9F26, body));
        Close();
    }
}

TEST_F(PadsimEmvOnlineTest, CompletionCommandsOutOfTurnAreRefused)
{
    // One card goes through all the steps, so their order matters: each expected status depends on
    // the state the commands before it left.
    Start(Card(OnlineApp()));
    Bytes cdol2 = Cat({H("3030"), H(kUn)});

    ASSERT_EQ(0x9000, Initiate());
    EXPECT_EQ(0x6985, Status(Cat({H("008200000A"), Bytes(10, 0x11)})))
        << "EXTERNAL AUTHENTICATE before any GENERATE AC";
    // An empty FirstAc gives a MAC over ATC 0 and no ARQC. The status must be the 6985 of a
    // command out of turn, not the 6988 of a wrong MAC, so the state is judged first.
    EXPECT_EQ(0x6985, Status(Script(H("841E0000"), {}, FirstAc{})))
        << "a script command before any ARQC";

    FirstAc tx = Begin(kTc);
    ASSERT_EQ(kTc, tx.cid);
    EXPECT_EQ(0x6985, SecondAc(kTc, cdol2).sw) << "no ARQC outstanding after a TC";

    tx = Begin();
    ASSERT_EQ(kArqc, tx.cid);
    // This and the next two refusals must leave the ARQC outstanding: the valid EXTERNAL
    // AUTHENTICATE after them, and then the second GENERATE AC, still have to get 9000.
    EXPECT_EQ(0x6A86, SecondAc(kArqc, cdol2).sw) << "an ARQC asked for again";
    EXPECT_EQ(0x6700, SecondAc(kTc, Cat({cdol2, {0}})).sw) << "CDOL2 data one byte long";
    EXPECT_EQ(0x6700, Status(Cat({H("0082000009"), Bytes(9, 0x11)}))) << "91 of 9 bytes";
    EXPECT_EQ(0x9000, Status(Cat({H("008200000A"), IssuerAuth(tx.ac, true)})));
    // The same bytes that were just accepted, so only the repetition can be the reason for the
    // refusal.
    EXPECT_EQ(0x6985, Status(Cat({H("008200000A"), IssuerAuth(tx.ac, true)})))
        << "EXTERNAL AUTHENTICATE twice";
    EXPECT_EQ(0x9000, SecondAc(kTc, cdol2).sw);
    EXPECT_EQ(0x6985, SecondAc(kTc, cdol2).sw) << "a third GENERATE AC";

    /* A new selection ends the transaction and forgets its ARQC. */
    tx = Begin();
    ASSERT_EQ(kArqc, tx.cid);
    // tx still holds the old ARQC and ATC, so the ARPC and the MAC sent next are correct for the
    // transaction that was dropped. Their refusal shows that the card no longer knows it.
    ASSERT_EQ(0x9000, Initiate());
    EXPECT_EQ(0x6985, Status(Cat({H("008200000A"), IssuerAuth(tx.ac, true)})));
    EXPECT_EQ(0x6985, Status(Script(H("84DA9F59"), {0x05}, tx)));
}

TEST_F(PadsimEmvOnlineTest, ApplicationWithoutIssuerKeyAnswersAsBefore)
{
    json app = OnlineApp();
    app.erase("issuerKey");
    Start(Card(app));
    FirstAc first = Begin();
    ASSERT_EQ(kArqc, first.cid);
    // 6D00, instruction not supported, rather than 6985: without a key these commands do not exist
    // for the application, whatever the state of the transaction.
    EXPECT_EQ(0x6D00, Status(Cat({H("008200000A"), IssuerAuth(first.ac, true)})));
    EXPECT_EQ(0x6D00, Status(Script(H("841E0000"), {}, first)));
    EXPECT_EQ(0x6D00, Status(Script(H("84DA9F59"), {0x05}, first)));
    /* Another GENERATE AC is a first one again, with CDOL1 data and a new ATC. */
    Answer again = Send(Cat({H("80AE8000"), {16}, first.cdolData, {0}}));
    ASSERT_EQ(0x9000, again.sw);
    // Continues from the ATC of the first answer, with no new selection in between. An application
    // with a key would take this command as the second GENERATE AC and refuse an ARQC with 6A86.
    EXPECT_EQ(U16(first.atc + 1), Find(0x9F36, Find(0x77, again.data)));
    uint16_t sw = 0;
    GetData(0x9F59, &sw);
    EXPECT_EQ(0x6A88, sw);
}

// --- issuer scripts ---------------------------------------------------------------

TEST_F(PadsimEmvOnlineTest, ScriptCommandsCarriedOutOnlyWithTheirMac)
{
    struct Case {
        const char *name;
        json scripts; // the card's knobs
        // The header is CLA INS P1 P2. For the limit command P1 P2 are the tag to set, so 84DA9F59
        // sets 9F59, and the value is its new content.
        Bytes header, value;
        enum { kRight, kSpoiled, kLastTransaction } mac;
        uint16_t sw;
        uint8_t limit; // 9F59 afterwards; 0: not set
    } cases[] = {
        {"upper limit set", json::object(), H("84DA9F59"), {0x05}, Case::kRight, 0x9000, 0x05},
        {"wrong MAC", json::object(), H("84DA9F59"), {0x05}, Case::kSpoiled, 0x6988, 0},
        {"MAC of the last transaction",
         json::object(),
         H("84DA9F59"),
         {0x05},
         Case::kLastTransaction,
         0x6988,
         0},
        {"a tag the card does not keep",
         json::object(),
         H("84DADF01"),
         {0x05},
         Case::kRight,
         0x6A88,
         0},
        {"a limit of two bytes",
         json::object(),
         H("84DA9F59"),
         {0x00, 0x05},
         Case::kRight,
         0x6700,
         0},
        {"refused by the knob",
         {{"refuse", "6A81"}},
         H("84DA9F59"),
         {0x05},
         Case::kRight,
         0x6A81,
         0},
        {"carried out with a warning",
         {{"warning", "6283"}},
         H("84DA9F59"),
         {0x07},
         Case::kRight,
         0x6283,
         0x07},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(Card(OnlineApp({{"scripts", c.scripts}})));
        // Two transactions with equal CDOL1 data, so they differ by their ATC and the cryptogram
        // over it. A MAC made for the first has the right key and form and must still be refused
        // in the second.
        FirstAc last = Begin();
        FirstAc tx = Begin();
        ASSERT_EQ(kArqc, tx.cid);
        const FirstAc &macOf = c.mac == Case::kLastTransaction ? last : tx;
        EXPECT_EQ(c.sw, Status(Script(c.header, c.value, macOf, c.mac == Case::kSpoiled)));
        uint16_t sw = 0;
        Bytes limit = GetData(0x9F59, &sw);
        // A warning status does not mean refused: the 6283 case must leave the limit at 07, while
        // the refusals must leave none.
        if (c.limit) {
            EXPECT_EQ(0x9000, sw);
            // GET DATA returns the whole object and not the bare value: 9F 59 01 05 for a limit of
            // 5.
            EXPECT_EQ(Tlv(H("9F59"), {c.limit}), limit);
        } else {
            EXPECT_EQ(0x6A88, sw);
        }
        /* Limits outlive the transaction and a power cycle. */
        ASSERT_EQ(0, PP_iSCPower(0, 0));
        ASSERT_EQ(0x9000, Initiate());
        GetData(0x9F59, &sw);
        EXPECT_EQ(c.limit ? 0x9000 : 0x6A88, sw);
        Close();
    }
}

TEST_F(PadsimEmvOnlineTest, ApplicationBlockTurnsTheApprovalDownAndStays)
{
    Start(Card(OnlineApp()));
    FirstAc tx = Begin();
    // Neither this command nor the next may block the application or end the transaction: one has
    // a wrong MAC, the other a correct MAC but a value where none is allowed. Only the third,
    // correct and empty, takes effect.
    EXPECT_EQ(0x6988, Status(Script(H("841E0000"), {}, tx, true)));
    EXPECT_EQ(0x6700, Status(Script(H("841E0000"), {0x00}, tx)));
    EXPECT_EQ(0x9000, Status(Script(H("841E0000"), {}, tx)));
    EXPECT_EQ(0x9000, Status(Cat({H("008200000A"), IssuerAuth(tx.ac, true)})));
    // The ARPC was valid and a TC is asked for, and this card has no rule to decline, so the AAC
    // can only come from the block.
    Answer a = SecondAc(kTc, Cat({H("3030"), H(kUn)}));
    ASSERT_EQ(0x9000, a.sw);
    EXPECT_EQ(Bytes{kAac}, Find(0x9F27, Find(0x77, a.data)));

    ASSERT_EQ(0, PP_iSCPower(0, 0));
    // The block shows in two steps: selection warns with 6283, and GET PROCESSING OPTIONS is then
    // refused. Initiate() would stop at the warning and never reach the second.
    EXPECT_EQ(0x6283, Status(Cat({H("00A40400"), {8}, H(kAid), {0}})));
    EXPECT_EQ(0x6985, Status(H("80A80000028300 00")));
}

TEST_F(PadsimEmvOnlineTest, RefuseKnobsOfTheCompletionCommands)
{
    Start(Card(OnlineApp(
        {{"secondAc", {{"refuse", "6F00"}}}, {"externalAuthenticate", {{"refuse", "6A81"}}}})));
    FirstAc tx = Begin();
    // The ARPC is valid, so 6A81 is the knob's doing. The second GENERATE AC is still sent
    // afterwards to reach its own knob.
    EXPECT_EQ(0x6A81, Status(Cat({H("008200000A"), IssuerAuth(tx.ac, true)})));
    EXPECT_EQ(0x6F00, SecondAc(kTc, Cat({H("3030"), H(kUn)})).sw);
}

TEST_F(PadsimEmvOnlineTest, BrokenOnlineApplicationsAreRefused)
{
    json noCdol1 = OnlineApp();
    noCdol1["records"]["1"][0]["data"].erase("8C");
    json knobsWithoutKey = OnlineApp({{"secondAc", {{"declineApproval", true}}}});
    // OnlineApp() puts the key in whatever the extra keys are, so it has to be removed afterwards.
    knobsWithoutKey.erase("issuerKey");
    json badCdol2 = OnlineApp();
    // 9F announces a second tag byte, and none follows.
    badCdol2["records"]["1"][0]["data"]["8D"] = "9F";
    struct Case {
        const char *name;
        json card;
        json issuer;
    } cases[] = {
        {"a key of 15 bytes", Card(OnlineApp({{"issuerKey", std::string(kKey).substr(2)}})),
         nullptr},
        {"no CDOL1", Card(noCdol1), nullptr},
        {"knobs without a key", Card(knobsWithoutKey), nullptr},
        {"a malformed CDOL2", Card(badCdol2), nullptr},
        {"refuse and warning",
         Card(OnlineApp({{"scripts", {{"refuse", "6A81"}, {"warning", "6283"}}}})), nullptr},
        {"a rule for a PAN no card has",
         Card(OnlineApp()),
         {{"rules", {{{"pan", "5890000000000028"}, {"answer", "approve"}}}}}},
        {"an unknown answer", Card(OnlineApp()), {{"rules", {{{"answer", "maybe"}}}}}},
        {"a response code of three",
         Card(OnlineApp()),
         {{"rules", {{{"answer", "decline"}, {"responseCode", "051"}}}}}},
        {"scripts with no answer",
         Card(OnlineApp()),
         {{"rules",
           {{{"answer", "noAnswer"},
             {"scripts", {{{"template", "71"}, {"commands", {"blockApplication"}}}}}}}}}},
        {"a script template 73",
         Card(OnlineApp()),
         {{"rules", {{{"scripts", {{{"template", "73"}, {"commands", {"blockApplication"}}}}}}}}}},
        {"a limit of another tag",
         Card(OnlineApp()),
         {{"rules",
           {{{"scripts",
              {{{"commands", {{{"command", "setLimit"}, {"tag", "9F5A"}, {"value", "01"}}}}}}}}}}}},
    };
    // The exit code 2 is the same for all cases and does not say what was refused. Each case must
    // therefore hold exactly one error, or it could pass for the wrong reason.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = {{"cards", {{"online", c.card}}}};
        if (!c.issuer.is_null())
            scenario["issuer"] = c.issuer;
        std::string path = TempPath("broken.json");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the check reads it. Each case overwrites the file of the one before.
        std::ofstream(path) << scenario.dump();
        EXPECT_EQ(2, CheckScenario(path));
    }
}

// --- the issuer host --------------------------------------------------------------

/* Field 55 as the terminal gives it for a first GENERATE AC of the card
 * of OnlineApp(): the ARQC over the CDOL1 data (amount, other amount, UN). */
Bytes Field55(const std::string &amount, uint16_t atc, bool withOtherAmount = true,
              bool spoil = false)
{
    // The other amount is signed as zeros even when 9F03 is left out of the result below. The host
    // then has to put the zeros in by itself to arrive at the same ARQC.
    Bytes cdolData = Cat({H(amount), H("000000000000"), H(kUn)});
    Bytes arqc = Hmac8(H(kKey), "AC", Cat({{kArqc}, cdolData, U16(atc), H(kUn)}));
    if (spoil)
        arqc[0] ^= 0x01;
    return Cat({Tlv(H("84"), H(kAid)), Tlv(H("9F02"), H(amount)),
                withOtherAmount ? Tlv(H("9F03"), H("000000000000")) : Bytes(),
                Tlv(H("9F37"), H(kUn)), Tlv(H("9F27"), {kArqc}), Tlv(H("9F36"), U16(atc)),
                Tlv(H("9F26"), arqc), Tlv(H("9F10"), H("06010A03A00000"))});
}

json HostScenario(const json &rules)
{
    return {{"cards", {{"online", Card(OnlineApp())}}}, {"issuer", {{"rules", rules}}}};
}

TEST(IssuerHostTest, AnswersByTheFirstMatchingRuleAfterTheArqc)
{
    using Outcome = IssuerAnswer::Outcome;
    // Order decides, and the reasons count rules from 1. Amount 2590 is below the minimum of rule
    // 1, matches none of 666, 777 and 888, is above the maximum of rule 5 and so falls to rule 6;
    // amount 50 stops at rule 5.
    json rules = {{{"pan", kPan},
                   {"amount", {{"min", 100001}}},
                   {"answer", "decline"},
                   {"responseCode", "51"}},
                  {{"amount", 666}, {"answer", "noAnswer"}},
                  {{"amount", 777}, {"answer", "approve"}, {"wrongArpc", true}},
                  {{"amount", 888}, {"answer", "approve"}, {"noArpc", true}},
                  {{"amount", {{"max", 100}}}, {"answer", "decline"}},
                  {{"pan", kPan}, {"answer", "approve"}}};
    IssuerHost host(HostScenario(rules));
    enum Arpc { kNoArpc, kValidArpc, kWrongArpc };
    struct Case {
        const char *name;
        std::string pan;
        Bytes field55;
        Outcome outcome;
        std::string code;
        Arpc arpc;
        // The reason is also how a case proves which rule was used: approvals by different rules
        // carry the same code 00.
        std::string reason; // a part of it
    } cases[] = {
        {"approved", kPan, Field55("000000002590", 7), Outcome::Approved, "00", kValidArpc,
         "rule 6"},
        {"amount above the limit", kPan, Field55("000000100001", 7), Outcome::Declined, "51",
         kValidArpc, "rule 1"},
        {"no answer", kPan, Field55("000000000666", 7), Outcome::NoAnswer, "", kNoArpc, "rule 2"},
        {"wrong ARPC", kPan, Field55("000000000777", 7), Outcome::Approved, "00", kWrongArpc,
         "rule 3"},
        {"no ARPC", kPan, Field55("000000000888", 7), Outcome::Approved, "00", kNoArpc, "rule 4"},
        {"declined with the default code", kPan, Field55("000000000050", 7), Outcome::Declined,
         "05", kValidArpc, "rule 5"},
        {"PAN with its F padding", std::string(kPan) + "F", Field55("000000002590", 9),
         Outcome::Approved, "00", kValidArpc, "rule 6"},
        {"9F03 missing: zeros in the CDOL1 data", kPan, Field55("000000002590", 7, false),
         Outcome::Approved, "00", kValidArpc, "rule 6"},
        {"a wrong ARQC", kPan, Field55("000000002590", 7, true, true), Outcome::Declined, "05",
         kNoArpc, "ARQC"},
        {"an unknown card", "5890000000000028", Field55("000000002590", 7), Outcome::Declined, "14",
         kNoArpc, "no account"},
        {"no ARQC", kPan, Cat({Tlv(H("84"), H(kAid)), Tlv(H("9F27"), {kTc})}), Outcome::Declined,
         "05", kNoArpc, "ARQC"},
        {"not BER-TLV", kPan, H("9F0206000000"), Outcome::Declined, "30", kNoArpc, "BER-TLV"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IssuerAnswer a = host.Authorise(c.pan, c.field55);
        EXPECT_EQ(c.outcome, a.outcome);
        EXPECT_EQ(c.code, a.responseCode);
        EXPECT_NE(std::string::npos, a.reason.find(c.reason)) << a.reason;
        // The reason may end up in a log, so it must not hold the full card number.
        EXPECT_EQ(std::string::npos, a.reason.find(kPan)) << "the PAN in the clear";
        EXPECT_TRUE(a.scripts.empty());
        if (c.arpc == kNoArpc) {
            EXPECT_TRUE(a.issuerAuth.empty());
            continue;
        }
        Bytes arqc = Find(0x9F26, c.field55);
        // The ARPC covers the response code of the answer, so a decline with 51 is signed over 35
        // 31 and not over 30 30.
        Bytes expected = IssuerAuth(arqc, c.arpc == kValidArpc, c.code);
        EXPECT_EQ(Hex(expected), Hex(a.issuerAuth));
    }
}

TEST(IssuerHostTest, ScriptsCarryTheirCommandsWithMacs)
{
    json rules = {
        {{"answer", "approve"},
         {"scripts",
          {{{"template", "71"},
            {"id", "00000071"},
            {"commands", {{{"command", "setLimit"}, {"tag", "9F58"}, {"value", "03"}}, "badMac"}}},
           {{"template", "72"}, {"commands", {"blockApplication", "failingCommand"}}}}}}};
    IssuerHost host(HostScenario(rules));
    Bytes field55 = Field55("000000002590", 12);
    IssuerAnswer a = host.Authorise(kPan, field55);
    ASSERT_EQ(IssuerAnswer::Outcome::Approved, a.outcome);
    // There is no card in this test, so the transaction is filled in by hand with what the host
    // sees in field 55: the ATC and the ARQC.
    FirstAc tx;
    tx.atc = 12;
    tx.ac = Find(0x9F26, field55);
    // The comparison is byte for byte, so "badMac" must be a block command spoiled just as
    // Script() does it, with all bits of the first MAC byte inverted.
    Bytes spoiled = Script(H("841E0000"), {}, tx, true);
    // 9F18 stands first in its template and appears only for a script with an "id"; the second
    // script has none. The failing command carries a correct MAC and fails only by its tag, DF01,
    // which the card does not keep.
    Bytes expected = Cat({Tlv(H("71"), Cat({Tlv(H("9F18"), H("00000071")),
                                            Tlv(H("86"), Script(H("84DA9F58"), {0x03}, tx)),
                                            Tlv(H("86"), spoiled)})),
                          Tlv(H("72"), Cat({Tlv(H("86"), Script(H("841E0000"), {}, tx)),
                                            Tlv(H("86"), Script(H("84DADF01"), {0x00}, tx))}))});
    EXPECT_EQ(Hex(expected), Hex(a.scripts));
}

// --- the sample scenario, card by card ------------------------------------------------

json OnlineSample()
{
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" /
                     "scenarios" / "emv-online.json");
    // Parsed without exceptions and with comments allowed in the file. A missing or broken file
    // becomes an empty object, which the tests catch by asking for "cards".
    json sample = json::parse(in, nullptr, false, true);
    return sample.is_discarded() ? json::object() : sample;
}

/* Each card of emv-online.json through a transaction as a terminal runs
 * it with the scenario's host: the first GENERATE AC over the CDOL1 data,
 * field 55, the host's answer, EXTERNAL AUTHENTICATE when the AIP says so,
 * scripts 71, the second GENERATE AC over the CDOL2 data, scripts 72. */
TEST_F(PadsimEmvOnlineTest, SampleCardsGiveTheirOutcomes)
{
    using Outcome = IssuerAnswer::Outcome;
    struct Case {
        const char *card;
        std::string amount;
        Outcome outcome;
        std::string code;
        uint16_t externalAuthSw; // 0: not sent
        // One status for each script, not for each command; an empty list means that the host sent
        // no script with that template.
        std::vector<uint16_t> scripts71, scripts72;
        uint8_t given;
    } cases[] = {
        {"online-approve", "000000002590", Outcome::Approved, "00", 0x9000, {}, {}, kTc},
        {"online-approve", "000000100001", Outcome::Declined, "51", 0x9000, {}, {}, kAac},
        {"online-wrong-arpc", "000000002590", Outcome::Approved, "00", 0x6300, {}, {}, kAac},
        {"online-wrong-arpc-tc", "000000002590", Outcome::Approved, "00", 0x6300, {}, {}, kTc},
        {"online-decline", "000000002590", Outcome::Declined, "05", 0x9000, {}, {}, kAac},
        {"online-no-answer", "000000002590", Outcome::NoAnswer, "Z3", 0, {}, {}, kAac},
        {"online-card-declines", "000000002590", Outcome::Approved, "00", 0x9000, {}, {}, kAac},
        {"online-arpc-in-cdol2", "000000002590", Outcome::Approved, "00", 0, {}, {}, kTc},
        {"online-scripts",
         "000000002590",
         Outcome::Approved,
         "00",
         0x9000,
         {0x9000},
         {0x9000},
         kTc},
        {"online-scripts-fail",
         "000000002590",
         Outcome::Approved,
         "00",
         0x9000,
         {0x6A88},
         {0x6988},
         kTc},
        {"online-block", "000000002590", Outcome::Approved, "00", 0x9000, {0x9000}, {}, kAac},
        {"online-bad-arqc", "000000002590", Outcome::Declined, "05", 0, {}, {}, kAac},
    };
    json sample = OnlineSample();
    ASSERT_TRUE(sample.contains("cards"));
    // The host reads the same scenario as the simulator, so the keys it checks with are those of
    // the cards under test. One host serves all the cases.
    IssuerHost host(sample);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card) + " " + c.amount);
        const json &app = sample["cards"][c.card]["applications"][0];
        Bytes aid = H(app["aid"].get<std::string>());
        Bytes pan = H(app["records"]["1"][0]["data"]["5A"].get<std::string>());
        Bytes cdol2 = H(app["records"]["1"][1]["data"]["8D"].get<std::string>());
        // Bit 0x04 of the first AIP byte: 1C has it, 18 does not. A card without it gets no
        // EXTERNAL AUTHENTICATE, even when the host sent an ARPC.
        bool externalAuth = (H(app["gpo"]["aip"].get<std::string>())[0] & 0x04) != 0;
        json scenario = sample;
        scenario["readers"]["A"]["card"] = c.card;
        ASSERT_TRUE(StartSim(scenario));
        ASSERT_EQ(0, PP_iOpen());
        ASSERT_EQ(0, PP_iSCPower(0, 0));
        ASSERT_EQ(0x9000,
                  Status(Cat({H("00A40400"), {static_cast<uint8_t>(aid.size())}, aid, {0}})));
        ASSERT_EQ(0x9000, Status(H("80A80000028300 00")));
        /* CDOL1 9F02 9F03 9F1A 95 5F2A 9A 9C 9F37. */
        Bytes terminal = Cat({H(c.amount), H("000000000000"), H("0076"), H("0000008000"), H("0986"),
                              H("261225"), H("00"), H(kUn)});
        Answer first =
            Send(Cat({H("80AE8000"), {static_cast<uint8_t>(terminal.size())}, terminal, {0}}));
        ASSERT_EQ(0x9000, first.sw);
        Bytes body = Find(0x77, first.data);
        Bytes field55 = Cat(
            {Tlv(H("84"), aid), Tlv(H("9F02"), H(c.amount)), Tlv(H("9F03"), H("000000000000")),
             Tlv(H("9F1A"), H("0076")), Tlv(H("95"), H("0000008000")), Tlv(H("5F2A"), H("0986")),
             Tlv(H("9A"), H("261225")), Tlv(H("9C"), H("00")), Tlv(H("9F37"), H(kUn)),
             Tlv(H("9F27"), Find(0x9F27, body)), Tlv(H("9F36"), Find(0x9F36, body)),
             Tlv(H("9F26"), Find(0x9F26, body)), Tlv(H("9F10"), Find(0x9F10, body))});
        IssuerAnswer answer = host.Authorise(Hex(pan), field55);
        EXPECT_EQ(c.outcome, answer.outcome) << answer.reason;
        // The host gives no code when it does not answer, so the terminal's own Z3 takes its
        // place, both in the check and as tag 8A in the CDOL2 data.
        std::string code = answer.outcome == Outcome::NoAnswer ? "Z3" : answer.responseCode;
        EXPECT_EQ(c.code, code);

        if (externalAuth && !answer.issuerAuth.empty()) {
            EXPECT_EQ(c.externalAuthSw,
                      Status(Cat({H("00820000"),
                                  {static_cast<uint8_t>(answer.issuerAuth.size())},
                                  answer.issuerAuth})));
        } else {
            // Keeps the table honest: a row that expects a status fails if the command was never
            // sent.
            EXPECT_EQ(0, c.externalAuthSw);
        }
        /* The script results: each script's commands until one fails. */
        auto run = [&](uint16_t templateTag) {
            std::vector<uint16_t> results;
            for (int k = 0;; ++k) {
                Bytes script = Find(templateTag, answer.scripts, k);
                if (script.empty())
                    break;
                for (int n = 0;; ++n) {
                    Bytes command = Find(0x86, script, n);
                    if (command.empty())
                        break;
                    uint16_t sw = Status(command);
                    // Records the status of the first command that fails, or of the last one when
                    // all succeed. Two good commands give a single 9000; if the first gives 6A88,
                    // that is the result and the second is not sent.
                    if (sw != 0x9000 || Find(0x86, script, n + 1).empty()) {
                        results.push_back(sw);
                        break;
                    }
                }
            }
            return results;
        };
        // Must run before the second GENERATE AC: the block in online-block turns the approval
        // into an AAC only because it comes first. The scripts 72 are run after it, further down.
        EXPECT_EQ(c.scripts71, run(0x71));
        /* CDOL2 [91 0A] 8A 02 9F37 04 95 05. */
        Bytes issuerAuth = answer.issuerAuth.empty() ? Bytes(10, 0x00) : answer.issuerAuth;
        // 2 + 4 + 5 = 11 bytes, or 21 with 91 in front. The response code goes in as its two
        // characters.
        Bytes cdol2Data = Cat({cdol2[0] == 0x91 ? issuerAuth : Bytes(),
                               Bytes(code.begin(), code.end()), H(kUn), H("0000008000")});
        // A TC is asked for only after an approval. A decline and a missing answer both lead to an
        // AAC.
        Answer second = SecondAc(answer.outcome == Outcome::Approved ? kTc : kAac, cdol2Data);
        ASSERT_EQ(0x9000, second.sw);
        EXPECT_EQ(Bytes{c.given}, Find(0x9F27, Find(0x77, second.data)));
        EXPECT_EQ(c.scripts72, run(0x72));
        Close();
    }
}

/* Every card of emv-online.json goes through PP_iGetCard as the library's
 * flow runs it (here with the 44-byte layout) to its ARQC. */
TEST_F(PadsimEmvOnlineTest, SampleCardsReadByGetCardToTheirArqc)
{
    json sample = OnlineSample();
    ASSERT_TRUE(sample.contains("cards"));
    for (const auto &card : sample["cards"].items()) {
        SCOPED_TRACE(card.key());
        const json &app = card.value()["applications"][0];
        std::string pan = app["records"]["1"][0]["data"]["5A"];
        json scenario = getcardcaller::InsertedCard(card.value(), {{"cards", sample["cards"]}});
        // The configured AID is the same eight bytes as kAid, written without the space.
        ASSERT_TRUE(StartSim(scenario, "[EMV]\nAID01=C,CREDITO,A000000999101001,0\n"));
        ASSERT_EQ(0, PP_iOpen());
        getcardcaller::Outputs out;
        getcardcaller::CallerRecord record(false, 30, 0, "20261225", &out);
        EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(PP_CARD_EMV, record.CardKind());
        EXPECT_EQ(pan, out.pan.Text());
        std::vector<std::string> apdus = Apdus('A');
        // The first GENERATE AC is looked for by CLA and INS only, so P1 can be checked on its own
        // afterwards: 80 in third place is the request for an ARQC.
        auto gac = std::find_if(apdus.begin(), apdus.end(), [](const std::string &apdu) {
            return apdu.compare(0, 4, "80AE") == 0;
        });
        ASSERT_NE(apdus.end(), gac);
        EXPECT_EQ("80AE8000", gac->substr(0, 8)) << "an ARQC asked for";
        Close();
    }
}

} // namespace
