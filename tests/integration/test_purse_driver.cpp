/*
 * test_purse_driver.cpp - the purse parameter driver named by DEDOVADI.INI
 * [KCB] Driver32, with the substitute driver built beside the library:
 * records by kind and key, the caller's buffer size, the results without a
 * driver or without an entry point, the mode, the places the driver is
 * loaded from, and the unload by PP_iClose (padsim gives the connection to
 * close).
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/driver.h"
#include "trace/trace.h"

namespace
{

const std::string kDriversDir = PADLINK_TEST_DRIVERS_DIR;

std::string DriverPath(const std::string &variant)
{
    return kDriversDir + "/lib" + variant + ".so";
}

/* Records in the substitute driver's format: kind, key (keyed kinds),
 * record text. */
const char kRecords[] = "# purse records for the tests\n"
                        "@MODE=0\n"
                        "LL00AB\n"
                        "OO009862,R$  .1\r\n"
                        "NAN0571A2B00010200CARTEIRA DEMO   80001010500000000000000000030\n"
                        "NBN0571A2C00030400PRESENTE DEMO   00000000000000000000000000000\n"
                        "NAsecond record of key A, never reached\n"
                        "XX001\n"
                        "TT0012\n"
                        "??00123456789012345\n"
                        "QQ00000LOJA\n";

class PurseDriverTest : public PadsimFixture
{
  protected:
    void SetUp() override
    {
        PadsimFixture::SetUp();
        setenv("KCBDRV_RECORDS", TempPath("records.txt").c_str(), 1);
        WriteRecords(kRecords);
    }
    void TearDown() override
    {
        vKcbUnload();
        unsetenv("KCBDRV_RECORDS");
        PadsimFixture::TearDown();
    }

    void WriteFile(const std::string &name, const std::string &text) const
    {
        std::ofstream out(TempPath(name), std::ios::binary | std::ios::trunc);
        out << text;
    }
    void WriteRecords(const std::string &text) const { WriteFile("records.txt", text); }
    void NameDriver(const std::string &path) const
    {
        WriteFile(DRIVER_CONFIG_FILE, "[KCB]\nDriver32=" + path + "\n");
    }

    /* Reads one record into a buffer of `size` bytes followed by guard
     * bytes; the guard must come back untouched. */
    int Read(char kind, char key, int16_t size, std::string *text)
    {
        const int guard = 16;
        std::vector<char> buffer((size_t)(size > 0 ? size : 0) + guard, '#');
        int r = iKcbReadParameter(kind, key, size, buffer.data());
        for (size_t i = (size_t)(size > 0 ? size : 0); i < buffer.size(); i++)
            EXPECT_EQ('#', buffer[i]) << "written past the buffer at " << i;
        if (text != nullptr)
            *text = r == 0 ? std::string(buffer.data(), strnlen(buffer.data(), (size_t)size)) : "";
        return r;
    }
};

TEST_F(PurseDriverTest, RecordsByKindAndKey)
{
    NameDriver(DriverPath("kcbdrv"));
    struct Case {
        char kind, key;
        int16_t size;
        const char *text; /* null: the driver has no such record */
    };
    const Case cases[] = {
        {'L', 0, 20, "L00AB"},
        {'O', 0, 15, "O009862,R$  .1"}, /* a CRLF line end is not part of it */
        {'N', 'A', 70, "N0571A2B00010200CARTEIRA DEMO   80001010500000000000000000030"},
        {'N', 'B', 70, "N0571A2C00030400PRESENTE DEMO   00000000000000000000000000000"},
        {'X', 0, 20, "X001"},
        {'T', 0, 6, "T0012"},
        {'?', 0, 20, "?00123456789012345"},
        {'Q', 0, 11, "Q00000LOJA"},
        {'N', 'C', 70, nullptr}, /* key not in the file */
        {'N', 0, 70, nullptr},   /* a keyed kind needs its key */
        {'L', 'A', 20, nullptr}, /* a single-record kind has no keys */
        {'W', '1', 255, nullptr},
        {'#', 0, 20, nullptr}, /* comment lines are no records */
        {'@', 0, 20, nullptr}, /* nor is the mode line */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("kind ") + c.kind + " key " + (c.key ? c.key : '0'));
        std::string text;
        int r = Read(c.kind, c.key, c.size, &text);
        if (c.text) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(c.text, text);
        } else {
            EXPECT_NE(0, r);
            EXPECT_NE(PP_RC_DRIVER_LOAD, r);
            EXPECT_NE(PP_RC_DRIVER_FUNCTION, r);
        }
    }

    /* The file is read at every call: a changed record is seen at once. */
    WriteRecords("TT0099\n");
    std::string text;
    EXPECT_EQ(0, Read('T', 0, 6, &text));
    EXPECT_EQ("T0099", text);
    EXPECT_NE(0, Read('L', 0, 20, nullptr));

    /* Without its records file the driver answers, with a failure. */
    unsetenv("KCBDRV_RECORDS");
    int r = Read('T', 0, 6, nullptr);
    EXPECT_NE(0, r);
    EXPECT_NE(PP_RC_DRIVER_LOAD, r);
}

TEST_F(PurseDriverTest, CallersBufferSizeIsRespected)
{
    NameDriver(DriverPath("kcbdrv"));
    struct Case {
        int16_t size;
        bool fits;
    };
    /* "T0012": five characters and the NUL. */
    for (const Case &c : {Case{6, true}, Case{7, true}, Case{5, false}, Case{1, false},
                          Case{0, false}, Case{-1, false}}) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string text;
        int r = Read('T', 0, c.size, &text);
        if (c.fits) {
            EXPECT_EQ(0, r);
            EXPECT_EQ("T0012", text);
        } else {
            EXPECT_NE(0, r);
        }
    }

    /* Longer records through a short buffer: refused whole, never cut. */
    std::string text;
    EXPECT_NE(0, Read('N', 'A', 61, &text));
    EXPECT_EQ(0, Read('N', 'A', 62, &text));
    EXPECT_EQ(61u, text.size());
}

TEST_F(PurseDriverTest, NoDriverOrNoEntryPoint)
{
    struct Case {
        const char *name;
        std::string ini; /* empty: no DEDOVADI.INI */
        int readResult;
        int mode;
    };
    const Case cases[] = {
        {"NoConfigFile", "", PP_RC_DRIVER_LOAD, 0},
        {"NoDriverKey", "[KCB]\nOther=1\n", PP_RC_DRIVER_LOAD, 0},
        {"EmptyDriver32", "[KCB]\nDriver32=\n", PP_RC_DRIVER_LOAD, 0},
        {"DriverDoesNotExist", "[KCB]\nDriver32=" + DriverPath("no-such-driver") + "\n",
         PP_RC_DRIVER_LOAD, 0},
        {"NotALibrary", "[KCB]\nDriver32=" + TempPath("records.txt") + "\n", PP_RC_DRIVER_LOAD, 0},
        {"NoReadParameter", "[KCB]\nDriver32=" + DriverPath("kcbdrv_noread") + "\n",
         PP_RC_DRIVER_FUNCTION, 1},
        {"NoGetMode", "[KCB]\nDriver32=" + DriverPath("kcbdrv_nomode") + "\n", 0, 0},
    };
    WriteRecords("@MODE=1\nTT0012\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vKcbUnload();
        if (c.ini.empty())
            std::remove(TempPath(DRIVER_CONFIG_FILE).c_str());
        else
            WriteFile(DRIVER_CONFIG_FILE, c.ini);
        char buffer[6] = "-----";
        EXPECT_EQ(c.readResult, iKcbReadParameter('T', 0, sizeof buffer, buffer));
        if (c.readResult != 0) {
            EXPECT_STREQ("-----", buffer);
        }
        EXPECT_EQ(c.mode, iKcbGetMode());
    }
}

/* Driver32 is loaded by a full path only: an absolute name as given, a
 * plain name from the configuration folder (where DEDOVADI.INI is); a copy
 * in the current folder is never picked up, a relative path with folders
 * is refused as a driver that does not load. */
TEST_F(PurseDriverTest, DriverLoadsOnlyFromTheConfiguredPlace)
{
    const std::string built = DriverPath("kcbdrv");
    const std::string cwd = TempPath("cwd");
    struct Case {
        const char *name;
        std::string driver32;
        std::string copyInto; /* folder that gets a copy of the driver */
        int result;
        std::string traced;
    };
    const Case cases[] = {
        {"AbsolutePath", built, cwd, 0, "\n\nLibrary: " + built},
        {"PlainNameInTheConfigurationFolder", "libkcbdrv.so", TempPath(""), 0,
         "\n\nLibrary: " + TempPath("libkcbdrv.so")},
        {"PlainNameOnlyInTheCurrentFolder", "libkcbdrv.so", cwd, PP_RC_DRIVER_LOAD,
         "\n\n*** Library not loaded: " + TempPath("libkcbdrv.so") + ": "},
        {"RelativePathWithFolders", "sub/libkcbdrv.so", cwd + "/sub", PP_RC_DRIVER_LOAD,
         "\n\n*** Library not loaded: sub/libkcbdrv.so: not a full path or a plain name"},
    };
    const std::filesystem::path home = std::filesystem::current_path();
    vTraceUseFile(TempPath("trace.txt").c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vKcbUnload();
        NameDriver(c.driver32);
        std::filesystem::create_directories(c.copyInto);
        std::filesystem::create_directories(cwd);
        std::filesystem::copy_file(built, c.copyInto + "/libkcbdrv.so",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::current_path(cwd);
        std::string text;
        const int r = Read('T', 0, 6, &text);
        std::filesystem::current_path(home);
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.result == 0 ? "T0012" : "", text);
        const std::string trace = Trace();
        EXPECT_NE(std::string::npos, trace.find(c.traced)) << trace;
        vKcbUnload();
        std::filesystem::remove_all(cwd);
        std::filesystem::remove(TempPath("libkcbdrv.so"));
        std::filesystem::remove(TempPath("trace.txt"));
    }
    vTraceUseFile("");
}

TEST_F(PurseDriverTest, ModeAskedAtEveryUse)
{
    NameDriver(DriverPath("kcbdrv"));
    struct Case {
        const char *records;
        int mode;
    };
    for (const Case &c : {Case{"@MODE=1\nTT0012\n", 1}, Case{"# extended\r\n@MODE=2\r\n", 2},
                          Case{"@MODE=0\n", 0}, Case{"TT0012\n", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.records);
        WriteRecords(c.records);
        EXPECT_EQ(c.mode, iKcbGetMode());
    }
}

TEST_F(PurseDriverTest, CloseUnloadsTheDriver)
{
    const std::string full = DriverPath("kcbdrv");
    NameDriver(full);
    ASSERT_TRUE(Open({{"identity", "PURSE"}}));
    EXPECT_EQ(0, Read('T', 0, 6, nullptr));
    void *probe = dlopen(full.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, probe) << "the driver is loaded after its first use";
    if (probe)
        dlclose(probe);

    /* While open the loaded driver stays, whatever the file says now. */
    NameDriver(DriverPath("kcbdrv_noread"));
    EXPECT_EQ(0, Read('T', 0, 6, nullptr));

    ASSERT_EQ(0, PP_iClose());
    EXPECT_EQ(nullptr, dlopen(full.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "PP_iClose frees it";

    /* The next use after a new open loads the driver now named. */
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_EQ(PP_RC_DRIVER_FUNCTION, Read('T', 0, 6, nullptr));
    ASSERT_EQ(0, PP_iClose());
    NameDriver("");
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_EQ(PP_RC_DRIVER_LOAD, Read('T', 0, 6, nullptr));
    EXPECT_EQ(0, iKcbGetMode());

    ASSERT_EQ(0, PP_iClose());

    /* A close without a connection fails first and keeps the driver. */
    NameDriver(full);
    EXPECT_EQ(0, Read('T', 0, 6, nullptr));
    EXPECT_EQ(-6, PP_iClose());
    probe = dlopen(full.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, probe);
    if (probe)
        dlclose(probe);
}

/* The sample records file in drivers/ fits the sizes the library reads
 * each kind with. */
TEST_F(PurseDriverTest, SampleRecordsFitTheLibrarysSizes)
{
    std::string sample = __FILE__;
    sample = sample.substr(0, sample.rfind("/tests/")) + "/drivers/sample_records.txt";
    std::ifstream in(sample, std::ios::binary);
    ASSERT_TRUE(in.good()) << sample;
    setenv("KCBDRV_RECORDS", sample.c_str(), 1);
    NameDriver(DriverPath("kcbdrv"));
    struct Case {
        char kind, key;
        int16_t size;
    };
    for (const Case &c : {Case{'L', 0, 20}, Case{'O', 0, 15}, Case{'N', 'A', 70},
                          Case{'N', 'B', 70}, Case{'X', 0, 20}, Case{'W', '1', 255},
                          Case{'T', 0, 6}, Case{'?', 0, 20}, Case{'Q', 0, 11}}) {
        SCOPED_TRACE(std::string(1, c.kind));
        std::string text;
        EXPECT_EQ(0, Read(c.kind, c.key, c.size, &text));
        EXPECT_EQ(c.kind, text.empty() ? '\0' : text[0]) << "a record starts with its kind";
    }
    EXPECT_EQ(0, iKcbGetMode());
}

} // namespace
