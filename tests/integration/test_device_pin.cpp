// test_device_pin.cpp - online PIN entry (PP_iGetPIN, both record layouts)
// and the offline PIN verification run by the PIN pad, against padsim: the
// exact commands, the repetitions, the cancel and time-out paths with their
// "72", and the encrypted block and status words that come back.
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "padlink.h"
#include "padsim_fixture.h"

namespace
{

using nlohmann::json;

class DevicePinTest : public PadsimFixture
{
  protected:
    // The encrypted block padsim reported for its last PIN entry.
    std::string SimBlock() const
    {
        // Events of type "pin" that carry no block are passed over.
        json e = WaitFor(
            [](const json &x) { return x.value("type", "") == "pin" && x.contains("block"); });
        // Calling value() on a null JSON would throw. The empty text instead makes the caller's
        // comparison with 16 characters fail normally.
        return e.is_null() ? "" : e.value("block", "");
    }
};

// Holds a request together with the buffer it writes to. After Fill the record points into this
// same object, so a copy would still deliver its block to the original.
struct Request {
    PinRequest aligned;
    char block[17];
};

// Resets the whole request on each call, so one Request can be filled again for a second attempt,
// as the key index test does.
void Fill(Request *r, const char *prompt, const char *pan, int16_t keyIndex, int16_t seconds,
          PP_AbortCallback abort = nullptr)
{
    memset(r, 0, sizeof *r);
    // Marks the 16 output characters so that a failed call can be shown to have left them alone.
    // The 17th byte stays zero from the memset.
    memset(r->block, '#', 16);
    // The size field goes with the record layout: 32 here, PP_PIN_REQUEST_PACKED_SIZE for the
    // packed record.
    r->aligned.size = 32;
    r->aligned.timeoutSeconds = seconds;
    r->aligned.prompt = prompt;
    r->aligned.abortCallback = abort;
    r->aligned.pan = pan;
    r->aligned.keyIndex = keyIndex;
    r->aligned.workingKey = "0123456789ABCDEF";
    r->aligned.pinBlock = r->block;
}

// A nonzero return asks the library to give up the PIN entry, which the caller then sees as -4.
int16_t PP_STDCALL AbortNow()
{
    return 1;
}

TEST_F(DevicePinTest, EntryReturnsTheEncryptedBlock)
{
    ASSERT_TRUE(Open({{"pin", {json{{"pin", "1234"}, {"delayMs", 200}}}}}));
    Request r;
    Fill(&r, "DIGITE A SENHA\rVALOR 12,34", "4000123412341234", 15, 10);
    ASSERT_EQ(PP_iGetPIN(&r.aligned), 0);
    EXPECT_EQ(std::string(r.block, 16), SimBlock());
    // Key index 15 appears as "0F" in both the "A1" and the "A3" command. The prompt is split at
    // the carriage return: the first part is displayed, the second travels in "A3", filled to 16
    // characters (11 plus 5 spaces) and followed by the card number.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"A10F0123456789ABCDEF",
                                                    "850\x0C"
                                                    "DIGITE A SENHA",
                                                    "A30FVALOR 12,34" + std::string(5, ' ') +
                                                        "4000123412341234"}));
    EXPECT_EQ(Screens().back(), "DIGITE A SENHA\nVALOR 12,34");
}

TEST_F(DevicePinTest, RepetitionsShowThePromptAgain)
{
    // The first two outcomes do not end the entry; the third delivers the block.
    ASSERT_TRUE(Open({{"pin", {"repeat", "zeros", "4321"}}}));
    Request r;
    Fill(&r, "SENHA\r", "5555666677778888", 3, 10);
    ASSERT_EQ(PP_iGetPIN(&r.aligned), 0);
    EXPECT_EQ(std::string(r.block, 16), SimBlock());
    const std::string line = "850\x0C"
                             "SENHA",
                      pin = "A303" + std::string(16, ' ') + "5555666677778888";
    // The working key command is sent once, while the display and "A3" are sent again for each of
    // the three attempts. The prompt has nothing after its carriage return, so "A3" carries 16
    // spaces.
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"A1030123456789ABCDEF", line, pin, line, pin, line, pin}));
}

TEST_F(DevicePinTest, CancelTimeOutAndAbort)
{
    struct Case {
        const char *name;
        json outcome;
        PP_AbortCallback abort;
        int result;
        bool resync;
    };
    // A cancel by the cardholder and an abort by the caller both return -4. They differ in the
    // last command: after a cancel the PIN pad has already answered "A3", while a time-out or
    // abort leaves the entry open and "72" has to end it.
    const Case cases[] = {
        {"cardholder cancels", "cancel", nullptr, -4, false},
        {"no PIN within the time", "timeout", nullptr, -3, true},
        {"caller aborts", "timeout", AbortNow, -4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Open({{"pin", {c.outcome}}}));
        Request r;
        Fill(&r, "SENHA", "4000123412341234", 1, 1, c.abort);
        EXPECT_EQ(PP_iGetPIN(&r.aligned), c.result);
        EXPECT_EQ(std::string(r.block, 16), std::string(16, '#')) << "output untouched";
        std::vector<std::string> commands = Commands();
        ASSERT_FALSE(commands.empty());
        if (c.resync) {
            EXPECT_EQ(commands.back(), "72");
        } else {
            EXPECT_EQ(commands.back().substr(0, 2), "A3");
        }
        Close();
    }
}

TEST_F(DevicePinTest, PackedAndAlignedRecordsGiveTheSameCommands)
{
    const char *prompt = "PIN DO CARTAO:\rVALOR 1.234,56";
    const char *pan = "12345678901234567890"; // 20 digits: 19 are sent
    std::vector<std::string> commands[2];
    std::string blocks[2];
    for (int packed = 0; packed < 2; packed++) {
        SCOPED_TRACE(packed ? "packed" : "aligned");
        // Both passes script the same PIN, so the blocks can be compared as well as the commands.
        ASSERT_TRUE(Open({{"pin", {"2468"}}}));
        // The extra zero byte terminates the block, which is read as a C string after the call.
        char block[17] = {0};
        int rc;
        if (packed) {
            PinRequestPacked p;
            memset(&p, 0, sizeof p);
            p.size = PP_PIN_REQUEST_PACKED_SIZE;
            p.prompt = prompt;
            p.timeoutSeconds = 10;
            p.pan = pan;
            p.keyIndex = 12;
            p.workingKey = "FEDCBA9876543210";
            p.pinBlock = block;
            rc = PP_iGetPIN(&p);
        } else {
            PinRequest a;
            memset(&a, 0, sizeof a);
            a.size = 32;
            a.prompt = prompt;
            a.timeoutSeconds = 10;
            a.pan = pan;
            a.keyIndex = 12;
            a.workingKey = "FEDCBA9876543210";
            a.pinBlock = block;
            rc = PP_iGetPIN(&a);
        }
        ASSERT_EQ(rc, 0);
        blocks[packed] = block;
        commands[packed] = Commands();
        Close();
    }
    EXPECT_EQ(commands[0], commands[1]);
    EXPECT_EQ(blocks[0], blocks[1]);
    // Comparing the two runs alone would miss an error common to both layouts, so the exact texts
    // are checked too. Index 12 gives "0C", and the 14 character amount line gets 2 spaces.
    EXPECT_EQ(commands[0], (std::vector<std::string>{"A10CFEDCBA9876543210",
                                                     "850\x0C"
                                                     "PIN DO CARTAO:",
                                                     "A30CVALOR 1.234,56" + std::string(2, ' ') +
                                                         "1234567890123456789"}));
}

TEST_F(DevicePinTest, KeyIndexOutOfRangeSendsNothing)
{
    ASSERT_TRUE(Open({{"pin", {"1234"}}}));
    Request r;
    Fill(&r, "SENHA", "4000123412341234", 16, 5);
    // 15 is accepted in the first entry test, so 16 is the first index above the range. Too high
    // and negative have different results, and both are refused before the working key is sent.
    EXPECT_EQ(PP_iGetPIN(&r.aligned), -8);
    Fill(&r, "SENHA", "4000123412341234", -1, 5);
    EXPECT_EQ(PP_iGetPIN(&r.aligned), -2);
    EXPECT_TRUE(Commands().empty());
}

// The card knows two VERIFY commands. In the data, 2 is the format, 4 the number of digits, then
// the PIN filled up with F. The PIN 1111 is answered with 63C2, which means two tries left, and
// 1234 with 9000.
const json kVerifyCard = {{"atr", "3B021450"},
                          {"apdus",
                           {{{"command", "0020008008241111FFFFFFFFFF"}, {"response", "63C2"}},
                            {{"command", "0020008008241234FFFFFFFFFF"}, {"response", "9000"}}}}};

TEST_F(DevicePinTest, OfflinePinVerifiedByThePinPad)
{
    ASSERT_TRUE(Open({{"offlinePin", {"1111", json{{"pin", "1234"}, {"delayMs", 200}}}},
                      {"readers", {{"A", {{"card", kVerifyCard}}}}}}));
    // The card must be powered first; this call accounts for the "FFA3" and "FFA1" at the head of
    // the command list.
    ASSERT_EQ(PP_iSCPower(0, 0), 0);
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    uint8_t sw[2] = {0, 0};
    // The result is 0 although the card rejects the PIN: it tells that the verification was
    // carried out, and the verdict is in the status words.
    ASSERT_EQ(iPinpadVerifyPin(0, "SENHA\rOFFLINE", 10, header, 0x02, nullptr, sw), 0);
    EXPECT_EQ(sw[0], 0x63);
    EXPECT_EQ(sw[1], 0xC2);
    ASSERT_EQ(iPinpadVerifyPin(0, "SENHA\rOFFLINE", 10, header, 0x02, nullptr, sw), 0);
    EXPECT_EQ(sw[0], 0x90);
    EXPECT_EQ(sw[1], 0x00);

    const std::string entry = "FF84" + Hex("040COFFLINE" + std::string(9, ' '));
    // The length is given explicitly because the header starts with a zero byte, which would end a
    // C string at once.
    const std::string verify = "FFAA" + Hex4(std::string("\x00\x20\x00\x80", 4)) + "02";
    const std::string line = "850\x0C"
                             "SENHA";
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"FFA3", "FFA1", line, entry, verify, line, entry, verify}));
    EXPECT_EQ(Apdus('A'), (std::vector<std::string>{"0020008008241111FFFFFFFFFF",
                                                    "0020008008241234FFFFFFFFFF"}));
}

TEST_F(DevicePinTest, OfflinePinRefusedEntries)
{
    struct Case {
        const char *name;
        json outcome;
        int result;
        std::string last;
    };
    // Only the time-out needs "72". After a cancel or another key the PIN pad has already answered
    // "FF84", so that stays the last command.
    const Case cases[] = {
        {"cancel key", "cancel", -4, "FF84"},
        {"a key other than confirm", json{{"key", "0x31"}}, -4, "FF84"},
        {"no PIN within the time", "timeout", -3, "72"},
    };
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            Open({{"offlinePin", {c.outcome}}, {"readers", {{"A", {{"card", kVerifyCard}}}}}}));
        ASSERT_EQ(PP_iSCPower(0, 0), 0);
        uint8_t sw[2] = {0xEE, 0xEE};
        EXPECT_EQ(iPinpadVerifyPin(0, "SENHA", 1, header, 0x02, nullptr, sw), c.result);
        EXPECT_EQ(sw[0], 0xEE);
        // Only the beginning is compared, since "FF84" is followed by its parameters.
        EXPECT_EQ(Commands().back().substr(0, c.last.size()), c.last);
        EXPECT_TRUE(Apdus('A').empty()) << "no VERIFY reached the card";
        Close();
    }
    ASSERT_TRUE(Open(json::object()));
    uint8_t sw[2];
    // Here the reader argument is 1 instead of 0, and the call is refused before the prompt is
    // displayed.
    EXPECT_EQ(iPinpadVerifyPin(1, "SENHA", 1, header, 0x02, nullptr, sw), -8);
    EXPECT_TRUE(Commands().empty());
}

} // namespace
