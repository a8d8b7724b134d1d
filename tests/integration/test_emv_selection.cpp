/*
 * test_emv_selection.cpp - application selection against padsim's EMV card
 * in reader A: the payment system directory with nested, empty and
 * self-naming directory names, selection by the terminal's list with next
 * occurrences, blocked applications, family filtering, labels and
 * priorities, the six-candidate limit, the menu with its keys, cancel and
 * time-out, the swipe-instead rows, directory answers the terminal refuses,
 * and iEmvProcessCard end to end through the EMV flow with the sample
 * card's application data.
 *
 * The terminal's table comes from [EMV] AIDnn rows in DEZIZI.INI; the
 * commands the card received are read from the simulator's transcript.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "emv/emv.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

// Fourteen characters, which is the length byte 0E in front of this name in the hand-built answers
// further down.
const std::string kPse = "1PAY.SYS.DDF01";
// The card's AIDs have 8 bytes and the AID in the terminal's rows below has 7, so a match is by
// leading bytes: row A0000009991010 takes both credit applications, which differ in the last byte
// alone.
const std::string kCredit1 = "A000000999101001";
const std::string kCredit2 = "A000000999101002";
const std::string kDebit1 = "A000000999202001";
// A row is the kind letter, the name, the AID and a last field that is 0 here and 1 in the
// swipe-instead test. The kind is compared with the requested family, and the name stands in for a
// missing label.
const std::string kCreditRow = "C,CREDITO,A0000009991010,0";
const std::string kDebitRow = "D,DEBITO,A0000009992020,0";
const char kDate[] = "20240615";

/* Menu keys: each waits for the menu screen, so the drain before the menu
 * does not take it. */
json MenuKeys(std::vector<std::string> keys)
{
    // The text "Selecionar" is on each menu page but not on the closing "Selecionado:" screen, so
    // a key cannot be released by the confirmation of a choice.
    json out = json::array();
    for (const std::string &k : keys)
        out.push_back({{"key", k}, {"whenScreen", "Selecionar"}, {"delayMs", 100}});
    return out;
}

// A negative priority leaves the member out of the card, and the selection then reports 256 for
// the application, a value outside the 1 to 15 that a priority byte can give.
json App(const std::string &aid, const std::string &label, int priority = -1)
{
    json app = {{"aid", aid}, {"label", label}};
    if (priority >= 0)
        app["priority"] = priority;
    return app;
}

// Null arguments are left out of the card altogether. A card without "pse" makes the selection go
// on to the terminal's list; true lets the simulator lay out the directory from the applications,
// and an object spells it out.
json EmvCard(json apps, json pse = nullptr, json ddfs = nullptr)
{
    json card = {{"model", "emv"}, {"atr", "3B021450"}, {"applications", apps}};
    if (!pse.is_null())
        card["pse"] = pse;
    if (!ddfs.is_null())
        card["ddfs"] = ddfs;
    return card;
}

/* Directory entries, and the records of a directory: one list of entries
 * per record. */
json AppEntry(const std::string &aid)
{
    return {{"app", aid}};
}
json DdfEntry(const std::string &name)
{
    return {{"ddf", name}};
}
json RawEntry(const std::string &hex)
{
    return {{"raw", hex}};
}
// The outer list is the records and the inner one the entries of a record: {{a, b}} is one record
// with two entries, {{a}, {b}} is two records with one each. Tests that count READ RECORD commands
// depend on the difference.
json Records(const std::vector<std::vector<json>> &records)
{
    json out = json::array();
    for (const auto &r : records) {
        json entries = json::array();
        for (const json &e : r)
            entries.push_back(e);
        out.push_back(entries);
    }
    return out;
}

/* A scripted card: SELECT and READ RECORD answers by command prefix. */
json ScriptedCard(json apdus)
{
    // A command without a matching rule is answered 6A82. A test that gives no rule for the
    // directory's SELECT therefore gets a card without a directory.
    return {{"model", "scripted"}, {"atr", "3B021450"}, {"apdus", apdus}, {"default", "6A82"}};
}

std::string NameHex(const std::string &text)
{
    return Hex(text);
}

/* SELECT by name on T=0 (no Le), and READ RECORD with its Le 00. */
std::string SelectApdu(uint8_t p2, const std::string &nameHex)
{
    // Lc is half the number of hex digits, so nameHex must hold no blanks. P2 is 00 for the first
    // occurrence and 02 for the next: SelectApdu(2, "A0000009991010") gives
    // 00A4040207A0000009991010.
    return "00A404" + Hex(Bytes{p2}) + Hex(Bytes{static_cast<uint8_t>(nameHex.size() / 2)}) +
           nameHex;
}
std::string ReadRecordApdu(int sfi, int number)
{
    // P2 holds the SFI in its upper five bits, and the low bits 100 say that P1 is a record
    // number: SFI 1, record 2 gives 1 * 8 + 4 = 0C, so 00B2020C00.
    return "00B2" + Hex(Bytes{static_cast<uint8_t>(number), static_cast<uint8_t>(sfi * 8 + 4)}) +
           "00";
}

// What one case starts from. The defaults are a single credit row, no key presses, no SAM and no
// CA keys, so a test sets just what it depends on.
struct Scene {
    json card;
    std::vector<std::string> rows = {kCreditRow};
    json keys = json::array();
    json events = json::array();
    // Null leaves reader B out of the scenario.
    json sam = nullptr; /* reader B */
    json offlinePin = json::array();
    // True appends the text from CapkIni to the INI file, for the case that runs the whole flow.
    bool capk = false;
};

class EmvSelectionTest : public PadsimFixture
{
  protected:
    // The SAM is powered down first, while the library may still be open. The result is dropped
    // because tests that never powered a SAM end here too.
    void TearDown() override
    {
        (void)iSamPower(&g_samState, 0);
        PadsimFixture::TearDown();
        vForgetCard();
    }

    /* The SAM powered down and the library closed, for the next case. */
    void Finish()
    {
        (void)iSamPower(&g_samState, 0);
        // The same order as in TearDown: power down, close, then forget. Loops that run just the
        // selection call Close() alone; the one that runs the whole flow needs this method, or its
        // next case would start with the former card's data.
        Close();
        vForgetCard();
    }

    static void vForgetCard()
    {
        // These are globals of the library and outlive the fixture object, so without the reset a
        // value read from one card could satisfy an expectation about the next.
        vEmvStoreClear();
        g_emvFlow = EmvFlowValues{};
        g_samState = SamState{};
    }

    /* padsim with the card in reader A, the library open with the rows as
     * its [EMV] table and a trace file. */
    void Start(const Scene &s)
    {
        json scenario = {{"keys", s.keys},
                         {"events", s.events},
                         {"offlinePin", s.offlinePin},
                         {"readers", {{"A", {{"card", s.card}}}}}};
        // Added before CapkIni is called below, which is handed the scenario as complete.
        if (!s.sam.is_null())
            scenario["readers"]["B"] = {{"card", s.sam}};
        // [EMV] comes last because the loop below appends the AID rows to the end of the text. The
        // trace file is what Trace() reads back.
        std::string ini = "[Debug]\nFileName=" + TempPath("trace.txt") + "\n[EMV]\n";
        // The key numbers have two digits and start at 01, while the row numbers the selection
        // returns start at 0: index 0 becomes AID01, index 8 AID09 and index 9 AID10.
        for (size_t i = 0; i < s.rows.size(); i++)
            ini += "AID" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "=" + s.rows[i] +
                   "\n";
        if (s.capk)
            ini += CapkIni(scenario);
        // A failed ASSERT leaves just this helper, not the test that called it. That is why
        // callers look at HasFatalFailure() right after Start and return.
        ASSERT_TRUE(Open(scenario, ini));
    }

    void NewRecord(uint16_t family, int16_t timeout)
    {
        // Starts from an all-zero record, so fields a test finds at zero afterwards were not set
        // by the call. The record holds bare pointers to the fixture's buffers and to kDate, which
        // must therefore outlive the call.
        record_ = GetCardRecord{};
        record_.tag = 44;
        record_.timeout = timeout;
        record_.family = family;
        record_.date = kDate;
        record_.pan = pan_;
        record_.track2 = track2_;
        std::memset(pan_, 0, sizeof pan_);
        std::memset(track2_, 0, sizeof track2_);
    }

    /* Powers the card and runs the top level of the selection. */
    int Select(uint16_t family = 0, int16_t timeout = 30)
    {
        NewRecord(family, timeout);
        // Marks the outputs as unwritten: 0xEE bytes, length -1 and row -1. A selection that fails
        // must leave them so, which tests see as "none" from Aid() and -1 in row_.
        std::memset(aid_, 0xEE, sizeof aid_);
        aidLength_ = -1;
        row_ = -1;
        EXPECT_EQ(0, PP_iSCPower(0, 1));
        return iSelectApplication(nullptr, 0, &record_, aid_, &aidLength_, &row_);
    }

    /* Powers the card and runs the whole chip card processing. */
    int Process(uint16_t family = 0)
    {
        // Unlike Select, this gives no AID or row back; the results are read from the record, the
        // trace and the card's commands.
        NewRecord(family, 30);
        EXPECT_EQ(0, PP_iSCPower(0, 1));
        return iEmvProcessCard(&record_);
    }

    std::string Aid() const
    {
        // A negative length means the selection did not write the AID. A length of 0 would show as
        // an empty text instead, so the two cannot be confused.
        return aidLength_ < 0 ? "none" : Hex(aid_, static_cast<size_t>(aidLength_));
    }

    /* Commands the card received, without what T=0 adds: GET RESPONSE and
     * the repeat of a command with the Le of a 6C answer. */
    std::vector<std::string> CardCommands() const
    {
        std::vector<std::string> out;
        // Tells whether the previous command of reader A was answered with 6C and a length.
        // Entries of other types or of the other reader are passed over before it is touched.
        bool repeat = false;
        for (const json &e : Transcript()) {
            if (e.value("type", "") != "apdu" || e.value("reader", "") != "A")
                continue;
            std::string command = e.value("command", "");
            std::string response = e.value("response", "");
            // For example, 00B2010C00 answered 6C1A is kept and sets the flag; the same command
            // with Le 1A is then dropped, and its longer answer clears the flag again. GET
            // RESPONSE is told by its 00C0 header.
            if (!repeat && command.compare(0, 4, "00C0") != 0)
                out.push_back(command);
            // Four hex digits are a bare status word; the length check keeps response data that
            // happens to begin with 6C from counting.
            repeat = response.size() == 4 && response.compare(0, 2, "6C") == 0;
        }
        return out;
    }

    /* The SELECT commands among them. */
    std::vector<std::string> Selects() const
    {
        std::vector<std::string> out;
        for (const std::string &a : CardCommands()) {
            if (a.compare(0, 4, "00A4") == 0)
                out.push_back(a);
        }
        return out;
    }

    /* The candidate list as "AID row label priority" texts. */
    static std::vector<std::string> Candidates()
    {
        std::vector<std::string> out;
        for (int i = 0; i < g_candidateList.count; i++) {
            const Candidate &c = g_candidateList.entries[i];
            // The identifier of a menu item is its index in the list, which ties the choice made
            // in the menu back to its AID and row.
            EXPECT_EQ(i, c.item.identifier);
            out.push_back(Hex(c.aid, c.aidLength) + " " + std::to_string(c.row) + " " +
                          c.item.label + " " + std::to_string(c.item.priority));
        }
        return out;
    }

    GetCardRecord record_{};
    char pan_[21] = {};
    char track2_[40] = {};
    // Sixteen bytes, the longest AID there can be; a longer DF name from the card has to be turned
    // down before it gets here.
    uint8_t aid_[16] = {};
    int16_t aidLength_ = -1;
    int16_t row_ = -1;
};

// --- the payment system directory ----------------------------------------------

TEST_F(EmvSelectionTest, OneApplicationInTheDirectoryIsTakenWithoutAKey)
{
    // Record 2 is asked for although the directory has one record, since the card's refusal of the
    // next record is what ends the reading. With a single candidate a notice takes the place of
    // the menu.
    Scene s;
    s.card = EmvCard({App(kCredit2, "CREDITO", 1)},
                     {{"sfi", 1}, {"entries", Records({{AppEntry(kCredit2)}})}});
    Start(s);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Select());
    EXPECT_EQ(kCredit2, Aid()) << "the card's longer AID is handed on";
    EXPECT_EQ(0, row_);
    EXPECT_EQ(Candidates(), std::vector<std::string>{kCredit2 + " 0 CREDITO 1"});
    EXPECT_EQ(CardCommands(),
              (std::vector<std::string>{SelectApdu(0, NameHex(kPse)), ReadRecordApdu(1, 1),
                                        ReadRecordApdu(1, 2)}));
    EXPECT_EQ(Screens().back(), "Disponivel:\nCREDITO");
    std::vector<std::string> received = Received();
    EXPECT_EQ(received.end(), std::find(received.begin(), received.end(), "FF83"))
        << "no key is awaited";
}

TEST_F(EmvSelectionTest, TwoApplicationsAreOfferedByPriority)
{
    // The list keeps the card's order while the menu goes by priority, lowest number first. So
    // PARCELADO (1) is shown before CREDITO (2), "next" moves on to CREDITO and "confirm" takes
    // it, although it is entry 0 of the list.
    Scene s;
    s.card = EmvCard({App(kCredit1, "CREDITO", 2), App(kCredit2, "PARCELADO", 1)}, true);
    s.keys = MenuKeys({"next", "confirm"});
    Start(s);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Select());
    EXPECT_EQ(kCredit1, Aid()) << "the second screen shows the priority 2 application";
    EXPECT_EQ(0, row_);
    EXPECT_EQ(Candidates(),
              (std::vector<std::string>{kCredit1 + " 0 CREDITO 2", kCredit2 + " 0 PARCELADO 1"}));
    std::vector<std::string> screens = Screens();
    std::vector<std::string> menu;
    for (const std::string &screen : screens) {
        // The shortened text catches both the "Selecionar" pages and the "Selecionado" screen that
        // follows the choice.
        if (screen.find("Selecion") != std::string::npos)
            menu.push_back(screen);
    }
    EXPECT_EQ(menu, (std::vector<std::string>{"PARCELADO\n   Selecionar ->",
                                              "CREDITO\n<- Selecionar", "Selecionado:\nCREDITO"}));
}

TEST_F(EmvSelectionTest, SevenMatchingApplicationsGiveSixCandidates)
{
    struct Case {
        const char *name;
        bool directory;
        std::vector<std::string> commands; /* beyond the SELECT of the PSE */
    };
    std::vector<std::string> directoryReads, listSelects;
    // With one application in each record, six reads fill the list. A seventh read would show that
    // the limit is checked too late.
    for (int r = 1; r <= 6; r++)
        directoryReads.push_back(ReadRecordApdu(1, r));
    listSelects.push_back(SelectApdu(0, "A0000009991010"));
    // One SELECT for the first occurrence and five for the next ones make six candidates. Without
    // the limit a further SELECT would follow, as the card has a seventh match.
    for (int r = 2; r <= 6; r++)
        listSelects.push_back(SelectApdu(2, "A0000009991010"));
    const Case cases[] = {{"directory", true, directoryReads},
                          {"terminal list", false, listSelects}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json apps = json::array();
        for (int i = 1; i <= 7; i++)
            apps.push_back(App("A0000009991010 0" + std::to_string(i), "APP" + std::to_string(i)));
        Scene s;
        // Both branches are wrapped in json so that the conditional has one type; a null leaves
        // the directory out of the card.
        s.card = EmvCard(apps, c.directory ? json(true) : json(nullptr));
        s.keys = MenuKeys({"next", "confirm"});
        Start(s);
        if (HasFatalFailure())
            return;

        ASSERT_EQ(PP_RC_OK, Select());
        std::vector<std::string> expected;
        // No application has a priority, so all show 256 and stay in the card's order. "next" and
        // "confirm" then take the second one, AID ...1002.
        for (int i = 1; i <= 6; i++)
            expected.push_back("A0000009991010" + Hex(Bytes{static_cast<uint8_t>(i)}) + " 0 APP" +
                               std::to_string(i) + " 256");
        EXPECT_EQ(Candidates(), expected);
        EXPECT_EQ("A000000999101002", Aid());
        std::vector<std::string> commands = {SelectApdu(0, NameHex(kPse))};
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(CardCommands(), commands) << "no seventh application is looked at";
        Close();
    }
}

TEST_F(EmvSelectionTest, NestedDirectoriesAddTheirApplicationsInPlace)
{
    /* The card keeps the nested directory selected, so all directories use
     * SFI 1 and the containing directory's next record is missing there. */
    Scene s;
    // A nested directory is walked as soon as its entry is met: UM, then NIVEL1 with DOIS, then
    // NIVEL2 with TRES. The expected SELECTs also show that the containing directory is not
    // selected again on the way back.
    s.card =
        EmvCard({App(kCredit1, "UM"), App(kCredit2, "DOIS"), App("A000000999101003", "TRES")},
                {{"entries", Records({{AppEntry(kCredit1), DdfEntry("NIVEL1")}})}},
                {{"NIVEL1", {{"entries", Records({{AppEntry(kCredit2), DdfEntry("NIVEL2")}})}}},
                 {"NIVEL2", {{"entries", Records({{AppEntry("A000000999101003")}})}}}});
    s.keys = MenuKeys({"confirm"});
    Start(s);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Select());
    EXPECT_EQ(Candidates(),
              (std::vector<std::string>{kCredit1 + " 0 UM 256", kCredit2 + " 0 DOIS 256",
                                        "A000000999101003 0 TRES 256"}));
    EXPECT_EQ(Selects(), (std::vector<std::string>{SelectApdu(0, NameHex(kPse)),
                                                   SelectApdu(0, NameHex("NIVEL1")),
                                                   SelectApdu(0, NameHex("NIVEL2"))}));
}

TEST_F(EmvSelectionTest, EmptyAndSelfNamingDirectoryNamesEndTheWalk)
{
    struct Case {
        const char *name;
        json entry;     /* first entry of record 1, before the application */
        // The top level counts as one, so four nested levels give 5.
        size_t selects; /* SELECTs of the PSE */
        int candidates; /* copies of the application */
        json keys;
    };
    // The self-naming entry stands before the application, so each level goes down first and adds
    // its copy on the way back. Five copies stay below the limit of six candidates, so the count
    // measures the depth and not the limit. Copies are not merged, which is why this case needs a
    // menu key and the other does not.
    const Case cases[] = {
        {"empty DDF name is skipped", RawEntry("9D00"), 1, 1, json::array()},
        /* The PSE names itself: four nested levels, then the entry is
         * skipped and each level adds the application once. */
        {"directory naming itself", RawEntry("9D0E" + NameHex(kPse)), 5, 5, MenuKeys({"confirm"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.card = EmvCard({App(kCredit1, "CREDITO")},
                         {{"entries", Records({{c.entry, AppEntry(kCredit1)}})}});
        s.keys = c.keys;
        Start(s);
        if (HasFatalFailure())
            return;

        ASSERT_EQ(PP_RC_OK, Select());
        EXPECT_EQ(kCredit1, Aid());
        EXPECT_EQ(std::vector<std::string>(c.selects, SelectApdu(0, NameHex(kPse))), Selects());
        EXPECT_EQ(std::vector<std::string>(static_cast<size_t>(c.candidates),
                                           kCredit1 + " 0 CREDITO 256"),
                  Candidates());
        Close();
    }
}

TEST_F(EmvSelectionTest, MissingFirstRecordFallsBackAndMissingThirdEnds)
{
    struct Case {
        const char *name;
        json entries;
        std::vector<std::string> commands;
        std::vector<std::string> candidates;
    };
    // In the first case the terminal's row finds UM, then DOIS, and a third SELECT that the card
    // turns down ends the row. In the second the candidates come in the order of the records, DOIS
    // before UM, and not in the order of the card's applications.
    const Case cases[] = {
        {"record 1 missing: the terminal's list",
         json::array(),
         {SelectApdu(0, NameHex(kPse)), ReadRecordApdu(1, 1), SelectApdu(0, "A0000009991010"),
          SelectApdu(2, "A0000009991010"), SelectApdu(2, "A0000009991010")},
         {kCredit1 + " 0 UM 256", kCredit2 + " 0 DOIS 256"}},
        {"record 3 missing: the directory ends",
         Records({{AppEntry(kCredit2)}, {AppEntry(kCredit1)}}),
         {SelectApdu(0, NameHex(kPse)), ReadRecordApdu(1, 1), ReadRecordApdu(1, 2),
          ReadRecordApdu(1, 3)},
         {kCredit2 + " 0 DOIS 256", kCredit1 + " 0 UM 256"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.card = EmvCard({App(kCredit1, "UM"), App(kCredit2, "DOIS")}, {{"entries", c.entries}});
        s.keys = MenuKeys({"confirm"});
        Start(s);
        if (HasFatalFailure())
            return;

        ASSERT_EQ(PP_RC_OK, Select());
        EXPECT_EQ(c.commands, CardCommands());
        EXPECT_EQ(c.candidates, Candidates());
        Close();
    }
}

TEST_F(EmvSelectionTest, LabelsAndPrioritiesOfDirectoryEntries)
{
    struct Case {
        const char *name;
        std::string tail; /* after the AID in the entry */
        std::string item; /* label and priority */
    };
    const std::string sixteen = "ABCDEFGHIJKLMNOP";
    // A label is taken whole or not at all: with more than 16 characters or one outside 0x20 to
    // 0x7F, the row's name replaces it. The priority is judged separately and is the low half of a
    // single byte: 8F gives 15, while 10 has a low half of 0 and counts as none, 256. The tab case
    // shows a refused label with its priority kept.
    const Case cases[] = {
        {"printable label and priority", "50 06" + Hex(std::string("CARTAO")) + "87 01 03",
         "CARTAO 3"},
        {"16 characters, 0x7F is printable", "50 10" + Hex(sixteen.substr(0, 15)) + "7F 87 01 8F",
         sixteen.substr(0, 15) + "\x7F 15"},
        {"control character", "50 07" + Hex(std::string("CRE\tDIT")) + "87 01 01", "TERMINAL 1"},
        {"byte above 0x7F", "50 03 41 80 42", "TERMINAL 256"},
        {"17 characters", "50 11" + Hex(sixteen + "Q"), "TERMINAL 256"},
        {"empty label, nibble 0", "50 00 87 01 10", "TERMINAL 256"},
        {"priority of 2 bytes", "87 02 00 01", "TERMINAL 256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        // The application itself is labelled CREDITO on the card, so a label that came from
        // anywhere but the directory entry or the row would stand out.
        s.card = EmvCard({App(kCredit1, "CREDITO")},
                         {{"entries", Records({{RawEntry("4F08" + kCredit1 + Compact(c.tail))}})}});
        s.rows = {"C,TERMINAL,A0000009991010,0"};
        Start(s);
        if (HasFatalFailure())
            return;

        ASSERT_EQ(PP_RC_OK, Select());
        EXPECT_EQ(Candidates(), std::vector<std::string>{kCredit1 + " 0 " + c.item});
        Close();
    }
}

TEST_F(EmvSelectionTest, FamilyDecidesWhichRowsMatch)
{
    struct Case {
        const char *name;
        uint16_t family;
        bool directory;
        int result;
        std::vector<std::string> selects; /* beyond the SELECT of the PSE */
        std::string aid;
    };
    // Family 0 accepts the credit row, 1 passes over debit rows and 2 passes over credit rows.
    // When the directory was read but nothing in it matches, the result is "no application"
    // without a try of the terminal's list, hence the empty lists of SELECTs. In the list cases a
    // row whose first SELECT fails is not asked for a next occurrence.
    const Case cases[] = {
        {"directory, family 0", 0, true, PP_RC_OK, {}, kCredit1},
        {"directory, family 2", 2, true, PP_RC_NO_APPLICATION, {}, "none"},
        {"directory, family 3", 3, true, PP_RC_NO_APPLICATION, {}, "none"},
        {"terminal list, family 1: the debit row is not selected",
         1,
         false,
         PP_RC_OK,
         {SelectApdu(0, "A0000009991010"), SelectApdu(2, "A0000009991010"),
          SelectApdu(0, "A0000009993030")},
         kCredit1},
        {"terminal list, family 2: credit rows are not selected",
         2,
         false,
         PP_RC_NO_APPLICATION,
         {SelectApdu(0, "A0000009992020"), SelectApdu(0, "A0000009993030")},
         "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.card = EmvCard({App(kCredit1, "CREDITO")}, c.directory ? json(true) : json(nullptr));
        /* A row of another kind never matches a directory entry and is
         * always tried by the terminal's list. */
        s.rows = {kCreditRow, kDebitRow, "X,OUTRO,A0000009993030,0"};
        Start(s);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(c.result, Select(c.family));
        EXPECT_EQ(c.aid, Aid());
        // The directory is tried first in each case, also on the cards that have none.
        std::vector<std::string> selects = {SelectApdu(0, NameHex(kPse))};
        selects.insert(selects.end(), c.selects.begin(), c.selects.end());
        EXPECT_EQ(selects, Selects());
        Close();
    }
}

// --- selection by the terminal's list --------------------------------------------------

TEST_F(EmvSelectionTest, TerminalListSelectsEachRowAndItsNextOccurrences)
{
    Scene s;
    // The rows are worked through in INI order, so the debit application leads the candidates
    // though it is last on the card. It matches row 0 by its first 7 bytes and row 2 in full, and
    // is listed once for each row.
    s.card = EmvCard({App(kCredit1, "UM", 3), App(kCredit2, "DOIS", 2), App(kDebit1, "DEBITO", 1)});
    s.rows = {kDebitRow, kCreditRow, "D,EXATO,A000000999202001,0"};
    s.keys = MenuKeys({"confirm"});
    Start(s);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Select());
    EXPECT_EQ(Selects(), (std::vector<std::string>{
                             SelectApdu(0, NameHex(kPse)), SelectApdu(0, "A0000009992020"),
                             SelectApdu(2, "A0000009992020"), SelectApdu(0, "A0000009991010"),
                             SelectApdu(2, "A0000009991010"), SelectApdu(2, "A0000009991010"),
                             /* a DF name as long as the row's AID is the last one */
                             SelectApdu(0, kDebit1)}));
    EXPECT_EQ(Candidates(),
              (std::vector<std::string>{kDebit1 + " 0 DEBITO 1", kCredit1 + " 1 UM 3",
                                        kCredit2 + " 1 DOIS 2", kDebit1 + " 2 DEBITO 1"}));
    // Two candidates share priority 1, and the earlier one in the list is shown first; a change in
    // how equal priorities are ordered would return row 2 here.
    EXPECT_EQ(kDebit1, Aid()) << "the first of the priority 1 candidates";
    EXPECT_EQ(0, row_);
}

TEST_F(EmvSelectionTest, BlockedApplicationIsNoCandidate)
{
    // The blocked application answers the first SELECT, and the terminal still asks for the next
    // occurrence instead of giving up the row. LIVRE is then the one candidate, so no menu key is
    // needed.
    json blocked = App(kCredit1, "BLOQUEADO");
    blocked["blocked"] = true;
    Scene s;
    s.card = EmvCard({blocked, App(kCredit2, "LIVRE")});
    Start(s);
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Select());
    EXPECT_EQ(Candidates(), std::vector<std::string>{kCredit2 + " 0 LIVRE 256"});
    EXPECT_EQ(kCredit2, Aid());
    EXPECT_EQ(Selects(), (std::vector<std::string>{
                             SelectApdu(0, NameHex(kPse)), SelectApdu(0, "A0000009991010"),
                             SelectApdu(2, "A0000009991010"), SelectApdu(2, "A0000009991010")}));
}

TEST_F(EmvSelectionTest, TerminalListAnswersThatGiveNoCandidate)
{
    const std::string select = SelectApdu(0, "A0000009991010");
    const std::string next = SelectApdu(2, "A0000009991010");
    // Template A5 with a one-character label, "A", which makes an answer complete apart from the
    // fault under test.
    const std::string label = "A5 03 50 01 41";
    struct Case {
        const char *name;
        std::string answer; /* to every SELECT of the row */
        int result;
        size_t selects; /* of the row */
    };
    // A DF name outside 5 to 16 bytes or a missing A5 ends the row quietly after one SELECT. The
    // last case is different: tag 84 claims 7 bytes where 2 follow, and data that cannot be parsed
    // ends the whole selection with an error. The count of 16 is the bound that stops a card which
    // would answer forever.
    const Case cases[] = {
        {"DF name of 17 bytes", "6F 18 84 11" + kCredit1 + "0102030405060708 09" + label,
         PP_RC_NO_APPLICATION, 1},
        {"DF name of 4 bytes", "6F 0B 84 04 A0000009" + label, PP_RC_NO_APPLICATION, 1},
        {"no template 0xA5", "6F 09 84 07 A0000009991010", PP_RC_NO_APPLICATION, 1},
        /* Without a DF name every answer asks for the next occurrence. */
        {"no DF name, ever", "6F 05" + label, PP_RC_NO_APPLICATION, 16},
        {"malformed FCI", "6F 04 84 07 A000", PP_RC_CARD_REFUSED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.card = ScriptedCard(
            {{{"command", "00A404??07A0000009991010"}, {"response", Compact(c.answer) + "9000"}}});
        Start(s);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(c.result, Select());
        std::vector<std::string> selects = {SelectApdu(0, NameHex(kPse)), select};
        for (size_t i = 1; i < c.selects; i++)
            selects.push_back(next);
        EXPECT_EQ(selects, Selects());
        EXPECT_EQ(0, g_candidateList.count);
        Close();
    }
}

TEST_F(EmvSelectionTest, DirectoryAnswersTheTerminalRefuses)
{
    const std::string pse = SelectApdu(0, NameHex(kPse));
    const std::string name = "84 0E" + NameHex(kPse);
    // Wraps the data in template 6F with its length worked out, so a fault lies in the inner data
    // and not in the outer length. One length byte is enough for fewer than 128 bytes.
    auto fci = [](const std::string &inner) {
        Bytes b = H(inner);
        return "6F" + Hex(Bytes{static_cast<uint8_t>(b.size())}) + Hex(b);
    };
    struct Case {
        const char *name;
        std::string selectAnswer;
        std::string recordAnswer; /* to READ RECORD 1; empty: none expected */
        int result;
    };
    // The complete answer is the right DF name and A5 03 88 01 01; each SELECT case departs from
    // it in one place. SFI 0 and 11 lie just outside the accepted 1 to 10. In the malformed cases
    // a length runs past its data: 4F 08 with 2 bytes left, or 61 08 with 4 left. A failed read of
    // record 1 is an error here, unlike the missing record that leads to the terminal's list.
    const Case cases[] = {
        {"no DF name", fci("A5 03 88 01 01"), "", PP_RC_CARD_DATA},
        {"DF name of another directory",
         fci("84 0E" + NameHex("1PAY.SYS.DDF02") + "A5 03 88 01 01"), "", PP_RC_CARD_DATA},
        {"no template 0xA5", fci(name), "", PP_RC_CARD_DATA},
        {"no SFI", fci(name + "A5 03 5F2D 00"), "", PP_RC_CARD_DATA},
        {"SFI of 2 bytes", fci(name + "A5 04 88 02 0001"), "", PP_RC_CARD_DATA},
        {"SFI 11", fci(name + "A5 03 88 01 0B"), "", PP_RC_CARD_DATA},
        {"SFI 0", fci(name + "A5 03 88 01 00"), "", PP_RC_CARD_DATA},
        {"malformed FCI", fci(name + "A5 05 88 01 01"), "", PP_RC_CARD_REFUSED},
        {"card blocked", "", "", PP_RC_CARD_BLOCKED},
        {"record answered 6A 82", fci(name + "A5 03 88 01 01"), "6A82", PP_RC_CARD_REFUSED},
        {"record answered 69 85", fci(name + "A5 03 88 01 01"), "6985", PP_RC_CARD_REFUSED},
        {"malformed application template", fci(name + "A5 03 88 01 01"),
         "70 06 61 04 4F 08 A000 9000", PP_RC_CARD_REFUSED},
        {"malformed record", fci(name + "A5 03 88 01 01"), "70 06 61 08 4F 02 A000 9000",
         PP_RC_CARD_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json apdus = json::array();
        // An empty answer in the table becomes the bare status 6A81, which is reported as a
        // blocked card and not as a card without a directory.
        apdus.push_back(
            {{"command", pse},
             {"response", c.selectAnswer.empty() ? "6A81" : Compact(c.selectAnswer) + "9000"}});
        if (!c.recordAnswer.empty())
            apdus.push_back(
                {{"command", ReadRecordApdu(1, 1)}, {"response", Compact(c.recordAnswer)}});
        Scene s;
        s.card = ScriptedCard(apdus);
        Start(s);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(c.result, Select());
        std::vector<std::string> commands = {pse};
        if (!c.recordAnswer.empty())
            commands.push_back(ReadRecordApdu(1, 1));
        EXPECT_EQ(commands, CardCommands()) << "the terminal's list is not tried";
        Close();
    }
}

// --- the menu and the swipe-instead rows ------------------------------------------------

TEST_F(EmvSelectionTest, MenuCancelAndTimeOutAreReturned)
{
    struct Case {
        const char *name;
        json keys;
        int16_t timeout;
        int result;
    };
    // The time-out case presses no key and waits 1 second, so the menu's own deadline has to end
    // it; cancel comes well inside its 30 seconds.
    const Case cases[] = {
        {"cancel", MenuKeys({"cancel"}), 30, PP_RC_CANCELLED},
        {"time-out", json::array(), 1, PP_RC_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.card = EmvCard({App(kCredit1, "UM", 1), App(kCredit2, "DOIS", 2)}, true);
        s.keys = c.keys;
        Start(s);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(c.result, Select(0, c.timeout));
        // Neither ending writes the outputs, and the menu page stays on the display: clearing it
        // is left to the caller.
        EXPECT_EQ("none", Aid());
        EXPECT_EQ(-1, row_);
        EXPECT_EQ("UM\n   Selecionar ->", Screens().back());
        Close();
    }
}

TEST_F(EmvSelectionTest, SwipeInsteadRowAsksForTheCardToBeTakenOut)
{
    Scene s;
    s.card = EmvCard({App(kCredit1, "CREDITO")}, true);
    // The last field, 1, marks the application as one to be swiped. The name has 14 characters and
    // the message starts with "Chip ", so 11 of them fit in a 16-character display line: "CARTAO
    // PRIV".
    s.rows = {"C,CARTAO PRIVADO,A0000009991010,1"};
    /* The power-on powers the card off first; the second power-off is the
     * removal request's. */
    s.events = {{{"onPowerOff", "A"}, {"nth", 2}, {"remove", "A"}}};
    Start(s);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_SWIPE_INSTEAD, Process());
    std::vector<std::string> screens = Screens();
    EXPECT_NE(screens.end(),
              std::find(screens.begin(), screens.end(), "Chip CARTAO PRIV\nPasse o cartao"));
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ("\n", screens.back()) << "the display is cleared at the end";
    json removed = WaitFor([](const json &e) {
        return e.value("type", "") == "card" && e.value("action", "") == "remove";
    });
    EXPECT_FALSE(removed.is_null()) << "the card was taken out";
    EXPECT_EQ(CardCommands(),
              (std::vector<std::string>{SelectApdu(0, NameHex(kPse)), ReadRecordApdu(1, 1),
                                        ReadRecordApdu(1, 2)}))
        << "the flow does not start";
    EXPECT_EQ(0, record_.cardKind);
}

// --- iEmvProcessCard end to end ----------------------------------------------------------

/* The applications of the sample card scenario, with their records. */
json SampleApplications()
{
    // The path is built from this source file's own location, so the test needs the source tree at
    // run time but not a particular working directory.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" /
                     "scenarios" / "emv-card.json");
    // With exceptions turned off, a missing or unreadable file gives a discarded value and then an
    // empty array, which the caller's check for two applications reports.
    json sample = json::parse(in, nullptr, false);
    if (sample.is_discarded())
        return json::array();
    return sample["cards"]["emv"]["applications"];
}

TEST_F(EmvSelectionTest, ProcessCardRunsTheFlowOfTheChosenRow)
{
    struct Case {
        const char *name;
        bool directory;
        uint16_t family;
        std::vector<std::string> rows;
        int result;
        // A familyOut of 0 means the family is expected back as it was passed in.
        uint16_t familyOut, cardKind, appCode;
        std::string aid;
    };
    // The expected application codes equal bytes 6 and 7 of the AID: A000000999 1010 01 gives
    // 0x1010. The third case shows that the code is set even when the row's kind is neither C nor
    // D and the call fails, while the card kind stays 0.
    const Case cases[] = {
        {"credit from the directory", true, 0, {kCreditRow}, PP_RC_OK, 1, 3, 0x1010, kCredit1},
        {"debit from the terminal's list",
         false,
         2,
         {kCreditRow, kDebitRow},
         PP_RC_OK,
         2,
         3,
         0x2020,
         kDebit1},
        {"another kind of row", false, 0, {"X,OUTRO,A0000009991010,0"}, -7, 0, 0, 0x1010, kCredit1},
    };
    json apps = SampleApplications();
    ASSERT_EQ(2u, apps.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        // The card's PIN is the one entered through offlinePin below, so the offline PIN check can
        // succeed.
        s.card = {{"model", "emv"}, {"atr", "3B021450"}, {"pin", "1234"}, {"applications", apps}};
        if (c.directory)
            s.card["pse"] = {{"sfi", 1}, {"entries", Records({{AppEntry(kCredit1)}})}};
        // The directory names just the credit application although the card holds two, so there is
        // one candidate and no menu key is needed.
        s.rows = c.rows;
        s.sam = {{"model", "proprietarySam"}};
        s.offlinePin = {"1234"};
        s.capk = true;
        Start(s);
        if (HasFatalFailure())
            return;

        EXPECT_EQ(c.result, Process(c.family));
        EXPECT_EQ(c.familyOut == 0 ? c.family : c.familyOut, record_.family);
        EXPECT_EQ(c.cardKind, record_.cardKind);
        EXPECT_EQ(c.appCode, record_.appCode);
        // Allows the offline PIN flag without requiring it, because the failing case ends before
        // any cardholder verification.
        EXPECT_EQ(0, record_.cvmFlags & ~PP_CVM_OFFLINE_PIN);
        std::string trace = Trace();
        size_t detected = trace.find("-- Cartao EMV detectado");
        size_t selected = trace.find("-- Aplicacao selecionada");
        EXPECT_NE(std::string::npos, detected);
        ASSERT_NE(std::string::npos, selected);
        EXPECT_LT(detected, selected);
        // The search starts at the selection heading, so an AID traced earlier, while candidates
        // were being gathered, does not count.
        EXPECT_NE(std::string::npos,
                  trace.find("AID >> " + SpacedHex(H(c.aid).data(), 8), selected));

        bool gpo = false;
        // 80A8 is GET PROCESSING OPTIONS, the command that opens the transaction after the final
        // selection; finding it among the card's commands shows that the flow was entered.
        for (const std::string &a : CardCommands())
            gpo = gpo || a.compare(0, 4, "80A8") == 0;
        EXPECT_EQ(c.result == PP_RC_OK, gpo) << "the flow runs for kinds C and D only";
        if (c.result == PP_RC_OK) {
            EXPECT_STREQ("9990001234567890", pan_);
        }
        Finish();
    }
}

} // namespace
