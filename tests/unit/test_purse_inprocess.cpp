/*
 * test_purse_inprocess.cpp - the recognition of a purse card
 * (iPurseRecognize) and the debit of its purse (PP_iKCDebit) in process,
 * over the card channel's seam: a scripted purse card in slot 0 and a
 * scripted SAM of either kind in slot 1, both powered over the fake line,
 * which also plays the cardholder's confirmation key, and the substitute
 * purse parameter driver with a records file of the test.
 *
 * Each case lists every command of both slots in the order they must be
 * sent, with the answers, and checks the result, the purse, the caller's
 * record, and that nothing more was sent.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "fake_pad_open.h"
#include "guarded_text.h"
#include "hex4_text.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "scripted_card.h"
#include "test_bytes.h"

#ifdef PADLINK_TEST_DRIVERS_DIR

namespace
{

using namespace testbytes;
using testcard::Exchange;
using Script = std::vector<Exchange>;

Script Then(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* ---- the card ----------------------------------------------------------- */

/* Historical bytes 81 31 00 03, then the card status word. */
std::string CardAtr(const std::string &statusWord = "9000")
{
    return "3B06 81310003" + statusWord;
}

/* The identification file's track text: a PAN inside the driver's card
 * range, expiry December 2028, service code 201. */
const std::string kPan = "9900120000000001";
const std::string kName = "CLIENTE/PURSE";
const std::string kTrackText = "%B" + kPan + "^" + kName + "^2812201000?";
const std::string kStrippedTrack = "B" + kPan + "^" + kName + "^2812201000";

/* The identification file: the track text, filler, then the card date
 * "281231" and the PIN control byte 2 in bytes 82 to 86. */
Bytes IdentificationFile()
{
    Bytes file(kTrackText.begin(), kTrackText.end());
    for (size_t i = file.size(); i < 82; i++)
        file.push_back(static_cast<uint8_t>(i));
    return Cat(file, H("0281231002"));
}
/* What the SAM is given of it: the card identifier (3F 00 and the low
 * halves of bytes 5 to 16) and its first 8 bytes. */
const std::string kCardId = "3F00" + std::string("012000000000");
const std::string kAuthData = Hex(IdentificationFile().data(), 8);

/* An FCI of 32 bytes in its template 85, as GET RESPONSE gives it. */
std::string Fci(uint8_t type, uint16_t id, uint8_t b3, uint8_t b4, uint8_t b19 = 0)
{
    Bytes fci(32, 0x00);
    fci[0] = type;
    fci[1] = static_cast<uint8_t>(id >> 8);
    fci[2] = static_cast<uint8_t>(id);
    fci[3] = b3;
    fci[4] = b4;
    fci[19] = b19;
    return "8520" + Hex(fci) + "9000";
}

/* The purse file's FCI: expiry 31 December 2030, currency 986 with two
 * decimals, last transaction number 41. */
std::string PurseFci(uint8_t type = 0xC8)
{
    Bytes fci(32, 0x00);
    fci[0] = type;
    fci[1] = 0x6E;
    fci[2] = 0x82;
    fci[4] = 3 + 19;
    fci[20] = 0x3D;
    fci[21] = 0x9F;
    fci[25] = 0x98;
    fci[26] = 0x62;
    fci[30] = 41;
    return "8520" + Hex(fci) + "9000";
}

const std::string kChallenge = "0102030405060708";
const std::string kCryptogram = "1122334455667788";

/* The master file (asking for the card's PIN) and the identification file. */
const Script kIdentification = {{0, "A0A402F1020000", "6122"},
                                {0, "A0C0000022", Fci(0x38, 0x0000, 0, 0, 0x02)},
                                {0, "A0A400F1024000", "6122"},
                                {0, "A0C0000022", Fci(0xCC, 0x4000, 0, 87 + 19)},
                                {0, "A0B0000057", Hex(IdentificationFile()) + "9000"}};

/* The proprietary SAM checks the card's answer to the card's challenge
 * with the key of its key information (bit 0x10: key 2). */
Script ProprietaryCheck(const std::string &keyInfo = "C390", const std::string &key = "02",
                        const std::string &verdict = "9000")
{
    return {{1, "01A4000001C3", "9000"},
            {1, "01A0000002", keyInfo + "9000"},
            {0, "A084000008", kChallenge + "9000"},
            {0, "A08800" + key + "0A" + kChallenge + "0000", "610A"},
            {0, "A0C000000A", "8508" + kCryptogram + "9000"},
            {1, "0186000008" + kCardId, "9000"},
            {1, "01E8" + key + "0000", "9000"},
            {1, "0186000008" + kChallenge, "9000"},
            {1, "014E000010" + kAuthData + kCryptogram, verdict}};
}

/* The ISO SAM identifies itself ('1'), then checks the card's answer to
 * its own challenge. */
Script IsoCheck(const std::string &verdict = "9000")
{
    return {{1, "00A4000000", "6F07A505DF50023142 9000"},
            {1, "002241A40D 840131 9408" + kCardId, "9000"},
            {1, "0084000008", kChallenge + "9000"},
            {0, "A08800010A" + kChallenge + "0000", "610A"},
            {0, "A0C000000A", "8508" + kCryptogram + "9000"},
            {1, "0082000010" + kAuthData + kCryptogram, verdict}};
}

/* The directory: the purse of the product code (hex) and the directory
 * of card applications. */
Script Directory(const std::string &code = "6E52")
{
    return {{0, "A0A400F1023000", "6122"},
            {0, "A0C0000022", Fci(0xCA, 0x3000, 2, 2)},
            {0, "A0B2010504", code + "8000 9000"}};
}

/* The purse of product 0x6E52 (file 0x6E82), with 10,00 in it; a case
 * cuts the script after the answer it changes. */
Script PurseFile(const std::string &purseAnswer = "6122", const std::string &purseFci = PurseFci(),
                 const std::string &code = "6E52", const std::string &file = "6E82")
{
    Script script = {{0, "A0A400F1025000", "9000"},
                     {0, "A0A401F102" + code, "9000"},
                     {0, "A0A402F102" + file, purseAnswer}};
    if (purseAnswer != "6122")
        return script;
    script.push_back({0, "A0C0000022", purseFci});
    if (purseFci == PurseFci())
        script.push_back({0, "A0B0000003", "0003E8 9000"});
    return script;
}

/* Everything up to the directory, with the SAM of a case's check. */
Script UpToDirectory(const Script &check, const std::string &code = "6E52")
{
    return Then(Then(kIdentification, check), Directory(code));
}

Script First(Script script, size_t n)
{
    script.resize(n);
    return script;
}

/* ---- the driver's records ----------------------------------------------- */

/* A purse product record of the basic layout (key A) for the product code. */
std::string Product(const std::string &code = "6E52")
{
    return "NAN057" + code + "00010200" + "PURSE TESTE     " + "00" + "000" + "00" +
           "0000000000000000000" + "000";
}

/* A card range for PANs 990012..., length 16, service codes 2XX. */
const std::string kRange = "W1W052001A2B000100000000000000000000012XXL16009900129901XX";
const std::string kOtherRange = "W1W052001A2B000100000000000000000000012XXL16008800128801XX";

std::string Records(const std::string &product = Product(), const std::string &range = kRange)
{
    return "@MODE=0\nLL00A\nOO009862,R$  .1\n" + product + "\nXX001\n" + range + "\n";
}

/* ---- cases -------------------------------------------------------------- */

const char kProprietarySamAtr[] = "3B021450";
const char kIsoSamAtr[] = "3B0F 000000000000000000000000 839100"; /* 15 historical bytes */

struct RecognizeCase {
    const char *name;
    int kvp;
    std::string cardAtr;
    const char *samAtr;
    std::string records;
    Script script;
    int expected;
    uint16_t product = 0x6E52; /* of a purse read */
    uint16_t cardPinFlag = 2;  /* the master file's: a debit asks for the PIN */
};

void PrintTo(const RecognizeCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The open over the fake line with the purse driver and its records, the
 * card and the SAM in their slots; no purse or SAM state of an earlier
 * test. */
class PurseOpen : public FakePadOpen
{
  protected:
    /* The settings file of the case, the driver and its records. */
    static void WriteFiles(const TempFolder &folder, const std::string &settings,
                           const std::string &records)
    {
        folder.write(CONFIG_FILE_NAME, settings);
        folder.write(DRIVER_CONFIG_FILE,
                     "[KCB]\nDriver32=" + std::string(PADLINK_TEST_DRIVERS_DIR) +
                         "/libkcbdrv.so\n");
        folder.write("records.txt", records);
        setenv("KCBDRV_RECORDS", folder.file("records.txt").c_str(), 1);
    }
    void SetUp() override
    {
        FakePadOpen::SetUp();
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
    }
    void TearDown() override
    {
        (void)iSamPower(&g_samState, SAM_POWER_OFF);
        FakePadOpen::TearDown();
        vKcbUnload();
        unsetenv("KCBDRV_RECORDS");
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
    }
    /* The power-on answers of the card and the SAM. */
    static std::vector<std::pair<std::string, std::string>> PowerAnswers(const std::string &cardAtr,
                                                                         const std::string &samAtr)
    {
        return {{"87", "87UNIT"},
                {"FFA3", "FFA3"},
                {"FFA1", PowerOnAnswer(H(cardAtr))},
                {"FFB3", "FFB3"},
                {"FFB1", PowerOnAnswer(H(samAtr))}};
    }
};

class PurseRecognizeInProcess : public PurseOpen,
                                public ::testing::WithParamInterface<RecognizeCase>
{
  protected:
    void Configure(const TempFolder &folder) override
    {
        const RecognizeCase &c = GetParam();
        WriteFiles(folder, "[General]\nKVP=" + std::to_string(c.kvp) + "\n", c.records);
    }
    void SetUp() override
    {
        PurseOpen::SetUp();
        fakeline::AckAll(PowerAnswers(GetParam().cardAtr, GetParam().samAtr));
    }
};

TEST_P(PurseRecognizeInProcess, CommandsAndPurse)
{
    const RecognizeCase &c = GetParam();
    ASSERT_EQ(0, PP_iSCPower(0, 1));
    testcard::ScriptedCard card(c.script);
    GuardedText pan(21), name(31), track1(80);
    GetCardRecord record{};
    record.tag = PP_GET_CARD_TAG;
    record.timeout = 30;
    record.family = 3;
    record.date = "20261224";
    record.pan = pan.data();
    record.name = name.data();
    record.track1 = track1.data();

    EXPECT_EQ(c.expected, iPurseRecognize(&g_purseTransaction, &g_samState, &record));
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());
    if (c.expected == PP_RC_OK) {
        EXPECT_EQ(PP_CARD_PURSE, record.cardKind);
        EXPECT_EQ(c.product, record.appCode);
        EXPECT_EQ(PURSE_ON_CARD, g_purseTransaction.state.state);
        EXPECT_EQ(1000u, g_purseTransaction.state.balance);
        EXPECT_EQ(42u, g_purseTransaction.state.nextTransactionNumber);
        EXPECT_EQ(c.cardPinFlag, g_purseTransaction.state.cardPinFlag);
        EXPECT_STREQ("281231", g_purseTransaction.state.cardDate);
        EXPECT_EQ(2, g_purseTransaction.state.pinControl);
        EXPECT_EQ(kPan, pan.Text());
        EXPECT_EQ(kName, name.Text());
        EXPECT_EQ(kStrippedTrack, track1.Text());
    } else {
        EXPECT_EQ(PURSE_NONE, g_purseTransaction.state.state);
        EXPECT_EQ(0, record.cardKind);
        EXPECT_TRUE(pan.Untouched() && name.Untouched() && track1.Untouched());
    }
    EXPECT_TRUE(pan.GuardIntact() && name.GuardIntact() && track1.GuardIntact());
}

std::string CaseName(const ::testing::TestParamInfo<RecognizeCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PurseRecognizeInProcess,
    ::testing::Values(RecognizeCase{"ProprietarySam", 0, CardAtr(), kProprietarySamAtr, Records(),
                                    Then(UpToDirectory(ProprietaryCheck()), PurseFile()), 0},
                      /* Key information bits 0x04 0x02: key 4. */
                      RecognizeCase{
                          "ProprietarySamOtherKey", 1, CardAtr(), kProprietarySamAtr, Records(),
                          Then(UpToDirectory(ProprietaryCheck("C386", "04")), PurseFile()), 0},
                      RecognizeCase{"IsoSam", 0, CardAtr(), kIsoSamAtr, Records(),
                                    Then(UpToDirectory(IsoCheck()), PurseFile()), 0},
                      /* KVP 2: the identification without FCIs, no SAM, no directory;
                       * the single entry's purse is product 0x5200 in file 0x5230. */
                      RecognizeCase{"Kvp2WithoutTheSam",
                                    2,
                                    CardAtr(),
                                    kProprietarySamAtr,
                                    Records(Product("5200")),
                                    {{0, "A0A402F1024000", "9000"},
                                     {0, "A0B0000057", Hex(IdentificationFile()) + "9000"},
                                     {0, "A0A400F1025000", "9000"},
                                     {0, "A0A401F1025200", "9000"},
                                     {0, "A0A402F1025230", "6122"},
                                     {0, "A0C0000022", PurseFci()},
                                     {0, "A0B0000003", "0003E8 9000"}},
                                    0,
                                    0x5200,
                                    0}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Refused, PurseRecognizeInProcess,
    ::testing::Values(
        /* The card status word of the answer to reset refuses the card
         * before any command. */
        RecognizeCase{"PurseBlocked", 0, CardAtr("9200"), kProprietarySamAtr, Records(), {}, -41},
        RecognizeCase{"CardBlocked", 0, CardAtr("6284"), kProprietarySamAtr, Records(), {}, -46},
        RecognizeCase{"NotAPurseCard",
                      0,
                      "3B06 813100049000",
                      kProprietarySamAtr,
                      Records(),
                      {},
                      PP_RC_NOT_PURSE},
        RecognizeCase{"NoIdentificationFile", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(First(kIdentification, 2), {{0, "A0A400F1024000", "6A82"}}),
                      PP_RC_PURSE_ID_MISSING},
        RecognizeCase{"ProprietarySamRefusesTheCard", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(kIdentification, ProprietaryCheck("C390", "02", "6A80")),
                      PP_RC_SAM_REFUSED},
        RecognizeCase{"KeyInformationWithoutAKeyBit", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(kIdentification, First(ProprietaryCheck("C381"), 2)), PP_RC_SAM_FAILURE},
        RecognizeCase{"IsoSamRefusesTheCard", 0, CardAtr(), kIsoSamAtr, Records(),
                      Then(kIdentification, IsoCheck("6300")), PP_RC_SAM_REFUSED},
        RecognizeCase{"IsoSamFailsItsCheck", 0, CardAtr(), kIsoSamAtr, Records(),
                      Then(kIdentification, IsoCheck("6985")), PP_RC_SAM_FAILURE},
        /* Nothing to offer: the card range or the product does not match. */
        RecognizeCase{"CardRangeMismatch", 0, CardAtr(), kProprietarySamAtr,
                      Records(Product(), kOtherRange), UpToDirectory(ProprietaryCheck()),
                      PP_RC_NO_APPLICATION},
        RecognizeCase{"ProductNotOnTheCard", 0, CardAtr(), kProprietarySamAtr,
                      Records(Product("6E53")), UpToDirectory(ProprietaryCheck()),
                      PP_RC_NO_APPLICATION},
        RecognizeCase{"NoPurseFile", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(UpToDirectory(ProprietaryCheck()), PurseFile("6A82")),
                      PP_RC_PURSE_FILES},
        RecognizeCase{"PurseFileInvalidated", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(UpToDirectory(ProprietaryCheck()), PurseFile("6284")),
                      PP_RC_CARD_BLOCKED},
        RecognizeCase{"PurseFileOfAnotherType", 0, CardAtr(), kProprietarySamAtr, Records(),
                      Then(UpToDirectory(ProprietaryCheck()), PurseFile("6122", PurseFci(0xCC))),
                      PP_RC_PURSE_FILES}),
    CaseName);

/* ---- the debit ---------------------------------------------------------- */

/* The product of the debits: code 0x5200, debit file byte 0x60, PIN debit
 * file byte 0x70; the terminal's number, serial and shop for the log. */
std::string DebitRecords()
{
    const std::string product = std::string("NAN057") + "5200" + "00" + "60" + "70" + "00" +
                                "PURSE DEBITO    " + "00" + "00" + "0" + "00" + "00000" + "00" +
                                "00000" + "0000000" + "000";
    return "@MODE=0\nLL00A\nOO009862,R$  .1\n" + product + "\nXX001\n" + kRange +
           "\nTT0012\n??00123456789012345\nQQ00000LOJA\n";
}

const char kDateTime[] = "20261224103045";
const uint32_t kAmount = 250;
const uint16_t kCallerCode = 1234;

/* The card's and the SAM's answers the debit does not check. */
const std::string kChallenge1 = "C1C1C1C1C1C1C1C1";
const std::string kChallenge2 = "C2C2C2C2C2C2C2C2";
const std::string kChallenge3 = "C3C3C3C3C3C3C3C3";
const std::string kMac = "A1A2A3A4A5A6A7A8";
const std::string kCertificateFile = "0000000000000000"
                                     "E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0";

/* The key file's FCI: the card key bitmap 0x02 in byte 8. */
std::string KeyFileFci()
{
    Bytes fci(32, 0x00);
    fci[0] = 0xC6;
    fci[1] = 0x52;
    fci[2] = 0x20;
    fci[8] = 0x02;
    return "8520" + Hex(fci) + "9000";
}

/* The value file's FCI: access byte 0x11 (debits with card key 1, no PIN),
 * expiry 31 December 2030 and the card's balance. */
std::string ValueFileFci(uint32_t balance = 1000)
{
    Bytes fci(32, 0x00);
    fci[0] = 0xC4;
    fci[1] = 0x52;
    fci[2] = 0x60;
    fci[11] = 0x11;
    fci[20] = 0x3D;
    fci[21] = 0x9F;
    fci[22] = static_cast<uint8_t>(balance >> 16);
    fci[23] = static_cast<uint8_t>(balance >> 8);
    fci[24] = static_cast<uint8_t>(balance);
    return "8520" + Hex(fci) + "9000";
}

/* The SAM's MAC input of the debit of 250 with transaction number 42: the
 * header, the counter C4 52 60, the block (amount, check byte, number) and
 * zeros to 24 bytes. */
const std::string kDebitMacInput = "A0D600000C"
                                   "C45260"
                                   "0000FAD000002A0000000000"
                                   "00000000";
/* The identity block: the purse's file identifier and PAN digits 3 to 14. */
const std::string kIdentity = "5200"
                              "012000000000";

/* The log entry of the debit: number 42, type 3, the amount, the balance
 * after it, the terminal's serial and number, range key 1 with the caller's
 * code and the date and time, and the shop. */
std::string LogMacInput()
{
    const uint64_t stamp =
        uint64_t{1} << 44 | uint64_t{kCallerCode} << 28 | (ulPackDateTime(kDateTime) & 0x0FFFFFFF);
    Bytes packed;
    for (int i = 0; i < 6; i++)
        packed.push_back(static_cast<uint8_t>(stamp >> (40 - 8 * i)));
    return "A0DC000218"
           "CA5240"
           "002A"
           "03"
           "0000FA"
           "0002EE"
           "075BCD15"
           "0C" +
           Hex(packed) + Hex(std::string("LOJA"));
}

/* The key file, then the value file with the card's balance. */
Script DebitFiles(const std::string &valueFci = ValueFileFci())
{
    return {{0, "A0A400F1025220", "6122"},
            {0, "A0C0000022", KeyFileFci()},
            {0, "A0A400F1025260", "6122"},
            {0, "A0C0000022", valueFci}};
}

/* The SAM's preparation of the debit's MAC with the card key's challenge
 * and a fresh challenge. */
Script DebitSetup(bool iso)
{
    if (iso)
        return {
            {1, "00A4000000", "6F07A505DF50023142 9000"},
            {0, "A084000008", kChallenge1 + "9000"},
            {0, "A0E6000100", "9000"},
            {0, "A084000008", kChallenge2 + "9000"},
            {1, "002241B41F 840137 8708" + kChallenge2 + "9410" + kIdentity + kChallenge1, "9000"}};
    return {{1, "01A40200026F52", "9000"},           {1, "01A4020001C3", "9000"},
            {1, "0186000008" + kIdentity, "9000"},   {1, "01E8010000", "9000"},
            {0, "A084000008", kChallenge1 + "9000"}, {0, "A0E6000100", "9000"},
            {1, "0186000008" + kChallenge1, "9000"}, {1, "01E8010000", "9000"},
            {0, "A084000008", kChallenge2 + "9000"}, {1, "0186000008" + kChallenge2, "9000"}};
}

/* The SAM's MAC of an input. */
Script Mac(bool iso, const std::string &input)
{
    if (iso)
        return {{1, "002A8E80" + Lc(input) + input, kMac + "9000"}};
    return {{1, "0154000018" + input, "9000"}, {1, "015A000008", kMac + "9000"}};
}

/* The debit command as the card gets it, with its answer. */
Script DebitCommand(const std::string &answer = "9000", int readerResult = PP_RC_OK)
{
    return {{0, "A0D6000020" + kDebitMacInput + kMac, answer, readerResult}};
}

/* The certificate, then the log entry with the SAM's preparation for it. */
Script CertificateAndLog(bool iso)
{
    Script script = {{0,
                      "A086000008"
                      "2612241030450000",
                      "9000"},
                     {0, "A0B0000018", kCertificateFile + "9000"},
                     {0, "A0A400F1025240", "9000"}};
    if (iso)
        script = Then(script,
                      {{0, "A084000008", kChallenge3 + "9000"},
                       {1, "002241B417 840138 8708" + kChallenge3 + "9408" + kIdentity, "9000"}});
    else
        script = Then(script, {{1, "0186000008" + kIdentity, "9000"},
                               {1, "01E8020000", "9000"},
                               {0, "A084000008", kChallenge3 + "9000"},
                               {1, "0186000008" + kChallenge3, "9000"}});
    const std::string input = LogMacInput();
    Script mac = iso ? Mac(true, input)
                     : Script{{1, "0154000020" + input, "9000"}, {1, "015A000008", kMac + "9000"}};
    return Then(Then(script, mac), {{0, "A0DC000228" + input + kMac, "9000"}});
}

/* The debit up to its command, which the card answers as given. */
Script UpToDebit(bool iso, const std::string &answer = "9000", int readerResult = PP_RC_OK)
{
    return Then(Then(Then(DebitFiles(), DebitSetup(iso)), Mac(iso, kDebitMacInput)),
                DebitCommand(answer, readerResult));
}

/* A whole debit that the card carries out. */
Script Debit(bool iso)
{
    return Then(UpToDebit(iso), CertificateAndLog(iso));
}

/* After an answer that does not tell: the value file asked again, with
 * the balance the card now holds. */
Script Settled(uint32_t balance)
{
    return {{0, "A0A400F1025260", "6122"}, {0, "A0C0000022", ValueFileFci(balance)}};
}

struct DebitCase {
    const char *name;
    bool iso;
    Script debit; /* after the recognition */
    int expected;
    int logStatus = PP_LOG_WRITTEN;
    uint8_t key = 0x3F;          /* the cardholder's answer to the confirmation */
    bool debitBegun = true;      /* past the confirmation: the purse is used up */
    bool outcomeUnknown = false; /* "debit outcome unknown" in the trace */
};

void PrintTo(const DebitCase &c, std::ostream *os)
{
    *os << c.name;
}

class PurseDebitInProcess : public PurseOpen, public ::testing::WithParamInterface<DebitCase>
{
  protected:
    void Configure(const TempFolder &folder) override
    {
        trace_ = folder.file("trace.txt");
        WriteFiles(folder, "[General]\nKVP=0\n[Debug]\nFileName=" + trace_ + "\n", DebitRecords());
    }
    void SetUp() override
    {
        PurseOpen::SetUp();
        /* The cardholder's key once the amount is on the display. */
        const DebitCase &c = GetParam();
        fakeline::AckAllWithKey(PowerAnswers(CardAtr(), c.iso ? kIsoSamAtr : kProprietarySamAtr),
                                "850\x0CVALOR A DEBITAR", c.key);
    }

    std::string trace_;

    static bool Displayed(const std::string &text)
    {
        for (const std::string &t : fakeline::SentTexts())
            if (t == "850\x0C" + text)
                return true;
        return false;
    }
};

TEST_P(PurseDebitInProcess, CommandsRecordAndLog)
{
    const DebitCase &c = GetParam();
    const Script recognition = Then(UpToDirectory(c.iso ? IsoCheck() : ProprietaryCheck(), "5200"),
                                    PurseFile("6122", PurseFci(), "5200", "5230"));
    ASSERT_EQ(0, PP_iSCPower(0, 1));
    testcard::ScriptedCard card(Then(recognition, c.debit));
    GetCardRecord get{};
    get.tag = PP_GET_CARD_TAG;
    get.timeout = 30;
    get.family = 3;
    get.date = "20261224";
    ASSERT_EQ(PP_RC_OK, iPurseRecognize(&g_purseTransaction, &g_samState, &get));
    ASSERT_EQ(1000u, g_purseTransaction.state.balance);

    GuardedText output(98);
    PurseDebitRecord debit{};
    debit.tag = PP_PURSE_DEBIT_TAG;
    debit.timeout = 30;
    debit.amount = kAmount;
    debit.callerCode = kCallerCode;
    debit.dateTime = kDateTime;
    debit.output = output.data();

    EXPECT_EQ(c.expected, PP_iKCDebit(&debit));
    EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the case unsent"
                                                           : card.Unexpected().front());
    EXPECT_TRUE(Displayed("VALOR A DEBITAR\r\nR$   2,50    OK?"));
    EXPECT_EQ(c.debitBegun ? PURSE_NONE : PURSE_ON_CARD, g_purseTransaction.state.state)
        << "a debit begun, done or not, uses the purse up";
    EXPECT_TRUE(output.GuardIntact());
    EXPECT_EQ(c.outcomeUnknown,
              TempFolder::read(trace_).find("debit outcome unknown") != std::string::npos);
    const std::string record(output.data(), 98);
    if (c.expected == PP_RC_OK) {
        EXPECT_EQ(c.logStatus, debit.logStatus);
        EXPECT_EQ(750u, g_purseTransaction.state.balance);
        EXPECT_EQ("00000042", Hex(record.substr(15 + 26, 4))) << "transaction number";
        EXPECT_EQ("00000750", Hex(record.substr(15 + 42, 4))) << "balance after";
        EXPECT_EQ(c.logStatus == PP_LOG_NO_CERTIFICATE ? Repeat("0", 32)
                                                       : kCertificateFile.substr(16),
                  record.substr(15 + 46, 32))
            << "certificate";
        EXPECT_TRUE(Displayed("SALDO DISPONIVEL\r\nR$   7,50"));
    } else {
        EXPECT_EQ(1000u, g_purseTransaction.state.balance);
        EXPECT_EQ(std::string(98, ' '), record) << "no record";
    }
}

std::string DebitName(const ::testing::TestParamInfo<DebitCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Debits, PurseDebitInProcess,
                         ::testing::Values(DebitCase{"ProprietarySam", false, Debit(false), 0},
                                           DebitCase{"IsoSam", true, Debit(true), 0}),
                         DebitName);

/* A debit whose answer does not tell is settled from the card's balance
 * before the call answers; it is never sent twice. */
INSTANTIATE_TEST_SUITE_P(
    Torn, PurseDebitInProcess,
    ::testing::Values(
        DebitCase{"AnswerLostDebitCarriedOut", false,
                  Then(Then(UpToDebit(false, "", PP_RC_READER_STATUS3), Settled(750)),
                       CertificateAndLog(false)),
                  0},
        DebitCase{"AnswerLostDebitNotCarriedOut", false,
                  Then(UpToDebit(false, "", PP_RC_READER_STATUS3), Settled(1000)),
                  PP_RC_READER_STATUS3},
        DebitCase{"Answer6FxxDebitCarriedOut", true,
                  Then(Then(UpToDebit(true, "6F00"), Settled(750)), CertificateAndLog(true)), 0},
        DebitCase{"AnswerTooShortDebitCarriedOut", false,
                  Then(Then(UpToDebit(false, "90"), Settled(750)), CertificateAndLog(false)), 0},
        DebitCase{"AnswerTooShortDebitNotCarriedOut", false,
                  Then(UpToDebit(false, "90"), Settled(1000)), PURSE_RC_ANSWER_LENGTH},
        /* A memory failure may have written part of it. */
        DebitCase{"MemoryFailureSettled", false, Then(UpToDebit(false, "6581"), Settled(1000)),
                  PURSE_RC_MEMORY},
        /* Neither balance: the card cannot tell, the failure stands. */
        DebitCase{"OutcomeUnknown", false,
                  Then(UpToDebit(false, "", PP_RC_READER_STATUS3), Settled(600)),
                  PP_RC_READER_STATUS3, PP_LOG_WRITTEN, 0x3F, true, true},
        DebitCase{"OutcomeUnknownValueFileGone", false,
                  Then(UpToDebit(false, "", PP_RC_READER_STATUS3), {{0, "A0A400F1025260", "6A82"}}),
                  PP_RC_READER_STATUS3, PP_LOG_WRITTEN, 0x3F, true, true}),
    DebitName);

INSTANTIATE_TEST_SUITE_P(
    Refused, PurseDebitInProcess,
    ::testing::Values(
        /* Cancelled at the confirmation: nothing reaches the card. */
        DebitCase{
            "CancelledAtTheConfirmation", false, {}, PP_RC_CANCELLED, PP_LOG_WRITTEN, 0x3D, false},
        DebitCase{"AboveTheCardsBalance", false, DebitFiles(ValueFileFci(200)),
                  PP_RC_ABOVE_CARD_BALANCE},
        DebitCase{"NoValueFile",
                  false,
                  {{0, "A0A400F1025220", "6122"},
                   {0, "A0C0000022", KeyFileFci()},
                   {0, "A0A400F1025260", "6A82"}},
                  PP_RC_PURSE_FILES},
        /* A refusal that says the card's memory is unchanged is not asked
         * again. */
        DebitCase{"DebitRefusedByTheCard", false, UpToDebit(false, "6982"), PURSE_RC_SECURITY},
        /* After the debit nothing undoes it: a missing certificate or log
         * entry is only reported. */
        DebitCase{"NoCertificate", false,
                  Then(UpToDebit(false), {{0,
                                           "A086000008"
                                           "2612241030450000",
                                           "6982"}}),
                  0, PP_LOG_NO_CERTIFICATE},
        DebitCase{"LogEntryRefused", false,
                  [] {
                      Script s = Debit(false);
                      s.back().answer = "6A82";
                      return s;
                  }(),
                  0, PP_LOG_FAILED}),
    DebitName);

} // namespace

#endif
