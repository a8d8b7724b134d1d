/*
 * test_get_card.cpp - PP_iGetCard against padsim: swipes accepted in both
 * record layouts, refused by the BIN table's chip rules with the wait
 * going on, swipes without usable tracks, a track 2 that falls back to
 * track 1, records refused before the wait, the deadline, the cancel key
 * and the abort callback, outputs emptied on failure, and chip cards
 * inserted during the wait: the EMV card through selection and the flow
 * (and nothing of it left in memory after the close), a purse card told by
 * its historical bytes, a card that refuses everything, and the
 * application to be swiped instead; a lost answer to the presence query
 * ends the wait.
 *
 * Swipes and card insertions are events of the scenario tied to the
 * library's own screens and polls, so each happens during the wait.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "card/card.h"
#include "emv/emv.h"
#include "padlink.h"
#include "get_card_caller.h"
#include "guarded_text.h"
#include "padsim_fixture.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using getcardcaller::CallerRecord;
using getcardcaller::InsertedCard;
using getcardcaller::Outputs;
using getcardcaller::SampleCreditApplication;
using nlohmann::json;

const char kPromptScreen[] = "    Insira ou\n passe o cartao";
const char kChipScreen[] = "Cartao com chip\nInsira o cartao";
const char kBlankScreen[] = "\n";

/* A card inside the built-in BIN row (40 00 00 to 49 99 99, flags 0x06). */
const char kPan[] = "4111111111111111";
const char kName[] = "SILVA/JOAO";
const char kTrack1[] = "B4111111111111111^SILVA/JOAO^0412101000000";
const char kTrack2[] = "4111111111111111=0412101";
const char kTrack2Chip[] = "4111111111111111=0412201";
/* A card outside every BIN row. */
const char kOtherTrack1[] = "B5500000000000004^COSTA/ANA^0501201000";
const char kOtherTrack2[] = "5500000000000004=0501201";

const char kZeroDate[] = "00000000";

/* A swipe made when the screen shows the text (the nth time). */
json SwipeWhen(const std::string &screen, const std::string &track1, const std::string &track2,
               int nth = 1)
{
    return {
        {"whenScreen", screen}, {"nth", nth}, {"swipe", {{"track1", track1}, {"track2", track2}}}};
}

/* A swipe reported by the nth stripe poll. */
json SwipeAtPoll(int poll, const std::string &track1, const std::string &track2)
{
    return {{"afterStripePolls", poll}, {"swipe", {{"track1", track1}, {"track2", track2}}}};
}

/* One BIN row over 40 00 00 to 49 99 99 with the flags, as a file. */
std::string BinFile(uint8_t flags)
{
    Bytes rows = {0x40, 0x00, 0x00, 0x49, 0x99, 0x99, flags};
    uint16_t crc = uiBinCrc(rows.data(), static_cast<int32_t>(rows.size()));
    rows.push_back(static_cast<uint8_t>(crc >> 8));
    rows.push_back(static_cast<uint8_t>(crc & 0xFF));
    return std::string(rows.begin(), rows.end());
}

/* The track 2 split on its own: PAN bounded by its buffer, four expiry
 * digits, three service code digits, the rest not looked at. */
TEST(ParseTrack2, FieldsAndBounds)
{
    struct Case {
        const char *text;
        int panSize;
        bool withPan;
        int result;
        const char *pan, *serviceCode;
    };
    const Case cases[] = {
        {"4111111111111111=0412101", 20, true, 1, "4111111111111111", "101"},
        {"4111111111111111=0412101999ABC", 20, true, 1, "4111111111111111", "101"},
        {"4111111111111111111=0412201", 20, true, 1, "4111111111111111111", "201"},
        {"41111111111111111111=0412201", 20, true, 0, "", ""},
        {"41111111111111111111=0412201", 20, false, 1, "", "201"},
        {"4111=0412", 20, true, 0, "", ""},
        {"=0412101", 20, true, 1, "", "101"},
        {"4111=041210", 20, true, 0, "", ""},
        {"4111=041", 20, true, 0, "", ""},
        {"4111=0412A01", 20, true, 0, "", ""},
        {"41A1=0412101", 20, true, 0, "", ""},
        {"4111111111111111D0412101", 20, true, 0, "", ""},
        {"4111111111111111", 20, true, 0, "", ""},
        {"", 20, true, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char pan[32];
        char serviceCode[8];
        std::memset(pan, 0, sizeof pan);
        std::memset(serviceCode, 0, sizeof serviceCode);
        EXPECT_EQ(c.result,
                  iParseTrack2(c.text, c.withPan ? pan : nullptr, c.panSize, serviceCode));
        if (c.result == 1) {
            EXPECT_STREQ(c.pan, pan);
            EXPECT_STREQ(c.serviceCode, serviceCode);
        }
        EXPECT_EQ('\0', pan[c.panSize]) << "nothing past the PAN buffer";
    }
    EXPECT_EQ(0, iParseTrack2(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(1, iParseTrack2("4111=0412101", nullptr, 0, nullptr));
}

int g_abortCalls = 0;
int16_t PP_STDCALL AbortOnThirdCall()
{
    return static_cast<int16_t>(++g_abortCalls >= 3);
}

/* Later than one polling round (the stripe wait of 1 s calls it three
 * times): only bounds a wait that would otherwise go on. */
int16_t PP_STDCALL AbortOnFifthCall()
{
    return static_cast<int16_t>(++g_abortCalls >= 5);
}

class GetCardTest : public PadsimFixture
{
  protected:
    void SetUp() override
    {
        PadsimFixture::SetUp();
        Reset();
    }

    void TearDown() override
    {
        PadsimFixture::TearDown();
        Reset();
    }

    /* The library-wide state a call reads or leaves behind, as a former
     * card left it; an empty trace file. */
    void Reset()
    {
        g_binTable.count = -1; /* each scene loads its own table */
        std::strcpy(g_cardPan, "1234");
        std::strcpy(g_cardholderName, "FORMER CARD");
        std::strcpy(g_cardServiceCode, "999");
        std::strcpy(g_cardExpiry, "XXXX");
        vEmvStoreClear();
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
        g_abortCalls = 0;
        std::remove(TempPath("trace.txt").c_str());
    }

    /* padsim and the library, with a trace file and the extra INI text. */
    void Start(const json &scenario, const std::string &ini = "")
    {
        ASSERT_TRUE(Open(scenario, "[Debug]\nFileName=" + TempPath("trace.txt") + "\n" + ini));
    }

    /* The end of one scene of a table. */
    void End()
    {
        Close();
        Reset();
    }

    /* Writes a file into the temporary folder; its path. */
    std::string WriteFile(const std::string &name, const std::string &content) const
    {
        std::ofstream out(TempPath(name), std::ios::binary);
        out << content;
        return TempPath(name);
    }

    size_t Count(const std::string &screen) const
    {
        size_t n = 0;
        for (const std::string &s : Screens())
            n += s == screen;
        return n;
    }

    size_t StripePolls() const
    {
        size_t n = 0;
        for (const std::string &c : Received())
            n += c == "83";
        return n;
    }

    /* The last power entry of a reader: 1 on, 0 off, -1 none. */
    int LastPower(const std::string &reader) const
    {
        int state = -1;
        for (const json &e : Transcript()) {
            if (e.value("type", "") == "power" && e.value("reader", "") == reader)
                state = e.value("on", false) ? 1 : 0;
        }
        return state;
    }

    void ExpectEmptied(CallerRecord &record, const Outputs &out)
    {
        EXPECT_TRUE(out.AllEmpty());
        EXPECT_EQ(0, record.CardKind());
        EXPECT_EQ(0, record.CvmFlags());
        EXPECT_EQ(0, record.AppCode());
        EXPECT_EQ(0, record.AppByte());
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_TRUE(record.GapsIntact());
    }
};

// --- swipes -------------------------------------------------------------------------

TEST_F(GetCardTest, SwipeIsAcceptedInBothLayouts)
{
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "tag 41" : "tag 44");
        Start({{"events", {SwipeWhen("Insira ou", kTrack1, kTrack2)}}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(packed, 30, 0, kZeroDate, &out);

        EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(kTrack1, out.track1.Text());
        EXPECT_EQ(kTrack2, out.track2.Text());
        EXPECT_EQ(kPan, out.pan.Text());
        EXPECT_EQ(kName, out.name.Text());
        EXPECT_EQ("", out.discretionary.Text());
        EXPECT_EQ(PP_CARD_STRIPE, record.CardKind());
        EXPECT_EQ(0, record.CvmFlags());
        EXPECT_EQ(0, record.AppCode());
        EXPECT_EQ(0, record.AppByte());
        EXPECT_EQ(0, record.Family());
        EXPECT_EQ(kZeroDate, record.Date()) << "the caller's date pointer is restored";
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_TRUE(record.GapsIntact());

        EXPECT_STREQ(kPan, g_cardPan);
        EXPECT_STREQ(kName, g_cardholderName);
        EXPECT_STREQ("101", g_cardServiceCode);
        EXPECT_STREQ("XXXX", g_cardExpiry) << "a swipe leaves the expiry alone";

        std::vector<std::string> screens = Screens();
        ASSERT_EQ(2u, screens.size());
        EXPECT_EQ(kPromptScreen, screens[0]);
        EXPECT_EQ(kBlankScreen, screens[1]);
        std::string trace = Trace();
        EXPECT_NE(std::string::npos, trace.find("\n\n\n\n>>>>>>>>>>>>>>>>>> PP_iGetCard"));
        EXPECT_NE(std::string::npos, trace.find("\n\n<<<<<<<<<<<<<<<<<< PP_iGetCard (0)"));
        EXPECT_EQ(std::string::npos, trace.find(kPan)) << "no card data in the trace";
        End();
    }
}

TEST_F(GetCardTest, TrackTextsSplitIntoTheCardTexts)
{
    struct Case {
        const char *name;
        std::string track1, track2;
        uint16_t family;
        std::string pan, cardName, serviceCode;
    };
    const Case cases[] = {
        {"track 2 only, outside the BIN rows", "", kOtherTrack2, 0, "5500000000000004", "", "201"},
        {"20 digits in track 2: PAN and service code from track 1", kTrack1,
         "41111111111111111111=0412101", 0, kPan, kName, "101"},
        {"track 1 not well formed: PAN and service code from track 2", "B4111111111111111^SILVA",
         kTrack2, 3, kPan, "", "101"},
        {"neither well formed, no BIN rule to apply", "NONSENSE", "NONSENSE", 0, "", "", ""},
        {"purse family takes a chip card's stripe without track 1", "", kTrack2Chip, 3, kPan, "",
         "201"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start({{"events", {SwipeWhen("Insira ou", c.track1, c.track2)}}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, c.family, nullptr, &out);

        EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(c.pan, g_cardPan);
        EXPECT_EQ(c.cardName, g_cardholderName);
        EXPECT_EQ(c.serviceCode, g_cardServiceCode);
        EXPECT_EQ(c.pan, out.pan.Text());
        EXPECT_EQ(c.cardName, out.name.Text());
        EXPECT_EQ(c.track1, out.track1.Text());
        EXPECT_EQ(c.track2, out.track2.Text());
        EXPECT_EQ(PP_CARD_STRIPE, record.CardKind());
        EXPECT_EQ(c.family, record.Family());
        EXPECT_EQ(0u, Count(kChipScreen));
        EXPECT_TRUE(out.GuardsIntact());
        End();
    }
}

TEST_F(GetCardTest, ChipRulesRefuseTheStripeAndTheWaitGoesOn)
{
    struct Case {
        const char *name;
        int binFlags; /* -1: the built-in row */
        std::string track1, track2;
    };
    const Case cases[] = {
        {"service code 2 with the built-in row", -1, kTrack1, kTrack2Chip},
        {"service code 6 with the built-in row", -1, kTrack1, "4111111111111111=0412601"},
        {"track 1 ending BRZ", -1, "B4111111111111111^SILVA/JOAO^0412101BRZ", kTrack2},
        {"a row that always wants the chip", 0x01, kTrack1, kTrack2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string ini;
        if (c.binFlags >= 0)
            ini = "[General]\nBINFile=" + WriteFile("bins.dat", BinFile(c.binFlags)) + "\n";
        /* The refused card, then one outside the rows once the chip screen shows. */
        Start({{"events",
                {SwipeWhen("Insira ou", c.track1, c.track2),
                 SwipeWhen("Cartao com chip", kOtherTrack1, kOtherTrack2)}}},
              ini);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, nullptr, &out);

        EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        std::vector<std::string> screens = Screens();
        ASSERT_EQ(3u, screens.size());
        EXPECT_EQ(kPromptScreen, screens[0]);
        EXPECT_EQ(kChipScreen, screens[1]);
        EXPECT_EQ(kBlankScreen, screens[2]);
        EXPECT_EQ(kOtherTrack2, out.track2.Text());
        EXPECT_EQ("5500000000000004", out.pan.Text());
        EXPECT_STREQ("COSTA/ANA", g_cardholderName);
        End();
    }
}

/*
 * The refused swipe restarts the deadline of 5 s. One polling round is a
 * key poll and a stripe wait of three polls half a second apart, and the
 * deadline is checked at its end; the deadline counts whole calendar
 * seconds, so it falls between 4 and 5 s after it is set. The refused card
 * is reported by the 12th poll (the first is the drain before the prompt),
 * about 4 s into the wait; the card swiped at the 18th poll comes about
 * 6.5 s in: past the first deadline, and more than a second before the
 * earliest restarted one, so only a restarted deadline lets the wait reach
 * it, with a margin of whole polling rounds on either side.
 */
TEST_F(GetCardTest, RefusedSwipeRestartsTheDeadline)
{
    Start({{"events",
            {SwipeAtPoll(12, kTrack1, kTrack2Chip), SwipeAtPoll(18, kOtherTrack1, kOtherTrack2)}}});
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 5, 0, nullptr, &out);

    EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(1u, Count(kChipScreen));
    EXPECT_EQ(18u, StripePolls());
    EXPECT_EQ(kOtherTrack2, out.track2.Text());
}

TEST_F(GetCardTest, SwipeWithoutUsableTracksGivesNoMagData)
{
    struct Case {
        const char *name;
        json scenario;
    };
    const Case cases[] = {
        /* The drain's poll is answered as usual, the next one reports a
         * card with both tracks empty. */
        {"no track at all",
         {{"answers",
           {{{"command", "83"}, {"answer", "84\u0040\u001C\u0040"}, {"times", 1}},
            {{"command", "83"}, {"answer", "840\u001C0"}, {"times", 1}}}}}},
        {"BIN rule 0x02 without track 1", {{"events", {SwipeWhen("Insira ou", "", kTrack2)}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.scenario);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, nullptr, &out);

        EXPECT_EQ(PP_RC_NO_MAG_DATA, PP_iGetCard(record.Pointer()));
        ExpectEmptied(record, out);
        EXPECT_EQ(kBlankScreen, Screens().back());
        EXPECT_NE(std::string::npos, Trace().find("<<<<<<<<<<<<<<<<<< PP_iGetCard (-21)"));
        End();
    }
}

// --- refusals before the wait ---------------------------------------------------------

TEST_F(GetCardTest, NotOpenAndUnusableBinFile)
{
    Outputs out;
    CallerRecord record(false, 30, 0, nullptr, &out);
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iGetCard(record.Pointer()));
    EXPECT_EQ("FORMER", out.pan.Text());

    /* 10 bytes: no whole number of rows and a check value. */
    std::string bins = WriteFile("bins.dat", std::string(10, '\0'));
    Start({{"events", {SwipeWhen("Insira ou", kTrack1, kTrack2)}}},
          "[General]\nBINFile=" + bins + "\n");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(PP_RC_BIN_TABLE, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(PP_RC_BIN_TABLE, PP_iGetCard(record.Pointer())) << "tried again at every call";
    EXPECT_TRUE(Screens().empty());
    EXPECT_EQ("FORMER", out.pan.Text());
    EXPECT_EQ(0x7777, record.CardKind());

    /* A good file in its place is taken at the next call. */
    WriteFile("bins.dat", BinFile(0x00));
    EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(kPan, out.pan.Text());
}

TEST_F(GetCardTest, WrongTagOrFamilyIsRefusedWithoutPrompt)
{
    Start({{"events", {SwipeWhen("Insira ou", kTrack1, kTrack2)}}});
    if (HasFatalFailure())
        return;

    Outputs out42;
    CallerRecord tag42(false, 30, 0, nullptr, &out42);
    tag42.Current()->tag = 42;
    uint8_t before[sizeof(GetCardRecord)];
    std::memcpy(before, tag42.Pointer(), sizeof before);
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(tag42.Pointer()));
    EXPECT_EQ(0, std::memcmp(before, tag42.Pointer(), sizeof before)) << "record not written";
    EXPECT_EQ("FORMER", out42.pan.Text());
    EXPECT_EQ("FORMER", out42.track1.Text());

    Outputs out;
    CallerRecord family4(false, 30, 4, nullptr, &out);
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(family4.Pointer()));
    ExpectEmptied(family4, out);
    EXPECT_EQ(4, family4.Family());

    EXPECT_EQ(0u, Count(kPromptScreen));
    EXPECT_EQ(0u, StripePolls()) << "nothing polled";
    EXPECT_NE(std::string::npos, Trace().find("<<<<<<<<<<<<<<<<<< PP_iGetCard (-2)"));
}

// --- end of the wait without a card ---------------------------------------------------

TEST_F(GetCardTest, DeadlineEndsTheWait)
{
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "tag 41" : "tag 44");
        Start(json::object());
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(packed, 2, 1, nullptr, &out);

        EXPECT_EQ(PP_RC_TIMEOUT, PP_iGetCard(record.Pointer()));
        ExpectEmptied(record, out);
        EXPECT_EQ(1, record.Family());
        EXPECT_EQ(1u, Count(kPromptScreen));
        EXPECT_EQ(kBlankScreen, Screens().back());
        EXPECT_GT(StripePolls(), 1u);
        End();
    }
}

TEST_F(GetCardTest, CancelKeysSwipesBeforeTheCallAndTheAbortCallback)
{
    struct Case {
        const char *name;
        json scenario;
        bool callback;
        int result;
    };
    const Case cases[] = {
        {"cancel pressed before the call is drained",
         {{"keys", {"cancel"}}, {"events", {SwipeWhen("Insira ou", kTrack1, kTrack2)}}},
         false,
         PP_RC_OK},
        {"swipe made before the call is drained",
         {{"swipes", {{{"track1", kOtherTrack1}, {"track2", kOtherTrack2}}}},
          {"events", {SwipeWhen("Insira ou", kTrack1, kTrack2)}}},
         false,
         PP_RC_OK},
        {"another key during the wait is ignored",
         {{"keys", {{{"key", "5"}, {"whenScreen", "Insira ou"}}}},
          {"events", {SwipeAtPoll(4, kTrack1, kTrack2)}}},
         false,
         PP_RC_OK},
        {"cancel during the wait",
         {{"keys", {{{"key", "cancel"}, {"whenScreen", "Insira ou"}, {"delayMs", 300}}}}},
         false,
         PP_RC_CANCELLED},
        {"abort callback", json::object(), true, PP_RC_CANCELLED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.scenario);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 0, 0, nullptr, &out);
        if (c.callback)
            record.SetCallback(AbortOnThirdCall);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(1u, Count(kPromptScreen)) << "the wait started";
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(kTrack2, out.track2.Text());
        } else {
            ExpectEmptied(record, out);
        }
        if (c.callback) {
            EXPECT_EQ(3, g_abortCalls);
        }
        End();
    }
}

// --- chip cards -----------------------------------------------------------------------

TEST_F(GetCardTest, LostPresenceAnswerEndsTheWait)
{
    json app = SampleCreditApplication();
    ASSERT_TRUE(app.is_object());
    struct Case {
        const char *name;
        json card;
        uint16_t family;
    };
    const Case cases[] = {
        {"EMV card",
         {{"model", "emv"}, {"atr", "3B021450"}, {"pse", true}, {"applications", {app}}},
         0},
        {"purse card",
         {{"model", "scripted"}, {"atr", "3B06 010000039000"}, {"default", "6A82"}},
         3},
    };
    /* The pad acknowledges every presence query and then falls silent for
     * a moment, so that the answer is lost (-3 after 2 s) while every other
     * command is still answered. */
    const json lostAnswers = {
        {{"onCommand", "97"}, {"times", 0}, {"switchOff", true}},
        {{"onCommand", "97"}, {"times", 0}, {"delayMs", 300}, {"switchOn", true}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start({{"readers", {{"A", {{"card", c.card}}}}}, {"events", lostAnswers}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 0, c.family, nullptr, &out); /* no deadline */
        record.SetCallback(AbortOnFifthCall);

        EXPECT_EQ(PP_RC_TIMEOUT, PP_iGetCard(record.Pointer())) << "the query's failure";
        ExpectEmptied(record, out);
        size_t queries = 0;
        for (const std::string &command : Received())
            queries += command == "97";
        EXPECT_EQ(1u, queries) << "no polling on after the lost answer";
        EXPECT_LT(g_abortCalls, 5) << "ended by the failure, not by the callback";
        EXPECT_TRUE(Apdus('A').empty()) << "the card is never reached";
        EXPECT_NE(std::string::npos, Trace().find("<<<<<<<<<<<<<<<<<< PP_iGetCard (-3)"));
        End();
    }
}

TEST_F(GetCardTest, EmvCardInsertedDuringTheWait)
{
    json app = SampleCreditApplication();
    ASSERT_TRUE(app.is_object());
    json card = {{"model", "emv"},
                 {"atr", "3B021450"},
                 {"pin", "1234"},
                 {"pse", true},
                 {"applications", {app}}};
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "tag 41" : "tag 44");
        json scenario =
            InsertedCard(card, {{"offlinePin", {"1234"}},
                                {"readers", {{"B", {{"card", {{"model", "proprietarySam"}}}}}}}});
        std::string ini = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n" + CapkIni(scenario);
        Start(scenario, ini);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(packed, 30, 0, kZeroDate, &out);

        EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(PP_CARD_EMV, record.CardKind());
        EXPECT_EQ(0x1010, record.AppCode());
        EXPECT_EQ(PP_CVM_OFFLINE_PIN, record.CvmFlags());
        EXPECT_EQ(0, record.AppByte());
        EXPECT_EQ(packed ? 0 : 1, record.Family()) << "the older layout's family is input only";
        EXPECT_EQ("9990001234567890=25122010000000000000", out.track2.Text());
        EXPECT_EQ("9990001234567890", out.pan.Text());
        EXPECT_EQ("CLIENTE/TESTE  ", out.name.Text());
        EXPECT_EQ("", out.track1.Text()) << "no track 1 from a chip card";
        EXPECT_EQ(kZeroDate, record.Date());
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_TRUE(record.GapsIntact());

        int16_t length = 0;
        const uint8_t *value = nullptr;
        EXPECT_EQ(0, iEmvStoreGet(0x9A, &length, &value)) << "00000000 gives no date";
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        EXPECT_EQ(0, LastPower("B")) << "the SAM is powered down at the end";
        EXPECT_EQ(0, g_samState.powered);
        EXPECT_EQ(1, LastPower("A")) << "the card stays powered";

        std::vector<std::string> screens = Screens();
        ASSERT_GE(screens.size(), 3u);
        EXPECT_EQ(kPromptScreen, screens.front());
        EXPECT_EQ("  PROCESSANDO\n", screens[1]);
        EXPECT_EQ(kBlankScreen, screens.back());
        EXPECT_EQ(0u, Count(kChipScreen));

        /* The close leaves nothing of the card in memory. */
        ASSERT_GT(g_emvStore.length, 0);
        ASSERT_EQ(PP_RC_OK, PP_iClose());
        EXPECT_TRUE(AllZero(&g_emvStore, sizeof g_emvStore));
        EXPECT_TRUE(AllZero(&g_staticAuthData, sizeof g_staticAuthData));
        EXPECT_EQ(nullptr, g_emvFlow.tvr);
        EXPECT_TRUE(AllZero(g_cardPan, sizeof g_cardPan));
        EXPECT_TRUE(AllZero(g_cardholderName, sizeof g_cardholderName));
        EXPECT_TRUE(AllZero(g_cardExpiry, sizeof g_cardExpiry));
        End();
    }
}

TEST_F(GetCardTest, ChipCardsThatGiveNoApplication)
{
    struct Case {
        const char *name;
        const char *atr;
        int result;
    };
    /* Historical bytes after 3B 06: six of them. */
    const Case cases[] = {
        {"purse card", "3B06 010000039000", PP_RC_PURSE_ID_MISSING},
        {"purse card, high half of byte 0 ignored", "3B06 810000039000", PP_RC_PURSE_ID_MISSING},
        {"five historical bytes", "3B05 0100000390", PP_RC_NO_APPLICATION},
        {"low half of byte 0 not 1", "3B06 020000039000", PP_RC_NO_APPLICATION},
        {"byte 3 not 3", "3B06 010000049000", PP_RC_NO_APPLICATION},
        {"bit 0 of byte 4 set", "3B06 010000039100", PP_RC_NO_APPLICATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json card = {{"model", "scripted"}, {"atr", c.atr}, {"default", "6A82"}};
        Start(InsertedCard(card));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        ExpectEmptied(record, out);
        std::vector<std::string> apdus = Apdus('A');
        if (c.result == PP_RC_PURSE_ID_MISSING) {
            /* A purse card without its master file goes no further. */
            ASSERT_EQ(1u, apdus.size());
            EXPECT_EQ("A0A402F1020000", apdus[0]);
        } else {
            ASSERT_FALSE(apdus.empty());
            EXPECT_EQ("00A404000E" + Hex(std::string("1PAY.SYS.DDF01")), apdus[0]);
        }
        std::vector<std::string> screens = Screens();
        ASSERT_GE(screens.size(), 3u);
        EXPECT_EQ("  PROCESSANDO\n", screens[1]);
        EXPECT_EQ(kBlankScreen, screens.back());
        EXPECT_EQ(1, LastPower("A"));
        End();
    }
}

TEST_F(GetCardTest, ApplicationToBeSwipedStartsTheWaitAgain)
{
    json app = SampleCreditApplication();
    ASSERT_TRUE(app.is_object());
    json card = {{"model", "emv"}, {"atr", "3B021450"}, {"pse", true}, {"applications", {app}}};
    json scenario = InsertedCard(card);
    scenario["events"].push_back({{"whenScreen", "RETIRE O"}, {"remove", "A"}});
    scenario["events"].push_back(SwipeWhen("Insira ou", kTrack1, kTrack2, 2));
    Start(scenario, "[EMV]\nAID01=C,CREDITO,A0000009991010,1\n");
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 0, nullptr, &out);

    EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(PP_CARD_STRIPE, record.CardKind());
    EXPECT_EQ(kTrack2, out.track2.Text());
    EXPECT_EQ(2u, Count(kPromptScreen)) << "the wait started again";
    EXPECT_GE(Count("Chip CREDITO\nPasse o cartao"), 1u);
    EXPECT_NE(std::string::npos, Trace().find("<<<<<<<<<<<<<<<<<< PP_iGetCard (0)"));
}

} // namespace
