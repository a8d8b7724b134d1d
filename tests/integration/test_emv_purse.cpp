/*
 * test_emv_purse.cpp - the purse application on EMV cards against padsim's
 * EMV card with a purse application, either SAM and the substitute purse
 * driver in its extended mode: the purse row of the application menu, the
 * opening of the chosen purse with its checks and authentication, and the
 * debit with its record, PIN rules, refusals and lost answers.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "card/card.h"
#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "purse_driver_fixture.h"
#include "purse/driver.h"
#include "purse/emv_purse.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using nlohmann::json;
using testbytes::H;

// Seven bytes written as hex text. kSelectPurse carries that length as a fixed 07, so an AID of
// another length needs that constant changed as well, and the application code expected in the
// menu test, 0x5050, equals its last two bytes.
const char kPurseAid[] = "A0000009995050";
const char kCreditAid[] = "A0000009991010";
// Begins with 990012, the prefix that Range() lists, so the card finds its range. With its 18
// digits it fills the ten-byte identifier of the debit record as 990012000000000001FF.
const char kPan[] = "990012000000000001";
const char kName[] = "CLIENTE DA CARTEIRA";
const char kDateTime[] = "20240615103045";
// The same day as kDateTime. The expiry and effective dates in the opening cases are placed one
// day to either side of it.
const char kDate[] = "20240615";

/* An extended type '1' product record: AID, label, flags, PIN rule and
 * threshold, currency. */
std::string Product(const std::string &pinRule = "00", const std::string &threshold = "05000",
                    const std::string &currency = "986", const std::string &aid = kPurseAid)
{
    // The label is padded to 16 characters. With the default arguments the body has 1 + 14 + 16 +
    // 2 + 2 + 1 + 3 + 2 + 5 + 2 + 5 + 7 + 3 = 63 characters.
    const std::string body = "1" + aid + "CARTEIRA EMV    " + "00" + "00" + "0" + currency +
                             pinRule + threshold + "00" + "00000" + "0000000" + "000";
    // The 0 that ends the literal stands before a two-digit length, here giving NAN063. The head
    // keeps its width only while the body has 10 to 99 characters.
    return "NAN0" + std::to_string(body.size()) + body;
}

/* A purse card product (type '0') with the same currency: never a row. */
std::string CardProduct()
{
    const std::string body = "0"
                             "1A2B"
                             "00"
                             "01"
                             "02"
                             "00"
                             "CARTAO PURSE    "
                             "00"
                             "00"
                             "0"
                             "986"
                             "00"
                             "00000"
                             "00"
                             "00000"
                             "0000000"
                             "000";
    return "NBN0" + std::to_string(body.size()) + body;
}

/* Card range 1 of the extended layout: range code 07, any PAN length,
 * prefix 990012. */
std::string Range()
{
    // The fields add up to 49 characters, so the record begins W1W049. The 07 is what the menu
    // test later expects as rangeCode 7.
    const std::string body = "00"
                             "1A2B"
                             "0001"
                             "986"
                             "00000"
                             "0000000"
                             "00000000"
                             "07"
                             "2XX"
                             "L"
                             "0000"
                             "990012";
    return "W1W0" + std::to_string(body.size()) + body;
}

/* The driver's records in the given mode; product key list "BA": the EMV
 * purse's key is at position 1. */
std::string Records(int mode = 1, const std::string &product = Product())
{
    return "@MODE=" + std::to_string(mode) + "\nLL00BA\nOO009862,R$  .1\n" + product + "\n" +
           CardProduct() + "\nXX001\n" + Range() + "\nTT0012\n??00123456789012345\n";
}

json PurseApp(const json &purse = json::object())
{
    // An empty purse object leaves the simulator's own values, which the tests rely on: balance
    // 10000, transaction counter 0029 hex, expiry 301231 and no authentication asked. A key given
    // here overrides one of them.
    return {{"aid", kPurseAid}, {"purse", purse}};
}

json CreditApp(bool blocked = false)
{
    // Blocked, the application cannot serve as the other candidate, so a search in its own family
    // ends with PP_RC_NO_APPLICATION instead of choosing it.
    return {{"aid", kCreditAid}, {"label", "CREDITO"}, {"blocked", blocked}};
}

// What one case may vary about the card, the SAM and the cardholder. Left untouched it gives a
// card with the purse alone, the ISO SAM, and neither key presses nor PIN entries.
struct Scene {
    json apps = json::array({PurseApp()});
    bool isoSam = true;
    json sam = json::object(); /* more keys of the SAM */
    json keys = json::array();
    json offlinePin = json::array();
    bool pse = false; /* a payment system directory: one SELECT of the purse only */
    // Appended after the [EMV] lines, so entries without a section header of their own fall into
    // that section.
    std::string ini;
};

/* An update whose answer is lost or does not tell, and what settling it
 * from the card's counter gives. */
struct TornUpdate {
    const char *name;
    json purse; /* the purse's fault knobs */
    int result;
    bool settled; /* the counter read again after the update */
    // Whether the card took the amount, whatever Debit returned. It decides if the balance read
    // afterwards must be 9900 or 10000.
    bool applied;
    bool unknown; /* "debit outcome unknown" traced */
};

// A case runs as WriteRecords, Start, GetCard, Debit, Close. GetCard leaves the opened purse in
// g_purseTransaction, from which Debit works, so a debit needs a successful GetCard just before
// it. What went over the wire is then read back from the simulator's transcript, reader A being
// the card and reader B the SAM.
class EmvPurseTest : public PurseDriverFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first because WriteRecords belongs to it. Tests that need
        // other records write them again before Start.
        PurseDriverFixture::SetUp();
        WriteRecords(Records());
    }

    /* Opens the connection to padsim with the card inserted at the prompt. */
    bool Start(const Scene &s)
    {
        json card = {{"model", "emv"}, {"applications", s.apps}, {"pse", s.pse}};
        json sam = s.sam;
        sam["model"] = s.isoSam ? "isoSam" : "proprietarySam";
        // The card goes in when the display shows the insertion prompt, so it is GetCard that
        // brings it about. nlohmann turns a brace list of string-led pairs into an object, and the
        // extra pair of braces around the event keeps "events" an array with one object in it.
        json scenario = {{"events", {{{"whenScreen", "Insira ou"}, {"insert", card}}}},
                         {"readers", {{"B", {{"card", sam}}}}},
                         {"keys", s.keys},
                         {"offlinePin", s.offlinePin}};
        // The credit AID is the one configured here. The purse's AID comes from the driver's
        // product record, so the purse row depends on what WriteRecords stored.
        const std::string ini =
            "[General]\nVerifyExp=1\nDebPIN=1\n[Debug]\nFileName=" + TempPath("trace.txt") +
            "\n[EMV]\nAID01=C,CREDITO,A0000009991010,0\n" + s.ini;
        return Open(scenario, ini);
    }

    /* PP_iGetCard with the current-layout record. */
    int GetCard(uint16_t family, const char *date = kDate)
    {
        memset(&record_, 0, sizeof record_);
        // The buffers start full of x, so a field left unwritten or without its terminator fails
        // the string comparisons instead of passing on old contents.
        memset(pan_, 'x', sizeof pan_);
        memset(name_, 'x', sizeof name_);
        memset(track2_, 'x', sizeof track2_);
        record_.tag = PP_GET_CARD_TAG;
        record_.timeout = 30;
        record_.family = family;
        record_.date = date;
        // The record holds pointers, not text. The buffers are members so that they still exist
        // when a test looks at them after the call.
        record_.pan = pan_;
        record_.name = name_;
        record_.track2 = track2_;
        return PP_iGetCard(&record_);
    }

    /* iEmvPurseDebit on the purse just opened, the output blanked first as
     * PP_iKCDebit does. */
    int Debit(uint32_t amount, const char *dateTime = kDateTime)
    {
        // Refused debits are checked by comparing the whole buffer with 100 blanks, so blanking
        // must come before each call.
        memset(output_, ' ', sizeof output_);
        memset(&debit_, 0, sizeof debit_);
        debit_.tag = PP_PURSE_DEBIT_TAG;
        debit_.timeout = 30;
        debit_.amount = amount;
        // Appears twice in the results: as the digits 001234 at the start of the record, and as
        // its low 12 bits, 4D2 hex, in the update sent to the card.
        debit_.callerCode = 1234;
        debit_.dateTime = dateTime;
        debit_.output = output_;
        // Calls the EMV debit directly on the global state, without going through PP_iKCDebit.
        return iEmvPurseDebit(&g_purseTransaction, &g_samState, &debit_);
    }

    std::string Output(size_t from, size_t count) const
    {
        // For the fields the record holds as characters. The range is not checked, so from + count
        // must stay within the 100 bytes.
        return std::string(output_ + from, count);
    }
    std::string OutputHex(size_t from, size_t count) const
    {
        // For the fields packed two digits to a byte. Offsets count bytes of the record, as in
        // Output, while the result has two characters per byte.
        return testbytes::Hex(reinterpret_cast<const uint8_t *>(output_) + from, count);
    }

    /* The card's answers to the commands that begin with prefix. */
    std::vector<std::string> Answers(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const json &e : Transcript()) {
            // rfind with position 0 tests the beginning of the command and nothing further on. The
            // defaults given to value let events without these keys drop out instead of throwing.
            if (e.value("type", "") == "apdu" && e.value("reader", "") == "A" &&
                e.value("command", "").rfind(prefix, 0) == 0)
                out.push_back(e.value("response", ""));
        }
        return out;
    }
    size_t Count(const std::vector<std::string> &apdus, const std::string &prefix) const
    {
        size_t n = 0;
        for (const std::string &a : apdus)
            n += a.rfind(prefix, 0) == 0;
        return n;
    }
    /* One torn debit of 100 against the purse's 10000 with either SAM, then
     * the balance the card reads afterwards. */
    void UpdateTorn(const TornUpdate &c)
    {
        SCOPED_TRACE(c.name);
        // Both SAMs run the same row, since settling a lost answer must not depend on which of
        // them signed the debit.
        for (bool iso : {true, false}) {
            SCOPED_TRACE(iso ? "ISO SAM" : "proprietary SAM");
            std::remove(TempPath("trace.txt").c_str()); /* each row's own trace */
            Scene s;
            s.apps = json::array({PurseApp(c.purse)});
            s.isoSam = iso;
            ASSERT_TRUE(Start(s));
            ASSERT_EQ(PP_RC_OK, GetCard(3));
            EXPECT_EQ(c.result, Debit(100));
            // Taken before the second GetCard below, whose own commands would otherwise be counted
            // with those of the debit.
            const std::vector<std::string> apdus = Apdus('A');
            EXPECT_EQ(1u, Count(apdus, "A4DC00")) << "never sent twice";
            // Finds the update's place in the sequence, because what matters is the command right
            // after it: a GET DATA for tag CF there means the counter was asked to settle the
            // outcome. If no update was sent, the index ends at the size and the ASSERT stops the
            // row before it is used.
            size_t update = 0;
            while (update < apdus.size() && apdus[update].rfind("A4DC00", 0) != 0)
                update++;
            ASSERT_LT(update, apdus.size());
            const bool counterAgain =
                update + 1 < apdus.size() && apdus[update + 1].rfind("00CA00CF", 0) == 0;
            EXPECT_EQ(c.settled, counterAgain) << "the counter read after the update";
            // A debit confirmed through the counter counts as done, but its certificate went with
            // the answer. The record is still written, with sixteen zeros in the certificate's
            // place and the balance 10000 - 100 = 9900.
            if (c.result == PP_RC_OK) {
                EXPECT_EQ(PP_LOG_NO_CERTIFICATE, debit_.logStatus);
                EXPECT_EQ(std::string(16, '0'), Output(60, 16));
                EXPECT_EQ("0000009900", OutputHex(39, 5));
                EXPECT_EQ(9900u, g_purseTransaction.state.balance);
            } else {
                EXPECT_EQ(std::string(100, ' '), Output(0, 100));
            }
            // Looked up in the trace file, which was removed before this row started, so a message
            // from an earlier row cannot satisfy or spoil the check.
            EXPECT_EQ(c.unknown, Trace().find("debit outcome unknown") != std::string::npos);
            // Opening the purse again replaces the balance held in g_purseTransaction by the one
            // the card reports, which shows what really happened to its memory.
            ASSERT_EQ(PP_RC_OK, GetCard(3)) << "the card read again";
            EXPECT_EQ(c.applied ? 9900u : 10000u, g_purseTransaction.state.balance)
                << "the card's balance";
            Close();
        }
    }

    GetCardRecord record_;
    char pan_[21], name_[31], track2_[40];
    PurseDebitRecord debit_;
    char output_[100];
};

// SELECT by name with the AID's length, 07, written in. It serves as a prefix, so bytes that
// follow the AID do not matter to the counts.
const std::string kSelectPurse = "00A4040007" + std::string(kPurseAid);

json MenuKeys(std::vector<std::string> keys)
{
    json out = json::array();
    // Tied to the menu's text, so a key cannot be taken by an earlier prompt.
    for (const std::string &k : keys)
        out.push_back({{"key", k}, {"whenScreen", "Selecionar"}, {"delayMs", 100}});
    return out;
}

// --- the purse row and the opening ---------------------------------------------------

TEST_F(EmvPurseTest, PurseChosenInTheMenuBesideTheCreditApplication)
{
    Scene s;
    s.apps = json::array({CreditApp(), PurseApp()});
    // The credit application is the first row, so one step down reaches the purse before it is
    // confirmed.
    s.keys = MenuKeys({"next", "confirm"});
    ASSERT_TRUE(Start(s));

    ASSERT_EQ(PP_RC_OK, GetCard(0));
    ASSERT_EQ(2, g_candidateList.count);
    EXPECT_STREQ("CREDITO", g_candidateList.entries[0].item.label);
    EXPECT_STREQ("CARTEIRA EMV    ", g_candidateList.entries[1].item.label);
    EXPECT_EQ(PP_CARD_PURSE, record_.cardKind);
    // The field went in as 0, for no particular family, and comes back as the family of the
    // application chosen.
    EXPECT_EQ(3, record_.family);
    EXPECT_EQ(0x5050, record_.appCode);
    EXPECT_EQ(PURSE_ON_EMV, g_purseTransaction.state.state);
    EXPECT_EQ(-1, g_purseTransaction.state.logCursor);
    EXPECT_EQ(10000u, g_purseTransaction.state.balance);
    EXPECT_EQ(7, g_purseTransaction.state.rangeCode);
    EXPECT_STREQ(kPan, pan_);
    // The purse gives no more than its number here: the track 2 field repeats the PAN without
    // separator or further data.
    EXPECT_STREQ(kPan, track2_);
    EXPECT_STREQ(kName, name_);
    char pan[20 + 1], name[31];
    ASSERT_EQ(PP_RC_OK, PP_iKCGetCardInfo(pan, name));
    EXPECT_STREQ(kName, name);
    EXPECT_EQ(g_appTable.count, g_candidateList.entries[1].row)
        << "the purse row follows the terminal's rows";
    EXPECT_EQ(PURSE_PRODUCT_EMV, g_purseTransaction.product.kind)
        << "the row's kind, the product key's position in the list, names the EMV product";
    // Compares the 12 characters before the padding, so the test does not depend on how the label
    // is filled up or terminated.
    EXPECT_EQ(0, memcmp(g_purseTransaction.product.label, "CARTEIRA EMV", 12));
}

TEST_F(EmvPurseTest, PurseRowOnlyWhereItBelongs)
{
    struct Case {
        const char *name;
        int mode;
        std::string product;
        uint16_t family;
        int result;
    };
    // The first row meets the three conditions for a purse row: extended mode, the currency 986 of
    // the driver's records, and family 3. Each later row breaks one of them.
    const Case cases[] = {
        {"extended mode, family purse", 1, Product(), 3, PP_RC_OK},
        {"basic mode", 0, Product(), 3, PP_RC_NO_APPLICATION},
        {"other currency", 1, Product("00", "05000", "840"), 3, PP_RC_NO_APPLICATION},
        {"family credit", 1, Product(), 1, PP_RC_NO_APPLICATION},
        {"family debit", 1, Product(), 2, PP_RC_NO_APPLICATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecords(Records(c.mode, c.product));
        Scene s;
        // The credit application is blocked so that families 1 and 2 cannot fall back on it and
        // hide a purse row that was wrongly offered or left out.
        s.apps = json::array({CreditApp(true), PurseApp()});
        ASSERT_TRUE(Start(s));
        EXPECT_EQ(c.result, GetCard(c.family));
        const std::vector<std::string> apdus = Apdus('A');
        EXPECT_EQ(c.result == PP_RC_OK ? 2u : 0u, Count(apdus, kSelectPurse))
            << "selected in the list and opened";
        EXPECT_EQ(c.result == PP_RC_OK ? PURSE_ON_EMV : PURSE_NONE, g_purseTransaction.state.state);
        Close();
    }
}

TEST_F(EmvPurseTest, OpeningChecksThePurseData)
{
    struct Case {
        const char *name;
        json purse;
        int result;
    };
    // Dates are judged against 20240615: expiry 240614 is one day too early and effective date
    // 240616 one day too late. Wrong lengths keep a right value, so that the length alone is at
    // fault: 0000002710 is the balance 10000 in 5 bytes, and 29 is the counter 0029 in one.
    const Case cases[] = {
        {"application invalidated", {{"selectStatus", "6283"}}, PP_RC_CARD_BLOCKED},
        {"other status to SELECT", {{"selectStatus", "6985"}}, PP_RC_CARD_REFUSED},
        {"currency missing", {{"e6", {{"9F42", nullptr}}}}, PP_RC_CARD_DATA},
        {"currency of 3 bytes", {{"e6", {{"9F42", "098600"}}}}, PP_RC_CARD_DATA},
        {"currency not decimal", {{"e6", {{"9F42", "09A6"}}}}, PP_RC_CARD_DATA},
        {"exponent missing", {{"e6", {{"9F44", nullptr}}}}, PP_RC_CARD_DATA},
        {"balance of 5 bytes", {{"e6", {{"C3", "0000002710"}}}}, PP_RC_CARD_DATA},
        {"counter of 1 byte", {{"e6", {{"5F32", "29"}}}}, PP_RC_CARD_DATA},
        {"expiry missing", {{"e6", {{"5F24", nullptr}}}}, PP_RC_CARD_DATA},
        {"expiry month 13", {{"expiry", "301331"}}, PP_RC_CARD_DATA},
        {"expiry day 0", {{"expiry", "301200"}}, PP_RC_CARD_DATA},
        {"expiry not BCD", {{"expiry", "3A1231"}}, PP_RC_CARD_DATA},
        {"identifier not decimal", {{"id", "9900120000000000A1FF"}}, PP_RC_CARD_DATA},
        {"no card range", {{"id", "9911120000000000001F"}}, PP_RC_NO_CARD_RANGE},
        {"currency of no card range", {{"currency", "0840"}}, PP_RC_NO_CARD_RANGE},
        {"other exponent", {{"exponent", "03"}}, PP_RC_PURSE_CURRENCY},
        {"expired", {{"expiry", "240614"}}, PP_RC_CARD_EXPIRED},
        {"not yet effective", {{"effective", "240616"}}, PP_RC_PURSE_NOT_EFFECTIVE},
        {"effective date month 0", {{"effective", "240015"}}, PP_RC_CARD_DATA},
        {"expiry outside template E5", {{"expiryInE5", false}}, PP_RC_OK},
        {"no record: name and effective date unchecked",
         {{"record", false}, {"effective", "991231"}},
         PP_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.apps = json::array({PurseApp(c.purse)});
        // With the directory the candidate is found without selecting it, so a selectStatus set
        // for the card is met by the opening and not while the list is built.
        s.pse = true;
        ASSERT_TRUE(Start(s));
        EXPECT_EQ(c.result, GetCard(3));
        EXPECT_EQ(1u, Count(Apdus('A'), kSelectPurse));
        EXPECT_EQ(c.result == PP_RC_OK ? PURSE_ON_EMV : PURSE_NONE, g_purseTransaction.state.state);
        if (c.result == PP_RC_OK) {
            // The key appears in the table with the value false alone, so its presence is enough
            // to tell that the card has no record.
            const bool record = !c.purse.contains("record");
            EXPECT_STREQ(record ? kName : "", g_cardholderName)
                << "no name of an earlier card is kept";
            int16_t length = 0;
            const uint8_t *value = nullptr;
            // The effective date is in the store when the record was read and must be absent
            // otherwise; a value kept from the row before would show here.
            EXPECT_EQ(record ? 1 : 0, iEmvStoreGet(0x5F25, &length, &value));
        }
        Close();
    }
}

TEST_F(EmvPurseTest, NameCutToThirtyCharacters)
{
    Scene s;
    s.apps = json::array({PurseApp({{"name", std::string(40, 'N')}})});
    ASSERT_TRUE(Start(s));
    ASSERT_EQ(PP_RC_OK, GetCard(3));
    EXPECT_EQ(std::string(30, 'N'), g_cardholderName);
    // name_ has 31 bytes, 30 characters and the terminator. As GetCard filled it with x, a missing
    // terminator would make the strings differ.
    EXPECT_EQ(std::string(30, 'N'), name_);
}

TEST_F(EmvPurseTest, AuthenticationByEitherSam)
{
    struct Case {
        const char *name;
        bool iso;
        json purse;
        json sam;
        int result;
    };
    const json on = {{"authenticate", true}};
    // Given to the SAM while the card keeps its own key, so the two compute different cryptograms.
    const json wrongKey = {{"purseKey", "00112233445566778899AABBCCDDEEFF"}};
    // Works on a copy of the base object: update adds or replaces keys in p, and "on" stays as it
    // is for the other rows.
    auto with = [&](json extra) {
        json p = on;
        p.update(extra);
        return p;
    };
    const Case cases[] = {
        {"ISO SAM", true, on, json::object(), PP_RC_OK},
        {"proprietary SAM", false, on, json::object(), PP_RC_OK},
        {"ISO SAM, no authentication asked", true, json::object(), json::object(), PP_RC_OK},
        {"proprietary SAM, no authentication asked", false, json::object(), json::object(),
         PP_RC_OK},
        {"ISO SAM, spoiled cryptogram", true, with({{"spoilCryptogram", true}}), json::object(),
         PP_RC_SAM_REFUSED},
        {"proprietary SAM, spoiled cryptogram", false, with({{"spoilCryptogram", true}}),
         json::object(), PP_RC_SAM_REFUSED},
        {"ISO SAM of another scheme key", true, on, wrongKey, PP_RC_SAM_REFUSED},
        {"proprietary SAM of another scheme key", false, on, wrongKey, PP_RC_SAM_REFUSED},
        {"listed tag not in the card's data", true, with({{"authTags", "DF5D9F99"}}),
         json::object(), PP_RC_CARD_REFUSED},
        {"listed tag cut off", false, with({{"authTags", "C3DF"}}), json::object(),
         PP_RC_CARD_REFUSED},
        /* 8 + 6 x 10 bytes: over the ISO SAM's 67. */
        {"listed values do not fit the ISO SAM", true,
         with({{"authTags", "DF5DDF5DDF5DDF5DDF5DDF5D"}}), json::object(), PP_RC_CARD_REFUSED},
        /* 8 + 8 + 4 x 10 + 7 bytes: 63 and the fill fit 64 ... */
        {"listed values that just fit the proprietary SAM", false,
         with({{"authTags", "DF5DDF5DDF5DDF5D5F20"}, {"name", "ABCDEFG"}}), json::object(),
         PP_RC_OK},
        /* ... one byte more does not. */
        {"listed values one byte over the proprietary SAM", false,
         with({{"authTags", "DF5DDF5DDF5DDF5D5F20"}, {"name", "ABCDEFGH"}}), json::object(),
         PP_RC_CARD_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.apps = json::array({PurseApp(c.purse)});
        s.isoSam = c.iso;
        s.sam = c.sam;
        ASSERT_TRUE(Start(s));
        EXPECT_EQ(c.result, GetCard(3));
        const std::vector<std::string> card = Apdus('A');
        const std::vector<std::string> sam = Apdus('B');
        // The presence of the key decides, as the table sets it to true wherever it appears. Rows
        // ending in PP_RC_CARD_REFUSED have their result checked but not their commands.
        if (!c.purse.contains("authenticate")) {
            EXPECT_TRUE(sam.empty()) << "no SAM command";
            EXPECT_EQ(0u, Count(card, "0088"));
        } else if (c.result != PP_RC_CARD_REFUSED) {
            EXPECT_EQ(1u, Count(card, "00CA00CF00"));
            // INTERNAL AUTHENTICATE with an 8-byte challenge. The last parameter byte differs with
            // the SAM, 92 for the ISO one and 98 for the proprietary one.
            EXPECT_EQ(1u, Count(card, c.iso ? "0088009208" : "0088009808"));
            if (c.iso) {
                // The 16 bytes after 9410 are the last eight of the card's identifier,
                // 12000000000001FF, followed by their bitwise complement, EDFFFFFFFFFFFE00. The
                // length 15 hex is 3 + 2 + 16 = 21 bytes.
                EXPECT_EQ(1u, Count(sam, "002241A415840142941012000000000001FFEDFFFFFFFFFFFE00"));
                EXPECT_EQ(1u, Count(sam, "0084000008"));
                // The ISO SAM issues the challenge and then checks the card's cryptogram itself
                // through EXTERNAL AUTHENTICATE, which is why a spoiled one ends as
                // PP_RC_SAM_REFUSED.
                EXPECT_EQ(1u, Count(sam, "00820000"));
            } else {
                EXPECT_EQ(1u, Count(sam, "01A40200026F82"));
                EXPECT_EQ(1u, Count(sam, "01A4020001C3"));
                // The ten-byte identifier goes in as two overlapping blocks of eight: its first
                // eight bytes here and its last eight, 12000000000001FF, in the next command.
                EXPECT_EQ(1u, Count(sam, "01860000089900120000000000"));
                EXPECT_EQ(1u, Count(sam, "018600000812000000000001FF"));
                EXPECT_EQ(2u, Count(sam, "01E8000200"));
                EXPECT_EQ(1u, Count(sam, "01860000080000000000000000"));
                EXPECT_EQ(1u, Count(sam, "014E0000"));
            }
        }
        Close();
    }
}

TEST_F(EmvPurseTest, ProprietaryChallengeWithoutDateIsTheDefault)
{
    Scene s;
    s.apps = json::array({PurseApp({{"authenticate", true}})});
    s.isoSam = false;
    ASSERT_TRUE(Start(s));
    ASSERT_EQ(PP_RC_OK, GetCard(3, nullptr));
    // Without a date the challenge is eight zero characters, 30 hex each, and not eight zero
    // bytes.
    EXPECT_EQ(1u, Count(Apdus('A'), "0088009808" + testbytes::Hex(std::string("00000000"))));
}

// --- the debit -----------------------------------------------------------------------

TEST_F(EmvPurseTest, DebitWithEitherSamWritesTheRecord)
{
    struct Case {
        const char *name;
        bool iso;
        bool effective;
        std::string certificate;
    };
    // With "getResponse" the card's data comes in answer to a separate GET RESPONSE for ten bytes,
    // with "direct" in the answer to the update itself; the record must come out the same way from
    // both.
    const Case cases[] = {
        {"ISO SAM", true, true, "getResponse"},
        {"proprietary SAM", false, true, "getResponse"},
        {"ISO SAM, no effective date", true, false, "getResponse"},
        {"proprietary SAM, no effective date", false, false, "direct"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json purse = {{"certificate", c.certificate}};
        // Without its record the card gives no effective date, which leaves out a field in the
        // middle of the debit record.
        if (!c.effective)
            purse["record"] = false;
        Scene s;
        s.apps = json::array({PurseApp(purse)});
        s.isoSam = c.iso;
        ASSERT_TRUE(Start(s));
        ASSERT_EQ(PP_RC_OK, GetCard(3));

        ASSERT_EQ(PP_RC_OK, Debit(250));
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        EXPECT_EQ(9750u, g_purseTransaction.state.balance);
        EXPECT_EQ(PP_LOG_WRITTEN, debit_.logStatus);

        /* The card's own answer: the new transaction counter and the
         * certificate. */
        const std::vector<std::string> answers =
            Answers(c.certificate == "direct" ? "A4DC00" : "00C000000A");
        ASSERT_EQ(1u, answers.size());
        // The answer is hex text: two bytes of counter, four characters, then the eight bytes of
        // certificate in sixteen. The counter has moved from 0029 to 002A.
        const std::string certificate = answers[0].substr(4, 16);
        EXPECT_EQ("002A", answers[0].substr(0, 4));

        // The effective date takes three bytes at offset 31. When it is missing, what follows
        // moves forward: the balance is at 39 - 3 = 36 and the record ends after 74 bytes instead
        // of 77.
        const size_t r = c.effective ? 0 : 3;
        EXPECT_EQ("001234", OutputHex(0, 3));
        EXPECT_EQ("4H", Output(3, 2));
        // Day, month and two-digit year, then the time: 20240615103045 is written as 150624103045.
        EXPECT_EQ("150624103045", OutputHex(5, 6));
        EXPECT_EQ("0000000250", OutputHex(11, 5));
        EXPECT_EQ("986B", OutputHex(16, 2));
        EXPECT_EQ("990012000000000001FF", OutputHex(18, 10));
        EXPECT_EQ("301231", OutputHex(28, 3));
        if (c.effective) {
            EXPECT_EQ("200101", OutputHex(31, 3));
        }
        EXPECT_EQ("0007", OutputHex(34 - r, 2));
        // The counter in decimal: 002A hex is 42. A few fields on, it stands again in hex as
        // characters.
        EXPECT_EQ("000042", OutputHex(36 - r, 3));
        EXPECT_EQ("0000009750", OutputHex(39 - r, 5));
        EXPECT_EQ("002A000000000000", Output(44 - r, 16));
        EXPECT_EQ(certificate, Output(60 - r, 16));
        EXPECT_EQ("\r", Output(76 - r, 1));
        EXPECT_EQ(std::string(100 - 77 + r, ' '), Output(77 - r, 100 - 77 + r))
            << "the rest keeps its blanks";

        /* The debit data the card received: amount, counter, balance after,
         * the '?' digits, the caller code and the packed date-time. */
        const std::vector<std::string> apdus = Apdus('A');
        ASSERT_EQ(1u, Count(apdus, "A4DC00"));
        std::string update;
        for (const std::string &a : apdus)
            if (a.rfind("A4DC00", 0) == 0)
                update = a;
        // The parameter byte tells which SAM signed, 1B for ISO and 2B for proprietary. The length
        // 2D is 45 bytes, of which the comparison below covers 37, or 74 hex digits.
        EXPECT_EQ(std::string("A4DC00") + (c.iso ? "1B" : "2B") + "2D", update.substr(0, 10));
        // Day, month, year, hour and minute share 28 bits; the seconds are left out. For 15/06/24
        // 10:30 this gives 7B1851E.
        const uint32_t packed = (15u << 23) + (6u << 19) + (24u << 12) + (10u << 7) + 30u;
        char stamp[11];
        // The low 12 bits of the caller code go above the 28 date bits, making 40 bits or ten
        // digits: 4D2 and 7B1851E give 4D27B1851E. The widening to 64 bits comes before the shift,
        // which would lose the upper bits in 32.
        snprintf(stamp, sizeof stamp, "%010llX",
                 (unsigned long long)((uint64_t)(1234 & 0xFFF) << 28 | packed));
        EXPECT_EQ("000000FA002A000000000000"
                  "08002A03"
                  "000000FA"
                  "00002616"
                  "123456789012345F" +
                      std::string(stamp),
                  update.substr(10, 74));
        Close();
    }
}

TEST_F(EmvPurseTest, DebitRefusals)
{
    struct Case {
        const char *name;
        json purse;
        uint32_t amount;
        const char *dateTime;
        int result;
        bool updateSent;
    };
    // An amount equal to the balance passes and one unit more is refused before the update is
    // sent. The card expiring on 240701 opens on 20240615 but fails at the debit of 20240702, so
    // expiry is judged again by the debit's own date. The two card refusals, 96 02 and 96 03, keep
    // separate results.
    const Case cases[] = {
        {"above the card balance", json::object(), 10001, kDateTime, PP_RC_ABOVE_CARD_BALANCE,
         false},
        {"the whole balance", json::object(), 10000, kDateTime, PP_RC_OK, true},
        {"expired at the debit",
         {{"expiry", "240701"}},
         100,
         "20240702120000",
         PP_RC_PURSE_EXPIRED,
         false},
        {"card's refusal 96 02",
         {{"updateStatus", "9602"}},
         100,
         kDateTime,
         PP_RC_ABOVE_CARD_BALANCE,
         true},
        {"card's refusal 96 03",
         {{"updateStatus", "9603"}},
         100,
         kDateTime,
         PP_RC_ABOVE_READ_BALANCE,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.apps = json::array({PurseApp(c.purse)});
        ASSERT_TRUE(Start(s));
        ASSERT_EQ(PP_RC_OK, GetCard(3));
        EXPECT_EQ(c.result, Debit(c.amount, c.dateTime));
        // The purse is closed after a refusal as it is after a success, so another attempt has to
        // begin with GetCard.
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        EXPECT_EQ(c.updateSent ? 1u : 0u, Count(Apdus('A'), "A4DC00"));
        if (c.result != PP_RC_OK) {
            EXPECT_EQ(std::string(100, ' '), Output(0, 100)) << "no record";
        }
        Close();
    }
}

TEST_F(EmvPurseTest, DebitWithAnotherSchemeKeyIsRefusedByTheCard)
{
    Scene s;
    // The card asks for no authentication by default, so the opening succeeds despite the wrong
    // key. The mismatch first shows when the card rejects the update with 69 82.
    s.sam = {{"purseKey", "00112233445566778899AABBCCDDEEFF"}};
    ASSERT_TRUE(Start(s));
    ASSERT_EQ(PP_RC_OK, GetCard(3));
    EXPECT_EQ(PP_RC_CARD_REFUSED, Debit(100));
    EXPECT_EQ(std::vector<std::string>{"6982"}, Answers("A4DC00"));
    EXPECT_EQ(1u, Count(Apdus('A'), "00CA00CF03")) << "a card's refusal needs no second look";
    EXPECT_EQ(std::string(100, ' '), Output(0, 100));
}

TEST_F(EmvPurseTest, PinRules)
{
    struct Case {
        const char *rule;
        uint32_t amount;
        bool asked;
    };
    // Rule 01 asks from the threshold of 5000 on, so 4999 passes without a PIN and 5000 does not.
    // Rule 03 asks even for an amount of 1, while 02 and 00 do not ask at 9000.
    const Case cases[] = {
        {"01", 4999, false}, {"01", 5000, true},  {"03", 1, true},
        {"02", 9000, false}, {"00", 9000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("rule ") + c.rule + ", amount " + std::to_string(c.amount));
        WriteRecords(Records(1, Product(c.rule, "05000")));
        Scene s;
        // A PIN is ready in every row, so one that asks wrongly is caught by the count of VERIFY
        // commands and not by a missing entry.
        s.offlinePin = {"1234"};
        ASSERT_TRUE(Start(s));
        ASSERT_EQ(PP_RC_OK, GetCard(3));
        EXPECT_EQ(PP_RC_OK, Debit(c.amount));
        EXPECT_EQ(c.asked ? 1u : 0u, Count(Apdus('A'), "0020000108"));
        Close();
    }
}

TEST_F(EmvPurseTest, WrongPinEndsTheDebit)
{
    WriteRecords(Records(1, Product("03")));
    Scene s;
    // Three wrong entries use up the tries. The debit ends with the result for status 69 83,
    // before any update is sent.
    s.offlinePin = {"9999", "9999", "9999"};
    ASSERT_TRUE(Start(s));
    ASSERT_EQ(PP_RC_OK, GetCard(3));
    EXPECT_EQ(PP_RC_EMV_6983, Debit(100));
    EXPECT_EQ(0u, Count(Apdus('A'), "A4DC00"));
}

TEST_F(EmvPurseTest, CardWithoutCertificate)
{
    Scene s;
    s.apps = json::array({PurseApp({{"certificate", "none"}})});
    ASSERT_TRUE(Start(s));
    ASSERT_EQ(PP_RC_OK, GetCard(3));
    // A card that returns no certificate has still been debited, so the call succeeds. The missing
    // certificate shows in logStatus and as zeros in the record.
    ASSERT_EQ(PP_RC_OK, Debit(100));
    EXPECT_EQ(PP_LOG_NO_CERTIFICATE, debit_.logStatus);
    EXPECT_EQ(std::string(16, '0'), Output(60, 16));
    EXPECT_EQ("0000009900", OutputHex(39, 5));
    EXPECT_EQ(9900u, g_purseTransaction.state.balance);
}

/* The update carried out, then answered with those status bytes alone. */
json AnsweredAfterward(const char *status)
{
    // The knob takes two forms: a bare status refuses the update and leaves the balance alone,
    // while this object makes the card deduct the amount first and then answer with the status.
    return {{"updateStatus", {{"status", status}, {"carryOut", true}}}};
}

/* Every answer to the update but a whole status that says the card's
 * memory is unchanged is settled from the card's counter, as a lost one
 * is; each row ends with the balance the card reads afterwards. */
TEST_F(EmvPurseTest, LostUpdateAnswerSettledByTheCounter)
{
    // The values after the knob are result, settled, applied and unknown. Lost before the update,
    // the counter has not moved, so the debit is known not to have happened. With the card mute
    // afterwards the counter cannot be read: the amount is gone, Debit reports a card error, and
    // the trace must record the doubt.
    const TornUpdate cases[] = {
        {"answer lost after", {{"loseUpdateAnswer", "after"}}, PP_RC_OK, true, true, false},
        {"lost before", {{"loseUpdateAnswer", "before"}}, PP_RC_CARD_ERROR, true, false, false},
        {"lost after, then mute",
         {{"loseUpdateAnswer", "afterThenMute"}},
         PP_RC_CARD_ERROR,
         true,
         true,
         true},
    };
    for (const TornUpdate &c : cases) {
        UpdateTorn(c);
        // A failed ASSERT leaves UpdateTorn but not this loop, and skips the Close at its end.
        // Without the check the next row would start on a connection still open.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(EmvPurseTest, UpdateAnswerThatDoesNotTellSettledByTheCounter)
{
    // 65 81 appears both with and without the amount taken, so the status alone cannot decide. A
    // counter that moved gives PP_RC_OK, one that did not gives PP_RC_CARD_REFUSED.
    const TornUpdate cases[] = {
        {"carried out, then 65 81", AnsweredAfterward("6581"), PP_RC_OK, true, true, false},
        {"carried out, then 63 00", AnsweredAfterward("6300"), PP_RC_OK, true, true, false},
        {"carried out, then 6F 00", AnsweredAfterward("6F00"), PP_RC_OK, true, true, false},
        {"not carried out, 65 81",
         {{"updateStatus", "6581"}},
         PP_RC_CARD_REFUSED,
         true,
         false,
         false},
        /* 62 83 leaves the memory unchanged: a refusal, nothing to ask. */
        {"refused, 62 83", {{"updateStatus", "6283"}}, PP_RC_CARD_REFUSED, false, false, false},
    };
    for (const TornUpdate &c : cases) {
        UpdateTorn(c);
        if (HasFatalFailure())
            return;
    }
}

// --- pure builders -------------------------------------------------------------------

TEST(EmvPurseBuilders, DatesOfTheCard)
{
    // Each invalid row breaks one rule: month 13, month 0, day 32, or a digit above 9 in the day
    // or the year.
    struct {
        const char *bcd;
        int valid;
        const char *text;
    } cases[] = {
        {"301231", 1, "301231"}, {"000101", 1, "000101"}, {"301331", 0, ""}, {"300031", 0, ""},
        {"301232", 0, ""},       {"3012F1", 0, ""},       {"A01231", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bcd);
        const testbytes::Bytes bcd = H(c.bcd);
        char text[PURSE_DATE_SIZE];
        // The x filling shows that an invalid date still writes an empty, terminated string, which
        // callers can read without looking at the result first.
        memset(text, 'x', sizeof text);
        EXPECT_EQ(c.valid, iPurseBcdDate(bcd.data(), text));
        EXPECT_STREQ(c.text, text);
    }
}

} // namespace
