/*
 * test_connection.cpp - opening the connection against padsim over a real
 * pseudo-terminal: the greeting and identification, the calling rules, a
 * switched-off PIN pad, damaged answers and refused commands, the
 * external serial driver and where it is loaded from, the TCP serial
 * driver against padsim --tcp, and the trace of each open and close.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "padlink.h"
#include "padsim_fixture.h"

namespace
{

using nlohmann::json;

class ConnectionSim : public PadsimFixture
{
  protected:
    void TearDown() override
    {
        unsetenv("PADLINK_TEST_SERIAL_DEVICE");
        unsetenv("PADLINK_TEST_SERIAL_RXFAIL");
        PadsimFixture::TearDown();
    }
    /* Transcript entries of a type whose field `key` (if given) has `value`. */
    int Count(const std::string &type, const std::string &key = "", const std::string &value = "")
    {
        int n = 0;
        for (const json &e : Transcript())
            n += e.value("type", "") == type && (key.empty() || e.value(key, "") == value);
        return n;
    }
};

TEST_F(ConnectionSim, GreetingAndIdentification)
{
    ASSERT_TRUE(StartSim({{"identity", "SIM 7.2 BR"}}));
    /* Empty in a fresh process; an earlier connection's identification
     * otherwise, which survives its close. */
    EXPECT_STRNE("SIM 7.2 BR", PP_pszIdentification()) << "known before the open";
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_STREQ("SIM 7.2 BR", PP_pszIdentification());
    std::vector<std::string> want = {"72", "87", "8A0"};
    EXPECT_EQ(want, Received());

    EXPECT_EQ(-5, PP_iOpen());
    EXPECT_EQ(want, Received()) << "a second open must not touch the line";
    EXPECT_EQ(0, PP_iClose());
    EXPECT_EQ(-6, PP_iClose());
    EXPECT_STREQ("SIM 7.2 BR", PP_pszIdentification());
    EXPECT_EQ(-6, PP_iDisplay("closed"));
    EXPECT_EQ(want, Received());

    /* The same port opens again. */
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_EQ(6u, Received().size());
    EXPECT_EQ(0, Count("rx_bad"));
    EXPECT_EQ(0, Count("rx_8bit"));
}

TEST_F(ConnectionSim, SwitchedOffPinPadGivesLinkFailure)
{
    ASSERT_TRUE(StartSim({{"faults", json::array({{{"type", "silent"}, {"afterFrames", 0}}})}}));
    EXPECT_EQ(-11, PP_iOpen());
    EXPECT_EQ(-6, PP_iClose());
    /* One write of "72", not repeated: silence may mean a lost ACK. */
    EXPECT_EQ(1, Count("rx") + Count("rx_bad"));
}

TEST_F(ConnectionSim, DamagedAnswersAreRepairedByNak)
{
    struct Case {
        json transmissions;
        int result;
        int naks;
    };
    for (const Case &c : {Case{1, 0, 1}, Case{2, 0, 2}, Case{"all", -12, 3}}) {
        SCOPED_TRACE(c.transmissions.dump());
        ASSERT_TRUE(StartSim({{"faults", json::array({{{"type", "badLrc"},
                                                       {"frames", 1},
                                                       {"transmissions", c.transmissions}}})}}));
        EXPECT_EQ(c.result, PP_iOpen());
        /* The last NAK may still be on its way to padsim. */
        WaitFor([&](const json &) { return Count("rx_byte", "name", "NAK") >= c.naks; }, 3000);
        EXPECT_EQ(c.naks, Count("rx_byte", "name", "NAK"));
        EXPECT_EQ(c.result == 0 ? 0 : -6, PP_iClose());
        StopSim();
    }
}

TEST_F(ConnectionSim, RefusedCommandIsWrittenAgain)
{
    struct Case {
        json commands;
        int result;
        size_t writesOf72;
    };
    for (const Case &c : {Case{1, 0, 2}, Case{json{{"from", 1}, {"to", 2}}, 0, 3},
                          Case{json{{"from", 1}, {"to", 3}}, -12, 3}}) {
        SCOPED_TRACE(c.commands.dump());
        ASSERT_TRUE(
            StartSim({{"faults", json::array({{{"type", "nak"}, {"commands", c.commands}}})}}));
        EXPECT_EQ(c.result, PP_iOpen());
        EXPECT_EQ(c.writesOf72, (size_t)Count("rx", "text", "72"));
        PP_iClose();
        StopSim();
    }
}

TEST_F(ConnectionSim, MissingAckEndsTheCommandWithoutRepeat)
{
    ASSERT_TRUE(StartSim(
        {{"faults", json::array({{{"type", "noAck"}, {"commands", 2}, {"carryOut", true}}})}}));
    EXPECT_EQ(-11, PP_iOpen());
    std::vector<std::string> want = {"72", "87"};
    EXPECT_EQ(want, Received());
}

TEST_F(ConnectionSim, NoiseBeforeTheAnswerIsSkipped)
{
    ASSERT_TRUE(
        StartSim({{"identity", "NOISY"},
                  {"faults", json::array({{{"type", "noise"}, {"frames", 1}, {"count", 1500}}})}}));
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_STREQ("NOISY", PP_pszIdentification());
}

TEST_F(ConnectionSim, ExternalSerialDriver)
{
    const std::string dir = PADLINK_TEST_DRIVERS_DIR;
    struct Case {
        std::string driver;
        const char *rxFail;
        int result;
        size_t received;
    };
    for (const Case &c :
         {Case{"libserialdrv.so", nullptr, 0, 3}, Case{"libserialdrv_noopen.so", nullptr, -11, 0},
          Case{"libserialdrv_norx.so", nullptr, -11, 1}, Case{"libserialdrv.so", "1", -11, 1},
          Case{"libno-such-driver.so", nullptr, -11, 0}}) {
        SCOPED_TRACE(c.driver);
        /* Port 0 is accepted with a driver: the driver never sees it. */
        ASSERT_TRUE(StartSim({{"identity", "VIA DRIVER"}},
                             "[General]\nHwLib=" + dir + "/" + c.driver + "\n[PINPAD]\nPort=0\n"));
        setenv("PADLINK_TEST_SERIAL_DEVICE", PtyPath().c_str(), 1);
        if (c.rxFail)
            setenv("PADLINK_TEST_SERIAL_RXFAIL", c.rxFail, 1);
        else
            unsetenv("PADLINK_TEST_SERIAL_RXFAIL");
        EXPECT_EQ(c.result, PP_iOpen());
        if (c.result == 0) {
            EXPECT_STREQ("VIA DRIVER", PP_pszIdentification());
            EXPECT_EQ(0, PP_iDisplay("via the driver"));
            EXPECT_EQ(0, PP_iClose());
        }
        if (c.received) {
            json last = WaitFor(
                [&](const json &e) {
                    return e.value("type", "") == "rx" && e.value("n", 0) == (int)c.received;
                },
                5000);
            EXPECT_FALSE(last.is_null());
        } else {
            EXPECT_TRUE(Received().empty());
        }
        StopSim();
    }
}

/* Runs the test's body in another current folder, and returns to the
 * first one whatever happens. */
class CurrentFolder
{
  public:
    explicit CurrentFolder(const std::string &path) : old_(std::filesystem::current_path())
    {
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
    }
    ~CurrentFolder() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

/* [General] HwLib is loaded by a full path only: an absolute name as
 * given, a plain name from the configuration folder; never from the
 * current folder, never by a relative path with folders. */
TEST_F(ConnectionSim, SerialDriverLoadsOnlyFromTheConfiguredPlace)
{
    const std::string built = std::string(PADLINK_TEST_DRIVERS_DIR) + "/libserialdrv.so";
    enum Where { CONFIG_FOLDER, CURRENT_FOLDER, CURRENT_SUBFOLDER };
    struct Case {
        const char *name;
        std::string hwLib; /* empty: the built driver's absolute path */
        Where copy;
        int result;
        std::string traced; /* in the trace, with CFG for the configuration folder */
    };
    const Case cases[] = {
        {"AbsolutePath", "", CURRENT_FOLDER, 0, "\n\nLibrary: " + built + "\n"},
        {"PlainNameInTheConfigurationFolder", "libserialdrv.so", CONFIG_FOLDER, 0,
         "\n\nLibrary: CFG/libserialdrv.so\n"},
        {"PlainNameOnlyInTheCurrentFolder", "libserialdrv.so", CURRENT_FOLDER, -11,
         "\n\n*** Library not loaded: CFG/libserialdrv.so: "},
        {"RelativePathWithFolders", "sub/libserialdrv.so", CURRENT_SUBFOLDER, -11,
         "\n\n*** Library not loaded: sub/libserialdrv.so: not a full path or a plain name\n"},
        {"DotSlash", "./libserialdrv.so", CURRENT_FOLDER, -11,
         "\n\n*** Library not loaded: ./libserialdrv.so: not a full path or a plain name\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hwLib = c.hwLib.empty() ? built : c.hwLib;
        ASSERT_TRUE(StartSim({{"identity", "VIA DRIVER"}},
                             "[General]\nHwLib=" + hwLib +
                                 "\n[Debug]\nFileName=" + TempPath("trace.txt") + "\n"));
        setenv("PADLINK_TEST_SERIAL_DEVICE", PtyPath().c_str(), 1);
        const std::string cwd = TempPath("cwd");
        const std::string into = c.copy == CONFIG_FOLDER    ? TempPath("")
                                 : c.copy == CURRENT_FOLDER ? cwd
                                                            : cwd + "/sub";
        std::filesystem::create_directories(into);
        std::filesystem::copy_file(built, into + "/libserialdrv.so",
                                   std::filesystem::copy_options::overwrite_existing);
        {
            CurrentFolder in(cwd);
            EXPECT_EQ(c.result, PP_iOpen());
            EXPECT_EQ(c.result == 0 ? 0 : -6, PP_iClose());
        }
        std::string want = c.traced;
        const size_t at = want.find("CFG/");
        if (at != std::string::npos)
            want.replace(at, 4, TempPath(""));
        const std::string trace = Trace() + "\n";
        EXPECT_NE(std::string::npos, trace.find(want)) << trace;
        EXPECT_EQ(c.result == 0, trace.find("\n\nOpened: VIA DRIVER") != std::string::npos);
        std::filesystem::remove_all(cwd);
        std::filesystem::remove(TempPath("libserialdrv.so"));
        std::filesystem::remove(TempPath("trace.txt"));
        StopSim();
    }
}

/* The trace of an open that fails says what the line was and why; the
 * result stays -11. */
TEST_F(ConnectionSim, FailedOpenTracesTheReason)
{
    std::ofstream(TempPath("plain.txt")) << "not a serial line\n";
    struct Case {
        const char *name;
        std::string pinpad; /* the [PINPAD] lines */
        std::string line;   /* the "Line:" entry's text */
        std::string reason;
    };
    const Case cases[] = {
        {"MissingDevice", "Device=" + TempPath("no-such-pinpad"),
         TempPath("no-such-pinpad") + ", 19200 bit/s", strerror(ENOENT)},
        {"NotASerialLine", "Device=" + TempPath("plain.txt") + "\nSpeed=9600",
         TempPath("plain.txt") + ", 9600 bit/s", strerror(ENOTTY)},
        {"PortZero", "Port=0", "port 0, 19200 bit/s", "COM port number below 1"},
        {"PortNotANumber", "Port=abc", "port 0, 19200 bit/s", "COM port number below 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(TempPath("trace.txt").c_str());
        std::ofstream(TempPath("DEZIZI.INI"))
            << "[Debug]\nFileName=" << TempPath("trace.txt") << "\n[PINPAD]\n"
            << c.pinpad << "\n";
        EXPECT_EQ(-11, PP_iOpen());
        EXPECT_EQ(-6, PP_iClose());
        const std::regex want("\n\nOPEN [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                              "\n\nConfig: [^\n]*/DEZIZI\\.INI"
                              "\n\nLine: ([^\n]*)"
                              "\n\n\\*\\*\\* Open failed: ([^\n]*) \\(-11\\)");
        const std::string trace = Trace();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(trace, m, want)) << trace;
        EXPECT_EQ(c.line, m[1].str());
        EXPECT_EQ(c.reason, m[2].str());
    }
}

/* A good open traces the configuration file, the line, the PIN pad's
 * identification; the close says so; a PIN pad that does not answer is
 * named as the reason. */
TEST_F(ConnectionSim, OpenAndCloseAreTraced)
{
    struct Case {
        const char *name;
        nlohmann::json scenario;
        int result;
        std::string last; /* the open's last entry */
    };
    const Case cases[] = {
        {"Answers", {{"identity", "SIM 7.2 BR"}}, 0, "Opened: SIM 7.2 BR"},
        {"SwitchedOff",
         {{"faults", json::array({{{"type", "silent"}, {"afterFrames", 0}}})}},
         -11,
         "*** Open failed: no answer from the PIN pad (-11)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(TempPath("trace.txt").c_str());
        ASSERT_TRUE(StartSim(c.scenario, "[Debug]\nFileName=" + TempPath("trace.txt") + "\n"));
        EXPECT_EQ(c.result, PP_iOpen());
        PP_iClose();
        const std::string config = std::filesystem::path(TempPath("DEZIZI.INI")).string();
        const std::regex want("\n\nOPEN [0-9-]{10} [0-9:]{8}\n\nConfig: ([^\n]*)"
                              "\n\nLine: ([^\n]*)\n\n([^\n]*)\n\nCLOSE");
        const std::string trace = Trace();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(trace, m, want)) << trace;
        EXPECT_EQ(config, m[1].str());
        EXPECT_EQ(PtyPath() + ", 19200 bit/s", m[2].str());
        EXPECT_EQ(c.last, m[3].str());
        StopSim();
    }
}

} // namespace

/* The TCP serial driver against padsim --tcp: the whole connection over the
 * stream, a second client refused while one is connected, a new connection
 * at the next open, and the failures: padsim gone, nobody listening, an
 * address the driver cannot read. */
class TcpDriverSim : public ConnectionSim
{
  protected:
    void TearDown() override
    {
        unsetenv("TCPDRV_ADDRESS");
        ConnectionSim::TearDown();
    }
    bool StartTcp(const std::string &identity)
    {
        SetSimArgs({"--tcp", "127.0.0.1:0"});
        if (!StartSim({{"identity", identity}}, std::string("[General]\nHwLib=") +
                                                    PADLINK_TEST_DRIVERS_DIR +
                                                    "/libtcpdrv.so\n[PINPAD]\nPort=0\n"))
            return false;
        setenv("TCPDRV_ADDRESS", TcpAddress().c_str(), 1);
        return true;
    }
    /* A raw connection to padsim while the library holds the line: padsim
     * closes it at once, so that a read sees the end of the stream. */
    static bool SecondClientClosed(const std::string &address)
    {
        size_t colon = address.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool closed = false;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            struct pollfd p = {fd, POLLIN, 0};
            char c;
            closed = poll(&p, 1, 10000) == 1 && read(fd, &c, 1) <= 0;
        }
        if (fd >= 0)
            close(fd);
        return closed;
    }
};

TEST_F(TcpDriverSim, LineOverTcp)
{
    ASSERT_TRUE(StartTcp("OVER TCP"));
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_STREQ("OVER TCP", PP_pszIdentification());
    EXPECT_TRUE(SecondClientClosed(TcpAddress()));
    EXPECT_EQ(0, PP_iDisplay("over TCP"));
    EXPECT_EQ(0, PP_iClose());
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_EQ(0, PP_iClose());
    EXPECT_FALSE(WaitFor([](const json &e) {
                     return e.value("type", "") == "tcp" && e.value("event", "") == "disconnected";
                 }).is_null());
    StopSim();
    EXPECT_EQ(2, Count("tcp", "event", "connected"));
    EXPECT_EQ(1, Count("tcp", "event", "refused"));
    EXPECT_EQ((std::vector<std::string>{"72", "87", "8A0", "850\x0cover TCP", "72", "87", "8A0"}),
              Received());
}

/* A port already listened on is refused at start: exit status 1, and the
 * running padsim keeps its client. */
TEST_F(TcpDriverSim, PortInUseRefused)
{
    ASSERT_TRUE(StartTcp("FIRST"));
    std::string command = std::string(PADSIM_PATH) + " --tcp " + TcpAddress() + " > " +
                          TempPath("second.out") + " 2> " + TempPath("second.err");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::string err;
    ASSERT_TRUE(ReadTempFile("second.err", &err));
    EXPECT_NE(std::string::npos, err.find("Address already in use")) << err;
    ASSERT_EQ(0, PP_iOpen());
    EXPECT_STREQ("FIRST", PP_pszIdentification());
}

TEST_F(TcpDriverSim, Failures)
{
    ASSERT_TRUE(StartTcp("OVER TCP"));
    ASSERT_EQ(0, PP_iOpen());
    StopSim();
    EXPECT_EQ(-11, PP_iDisplay("padsim is gone"));
    (void)PP_iClose();
    /* The same address with nobody listening, and addresses the driver
     * cannot read: the open fails and leaves the connection closed. */
    for (const char *address : {"", "127.0.0.1:99999", "127.0.0.1:", ":9400"}) {
        SCOPED_TRACE(address);
        if (address[0] != '\0')
            setenv("TCPDRV_ADDRESS", address, 1);
        EXPECT_EQ(-11, PP_iOpen());
        EXPECT_EQ(-6, PP_iDisplay("closed"));
    }
}
