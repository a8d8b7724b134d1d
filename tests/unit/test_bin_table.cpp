/*
 * test_bin_table.cpp - the BIN table: its check value, loading from the
 * file named by [General] BINFile (lengths, check value, the built-in row,
 * a retry after a refused file) and the byte-by-byte range lookup.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "config/config.h"
#include "temp_folder.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;

/* The rows followed by their check value, high byte first. */
Bytes WithCheck(const Bytes &rows)
{
    // Without rows the check value is 0, giving the two-byte file 00 00; the built-in row has
    // 0x14D4 and gets 14 D4 appended.
    uint16_t crc = uiBinCrc(rows.data(), (int32_t)rows.size());
    return Cat(rows, Bytes{(uint8_t)(crc >> 8), (uint8_t)(crc & 0xFF)});
}

std::string Text(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string RowHex(const BinRow &row)
{
    // Shows the row's raw memory, so the expected texts rely on BinRow being seven bytes without
    // padding: three of low bound, three of high bound and the flags.
    return SpacedHex(reinterpret_cast<const uint8_t *>(&row), sizeof row);
}

TEST(BinCrc, KnownValues)
{
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(0xF56A, uiBinCrc(abc.data(), 3));
    EXPECT_EQ(0x14D4, uiBinCrc(H("40 00 00 49 99 99 06").data(), 7));
    EXPECT_EQ(0x0000, uiBinCrc(abc.data(), 0));
    EXPECT_EQ(0x0000, uiBinCrc(nullptr, 0));
}

// Loading works on the process-wide g_settings and g_binTable, so both are saved before each test
// and put back after it. A count of -1 marks a table not yet loaded; without it iBinTableLoad()
// would keep the rows it has and not read the test's file.
class BinTableTest : public ::testing::Test
{
  protected:
    BinTableTest() : env_("PADLINK_CONFIG_DIR", folder_.path().c_str()) {}
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        savedSettings_ = g_settings;
        savedTable_ = g_binTable;
        g_binTable.count = -1;
    }
    void TearDown() override
    {
        g_settings = savedSettings_;
        g_binTable = savedTable_;
    }

    /* DEZIZI.INI naming the BIN file in the temporary folder. */
    void NameBinFile(const std::string &name) const
    {
        folder_.write(CONFIG_FILE_NAME, "[General]\nBINFile=" + folder_.file(name) + "\n");
    }
    void WriteBinFile(const Bytes &bytes) const { folder_.write("bins.bin", Text(bytes)); }

    // Declared before env_, so the path exists when the guard sets the variable, and the variable
    // is restored before the folder is removed.
    TempFolder folder_;
    EnvGuard env_;
    Settings savedSettings_;
    BinTable savedTable_;
};

TEST_F(BinTableTest, BuiltInRowWithoutAFile)
{
    struct Case {
        const char *name;
        std::string ini;
    };
    const Case cases[] = {
        {"NoConfigFile", ""},
        {"NoBinFileKey", "[General]\nKVP=1\n"},
        {"EmptyBinFile", "[General]\nBINFile=\n"},
        {"FileMissing", "[General]\nBINFile=" + folder_.file("absent.bin") + "\n"},
    };
    for (const Case &c : cases) {
        // The count left by the previous case would stop iBinTableLoad() from looking at the new
        // configuration.
        g_binTable.count = -1;
        // An empty text stands for no configuration file at all, not for an empty one.
        if (c.ini.empty())
            unlink(folder_.file(CONFIG_FILE_NAME).c_str());
        else
            folder_.write(CONFIG_FILE_NAME, c.ini);
        EXPECT_EQ(1, iBinTableLoad()) << c.name;
        ASSERT_EQ(1, g_binTable.count) << c.name;
        EXPECT_EQ("40 00 00 49 99 99 06", RowHex(g_binTable.rows[0])) << c.name;
    }
}

TEST_F(BinTableTest, FileLengthsAndCheckValue)
{
    Bytes twentyRows;
    // Row i runs from 10 i 00 to 10 i 99, so a row can be told by its second byte; the last, i =
    // 19, has 0x13 there.
    for (int i = 0; i < BIN_ROWS_MAX; i++)
        twentyRows = Cat(twentyRows, Bytes{0x10, (uint8_t)i, 0x00, 0x10, (uint8_t)i, 0x99, 0x01});
    // The largest file: 20 rows of 7 bytes and 2 check bytes make 142.
    const Bytes full = WithCheck(twentyRows);
    Bytes badCheck = WithCheck(H("40 00 00 49 99 99 06"));
    // Spoils the low check byte: D4 becomes D5.
    badCheck.back() ^= 0x01;

    struct Case {
        const char *name;
        Bytes file;
        int loaded;
        // 0 is a loaded table without rows, which the built-in row does not replace; -1 means the
        // file was refused and the table is still not loaded.
        int count;
    };
    // A file of n rows has 7n + 2 bytes, so 2, 9, 16 and 142 load here, while the 10 bytes are
    // refused although their first nine alone would load. The 150-byte file loads because its
    // first 142 bytes are a complete table.
    const Case cases[] = {
        {"NoRows", H("00 00"), 1, 0},
        {"BuiltInRowAsAFile", H("40 00 00 49 99 99 06 14 D4"), 1, 1},
        {"TwoRows", WithCheck(H("40 00 00 40 99 99 01 50 00 00 59 99 99 04")), 1, 2},
        {"TwentyRows", full, 1, 20},
        {"LongerFileJudgedByItsStart", Cat(full, H("DE AD BE EF 01 02 03 04")), 1, 20},
        {"EmptyFile", Bytes{}, 0, -1},
        {"OneByte", H("00"), 0, -1},
        {"TenBytes", H("40 00 00 49 99 99 06 14 D4 00"), 0, -1},
        {"CheckValueLowByteFirst", H("40 00 00 49 99 99 06 D4 14"), 0, -1},
        {"CheckValueWrong", badCheck, 0, -1},
        /* 143 bytes: the 142 read end one byte before the check value. */
        {"CheckValueBeyondTheReadLimit", Cat(H("00"), full), 0, -1},
    };
    NameBinFile("bins.bin");
    for (const Case &c : cases) {
        g_binTable.count = -1;
        WriteBinFile(c.file);
        EXPECT_EQ(c.loaded, iBinTableLoad()) << c.name;
        EXPECT_EQ(c.count, g_binTable.count) << c.name;
    }

    /* The rows are kept as read, in file order. */
    g_binTable.count = -1;
    WriteBinFile(Cat(full, H("DE AD BE EF 01 02 03 04")));
    ASSERT_EQ(1, iBinTableLoad());
    // The first and the last row together show that the extra bytes displaced nothing.
    EXPECT_EQ("10 00 00 10 00 99 01", RowHex(g_binTable.rows[0]));
    EXPECT_EQ("10 13 00 10 13 99 01", RowHex(g_binTable.rows[19]));
}

TEST_F(BinTableTest, RefusedFileIsRetriedAndALoadedTableKept)
{
    const Bytes good = WithCheck(H("45 14 16 45 14 20 01"));
    Bytes bad = good;
    // Spoils the high check byte, where the case CheckValueWrong spoils the low one.
    bad[bad.size() - 2] ^= 0x80;

    NameBinFile("bins.bin");
    WriteBinFile(bad);
    EXPECT_EQ(0, iBinTableLoad());
    // The second call must fail as well: a refusal neither counts as loaded nor falls back to the
    // built-in row.
    EXPECT_EQ(0, iBinTableLoad());
    EXPECT_EQ(-1, g_binTable.count);

    WriteBinFile(good);
    EXPECT_EQ(1, iBinTableLoad());
    ASSERT_EQ(1, g_binTable.count);
    // 45 14 18 fits the row because its third byte lies between 16 and 20.
    EXPECT_EQ(0x01, iBinLookup("4514180000000000"));

    /* Once loaded, the file is not read again. */
    WriteBinFile(bad);
    // The file now on disk is one that loading refuses, so a result of 1 can only come from the
    // kept table.
    EXPECT_EQ(1, iBinTableLoad());
    EXPECT_EQ(1, g_binTable.count);
    EXPECT_EQ(0x01, iBinLookup("4514180000000000"));
}

TEST_F(BinTableTest, LookupComparesEachByteOnItsOwn)
{
    // Fills the table directly, so the lookup is checked apart from loading. A failed assertion
    // leaves only the lambda, not the test.
    auto setRows = [](const Bytes &rows) {
        ASSERT_EQ(0u, rows.size() % sizeof(BinRow));
        // An empty vector may return a null data(), which memcpy must not be given even for 0
        // bytes.
        if (!rows.empty())
            memcpy(g_binTable.rows, rows.data(), rows.size());
        g_binTable.count = (int16_t)(rows.size() / sizeof(BinRow));
    };
    struct Case {
        const char *name;
        Bytes rows;
        const char *pan;
        int flags;
    };
    const Bytes builtIn = H("40 00 00 49 99 99 06");
    // The bounds are compared byte by byte, not as one number: 401612 lies between 401500 and
    // 402500, yet it misses because its third byte 12 is above 00. 402000 fits in all three bytes.
    const Bytes split = H("40 15 00 40 25 00 01");
    // 451418 fits both rows and takes the flags 01 of the first; 451500 fails the first on its
    // second byte, 15 against 14, and takes 04 from the second.
    const Bytes overlapping = H("45 14 16 45 14 20 01  45 00 00 45 99 99 04");
    const Case cases[] = {
        {"LowBound", split, "4015000000000000", 0x01},
        {"InsideEveryByte", split, "4020001234567890", 0x01},
        {"HighBound", split, "4025000000000000", 0x01},
        {"LastByteAboveItsBound", split, "4016120000000000", 0x00},
        {"MiddleByteBelowItsBound", split, "4014000000000000", 0x00},
        {"FirstRowWins", overlapping, "4514180000000000", 0x01},
        {"SecondRowWhenTheFirstMisses", overlapping, "4515000000000000", 0x04},
        {"NoRowMatches", overlapping, "4600000000000000", 0x00},
        {"BuiltInRowTop", builtIn, "4999990000000000", 0x06},
        {"BuiltInRowBottom", builtIn, "4000000000000000", 0x06},
        {"AboveTheBuiltInRow", builtIn, "5000000000000000", 0x00},
        {"BelowTheBuiltInRow", builtIn, "3999999999999999", 0x00},
        {"EmptyTable", Bytes{}, "4000000000000000", 0x00},
    };
    for (const Case &c : cases) {
        setRows(c.rows);
        EXPECT_EQ(c.flags, iBinLookup(c.pan)) << c.name;
    }

    /* A table that never loaded matches nothing. */
    setRows(builtIn);
    // The rows stay in place and 45 00 00 would fit the built-in one, so only the count can make
    // the result 0.
    g_binTable.count = -1;
    EXPECT_EQ(0, iBinLookup("4500000000000000"));
}

TEST_F(BinTableTest, ShortPanIsNotReadPastItsEnd)
{
    // Both rows have equal bounds, so they match only if missing digits count as 0: "4" becomes 40
    // 00 00 and "451" becomes 45 10 00. The empty number fits neither row.
    memcpy(g_binTable.rows, H("40 00 00 40 00 00 02  45 10 00 45 10 00 04").data(), 14);
    g_binTable.count = 2;
    /* Exact-size heap copies, so that a read past the NUL is caught. */
    const char *pans[] = {"4", "451", ""};
    const int expected[] = {0x02, 0x04, 0x00};
    for (int i = 0; i < 3; i++) {
        std::vector<char> pan(pans[i], pans[i] + strlen(pans[i]) + 1);
        EXPECT_EQ(expected[i], iBinLookup(pan.data())) << "'" << pans[i] << "'";
    }
    EXPECT_EQ(0, iBinLookup(nullptr));
}

} // namespace
