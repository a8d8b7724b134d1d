/*
 * test_emv_status.cpp - the mapping of an EMV card's status bytes to
 * result codes, over the listed words, their neighbours and words that
 * only look alike.
 */
#include <gtest/gtest.h>

#include "emv/emv.h"

namespace
{

struct StatusCase {
    uint8_t sw1;
    uint8_t sw2;
    int expected;
};

TEST(EmvStatusResult, MapsEveryStatusWord)
{
    const StatusCase cases[] = {
        {0x90, 0x00, 0},
        {0x90, 0x01, 0},
        {0x90, 0xFF, 0},
        {0x62, 0x83, -189},
        {0x62, 0x82, -180},
        {0x62, 0x84, -180},
        {0x62, 0x00, -180},
        {0x63, 0x00, -181},
        {0x63, 0xC2, -181},
        {0x63, 0x83, -181},
        {0x69, 0x83, -182},
        {0x69, 0x84, -183},
        {0x69, 0x85, -184},
        {0x69, 0x82, -180},
        {0x69, 0x86, -180},
        {0x69, 0x00, -180},
        {0x6A, 0x81, -185},
        {0x6A, 0x83, -187},
        {0x6A, 0x82, -186},
        {0x6A, 0x84, -186},
        {0x6A, 0x88, -186},
        {0x6A, 0x00, -186},
        /* Words that the exchange handles itself or that are not listed. */
        {0x61, 0x10, -180},
        {0x6C, 0x10, -180},
        {0x6B, 0x00, -180},
        {0x6D, 0x00, -180},
        {0x6E, 0x00, -180},
        {0x64, 0x00, -180},
        {0x65, 0x81, -180},
        {0x91, 0x00, -180},
        {0x9F, 0x10, -180},
        {0x00, 0x00, -180},
        {0xFF, 0xFF, -180},
        /* Swapped bytes of listed words. */
        {0x83, 0x62, -180},
        {0x81, 0x6A, -180},
        {0x00, 0x90, -180},
    };
    for (const StatusCase &c : cases) {
        EXPECT_EQ(c.expected, iEmvStatusResult(c.sw1, c.sw2))
            << std::hex << "SW " << int(c.sw1) << " " << int(c.sw2);
    }
}

} // namespace
