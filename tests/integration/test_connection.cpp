/*
 * test_connection.cpp - opening the connection against padsim over a real
 * pseudo-terminal: the greeting and identification, the calling rules, a
 * switched-off PIN pad, damaged answers and refused commands, and the
 * external serial driver.
 */
#include <gtest/gtest.h>

#include <cstdlib>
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

} // namespace
