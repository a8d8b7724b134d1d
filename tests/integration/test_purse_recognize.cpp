/*
 * test_purse_recognize.cpp - purse cards through PP_iGetCard against
 * padsim: the card inserted during the wait, the substitute purse driver
 * with a records file of the test, and a SAM of either kind in reader B.
 *
 * The purse itself is read from padsim's purse card model, which
 * authenticates itself to either SAM. The card applications are read from
 * a scripted card that answers the recognition's commands in a fixed
 * order; its cryptogram is made up, so its SAM is told to accept it. The
 * exact commands of the recognition are checked in process
 * (tests/unit/test_purse_inprocess.cpp).
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "card/card.h"
#include "emv/emv.h"
#include "get_card_caller.h"
#include "padlink.h"
#include "purse_driver_fixture.h"
#include "purse/driver.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using getcardcaller::CallerRecord;
using getcardcaller::InsertedCard;
using getcardcaller::Output;
using getcardcaller::Outputs;
using getcardcaller::SampleCreditApplication;
using nlohmann::json;

const char kProcessing[] = "  PROCESSANDO\n";
// The model purse holds 0003E8, which is 1000 in the smallest unit and is shown with two decimals
// as 10,00. Shown() compares whole screens, so the blanks before the amount count as well.
const char kBalanceScreen[] = "SALDO DISPONIVEL\nR$   10,00";

/* The identification file's track text: a PAN inside the driver's card
 * range, expiry December 2028, service code 201. */
const std::string kPan = "9900120000000001";
const std::string kName = "CLIENTE/PURSE";
const std::string kTrackText = "%B" + kPan + "^" + kName + "^2812201000?";
// The track text without its leading % and trailing ?. This is the form PP_iGetCard is expected to
// return as track 1, so a change to kTrackText must be made here too.
const std::string kStrippedTrack = "B" + kPan + "^" + kName + "^2812201000";

/* The identification file: the track text, filler, then the card date
 * "281231" and the PIN control byte 2 in bytes 82 to 86. */
std::string IdentificationFiller()
{
    // The track text is 44 characters long, so the filler runs over offsets 44 to 81. Each filler
    // byte holds its own offset, and the fixed bytes after it land at 82 whatever the length of
    // the name.
    Bytes tail;
    for (size_t i = kTrackText.size(); i < 82; i++)
        tail.push_back(static_cast<uint8_t>(i));
    // The date is packed across half bytes. In 02 81 23 10 02 it begins in the low half of byte 82
    // and ends in the high half of byte 85, which gives 281231. Byte 86 is the PIN control value
    // 2.
    return Hex(Cat(tail, H("0281231002")));
}

// The whole file as the scripted card returns it, 82 + 5 = 87 bytes. That is the 0x57 in the
// script's read command A0B0000057 and the 87 in the FCI announcing the file. The simulator's own
// card model gets the text and the filler as two separate entries instead.
Bytes IdentificationFile()
{
    return Cat(Bytes(kTrackText.begin(), kTrackText.end()), H(IdentificationFiller()));
}

/* Two card applications, credit and debit, in files 0x1101 and 0x1102. */
const std::string kCreditApp = "101001"
                               "1101" +
                               Hex(std::string("CREDITO   ")) + "01";
// Sixteen bytes, the length asked for by the script's record read A0B2000210: three leading bytes,
// the file identifier, ten characters of name and one last byte. The name must stay padded to ten.
// The first two bytes come back as the application code, 0x2010 here and 0x1010 for credit.
const std::string kDebitApp = "201002"
                              "1102" +
                              Hex(std::string("DEBITO    ")) + "02";

/* The purse file's FCI with the expiry word, as the card model builds it. */
std::string PurseFci(uint16_t expiryWord, const std::string &currency = "9862")
{
    Bytes fci(32, 0x00);
    fci[0] = 0xC8;
    fci[1] = 0x6E;
    fci[2] = 0x82;
    // Byte 4 counts the file's data plus 19, so the three balance bytes give 22. The application
    // file's FCI follows the same rule.
    fci[4] = 3 + 19;
    // The word packs seven bits of year, four of month and five of day. 0x3D9F splits into 30, 12
    // and 31, the 31 December 2030 that PurseCardModel gives as "301231". The test cases change
    // single parts of this word to get impossible dates.
    fci[20] = static_cast<uint8_t>(expiryWord >> 8);
    fci[21] = static_cast<uint8_t>(expiryWord);
    Bytes c = H(currency);
    fci[25] = c[0];
    fci[26] = c[1];
    // The same number as transactionNumber in PurseCardModel. After a purse has been read, the
    // next transaction number is expected to be 42.
    fci[30] = 41;
    return Hex(fci);
}

/* padsim's purse card: identification, directory (purse 0x6E52 and the
 * directory of card applications 0x8000), the card applications and the
 * purse 0x6E82 with 10,00 in it. */
json PurseCardModel()
{
    json purse = {
        {"id", "6E82"},
        {"data", "0003E8"},
        {"purse", {{"expiry", "301231"}, {"currency", "9862"}, {"transactionNumber", 41}}}};
    // The identification file has to stay the first file below the master file, because
    // ExpiryGraceDaysAndCurrency replaces its text by position and not by identifier. The other
    // tests reach files through ModelFile and RemoveModelFile, which search by identifier.
    return {
        {"model", "purseCard"},
        {"pin", "1234"},
        {"pinControl", 2},
        {"files",
         {{{"id", "0000"},
           {"cardPin", true},
           {"files",
            {{{"id", "4000"}, {"text", kTrackText}, {"data", IdentificationFiller()}},
             {{"id", "3000"}, {"records", {"6E52", "8000"}}},
             {{"id", "8000"}, {"files", {{{"id", "8300"}, {"records", {kCreditApp, kDebitApp}}}}}},
             {{"id", "5000"}, {"files", {{{"id", "6E52"}, {"files", {purse}}}}}}}}}}}};
}

/* The files of the card model, by path of identifiers below the master file. */
json &ModelFile(json &card, const std::vector<std::string> &path)
{
    // The walk starts at the master file, so a path does not name 0000, and an empty path returns
    // the master file itself. The result refers into the caller's card and must not be kept once a
    // file list above it has been replaced.
    json *dir = &card["files"][0];
    for (const std::string &id : path) {
        json *next = nullptr;
        for (json &f : (*dir)["files"])
            if (f["id"] == id)
                next = &f;
        // A wrong path marks the test as failed but does not stop it, so a valid reference still
        // has to be returned. The caller then edits the last directory reached, and later failures
        // of the same case may only follow from this one.
        if (next == nullptr) {
            ADD_FAILURE() << "no file " << id;
            return *dir;
        }
        dir = next;
    }
    return *dir;
}

// The path must hold at least one identifier, since its last element is cut off to find the parent
// directory. Removing a file takes everything below it along. A last identifier that does not
// exist changes nothing and reports nothing, whereas a missing parent fails in ModelFile.
void RemoveModelFile(json &card, const std::vector<std::string> &path)
{
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    json &dir = parent.empty() ? card["files"][0] : ModelFile(card, parent);
    // Starting from an array and not from a null value keeps "files" an empty list when the only
    // entry is removed, as happens with the purse file 6E82.
    json kept = json::array();
    for (const json &f : dir["files"])
        if (f["id"] != path.back())
            kept.push_back(f);
    dir["files"] = kept;
}

json Sam(bool iso, const json &extra = json::object())
{
    json sam = {{"model", iso ? "isoSam" : "proprietarySam"}};
    // The update replaces whole top-level entries and does not merge below them. A "files" or
    // "fail" object in extra therefore stands as given, and extra could even override the model.
    sam.update(extra);
    return sam;
}

/* A FCI of 32 bytes as the card model lays it out. */
std::string Fci(uint8_t type, uint16_t id, uint8_t b3, uint8_t b4, uint8_t b8 = 0, uint8_t b19 = 0)
{
    // The answer is the tag 85, the length 0x20, the 32 bytes and the status 9000. Tag, length and
    // FCI make 34 bytes, which is why the script answers a SELECT with 6122 and expects the fetch
    // A0C0000022.
    Bytes fci(32, 0x00);
    fci[0] = type;
    fci[1] = static_cast<uint8_t>(id >> 8);
    fci[2] = static_cast<uint8_t>(id);
    fci[3] = b3;
    fci[4] = b4;
    fci[8] = b8;
    fci[19] = b19;
    return "8520" + Hex(fci) + "9000";
}

/* The card data of the credit application: track 2 with another PAN than
 * the identification file's, and a name of its own. */
const std::string kAppTrack2 = "9900129999999999=28122010000000";
const std::string kAppName = "CLIENTE/CREDITO";
// Two data objects: 57 with 16 bytes of track 2 and 5F20 with the 15 characters of the name,
// together 2 + 16 + 3 + 15 = 36 bytes, the 0x24 of kAppDataRead. On the card the track has D as
// separator and a padding F, while kAppTrack2 is the expected text with = and no padding. A longer
// name changes both lengths and the read command.
const std::string kAppData = "5710"
                             "9900129999999999D28122010000000F"
                             "5F200F" +
                             Hex(std::string("CLIENTE/CREDITO"));

/* The READ BINARY of the credit application's card data. */
const std::string kAppDataRead = "A0B0000024";

// The defaults describe a card whose credit application is read without a PIN. appFci is the
// complete answer to the fetch, with tag, length and status, as Fci() returns it.
struct ScriptedApps {
    bool pin = false;                /* the application file asks for the PIN */
    std::vector<std::string> verify; /* the card's answers to VERIFY */
    std::string appFci;              /* replaces the application file's FCI */
};

/* A scripted purse card with the two card applications (and a directory
 * entry for purse 0x6E52 that it cannot read), answering the recognition's
 * commands in the order it sends them. */
json ScriptedAppCard(const ScriptedApps &o = ScriptedApps())
{
    // The data is hex text, so half its size is the byte count. With 36 bytes the FCI's byte 4
    // becomes 55, from which the recognition has to get back to a read of 36. Byte 8 set to 0x80
    // is what asks for the PIN.
    const size_t dataLength = kAppData.size() / 2;
    std::string appFci =
        o.appFci.empty()
            ? Fci(0xCC, 0x1101, 0, static_cast<uint8_t>(dataLength + 19), o.pin ? 0x80 : 0x00)
            : o.appFci;
    json verify = json::array();
    for (const std::string &v : o.verify)
        verify.push_back(v);
    // Without answers of its own the card accepts a VERIFY, so a case that only sets pin still has
    // a defined reply.
    if (verify.empty())
        verify.push_back("9000");
    // The four answers to A0C0000022 are used up in order: master file, identification file,
    // directory, application file. A recognition that fetched one more FCI on the way would shift
    // them all. The exact read A0B0000057 stands before the pattern A0B00000*, which covers it
    // too. The status 6A83 after the two application records ends the record loop.
    return {{"model", "scripted"},
            {"atr", "3B06 81310003 9000"},
            {"apdus",
             {{{"command", "A0A4*"}, {"response", "6122"}},
              {{"command", "A0C0000022"},
               {"responses",
                {Fci(0x38, 0x0000, 0, 0), Fci(0xCC, 0x4000, 0, 87 + 19), Fci(0xCA, 0x3000, 2, 2),
                 appFci}}},
              {{"command", "A0B0000057"}, {"response", Hex(IdentificationFile()) + "9000"}},
              {{"command", "A084000008"},
               {"response", "0102030405060708"
                            "9000"}},
              {{"command", "A08800*"}, {"response", "610A"}},
              {{"command", "A0C000000A"},
               {"response", "8508"
                            "1122334455667788"
                            "9000"}},
              {{"command", "A0B2010504"},
               {"response", "6E528000"
                            "9000"}},
              {{"command", "A0B2000210"},
               {"responses", {kCreditApp + "9000", kDebitApp + "9000", "6A83"}}},
              {{"command", "A020000108*"}, {"responses", verify}},
              {{"command", "A0B00000*"}, {"response", kAppData + "9000"}}}},
            {"default", "6D00"}};
}

/* The ISO SAM that takes the scripted card's made-up cryptogram. */
json AcceptingSam()
{
    // The "fail" table sets the status word for an instruction, here 82, the EXTERNAL
    // AUTHENTICATE. Giving it 9000 turns the table round: the SAM reports success without the
    // cryptogram having to be right.
    return Sam(true, {{"fail", {{"82", "9000"}}}});
}

/* A purse product record of the basic layout (key A) for product code
 * 0x6E52 unless given: flags, PIN rule and grace days. */
std::string Product(const std::string &flags = "00", const std::string &graceDays = "000",
                    const std::string &code = "6E52", const std::string &pinRule = "00")
{
    // The length 057 is fixed text and covers everything after it, so the arguments must keep
    // their widths: 4 characters of code, 2 of flags, 2 of PIN rule and 3 of grace days. The sum
    // is 4 + 8 + 16 + 2 + 3 + 2 + 19 + 3 = 57.
    return "NAN057" + code + "00010200" + "PURSE TESTE     " + flags + "000" + pinRule +
           "0000000000000000000" + graceDays;
}

/* The same in the extended layout, type 0, currency 986. */
std::string ExtendedProduct(const std::string &code = "6E52")
{
    // The length 061 covers the type digit 0 that follows it and 60 characters of body, three more
    // than the basic layout because of the currency 986.
    return "NAN0610" + code + "00010200" + "PURSE TESTE     " + "00" + "000" + "986" + "00" +
           "0000000000000000000" + "000";
}

/* A card range for PANs 990012..., length 16, service codes 2XX. */
const std::string kRange = "W1W052001A2B000100000000000000000000012XXL16009900129901XX";
// The same record with prefixes beginning 8800 and 8801, so length and service code still fit kPan
// and only the prefix rules it out.
const std::string kOtherRange = "W1W052001A2B000100000000000000000000012XXL16008800128801XX";
// The three characters of currency 986 raise the length from 052 to 055.
const std::string kExtendedRange = "W1W055001A2B000198600000000000000000000012XXL16009900129901XX";

std::string Records(const std::string &product = Product(), const std::string &range = kRange,
                    int mode = 0)
{
    // The key 1 in the list XX001 has to be the key of the range record W1. The OO line carries
    // the currency 9862, the default of the model's purse, so the currency check passes unless a
    // test changes the purse.
    return "@MODE=" + std::to_string(mode) + "\nLL00A\nOO009862,R$  .1\n" + product + "\nXX001\n" +
           range + "\n";
}

class PurseRecognizeTest : public PurseDriverFixture
{
  protected:
    // The records go in after the fixture's own set-up, and the globals are spoiled last. A test
    // that needs other records simply writes them again before Start().
    void SetUp() override
    {
        PurseDriverFixture::SetUp();
        WriteRecords(Records());
        Reset();
    }

    void TearDown() override
    {
        PurseDriverFixture::TearDown();
        Reset();
    }

    /* The library-wide state a former card left behind. */
    void Reset()
    {
        // The leftovers are deliberately not blank. A field that the library forgets to overwrite
        // then shows up as FORMER CARD or 999 and not as a harmless empty string.
        std::strcpy(g_cardPan, "1234");
        std::strcpy(g_cardholderName, "FORMER CARD");
        std::strcpy(g_cardServiceCode, "999");
        std::strcpy(g_cardExpiry, "XXXX");
        vEmvStoreClear();
        // The kind of SAM found is kept in this global. A loop that goes from a proprietary to an
        // ISO SAM would otherwise begin with the former kind.
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
        std::remove(TempPath("trace.txt").c_str());
    }

    /* padsim with the card inserted during the wait and the SAM in reader
     * B, and the library with a trace file. */
    void Start(const json &card, const json &sam, const std::string &ini = "",
               json extra = json::object())
    {
        // A null SAM leaves reader B out. In the other case the whole "readers" entry of extra is
        // replaced, so a test cannot add readers of its own through extra.
        if (!sam.is_null())
            extra["readers"] = {{"B", {{"card", sam}}}};
        // A failed assertion only returns from this helper and not from the test that called it.
        // That is why each caller checks HasFatalFailure() right after Start().
        ASSERT_TRUE(Open(InsertedCard(card, extra),
                         "[Debug]\nFileName=" + TempPath("trace.txt") + "\n" + ini));
    }

    // Loops call this after each case so that the connection, the loaded driver and the spoiled
    // globals start afresh. A case that leaves early relies on TearDown for the same clean-up.
    void End()
    {
        Close();
        vKcbUnload();
        Reset();
    }

    // The text must equal a complete screen, line breaks and padding included. It searches all
    // screens so far, so it does not show which one came last; tests that need that look at
    // Screens().back().
    bool Shown(const std::string &screen) const
    {
        for (const std::string &s : Screens())
            if (s == screen)
                return true;
        return false;
    }

    // Matches the beginning of a command sent to reader A, the card. Tests can so look for a
    // SELECT or a read without giving the data or length that follows.
    bool CardGot(const std::string &apduStart) const
    {
        for (const std::string &a : Apdus('A'))
            if (a.compare(0, apduStart.size(), apduStart) == 0)
                return true;
        return false;
    }

    /* The last power entry of a reader: 1 on, 0 off, -1 none. */
    int LastPower(const std::string &reader) const
    {
        // The last entry wins, so this gives the state at the time of the call. The -1 keeps a
        // reader that was never switched apart from one that was switched off.
        int state = -1;
        for (const json &e : Transcript())
            if (e.value("type", "") == "power" && e.value("reader", "") == reader)
                state = e.value("on", false) ? 1 : 0;
        return state;
    }
};

const char kIniKvp[] = "[General]\nKVP=";

// --- what is a purse card ------------------------------------------------------------

TEST_F(PurseRecognizeTest, CardsThatAreNoPurseCardsGoToEmv)
{
    struct Case {
        const char *name;
        json card;
        int result;
    };
    json app = SampleCreditApplication();
    ASSERT_TRUE(app.is_object());
    // A purse card has six historical bytes, here 81 31 00 03 90 00: the byte at index 3 is 3 and
    // bit 0 of the next one is clear. The three scripted rows each break one of these conditions.
    // Those cards answer no commands, so they end without an application once they are treated as
    // EMV.
    const Case cases[] = {
        {"EMV card",
         {{"model", "emv"}, {"atr", "3B021450"}, {"pse", true}, {"applications", {app}}},
         PP_RC_OK},
        {"five historical bytes",
         {{"model", "scripted"}, {"atr", "3B05 8131000390"}},
         PP_RC_NO_APPLICATION},
        {"byte 3 not 3",
         {{"model", "scripted"}, {"atr", "3B06 813100049000"}},
         PP_RC_NO_APPLICATION},
        {"bit 0 of byte 4 set",
         {{"model", "scripted"}, {"atr", "3B06 813100039100"}},
         PP_RC_NO_APPLICATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json extra = {{"offlinePin", {"1234"}}};
        // All rows get the same AID table and key settings. The scripted cards therefore fail
        // because they offer no application, and not because nothing was configured.
        std::string ini = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n" +
                          CapkIni(InsertedCard(c.card, {{"offlinePin", {"1234"}}}));
        Start(c.card, Sam(false), ini, extra);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(PP_CARD_EMV, record.CardKind());
            EXPECT_EQ("9990001234567890", out.pan.Text());
        }
        std::vector<std::string> apdus = Apdus('A');
        ASSERT_FALSE(apdus.empty());
        EXPECT_EQ("00A404000E" + Hex(std::string("1PAY.SYS.DDF01")), apdus[0]);
        // The class byte A0 marks the purse card commands. Checking all commands, and not just the
        // first, also catches a fallback that tries the purse after EMV has failed.
        for (const std::string &apdu : apdus)
            EXPECT_NE("A0", apdu.substr(0, 2)) << "no purse card command: " << apdu;
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        End();
    }
}

TEST_F(PurseRecognizeTest, CardStatusWordOfTheAnswerToReset)
{
    struct Case {
        const char *status;
        int result;
    };
    // The status is the last two historical bytes. The first byte of each value is even, so the
    // card still counts as a purse card and the result comes from the status check alone. 9200 is
    // blocked while 9201 is accepted, so the low byte matters too.
    const Case cases[] = {
        {"9000", PP_RC_OK},           {"9200", PP_RC_PURSE_BLOCKED}, {"9A00", PP_RC_PURSE_BLOCKED},
        {"9201", PP_RC_OK},           {"6284", PP_RC_CARD_BLOCKED},  {"6000", PP_RC_CARD_REFUSED},
        {"8000", PP_RC_CARD_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        json card = PurseCardModel();
        card["cardStatus"] = c.status;
        Start(card, Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 3, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        // The word is kept in the state even when the card is refused, so this holds for each row.
        EXPECT_EQ(std::stoul(c.status, nullptr, 16), g_purseTransaction.state.cardStatusWord);
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(PP_CARD_PURSE, record.CardKind());
        } else {
            EXPECT_TRUE(Apdus('A').empty()) << "the card is refused before any command";
            EXPECT_TRUE(out.AllEmpty());
            EXPECT_EQ(0, record.CardKind());
        }
        End();
    }
}

// --- identification ------------------------------------------------------------------

TEST_F(PurseRecognizeTest, IdentificationOnEitherSamAndEachKvp)
{
    struct Case {
        const char *name;
        bool iso;
        json sam;
        int kvp;
        const char *authP2; /* the INTERNAL AUTHENTICATE's P2, or none */
    };
    // C386 has bit 7 and the bits 0x04 and 0x02 set, and the card is then asked with P2 04. The
    // identifier 3542 is the text "5B", whose first character 5 becomes the reference 05. KVP
    // changes along with the SAM, so both settings are covered for both kinds.
    const Case cases[] = {
        {"proprietary SAM, key bit 0x10", false, Sam(false), 0, "02"},
        {"proprietary SAM, key bits 0x04 0x02", false, Sam(false, {{"files", {{"C300", "C386"}}}}),
         1, "04"},
        {"ISO SAM, reference '1'", true, Sam(true), 0, "01"},
        {"ISO SAM, reference '5'", true, Sam(true, {{"samId", "3542"}}), 1, "05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(PurseCardModel(), c.sam, kIniKvp + std::to_string(c.kvp) + "\n");
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 3, nullptr, &out);

        ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(PP_CARD_PURSE, record.CardKind());
        EXPECT_EQ(0x6E52, record.AppCode());
        EXPECT_EQ(2, g_purseTransaction.state.cardPinFlag)
            << "the master file asks for the card's PIN";
        EXPECT_STREQ("281231", g_purseTransaction.state.cardDate);
        EXPECT_EQ(2, g_purseTransaction.state.pinControl);
        std::vector<std::string> apdus = Apdus('A');
        ASSERT_GE(apdus.size(), 3u);
        EXPECT_EQ("A0A402F1020000", apdus[0]) << "the master file first, with its FCI";
        // The 0A is the length of the data sent along with the command, so the prefix fixes key
        // reference and length but not the random part.
        EXPECT_TRUE(CardGot(std::string("A08800") + c.authP2 + "0A")) << "authenticated";
        // Four bytes are two directory entries of two bytes each, 6E52 and 8000.
        EXPECT_TRUE(CardGot("A0B2010504")) << "both directory entries read";
        EXPECT_EQ(c.iso ? 1 : 0, g_samState.isoSam);
        EXPECT_EQ(0, LastPower("B")) << "the SAM is powered down at the end";
        End();
    }
}

// The change is applied to a fresh PurseCardModel() in each round, so the rows do not influence
// each other. The family decides how far the recognition goes: 3 follows the purse, 1 the credit
// application.
struct FileCase {
    const char *name;
    std::function<void(json &)> change;
    uint16_t family;
    int result;
};

TEST_F(PurseRecognizeTest, MissingOrUnexpectedIdentificationAndDirectory)
{
    // The short identification file keeps its 44 characters of text, but one byte replaces the
    // filler, so it ends at 45 of 87 bytes. The FCI rows keep the file itself and shorten only its
    // description, which shows that the length is checked before fields are taken from it.
    const FileCase cases[] = {
        {"no identification file", [](json &c) { RemoveModelFile(c, {"4000"}); }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"identification file of another type",
         [](json &c) { ModelFile(c, {"4000"})["fciType"] = "0xCA"; }, 3, PP_RC_PURSE_ID_MISSING},
        {"identification file too short", [](json &c) { ModelFile(c, {"4000"})["data"] = "00"; }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"identification FCI of 4 bytes",
         [](json &c) { ModelFile(c, {"4000"})["fci"] = "CC400000"; }, 3, PP_RC_PURSE_ID_MISSING},
        {"master file FCI of 19 bytes", [](json &c) { c["files"][0]["fci"] = Repeat("00", 19); }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"no directory file", [](json &c) { RemoveModelFile(c, {"3000"}); }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"directory entries of 5 bytes",
         [](json &c) { ModelFile(c, {"3000"})["records"] = {"6E52000009"}; }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"directory FCI of 4 bytes", [](json &c) { ModelFile(c, {"3000"})["fci"] = "CA300002"; }, 3,
         PP_RC_PURSE_ID_MISSING},
        {"no directory of card applications", [](json &c) { RemoveModelFile(c, {"8000"}); }, 1,
         PP_RC_PURSE_APP_MISSING},
        {"no file of card applications",
         [](json &c) {
             // Directory 8000 stays and only the file in it goes, so the SELECT that fails is a
             // later one than in the row before.
             RemoveModelFile(c, {"8000", "8300"});
         },
         1, PP_RC_PURSE_APP_MISSING},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        json card = PurseCardModel();
        c.change(card);
        Start(card, Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, c.family, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        if (c.result != PP_RC_OK) {
            EXPECT_TRUE(out.AllEmpty());
            EXPECT_EQ(0, record.CardKind());
            EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        }
        EXPECT_TRUE(out.GuardsIntact());
        End();
    }
}

TEST_F(PurseRecognizeTest, MissingOrUnexpectedPurseFiles)
{
    const FileCase cases[] = {
        {"no purse directory", [](json &c) { RemoveModelFile(c, {"5000"}); }, 3, PP_RC_PURSE_FILES},
        {"no product directory",
         [](json &c) {
             // Here 5000 can still be selected and the search fails one level further down. The
             // next row does the same for the purse file itself.
             RemoveModelFile(c, {"5000", "6E52"});
         },
         3, PP_RC_PURSE_FILES},
        {"no purse file",
         [](json &c) {
             RemoveModelFile(c, {"5000", "6E52", "6E82"});
         },
         3, PP_RC_PURSE_FILES},
        {"purse file invalidated",
         [](json &c) {
             // The file is found but invalidated, which is reported as a blocked card and not as
             // missing files.
             ModelFile(c, {"5000", "6E52", "6E82"})["invalidated"] = true;
         },
         3, PP_RC_CARD_BLOCKED},
        {"purse file of another type",
         [](json &c) {
             // 0xCC is the type of the identification file, while a purse file has C8.
             ModelFile(c, {"5000", "6E52", "6E82"})["fciType"] = "0xCC";
         },
         3, PP_RC_PURSE_FILES},
        {"purse FCI of 30 bytes",
         [](json &c) {
             // Sixty hex digits are 30 bytes, so the FCI ends just before byte 30, which holds the
             // transaction number.
             ModelFile(c, {"5000", "6E52", "6E82"})["fci"] = PurseFci(0x3D9F).substr(0, 60);
         },
         3, PP_RC_PURSE_FILES},
        {"purse expiry in month 13",
         [](json &c) {
             // 0x3DBF differs from the valid 0x3D9F in the month only: its four bits give 13.
             ModelFile(c, {"5000", "6E52", "6E82"})["fci"] = PurseFci(0x3DBF);
         },
         3, PP_RC_PURSE_FILES},
        {"purse expiry on day 0",
         [](json &c) {
             // 0x3D80 keeps year 30 and month 12 but leaves the five day bits at 0.
             ModelFile(c, {"5000", "6E52", "6E82"})["fci"] = PurseFci(0x3D80);
         },
         3, PP_RC_PURSE_FILES},
        {"purse expiry in year 100",
         [](json &c) {
             // The seven year bits of 0xC99F give 100, which no longer fits two digits. Month and
             // day are still 12 and 31.
             ModelFile(c, {"5000", "6E52", "6E82"})["fci"] = PurseFci(0xC99F);
         },
         3, PP_RC_PURSE_FILES},
        {"purse expiry word of 31 December 2030",
         [](json &c) {
             // The control row. The hand-built FCI with a valid date is accepted, so the three
             // rows before it fail because of the date and not because of the way PurseFci builds
             // the rest.
             ModelFile(c, {"5000", "6E52", "6E82"})["fci"] = PurseFci(0x3D9F);
         },
         3, PP_RC_OK},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        json card = PurseCardModel();
        c.change(card);
        Start(card, Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, c.family, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        if (c.result != PP_RC_OK) {
            EXPECT_TRUE(out.AllEmpty());
            EXPECT_EQ(0, record.CardKind());
            EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        }
        EXPECT_TRUE(out.GuardsIntact());
        End();
    }
}

TEST_F(PurseRecognizeTest, SamThatRefusesTheCard)
{
    // The card computes its cryptogram under its own key, so a SAM with this one finds a
    // well-formed but wrong value.
    const std::string otherKey = "0123456789ABCDEFFEDCBA9876543210";
    struct Case {
        const char *name;
        json sam;
        int result;
    };
    // A proprietary SAM's key information must begin with C3, have bit 7 set and name a key bit.
    // C381 lacks the key bit, C310 lacks bit 7, and C490 has both but begins with C4. A null entry
    // stands for a file that does not exist. SAM_REFUSED means that the card was not accepted,
    // SAM_FAILURE that the SAM could not do its part.
    const Case cases[] = {
        {"ISO SAM of another scheme key", Sam(true, {{"purseKey", otherKey}}), PP_RC_SAM_REFUSED},
        {"proprietary SAM of another scheme key", Sam(false, {{"purseKey", otherKey}}),
         PP_RC_SAM_REFUSED},
        {"ISO SAM without the key of its reference", Sam(true, {{"samId", "4142"}}),
         PP_RC_SAM_FAILURE},
        {"ISO SAM failing its EXTERNAL AUTHENTICATE", Sam(true, {{"fail", {{"82", "6985"}}}}),
         PP_RC_SAM_FAILURE},
        {"proprietary SAM failing its verification", Sam(false, {{"fail", {{"4E", "6A80"}}}}),
         PP_RC_SAM_REFUSED},
        {"no key information file", Sam(false, {{"files", {{"C300", nullptr}}}}),
         PP_RC_SAM_FAILURE},
        {"key information without a key bit", Sam(false, {{"files", {{"C300", "C381"}}}}),
         PP_RC_SAM_FAILURE},
        {"key information without bit 7", Sam(false, {{"files", {{"C300", "C310"}}}}),
         PP_RC_SAM_FAILURE},
        {"key information of another file", Sam(false, {{"files", {{"C300", "C490"}}}}),
         PP_RC_SAM_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(PurseCardModel(), c.sam);
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        EXPECT_FALSE(CardGot("A0A400F1023000")) << "no directory read after the refusal";
        EXPECT_TRUE(out.AllEmpty());
        // The SAM must be switched off on the failing paths too, not just after a successful read.
        EXPECT_EQ(0, LastPower("B"));
        End();
    }
}

// --- ranges, expiry and currency -----------------------------------------------------

TEST_F(PurseRecognizeTest, CardRangeMismatch)
{
    /* Basic mode: the purse is not offered, the credit application is
     * the single item and is read. */
    WriteRecords(Records(Product(), kOtherRange));
    // The scripted card is needed because the credit application's data is read here. Its
    // directory also lists purse 0x6E52, so the purse is missing from the offer only because of
    // the range.
    Start(ScriptedAppCard(), AcceptingSam());
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 1, nullptr, &out);
    EXPECT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(PP_CARD_PURSE_APP, record.CardKind());
    EXPECT_TRUE(Shown("Disponivel:\nCREDITO"));
    End();

    /* The same card with family 3: nothing to offer. */
    WriteRecords(Records(Product(), kOtherRange));
    Start(PurseCardModel(), Sam(false));
    if (HasFatalFailure())
        return;
    CallerRecord purseOnly(false, 30, 3, nullptr, &out);
    EXPECT_EQ(PP_RC_NO_APPLICATION, PP_iGetCard(purseOnly.Pointer()));
    // 5000 is the directory above the purse, so in basic mode the mismatch stops the recognition
    // before it selects any purse file.
    EXPECT_FALSE(CardGot("A0A400F1025000"));
    End();

    /* Extended mode: the range is checked after the choice. */
    for (const std::string &range : {kExtendedRange, kOtherRange}) {
        SCOPED_TRACE(range);
        WriteRecords(Records(ExtendedProduct(), range, 1));
        Start(PurseCardModel(), Sam(false));
        if (HasFatalFailure())
            return;
        CallerRecord extended(false, 30, 3, nullptr, &out);
        // kOtherRange differs in its prefixes and is also in the basic layout, which this mode
        // does not accept. Either way no range is left for the card, and the error is
        // NO_CARD_RANGE, not the NO_APPLICATION of the basic mode.
        const bool matches = range == kExtendedRange;
        EXPECT_EQ(matches ? PP_RC_OK : PP_RC_NO_CARD_RANGE, PP_iGetCard(extended.Pointer()));
        EXPECT_TRUE(Shown("Disponivel:\nPURSE TESTE")) << "offered before the range check";
        EXPECT_TRUE(CardGot("A0A402F1026E82")) << "the purse file was read";
        End();
    }
}

TEST_F(PurseRecognizeTest, ExpiryGraceDaysAndCurrency)
{
    /* The card expires in December 2028, the purse on 31 December 2030. */
    struct Case {
        const char *name;
        const char *date;
        std::string graceDays;
        std::string currency;
        // The value of VerifyExp in the configuration. The rows show that 0 switches off the
        // currency check as well as the expiry check.
        const char *verifyExp;
        int result;
        bool appsOffered;
    };
    // 10 January 2029 is 10 days after the card's expiry and lies within 30 grace days; 1 March is
    // 60 days after and does not. The grace days rescue the purse only, so the card applications
    // are not looked for in that row although the result is OK. A wrong currency shows up only
    // after the purse has been chosen, so there the applications have been read already.
    const Case cases[] = {
        {"card valid", "20281231", "000", "9862", "1", PP_RC_OK, true},
        {"card expired, no grace days", "20290110", "000", "9862", "1", PP_RC_CARD_EXPIRED, false},
        {"card expired, purse within its grace days", "20290110", "030", "9862", "1", PP_RC_OK,
         false},
        {"card expired past the grace days", "20290301", "030", "9862", "1", PP_RC_CARD_EXPIRED,
         false},
        {"expiry not checked", "20290110", "000", "9862", "0", PP_RC_OK, true},
        {"purse currency not the format's", "20260101", "000", "8402", "1", PP_RC_PURSE_CURRENCY,
         true},
        {"purse currency not checked", "20260101", "000", "8402", "0", PP_RC_OK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecords(Records(Product("00", c.graceDays)));
        json card = PurseCardModel();
        ModelFile(card, {"5000", "6E52", "6E82"})["purse"]["currency"] = c.currency;
        // The menu runs credit, debit, purse, so two next keys and a confirm reach the purse. Each
        // key waits for its screen and then 200 ms, which keeps it from being pressed before the
        // menu is ready for it.
        Start(card, Sam(false), std::string("[General]\nVerifyExp=") + c.verifyExp + "\n",
              {{"keys",
                {{{"key", "next"}, {"whenScreen", "Selecionar"}, {"delayMs", 200}},
                 {{"key", "next"}, {"whenScreen", "DEBITO"}, {"delayMs", 200}},
                 {{"key", "confirm"}, {"whenScreen", "PURSE TESTE"}, {"delayMs", 200}}}}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 0, c.date, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(c.appsOffered, CardGot("A0A400F1028000")) << "the card applications";
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(PP_CARD_PURSE, record.CardKind());
        }
        End();
    }

    /* The purse expired on 31 December 2030; its grace days count too. */
    for (const std::string &grace : {std::string("000"), std::string("010")}) {
        // 5 January 2031 is five days after the purse's expiry: too late with 000, within the
        // limit with 010.
        SCOPED_TRACE("grace days " + grace);
        WriteRecords(Records(Product("00", grace)));
        json card = PurseCardModel();
        // The track's expiry moves to December 2032 so that the card itself is still valid and
        // only the purse date can fail. The text must keep its 44 characters, otherwise the card
        // date behind the filler would no longer begin at byte 82. That date stays at 281231 and
        // does not expire the card.
        card["files"][0]["files"][0]["text"] = "%B" + kPan + "^" + kName + "^3212201000?";
        Start(card, Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 3, "20310105", &out);
        EXPECT_EQ(grace == "000" ? PP_RC_PURSE_EXPIRED : PP_RC_OK, PP_iGetCard(record.Pointer()));
        End();
    }
}

// --- families and the menu -----------------------------------------------------------

TEST_F(PurseRecognizeTest, FamiliesAndTheMenu)
{
    struct Case {
        const char *name;
        bool scripted;
        uint16_t family;
        json keys;
        std::vector<std::string> menu; /* the item screens shown, in order */
        uint16_t cardKind, appCode, familyOut;
    };
    // The menu opens on credit, so the purse is two steps away and debit one. Waiting for the
    // item's own name proves that each step arrived before the next key is pressed.
    const json toPurse = {{{"key", "next"}, {"whenScreen", "Selecionar"}, {"delayMs", 200}},
                          {{"key", "next"}, {"whenScreen", "DEBITO"}, {"delayMs", 200}},
                          {{"key", "confirm"}, {"whenScreen", "PURSE TESTE"}, {"delayMs", 200}}};
    const json toDebit = {{{"key", "next"}, {"whenScreen", "Selecionar"}, {"delayMs", 200}},
                          {{"key", "confirm"}, {"whenScreen", "DEBITO"}, {"delayMs", 200}}};
    // A single item is announced with "Disponivel" and needs no key, while several items give a
    // menu whose first has no left arrow and whose last has no right one. In the last row DEBITO
    // still has its right arrow: the scripted card's purse is offered from the directory entry
    // before its files are tried.
    const Case cases[] = {
        {"purse only",
         false,
         3,
         json::array(),
         {"Disponivel:\nPURSE TESTE"},
         PP_CARD_PURSE,
         0x6E52,
         3},
        {"credit only",
         true,
         1,
         json::array(),
         {"Disponivel:\nCREDITO"},
         PP_CARD_PURSE_APP,
         0x1010,
         1},
        {"debit only",
         true,
         2,
         json::array(),
         {"Disponivel:\nDEBITO"},
         PP_CARD_PURSE_APP,
         0x2010,
         2},
        {"any: the purse chosen last in the menu",
         false,
         0,
         toPurse,
         {"CREDITO\n   Selecionar ->", "DEBITO\n<- Selecionar ->", "PURSE TESTE\n<- Selecionar",
          "Selecionado:\nPURSE TESTE"},
         PP_CARD_PURSE,
         0x6E52,
         3},
        {"any: debit chosen",
         true,
         0,
         toDebit,
         {"CREDITO\n   Selecionar ->", "DEBITO\n<- Selecionar ->", "Selecionado:\nDEBITO"},
         PP_CARD_PURSE_APP,
         0x2010,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.scripted ? ScriptedAppCard() : PurseCardModel(),
              c.scripted ? AcceptingSam() : Sam(false), "", {{"keys", c.keys}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, c.family, nullptr, &out);

        ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(c.cardKind, record.CardKind());
        EXPECT_EQ(c.appCode, record.AppCode());
        EXPECT_EQ(c.familyOut, record.Family());
        std::vector<std::string> menu;
        // "Selecion" catches both the menu items and the final "Selecionado", so the comparison
        // also fails on an additional or repeated item screen. Other screens, such as the prompts,
        // are left out.
        for (const std::string &s : Screens())
            if (s.find("Selecion") != std::string::npos || s.find("Disponivel") == 0)
                menu.push_back(s);
        EXPECT_EQ(c.menu, menu);
        if (c.family == 3) {
            EXPECT_FALSE(CardGot("A0A400F1028000")) << "no card applications looked for";
        }
        if (c.family == 1 || c.family == 2) {
            EXPECT_FALSE(CardGot("A0A400F1025000")) << "no purse read";
        }
        End();
    }
}

// --- the chosen card application -----------------------------------------------------

TEST_F(PurseRecognizeTest, CardApplicationReadAsAChipCard)
{
    Start(ScriptedAppCard(), AcceptingSam());
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 1, "20261231", &out);

    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(PP_CARD_PURSE_APP, record.CardKind());
    EXPECT_EQ(PP_CVM_PURSE_APP, record.CvmFlags());
    EXPECT_EQ(0x1010, record.AppCode());
    EXPECT_EQ(0x01, record.AppByte());
    EXPECT_EQ(1, record.Family());
    // The track belongs to the chosen application and the PAN below to the identification file.
    // The two sources hold different PANs on purpose, so a mix-up cannot pass.
    EXPECT_EQ(kAppTrack2, out.track2.Text());
    EXPECT_EQ(kPan, out.pan.Text()) << "the PAN of the identification file";
    EXPECT_EQ(kAppName, out.name.Text());
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_TRUE(record.GapsIntact());
    EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state) << "no purse for the purse calls";
    EXPECT_TRUE(CardGot("A0A400F1021101"));
    EXPECT_TRUE(CardGot("A0B0000024")) << "FCI byte 4 less 19 bytes of card data";
    EXPECT_FALSE(Shown(kBalanceScreen));

    // The value 7 shows that a refused query sets the balance to 0 and does not just leave it
    // alone. Other tests use the same trick.
    uint32_t balance = 7;
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetBalance(&balance));
    EXPECT_EQ(0u, balance);
    End();

    /* An application FCI that counts fewer than its 19 bytes, or is too
     * short to hold byte 8. */
    for (const std::string &fci :
         {Fci(0xCC, 0x1101, 0, 18), std::string("8504CC110100") + "9000"}) {
        // The first FCI says 18, and taking 19 from it would give a length of -1. The second has
        // only four bytes after its tag and length.
        SCOPED_TRACE(fci);
        ScriptedApps o;
        o.appFci = fci;
        json card = ScriptedAppCard(o);
        // The full FCI is 72 hex digits with tag and status, the short one 16, so 70 separates
        // them. The short one needs its own SELECT answer 6106 at the front, because the general
        // A0A4* announces 34 bytes.
        if (fci.size() < 70)
            card["apdus"].insert(card["apdus"].begin(),
                                 json{{"command", "A0A400F1021101"}, {"response", "6106"}});
        // At least one entry stands before this position in either case, and this one comes ahead
        // of the list's general fetches. It serves the short FCI, 85 04 and four bytes, six in
        // all. With the full FCI the card still announces 34 bytes and the entry is not asked for.
        card["apdus"].insert(card["apdus"].begin() + 1,
                             json{{"command", "A0C0000006"}, {"response", fci}});
        Start(card, AcceptingSam());
        if (HasFatalFailure())
            return;
        CallerRecord bad(false, 30, 1, nullptr, &out);
        EXPECT_EQ(PP_RC_PURSE_APP_MISSING, PP_iGetCard(bad.Pointer()));
        EXPECT_FALSE(CardGot(kAppDataRead)) << "no card data read";
        EXPECT_TRUE(out.AllEmpty());
        End();
    }
}

TEST_F(PurseRecognizeTest, CardApplicationPinThroughThePinPad)
{
    struct Case {
        const char *name;
        std::vector<std::string> verify;
        json pins;
        int result;
        const char *message;
    };
    // The low digit of a 63xx answer is the number of tries left: 2 gives the plain retry text, 1
    // the warning, and 0 blocks the PIN and ends the recognition. The scripted card does not
    // compare the PIN, so the verify list and not the typed digits decides the outcome.
    const Case cases[] = {
        {"right PIN", {"9000"}, {"1234"}, PP_RC_OK, nullptr},
        {"wrong, then right",
         {"6302", "9000"},
         {"1111", "1234"},
         PP_RC_OK,
         "SENHA INCORRETA!\nTente novamente."},
        {"last try, then right",
         {"6301", "9000"},
         {"1111", "1234"},
         PP_RC_OK,
         "SENHA INCORRETA!\nProxima bloqueia"},
        {"blocked",
         {"6301", "6300"},
         {"1111", "1111"},
         PP_RC_PURSE_BLOCKED,
         "SENHA INCORRETA!\nSenha bloqueada."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApps o;
        o.pin = true;
        o.verify = c.verify;
        Start(ScriptedAppCard(o), AcceptingSam(), "", {{"offlinePin", c.pins}});
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 1, nullptr, &out);

        EXPECT_EQ(c.result, PP_iGetCard(record.Pointer()));
        EXPECT_TRUE(Shown("DIGITE A SENHA\n"));
        if (c.message != nullptr) {
            EXPECT_TRUE(Shown(c.message));
        }
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(PP_CVM_PURSE_APP | PP_CVM_OFFLINE_PIN, record.CvmFlags());
            EXPECT_EQ(kAppTrack2, out.track2.Text());
        } else {
            EXPECT_EQ(0, record.CvmFlags());
            EXPECT_TRUE(out.AllEmpty());
            // The application data must stay unread until the PIN has been accepted.
            EXPECT_FALSE(CardGot(kAppDataRead)) << "no card data read";
        }
        End();
    }
}

// --- the chosen purse ----------------------------------------------------------------

TEST_F(PurseRecognizeTest, PurseReadIntoTheRecordAndShown)
{
    struct Case {
        const char *flags;
        bool shown;
    };
    // 0x08 and 0x20 suppress the balance screen, and 0x80 shows that other bits do not. The purse
    // is read in all four cases; only the display differs.
    for (const Case &c :
         {Case{"00", true}, Case{"80", true}, Case{"08", false}, Case{"20", false}}) {
        SCOPED_TRACE(std::string("flags ") + c.flags);
        WriteRecords(Records(Product(c.flags)));
        Start(PurseCardModel(), Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 3, "20261231", &out);

        ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
        EXPECT_EQ(PP_CARD_PURSE, record.CardKind());
        EXPECT_EQ(3, record.Family());
        EXPECT_EQ(0x6E52, record.AppCode());
        EXPECT_EQ(0, record.CvmFlags());
        EXPECT_EQ(kPan, out.pan.Text());
        EXPECT_EQ(kName, out.name.Text());
        EXPECT_EQ(kStrippedTrack, out.track1.Text());
        EXPECT_EQ("", out.track2.Text());
        EXPECT_TRUE(out.GuardsIntact());
        EXPECT_TRUE(record.GapsIntact());
        EXPECT_EQ(PURSE_ON_CARD, g_purseTransaction.state.state);
        EXPECT_EQ(1000u, g_purseTransaction.state.balance);
        // The card counts 41 transactions, so the next one is 42.
        EXPECT_EQ(42u, g_purseTransaction.state.nextTransactionNumber);
        EXPECT_EQ(-1, g_purseTransaction.state.logCursor);
        EXPECT_STREQ("2812", g_cardExpiry);
        EXPECT_STREQ("201", g_cardServiceCode);
        // The key comes from the record name W1 and the code below from the 01 in front of the
        // service code pattern. They are different fields that happen to share a value here.
        EXPECT_EQ('1', g_purseTransaction.state.rangeKey);
        EXPECT_EQ(1, g_purseTransaction.state.rangeCode);
        std::vector<std::string> screens = Screens();
        ASSERT_FALSE(screens.empty());
        // A suppressed balance is not replaced by text: the last screen is then the empty one.
        EXPECT_EQ(c.shown ? kBalanceScreen : "\n", screens.back());
        EXPECT_EQ(c.shown, Shown(kBalanceScreen));
        EXPECT_EQ(0, LastPower("B"));
        EXPECT_EQ(1, LastPower("A")) << "the card stays powered for the purse calls";
        End();
    }
}

// --- the purse queries ---------------------------------------------------------------

TEST_F(PurseRecognizeTest, QueriesBeforeAndAfterThePurseCard)
{
    uint32_t balance = 7;
    char pan[20], name[31];
    // With no connection the calls return NOT_OPEN, before the question of a purse comes up at
    // all.
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iKCGetBalance(&balance));
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iKCShowBalance());

    WriteRecords(Records(Product("20")));
    // The event waits for the second insert prompt, so the first PP_iGetCard reads the chip card
    // and the second one gets the swipe.
    json scenario = {{"events",
                      {{{"whenScreen", "Insira ou"},
                        {"nth", 2},
                        {"swipe", {{"track1", ""}, {"track2", "5500000000000004=0501201"}}}}}}};
    Start(PurseCardModel(), Sam(false), "", scenario);
    if (HasFatalFailure())
        return;

    /* No card yet. */
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetBalance(&balance));
    EXPECT_EQ(0u, balance);
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCCheckPurse("TEXTO\r", &balance));
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCShowBalance());
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetCardInfo(pan, name));
    // A null pointer is reported as such even though there is no purse either, so the argument
    // check comes first.
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iKCGetBalance(nullptr));

    Outputs out;
    CallerRecord record(false, 30, 3, nullptr, &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));

    balance = 7;
    EXPECT_EQ(PP_RC_OK, PP_iKCGetBalance(&balance));
    EXPECT_EQ(1000u, balance);
    Output panOut(20), nameOut(31);
    EXPECT_EQ(PP_RC_OK, PP_iKCGetCardInfo(panOut.data(), nameOut.data()));
    EXPECT_EQ(kPan, panOut.Text());
    EXPECT_EQ(kName, nameOut.Text());
    EXPECT_TRUE(panOut.GuardIntact() && nameOut.GuardIntact());

    /* Flags 0x20: the caller's text instead of the balance, which is still
     * returned. */
    balance = 7;
    EXPECT_EQ(PP_RC_OK, PP_iKCCheckPurse("CONFIRA O SALDO\rNO RECIBO", &balance));
    EXPECT_EQ(1000u, balance);
    // The carriage return in the caller's text becomes the line break between the two display
    // lines.
    EXPECT_EQ("CONFIRA O SALDO\nNO RECIBO", Screens().back());
    EXPECT_EQ(PP_RC_OK, PP_iKCShowBalance()) << "only flags 0x08 refuse it";
    EXPECT_EQ(kBalanceScreen, Screens().back());

    /* A swipe that follows leaves no purse. */
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    EXPECT_EQ(PP_CARD_STRIPE, record.CardKind());
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetBalance(&balance));
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetCardInfo(panOut.data(), nameOut.data()));
    // Both buffers still held the purse card's data from the successful call above, so this proves
    // that a refused call empties them.
    EXPECT_EQ("", panOut.Text());
    EXPECT_EQ("", nameOut.Text());
}

TEST_F(PurseRecognizeTest, CheckAndShowBalanceFollowTheProductFlags)
{
    struct Case {
        const char *flags;
        bool checkShowsBalance;
        int show;
    };
    for (const Case &c : {Case{"00", true, PP_RC_OK}, Case{"08", false, PP_RC_PURSE_FLAGS}}) {
        SCOPED_TRACE(std::string("flags ") + c.flags);
        WriteRecords(Records(Product(c.flags)));
        Start(PurseCardModel(), Sam(false));
        if (HasFatalFailure())
            return;
        Outputs out;
        CallerRecord record(false, 30, 3, nullptr, &out);
        ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));

        uint32_t balance = 7;
        EXPECT_EQ(PP_RC_OK, PP_iKCCheckPurse("TEXTO DO CAIXA\r", &balance));
        EXPECT_EQ(1000u, balance);
        // With flags 0x08 the check still succeeds and returns the balance, but shows the caller's
        // text. PP_iKCShowBalance has no other text to show and refuses instead.
        EXPECT_EQ(c.checkShowsBalance ? kBalanceScreen : "TEXTO DO CAIXA\n", Screens().back());
        // The count is compared because looking at the last screen would not reveal the same text
        // drawn once more.
        const size_t before = Screens().size();
        EXPECT_EQ(c.show, PP_iKCShowBalance());
        if (c.show == PP_RC_OK) {
            EXPECT_EQ(kBalanceScreen, Screens().back());
        } else
            EXPECT_EQ(before, Screens().size()) << "nothing shown";
        End();
    }
}

/* The card failing after the purse was left by an earlier card: the
 * failed PP_iGetCard leaves no purse either. */
TEST_F(PurseRecognizeTest, FailedCardLeavesNoPurseOfTheEarlierOne)
{
    json broken = PurseCardModel();
    RemoveModelFile(broken, {"5000"});
    // Both events belong to the second insert prompt. The good card is removed at once and the
    // broken one follows 300 ms later, so the library sees the reader empty in between.
    json scenario = {
        {"cards", {{"broken", broken}}},
        {"events",
         {{{"whenScreen", "Insira ou"}, {"nth", 2}, {"remove", "A"}},
          {{"whenScreen", "Insira ou"}, {"nth", 2}, {"delayMs", 300}, {"insert", "broken"}}}}};
    Start(PurseCardModel(), Sam(false), "", scenario);
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 3, nullptr, &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    ASSERT_EQ(PURSE_ON_CARD, g_purseTransaction.state.state);

    // The broken card authenticates properly and fails only at its missing purse directory. The
    // earlier purse must be gone by then, not just after a card that was turned down at the start.
    EXPECT_EQ(PP_RC_PURSE_FILES, PP_iGetCard(record.Pointer()));
    uint32_t balance = 7;
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetBalance(&balance));
    EXPECT_EQ(0u, balance);
}

TEST_F(PurseRecognizeTest, SamInfo)
{
    Output info(16);
    EXPECT_EQ(PP_RC_NOT_OPEN, PP_iKCGetSamInfo(info.data()));
    EXPECT_EQ(std::string(16, '\0'), std::string(info.data(), 16)) << "all 16 cleared first";
    EXPECT_TRUE(info.GuardIntact());

    struct Case {
        const char *name;
        json sam;
        int result;
        std::string text;
    };
    // File CC40 holds eight bytes, whose 16 hex digits fill the caller's buffer completely. The
    // ISO SAM's answer does not fit, and the buffer must then stay cleared.
    const Case cases[] = {
        {"proprietary SAM", Sam(false, {{"files", {{"CC40", "0123456789ABCDEF"}}}}), PP_RC_OK,
         "0123456789ABCDEF"},
        {"ISO SAM", Sam(true), PP_RC_TOO_LONG, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Open({{"readers", {{"B", {{"card", c.sam}}}}}}));
        Output out(16);
        EXPECT_EQ(c.result, PP_iKCGetSamInfo(out.data()));
        if (c.result == PP_RC_OK) {
            // The length is given explicitly because the text has no terminator. Reading it as a
            // plain C string would run on into the guard.
            EXPECT_EQ(c.text, std::string(out.data(), 16));
            EXPECT_TRUE(out.GuardIntact()) << "no terminator added";
            EXPECT_EQ(0, LastPower("B")) << "powered down after";
        } else {
            EXPECT_EQ(std::string(16, '\0'), std::string(out.data(), 16));
            EXPECT_TRUE(out.GuardIntact());
        }
        EXPECT_EQ(PP_RC_INVALID_ARG, PP_iKCGetSamInfo(nullptr));
        Close();
        // This test does not go through End(), so it has to forget the first SAM's kind itself
        // before the second one is opened.
        g_samState = SamState{};
    }
}

// --- the close -----------------------------------------------------------------------

TEST_F(PurseRecognizeTest, CloseForgetsTheCardAndItsPurse)
{
    Start(PurseCardModel(), Sam(false), "[General]\nDebConf=0\n");
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 3, nullptr, &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    ASSERT_EQ(PURSE_ON_CARD, g_purseTransaction.state.state);
    // Makes sure that there was something to forget; otherwise the zero checks after the close
    // could pass without meaning anything.
    ASSERT_EQ(kPan, std::string(g_cardPan));

    ASSERT_EQ(PP_RC_OK, PP_iClose());
    // The whole state and the whole buffers are compared, so digits left behind a terminator would
    // be found as well.
    EXPECT_TRUE(AllZero(&g_purseTransaction.state, sizeof g_purseTransaction.state))
        << "the purse and its card date";
    EXPECT_TRUE(AllZero(g_cardPan, sizeof g_cardPan));
    EXPECT_TRUE(AllZero(g_cardholderName, sizeof g_cardholderName));
    EXPECT_TRUE(AllZero(g_cardServiceCode, sizeof g_cardServiceCode));
    EXPECT_TRUE(AllZero(g_cardExpiry, sizeof g_cardExpiry));

    /* The card is still in the reader, but the purse belonged to the
     * closed connection: nothing of it is answered, and nothing is debited. */
    ASSERT_EQ(PP_RC_OK, PP_iOpen());
    // The transcript still contains the commands of the first connection, so only the difference
    // from this count tells whether the card was addressed again.
    const size_t before = Apdus('A').size();
    uint32_t balance = 7;
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetBalance(&balance));
    EXPECT_EQ(0u, balance);
    Output pan(20), name(31);
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCGetCardInfo(pan.data(), name.data()));
    Output transaction(98);
    // The debit record is filled in completely. A refusal then has to come from the missing purse
    // and not from a bad argument.
    PurseDebitRecord debit;
    std::memset(&debit, 0, sizeof debit);
    debit.tag = PP_PURSE_DEBIT_TAG;
    debit.timeout = 5;
    debit.amount = 250;
    debit.callerCode = 1;
    debit.dateTime = "20261224103045";
    debit.output = transaction.data();
    EXPECT_EQ(PP_RC_NO_PURSE, PP_iKCDebit(&debit));
    EXPECT_EQ(before, Apdus('A').size()) << "nothing reached the card";
    End();
}

// --- the trace -----------------------------------------------------------------------

TEST_F(PurseRecognizeTest, TraceKeepsTheCardDataMasked)
{
    Start(PurseCardModel(), Sam(false));
    if (HasFatalFailure())
        return;
    Outputs out;
    CallerRecord record(false, 30, 3, nullptr, &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    // The trace is read only after the connection has been closed, so the close itself is covered
    // too.
    PP_iClose();

    const std::string trace = Trace();
    // This line proves that the trace was written and that the read succeeded. Without it the
    // searches below would also pass on an empty trace.
    EXPECT_NE(std::string::npos, trace.find("<<<<<<<<<<<<<<<<<< PP_iGetCard (0)"));
    EXPECT_EQ(std::string::npos, trace.find(kPan)) << "no PAN in the clear";
    // The first 12 characters, B and eleven digits of the PAN, are enough to find a track that was
    // traced only in part.
    EXPECT_EQ(std::string::npos, trace.find(kStrippedTrack.substr(0, 12)));
    EXPECT_EQ(std::string::npos, trace.find(Hex(kPan))) << "nor in hex";
    const Bytes panBytes(kPan.begin(), kPan.end());
    EXPECT_EQ(std::string::npos, trace.find(SpacedHex(panBytes.data(), 8))) << "nor spaced";
}

} // namespace
