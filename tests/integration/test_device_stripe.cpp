// test_device_stripe.cpp - the magnetic stripe reader against padsim: the
// number of "83" polls for a given time, a swipe found by polling, the
// track texts as the PIN pad sent them, and a swipe with track 2 only.
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"

namespace
{

using nlohmann::json;

class DeviceStripeTest : public PadsimFixture
{
};

const char kTrack1[] = "B4000123412341234^SILVA/JOAO^25121010000000000000";
const char kTrack2[] = "4000123412341234=25121010000000000000";

TEST_F(DeviceStripeTest, PollsUntilTheTimeRunsOut)
{
    struct Case {
        int16_t seconds;
        size_t polls;
    };
    for (const Case c : {Case{0, 1}, Case{3, 7}}) {
        SCOPED_TRACE(c.seconds);
        ASSERT_TRUE(Open(json::object()));
        EXPECT_EQ(PP_iMagCardWait(c.seconds, nullptr), -3);
        EXPECT_EQ(Commands(), std::vector<std::string>(c.polls, "83"));
        Close();
    }
}

TEST_F(DeviceStripeTest, SwipeFoundByPollingIsKept)
{
    ASSERT_TRUE(
        Open({{"swipes", {{{"afterStripePolls", 3}, {"track1", kTrack1}, {"track2", kTrack2}}}}}));
    // The card is swiped as the third poll arrives, so that poll reports it.
    ASSERT_EQ(PP_iMagCardWait(-1, nullptr), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>(3, "83"));

    char buffer[100];
    ASSERT_EQ(PP_iMagCardRead(1, sizeof buffer, buffer), 0);
    EXPECT_EQ(std::string(buffer), kTrack1);
    ASSERT_EQ(PP_iMagCardRead(2, sizeof buffer, buffer), 0);
    EXPECT_EQ(std::string(buffer), kTrack2);
    // Read again, into a short buffer: the stored text is cut, not lost.
    ASSERT_EQ(PP_iMagCardRead(2, 9, buffer), 0);
    EXPECT_EQ(std::string(buffer), "40001234");
    ASSERT_EQ(PP_iMagCardRead(1, 1, buffer), 0);
    EXPECT_EQ(std::string(buffer), "");
    EXPECT_EQ(PP_iMagCardRead(3, sizeof buffer, buffer), -2);
    EXPECT_EQ(PP_iMagCardRead(1, 0, buffer), -2);
}

TEST_F(DeviceStripeTest, SwipeWithTrackTwoOnly)
{
    ASSERT_TRUE(Open({{"swipes", {{{"track2", kTrack2}}}}}));
    ASSERT_EQ(PP_iMagCardWait(2, nullptr), 0);
    char buffer[100];
    EXPECT_EQ(PP_iMagCardRead(1, sizeof buffer, buffer), -21);
    ASSERT_EQ(PP_iMagCardRead(2, sizeof buffer, buffer), 0);
    EXPECT_EQ(std::string(buffer), kTrack2);
    // The next wait empties both tracks before it polls.
    EXPECT_EQ(PP_iMagCardWait(0, nullptr), -3);
    EXPECT_EQ(PP_iMagCardRead(2, sizeof buffer, buffer), -21);
}

} // namespace
