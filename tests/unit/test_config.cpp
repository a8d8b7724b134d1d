/*
 * test_config.cpp - the settings read from DEZIZI.INI: defaults, clamps and
 * replacements of every key, the application table rows, the CAPK lookup
 * and the rule that a local file wins. Each test writes its file into a
 * temporary configuration folder named by PADLINK_CONFIG_DIR.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "temp_folder.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

// Gives each test an empty configuration folder and puts the global settings and application table
// back afterwards, so no test sees what another loaded.
class ConfigTest : public ::testing::Test
{
  protected:
    ConfigTest() : env_("PADLINK_CONFIG_DIR", folder_.path().c_str()) {}
    void SetUp() override
    {
        // Without a folder the tests would read some other place, so the test stops here.
        ASSERT_TRUE(folder_.ok());
        // The loaders write straight into these two globals, which the whole test program shares.
        savedSettings_ = g_settings;
        savedTable_ = g_appTable;
    }
    void TearDown() override
    {
        g_settings = savedSettings_;
        g_appTable = savedTable_;
    }

    void WriteIni(const std::string &text) const { folder_.write(CONFIG_FILE_NAME, text); }

    /* What PP_iOpen reads, in its order. */
    static void LoadAll()
    {
        // Has to come first, because the three readers below take their keys from the file it
        // settles on.
        vLocateConfigFile();
        vReadTraceSetting();
        vLoadSettings();
        vReadPinpadSettings();
    }

    // Must be declared before env_: members are built in declaration order, and the constructor
    // passes this folder's path to env_. On the way out the variable is restored before the folder
    // goes.
    TempFolder folder_;
    EnvGuard env_;
    Settings savedSettings_;
    AppTable savedTable_;
};

// An expected table row, with the AID as upper-case hexadecimal. The pointers are not owned, so
// the texts must outlive the test that compares them.
struct RowText {
    char kind;
    const char *aid;
    const char *label;
    int swipe;
};

void ExpectRows(const std::vector<RowText> &expected, const std::string &what)
{
    // A wrong count ends the comparison here, so the loop cannot index past the rows that were
    // filled. The assertion leaves only this function, and the calling test carries on.
    ASSERT_EQ(expected.size(), (size_t)g_appTable.count) << what;
    for (size_t i = 0; i < expected.size(); i++) {
        const AidEntry &row = g_appTable.rows[i];
        EXPECT_EQ(expected[i].kind, (char)row.kind) << what << " row " << i;
        // Only the first aidLength bytes are compared; the rest of the AID field is checked in the
        // ParseAidRow tests.
        EXPECT_EQ(std::string(expected[i].aid), Hex(row.aid, row.aidLength))
            << what << " row " << i;
        EXPECT_STREQ(expected[i].label, row.label) << what << " row " << i;
        EXPECT_EQ(expected[i].swipe, row.swipeInstead) << what << " row " << i;
    }
}

// The table expected whenever the file gives no first AID row, either because the [EMV] rows are
// missing or because AID01 is empty.
const std::vector<RowText> &BuiltInRows()
{
    static const std::vector<RowText> rows = {
        {'C', "A0000000031010", "KOMA", 0},
        {'D', "A0000000032010", "KOMA ELECTRON", 0},
        {'C', "A000000025", "AMEX", 1},
        {'D', "A00000000300050203", "VALE REFEICAO", 0},
        {'D', "A00000000300050202", "VALE ALIMENTACAO", 0},
    };
    return rows;
}

TEST_F(ConfigTest, DefaultsWithoutAnyFile)
{
    // Filling both globals with 0x5C first shows that the loaders write every value checked below.
    // A default of 0 or an empty text could otherwise pass merely because the memory was already
    // zero.
    memset(&g_settings, 0x5C, sizeof(g_settings));
    memset(&g_appTable, 0x5C, sizeof(g_appTable));
    LoadAll();
    EXPECT_STREQ(CONFIG_FILE_NAME, pszConfigFile());
    EXPECT_EQ(1, g_settings.port);
    EXPECT_EQ(19200u, g_settings.speed);
    EXPECT_EQ(1, g_settings.sam); /* reader 'B' */
    EXPECT_STREQ("", g_settings.traceFile);
    EXPECT_STREQ("", g_settings.hwLib);
    EXPECT_STREQ("", g_settings.device);
    EXPECT_EQ(1, g_settings.verifyExp);
    EXPECT_EQ(1, g_settings.debConf);
    EXPECT_EQ(1, g_settings.debPin);
    EXPECT_EQ(0, g_settings.kvp);
    // The country is held as two decimal digits per byte, so 0076 is stored as 00 76 and not as
    // the binary number 76.
    EXPECT_EQ(0x00, g_settings.countryCode[0]);
    EXPECT_EQ(0x76, g_settings.countryCode[1]);
    EXPECT_EQ(0x00, g_settings.appVersion[0]);
    EXPECT_EQ(0x84, g_settings.appVersion[1]);
    ExpectRows(BuiltInRows(), "built-in");
}

// The expected value comes with a function rather than a copy of the setting, because the cases
// are built before any file has been loaded.
struct KeyCase {
    const char *name;
    const char *ini;
    uint32_t (*get)();
    uint32_t expected;
};

// The SAM value is cut to its low 8 bits before it is limited to 1 to 4. So 258 becomes 2, 256
// becomes 0 and then 1, and -1 becomes 255 and then 4. Text that is not a number counts as 0 and
// also ends as 1.
uint32_t Sam()
{
    return g_settings.sam;
}
// Only the low 16 bits are kept, so 65538 gives 2. Text after the digits is ignored, and a Port
// key outside [PINPAD] has no effect.
uint32_t Port()
{
    return g_settings.port;
}
// An empty value gives the default of 19200, not 0.
uint32_t Speed()
{
    return g_settings.speed;
}
// Only the first character counts, after surrounding quotes are removed: "0" switches the check
// off, and any other text, or none, leaves it on.
uint32_t VerifyExp()
{
    return g_settings.verifyExp;
}
// Blanks before the value are skipped, so "   0" still reads as 0.
uint32_t DebConf()
{
    return g_settings.debConf;
}
uint32_t DebPin()
{
    return g_settings.debPin;
}
// The first character decides: 0 gives 0, 2 gives 2, and the other values tried, an empty one
// included, give 1. An empty key therefore differs from a missing one, which gives 0.
uint32_t Kvp()
{
    return g_settings.kvp;
}
// Joins the two bytes so that a case can be written as its digits: 00 and 32 compare as 0x0032.
uint32_t Country()
{
    return (uint32_t)(g_settings.countryCode[0] << 8 | g_settings.countryCode[1]);
}

class ConfigKeyTest : public ConfigTest, public ::testing::WithParamInterface<KeyCase>
{
};

// Runs the full load for each case, so a key is tested together with the defaults and limits
// applied after reading it.
TEST_P(ConfigKeyTest, ReadsKey)
{
    WriteIni(GetParam().ini);
    LoadAll();
    EXPECT_EQ(GetParam().expected, GetParam().get()) << GetParam().ini;
}

// The Country cases show digits being shifted in from the right. At most five characters are read
// and the last four digits remain: 12345 and 123456 both give 2345. A character that is not a
// digit counts as 0, so 7a gives 0070. A missing key gives 0076, but an empty one gives 0000.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigKeyTest,
    ::testing::Values(
        KeyCase{"SamZeroBecomesOne", "[PINPAD]\nSAM=0\n", Sam, 1},
        KeyCase{"SamNineBecomesFour", "[PINPAD]\nSAM=9\n", Sam, 4},
        KeyCase{"SamFiveBecomesFour", "[PINPAD]\nSAM=5\n", Sam, 4},
        KeyCase{"SamFour", "[PINPAD]\nSAM=4\n", Sam, 4},
        KeyCase{"SamThree", "[PINPAD]\nSAM=3\n", Sam, 3},
        KeyCase{"SamLowEightBits", "[PINPAD]\nSAM=258\n", Sam, 2},
        KeyCase{"SamLowEightBitsZero", "[PINPAD]\nSAM=256\n", Sam, 1},
        KeyCase{"SamNegative", "[PINPAD]\nSAM=-1\n", Sam, 4},
        KeyCase{"SamNotANumber", "[PINPAD]\nSAM=B\n", Sam, 1},
        KeyCase{"SamEmpty", "[PINPAD]\nSAM=\n", Sam, 1},
        KeyCase{"PortSeven", "[PINPAD]\nPort=7\n", Port, 7},
        KeyCase{"PortLowSixteenBits", "[PINPAD]\nPort=65538\n", Port, 2},
        KeyCase{"PortTrailingText", "[PINPAD]\nPort=3 ; COM3\n", Port, 3},
        KeyCase{"PortInOtherSection", "[General]\nPort=7\n", Port, 1},
        KeyCase{"SectionAndKeyWithoutCase", "[pinpad]\nPORT=4\n", Port, 4},
        KeyCase{"Speed", "[PINPAD]\nSpeed=115200\n", Speed, 115200},
        KeyCase{"SpeedEmpty", "[PINPAD]\nSpeed=\n", Speed, 19200},
        KeyCase{"VerifyExpZero", "[General]\nVerifyExp=0\n", VerifyExp, 0},
        KeyCase{"VerifyExpFirstCharacterOnly", "[General]\nVerifyExp=0ff\n", VerifyExp, 0},
        KeyCase{"VerifyExpOtherText", "[General]\nVerifyExp=N\n", VerifyExp, 1},
        KeyCase{"VerifyExpEmpty", "[General]\nVerifyExp=\n", VerifyExp, 1},
        KeyCase{"VerifyExpQuotedZero", "[General]\nVerifyExp=\"0\"\n", VerifyExp, 0},
        KeyCase{"DebConfZero", "[General]\nDebConf=0\n", DebConf, 0},
        KeyCase{"DebConfBlankThenZero", "[General]\nDebConf=   0\n", DebConf, 0},
        KeyCase{"DebPinZero", "[General]\nDebPIN=0\n", DebPin, 0},
        KeyCase{"DebPinOne", "[General]\nDebPIN=1\n", DebPin, 1},
        KeyCase{"KvpSevenGivesOne", "[General]\nKVP=7\n", Kvp, 1},
        KeyCase{"KvpTwo", "[General]\nKVP=2\n", Kvp, 2},
        KeyCase{"KvpOne", "[General]\nKVP=1\n", Kvp, 1},
        KeyCase{"KvpZero", "[General]\nKVP=0\n", Kvp, 0},
        KeyCase{"KvpEmptyGivesOne", "[General]\nKVP=\n", Kvp, 1},
        KeyCase{"KvpFirstCharacter", "[General]\nKVP=20\n", Kvp, 2},
        KeyCase{"CountryDefault", "[EMV]\nAID01=\n", Country, 0x0076},
        KeyCase{"CountryThreeDigits", "[EMV]\nCountry=032\n", Country, 0x0032},
        KeyCase{"CountryFourDigits", "[EMV]\nCountry=1234\n", Country, 0x1234},
        KeyCase{"CountryHigherDigitsLost", "[EMV]\nCountry=12345\n", Country, 0x2345},
        KeyCase{"CountryFiveCharactersRead", "[EMV]\nCountry=123456\n", Country, 0x2345},
        KeyCase{"CountryNonDigitIsZero", "[EMV]\nCountry=7a\n", Country, 0x0070},
        KeyCase{"CountryEmpty", "[EMV]\nCountry=\n", Country, 0x0000}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

TEST_F(ConfigTest, TextKeys)
{
    const std::string longName(300, 'n');
    WriteIni("[Debug]\nFileName=" + longName +
             "\n[General]\nHwLib=serialdrv.so\n"
             "BINFile=bins.txt\n[PINPAD]\nDevice=/dev/ttyUSB3\n");
    LoadAll();
    // The long name must be cut to leave room for the terminating zero, without spilling into the
    // settings next to it.
    EXPECT_EQ(longName.substr(0, SETTING_PATH_SIZE - 1), std::string(g_settings.traceFile));
    EXPECT_STREQ("serialdrv.so", g_settings.hwLib);
    EXPECT_STREQ("/dev/ttyUSB3", g_settings.device);
}

// A setting missing from the second file must return to its default instead of keeping the value
// of the first load.
TEST_F(ConfigTest, EveryOpenReadsTheFileAnew)
{
    WriteIni("[Debug]\nFileName=first.log\n[General]\nKVP=2\n[EMV]\nAID01=C,ONE,A0000000041010\n"
             "[PINPAD]\nPort=5\n");
    LoadAll();
    EXPECT_STREQ("first.log", g_settings.traceFile);
    EXPECT_EQ(2, g_settings.kvp);
    ASSERT_EQ(1, g_appTable.count);

    // Leaves out KVP, Port and the [EMV] section on purpose; the checks after the reload show that
    // 2, 5 and the single AID row are all gone.
    WriteIni("[Debug]\nFileName=second.log\n");
    LoadAll();
    EXPECT_STREQ("second.log", g_settings.traceFile);
    EXPECT_EQ(0, g_settings.kvp);
    EXPECT_EQ(1, g_settings.port);
    ExpectRows(BuiltInRows(), "after a file without [EMV]");
}

// The body is written under an [EMV] heading by the test. An empty rows list means the table must
// end up with no rows, not with the built-in ones.
struct TableCase {
    const char *name;
    std::string emv; /* body of the [EMV] section */
    std::vector<RowText> rows;
};

// Makes consecutive keys from AID01 on. Row 3, for example, is labelled ROW3 and has an AID ending
// in 00003; the AID is 14 characters, or 7 bytes, long.
std::string ManyRows(int count)
{
    std::string text;
    for (int n = 1; n <= count; n++) {
        char line[64];
        snprintf(line, sizeof(line), "AID%02d=D,ROW%d,A00000000%05d\n", n, n, n);
        text += line;
    }
    return text;
}

std::vector<RowText> ManyRowsExpected(int count)
{
    /* The texts live as long as the test program. */
    static std::string aids[APP_TABLE_MAX], labels[APP_TABLE_MAX];
    std::vector<RowText> rows;
    // Stops at APP_TABLE_MAX as well as at count, because the two arrays of texts have no more
    // room than that.
    for (int n = 1; n <= count && n <= APP_TABLE_MAX; n++) {
        char aid[32];
        snprintf(aid, sizeof(aid), "A00000000%05d", n);
        aids[n - 1] = aid;
        labels[n - 1] = "ROW" + std::to_string(n);
        // RowText keeps only pointers, so they must point into the static arrays. Pointers to the
        // local buffer would dangle once this function returned.
        rows.push_back({'D', aids[n - 1].c_str(), labels[n - 1].c_str(), 0});
    }
    return rows;
}

class AppTableTest : public ConfigTest, public ::testing::WithParamInterface<TableCase>
{
};

TEST_P(AppTableTest, BuildsRows)
{
    // The case supplies only the rows, and this heading places them in the right section.
    WriteIni("[EMV]\n" + GetParam().emv);
    LoadAll();
    ExpectRows(GetParam().rows, GetParam().name);
}

// Reading goes on from AID01 until a key is missing or empty. A malformed row is dropped but its
// key is used up, so AID03 can become the second row after a bad AID02. The built-in rows stay
// only when AID01 itself is missing or empty; a malformed AID01 alone leaves an empty table. An
// AID needs 10 to 33 characters, and the odd 33rd is dropped to give 16 bytes. Labels take up to
// 14 characters, and a run of commas separates like one.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppTableTest,
    ::testing::Values(
        TableCase{
            "Example", "AID01=C,KOMA,A0000000031010,0\n", {{'C', "A0000000031010", "KOMA", 0}}},
        TableCase{"MalformedFirstRowEmptiesTable", "AID01=C,KOMA\n", {}},
        TableCase{"EmptyFirstRowKeepsBuiltIn", "AID01=\nAID02=C,KOMA,A0000000031010\n",
                  BuiltInRows()},
        TableCase{"GapEndsTable",
                  "AID01=C,ONE,A0000000031010\nAID03=D,THREE,A0000000032010\n",
                  {{'C', "A0000000031010", "ONE", 0}}},
        TableCase{"RejectedRowUsesItsKey",
                  "AID01=C,ONE,A0000000031010\nAID02=D,BAD,A000\nAID03=D,THREE,A0000000032010\n",
                  {{'C', "A0000000031010", "ONE", 0}, {'D', "A0000000032010", "THREE", 0}}},
        TableCase{"Label15Rejected", "AID01=C,ABCDEFGHIJKLMNO,A0000000031010\n", {}},
        TableCase{"Label14Accepted",
                  "AID01=C,ABCDEFGHIJKLMN,A0000000031010\n",
                  {{'C', "A0000000031010", "ABCDEFGHIJKLMN", 0}}},
        TableCase{"Aid33CharactersGives16Bytes",
                  "AID01=C,LONG,A0000000031010112233445566778899F\n",
                  {{'C', "A0000000031010112233445566778899", "LONG", 0}}},
        TableCase{
            "Aid34CharactersRejected", "AID01=C,LONG,A0000000031010112233445566778899FF\n", {}},
        TableCase{"Aid10CharactersAccepted",
                  "AID01=C,SHORT,A000000025\n",
                  {{'C', "A000000025", "SHORT", 0}}},
        TableCase{"Aid9CharactersRejected", "AID01=C,SHORT,A00000002\n", {}},
        TableCase{"CommaRuns",
                  "AID01=,,C,,KOMA,,A0000000031010,,1\n",
                  {{'C', "A0000000031010", "KOMA", 1}}},
        TableCase{"SwipeFlagFirstCharacter",
                  "AID01=C,A,A0000000031010,x\nAID02=C,B,A0000000031010,00\n"
                  "AID03=C,C,A0000000031010,1,extra,fields\n",
                  {{'C', "A0000000031010", "A", 1},
                   {'C', "A0000000031010", "B", 0},
                   {'C', "A0000000031010", "C", 1}}},
        TableCase{"KindFirstCharacter",
                  "AID01=Credit,K,A0000000031010\n",
                  {{'C', "A0000000031010", "K", 0}}},
        TableCase{"OnlyCommas", "AID01=,,,\n", {}},
        TableCase{"KeyWithoutCase",
                  "aid01=D,LOWER,A0000000032010\n",
                  {{'D', "A0000000032010", "LOWER", 0}}},
        TableCase{"TenRowsAtMost", ManyRows(12), ManyRowsExpected(10)}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return std::string(info.param.name); });

TEST(ParseAidRow, RejectsWithoutTouchingTheRow)
{
    // Each text fails at a different point: no fields, missing label or AID, an AID of 8
    // characters where 10 are needed, and a label of 15 where 14 is the limit.
    const char *rejected[] = {
        "",
        ",,,",
        "C",
        "C,",
        "C,LABEL",
        "C,LABEL,",
        "C,LABEL,A0000000",
        "C,FIFTEEN_CHARS__,A0000000031010",
    };
    for (const char *value : rejected) {
        AidEntry row;
        memset(&row, 0x5C, sizeof(row));
        EXPECT_EQ(0, iParseAidRow(value, &row)) << value;
        // Looks at every byte of the row, so a parser that stored the kind or label before finding
        // a bad AID would be caught.
        for (size_t i = 0; i < sizeof(row); i++) {
            ASSERT_EQ(0x5C, ((const uint8_t *)&row)[i]) << value << " changed byte " << i;
        }
    }
}

TEST(ParseAidRow, AcceptedRowIsComplete)
{
    AidEntry row;
    // The 0x5C filling makes the check of the tenth AID byte meaningful: the parser has to clear
    // the unused part itself.
    memset(&row, 0x5C, sizeof(row));
    ASSERT_EQ(1, iParseAidRow("D,VALE,A00000000300050202,1", &row));
    EXPECT_EQ('D', row.kind);
    // The 18 hexadecimal characters make 9 bytes, so aid[9] is the first unused one.
    EXPECT_EQ(9, row.aidLength);
    EXPECT_EQ("A00000000300050202", Hex(row.aid, row.aidLength));
    EXPECT_EQ(0, row.aid[9]) << "unused AID bytes are cleared";
    EXPECT_STREQ("VALE", row.label);
    EXPECT_EQ(1, row.swipeInstead);
}

// When expected is 0 the modulus and exponent texts are not looked at; the test checks instead
// that the outputs were left alone.
struct CapkCase {
    const char *name;
    std::string section; /* body of the key's section */
    int expected;
    std::string modulus, exponent; /* hexadecimal, when found */
};

/* Mod00, Mod01 ... each of the given number of hexadecimal characters,
 * filled with the pair "k0" of its index so each part is recognisable. */
std::string ModLines(const std::vector<int> &sizes, std::string *modulus = nullptr)
{
    std::string text;
    for (size_t k = 0; k < sizes.size(); k++) {
        char key[32], pair[3];
        snprintf(key, sizeof(key), "Mod%02zu=", k);
        snprintf(pair, sizeof(pair), "%X0", (unsigned)(k % 16));
        std::string value;
        // Whole pairs are added until the size is reached or passed, then the text is cut. For
        // size 9 it grows to 10 characters and loses the last one.
        while ((int)value.size() < sizes[k]) {
            value += pair;
        }
        value.resize((size_t)sizes[k]);
        text += key + value + "\n";
        // Collects only complete pairs, as the reader should: a part of 9 characters adds 8 to the
        // expected modulus. The 64-character limit on a value is not applied here, so the case
        // with 80 characters asks for Modulus({64}).
        if (modulus != nullptr) {
            *modulus += value.substr(0, value.size() / 2 * 2);
        }
    }
    return text;
}

std::string Modulus(const std::vector<int> &sizes)
{
    std::string modulus;
    ModLines(sizes, &modulus);
    return modulus;
}

class CapkTest : public ConfigTest, public ::testing::WithParamInterface<CapkCase>
{
};

TEST_P(CapkTest, ReadsKey)
{
    const CapkCase &c = GetParam();
    // The section name is the five RID bytes followed by the key index, 99 here. The second
    // section, for index 98, holds a different modulus, so reading the wrong key or running on
    // into the next section would show.
    WriteIni("[A00000000399]\n" + c.section + "[A00000000398]\nExp=03\nMod00=1122\n");
    const uint8_t rid[5] = {0xA0, 0x00, 0x00, 0x00, 0x03};
    // Larger than the 248-byte limit, so there is still a filled byte to examine after the longest
    // accepted modulus.
    uint8_t modulus[260], exponent[4];
    memset(modulus, 0x5C, sizeof(modulus));
    memset(exponent, 0x5C, sizeof(exponent));
    uint16_t modulusLength = 0x5C5C, exponentLength = 0x5C5C;
    EXPECT_EQ(c.expected, iReadCapk(rid, 0x99, modulus, &modulusLength, exponent, &exponentLength));
    if (c.expected == 1) {
        EXPECT_EQ(c.modulus, Hex(modulus, modulusLength));
        EXPECT_EQ(c.exponent, Hex(exponent, exponentLength));
        EXPECT_EQ(0x5C, modulus[modulusLength]) << "written past the modulus";
    } else {
        // A rejected key must not leave part of a modulus or a length behind, even when the fault
        // appears only in the last part.
        EXPECT_EQ(0x5C5C, modulusLength) << "outputs untouched when not configured";
        EXPECT_EQ(0x5C5C, exponentLength);
        EXPECT_EQ(0x5C, modulus[0]);
    }
}

// Two characters make a byte: seven parts of 64 and one of 48 give 496 characters, exactly 248
// bytes, while a last part of 50 gives 249 and is refused. The exponent is required and may have
// up to 3 bytes, but a key without any Mod line is still found, with a length of 0. The parts end
// at the first missing or empty number, so Mod02 is ignored when Mod01 is absent.
INSTANTIATE_TEST_SUITE_P(
    Keys, CapkTest,
    ::testing::Values(
        CapkCase{"Limit248Bytes", "Exp=03\n" + ModLines({64, 64, 64, 64, 64, 64, 64, 48}), 1,
                 Modulus({64, 64, 64, 64, 64, 64, 64, 48}), "03"},
        CapkCase{"Over248Bytes", "Exp=03\n" + ModLines({64, 64, 64, 64, 64, 64, 64, 64}), 0, "",
                 ""},
        CapkCase{"Over248ByOneByte", "Exp=03\n" + ModLines({64, 64, 64, 64, 64, 64, 64, 50}), 0, "",
                 ""},
        CapkCase{"ValueCutAt64Characters", "Exp=03\n" + ModLines({80}), 1, Modulus({64}), "03"},
        CapkCase{"OddCharacterIgnored", "Exp=010001\n" + ModLines({9, 4}), 1, Modulus({8, 4}),
                 "010001"},
        CapkCase{"ExponentThreeBytes", "Exp=010001\nMod00=C0FFEE\n", 1, "C0FFEE", "010001"},
        CapkCase{"ExponentFourBytesRejected", "Exp=01000100\nMod00=C0FFEE\n", 0, "", ""},
        CapkCase{"ExponentOnly", "Exp=03\n", 1, "", "03"},
        CapkCase{"NoExponent", "Mod00=C0FFEE\n", 0, "", ""},
        CapkCase{"EmptyExponent", "Exp=\nMod00=C0FFEE\n", 0, "", ""},
        CapkCase{"GapEndsModulus", "Exp=03\nMod00=1111\nMod02=2222\n", 1, "1111", "03"},
        CapkCase{"EmptyPartEndsModulus", "Exp=03\nMod00=1111\nMod01=\nMod02=2222\n", 1, "1111",
                 "03"}),
    [](const ::testing::TestParamInfo<CapkCase> &info) { return std::string(info.param.name); });

TEST_F(ConfigTest, CapkSectionFoundWithoutCase)
{
    WriteIni("[a00000000399]\nexp=03\nmod00=ABCD\n");
    const uint8_t rid[5] = {0xA0, 0x00, 0x00, 0x00, 0x03};
    uint8_t modulus[248], exponent[3];
    uint16_t modulusLength = 0, exponentLength = 0;
    ASSERT_EQ(1, iReadCapk(rid, 0x99, modulus, &modulusLength, exponent, &exponentLength));
    EXPECT_EQ("ABCD", Hex(modulus, modulusLength));
    // Only index 99 is in the file, so asking for 98 must find nothing.
    EXPECT_EQ(0, iReadCapk(rid, 0x98, modulus, &modulusLength, exponent, &exponentLength));
}

/*
 * The local file rule latches for the life of the process, so it is run in
 * a child process. Bits of the exit code tell which check failed.
 */
int RunLocalFileRule()
{
    int failures = 0;
    TempFolder local, elsewhere;
    local.write(CONFIG_FILE_NAME, "[PINPAD]\nPort=7\n");
    // 0x40 marks a failed preparation, apart from the four bits used by the checks.
    if (chdir(local.path().c_str()) != 0) {
        return 0x40;
    }
    /* The folder named by PADLINK_CONFIG_DIR holds Port=3. */
    vLocateConfigFile();
    vReadPinpadSettings();
    if (strcmp(pszConfigFile(), "./" CONFIG_FILE_NAME) != 0) {
        failures |= 0x01;
    }
    if (g_settings.port != 7) {
        failures |= 0x02;
    }
    /* Once found, the local path stays even where no local file is. */
    if (chdir(elsewhere.path().c_str()) != 0) {
        return 0x40;
    }
    vLocateConfigFile();
    vLoadSettings();
    vReadPinpadSettings();
    if (strcmp(pszConfigFile(), "./" CONFIG_FILE_NAME) != 0) {
        failures |= 0x04;
    }
    // Port must be the default 1. A 7 would mean that the old value was kept, and a 3 that the
    // search had gone back to the configuration folder.
    if (g_settings.port != 1) {
        failures |= 0x08;
    }
    return failures;
}

TEST_F(ConfigTest, LocalFileWinsAndStays)
{
    WriteIni("[PINPAD]\nPort=3\n");
    // The child process keeps the latched path and the changed working directory to itself.
    // RunLocalFileRule has returned before _exit is called, so its temporary folders are already
    // cleaned up, and _exit then skips the exit handlers inherited from the test program.
    EXPECT_EXIT(_exit(RunLocalFileRule()), ::testing::ExitedWithCode(0), "");

    /* This process has seen no local file: the configuration folder. */
    vLocateConfigFile();
    // This part depends on the working directory of the test run holding no DEZIZI.INI, since a
    // local file would win here too.
    vReadPinpadSettings();
    EXPECT_STREQ(CONFIG_FILE_NAME, pszConfigFile());
    EXPECT_EQ(3, g_settings.port);
}

} // namespace
