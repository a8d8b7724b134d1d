// test_device_cards.cpp - the smart-card readers against padsim: power-on
// with the answer to reset kept in the slot table, presence and activity,
// the exchange forms and case characters on both protocols, the SAM
// reader's letter, the reader status results, card removal and the trace
// of exchanges with the customer card's data masked.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"

namespace
{

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// T0 is 0x02: no interface bytes follow and two historical bytes do, 14 50. With no TD1 to name a
// protocol, the card is a T=0 card.
const char kAtrT0[] = "3B021450";
const char kAtrT1[] = "3B818131FE4565"; // TD1 0x81, TD2 0x31 (TA3, TB3), one historical byte

// One card for a padsim scenario. The dflt status words answer a command that matches no entry of
// apdus, so a test that passes its own dflt can tell a matched command from an unmatched one. The
// default argument is an explicit empty array because a plain json() would be null.
json Card(const std::string &atr, const json &apdus = json::array(),
          const std::string &dflt = "9000")
{
    return {{"atr", atr}, {"apdus", apdus}, {"default", dflt}};
}

class DeviceCardsTest : public PadsimFixture
{
  protected:
    // Returns the value's bytes, or none when the call fails. The check on the result runs even
    // when rc is given, so in a passing test an empty return means a length of 0. Calls that are
    // expected to fail have to go to PP_iSCGetCapabilities directly, as CapabilityArguments does.
    Bytes Capability(int16_t slot, int16_t tag, int *rc = nullptr)
    {
        uint8_t value[PP_SC_CAPABILITY_MAX]; /* the size the header asks for */
        uint16_t length = 0;
        int r = PP_iSCGetCapabilities(slot, tag, &length, value);
        if (rc)
            *rc = r;
        EXPECT_EQ(r, 0) << "capability " << tag;
        return r == 0 ? Bytes(value, value + length) : Bytes();
    }
    // Sends one command and fills response only on success; pass nullptr when the answer does not
    // matter. The result code is returned unchecked, so expected failures can go through here too.
    int Transmit(int16_t slot, const Bytes &command, Bytes *response)
    {
        uint8_t buffer[PP_SC_RESPONSE_MAX]; /* the size the header asks for */
        // A value no answer has, so that the check below proves the library itself set the length
        // to 0. This is required of every failure, also of calls refused before anything is sent.
        uint16_t length = 0xBEEF;
        int rc = PP_iSCTransmit(slot, static_cast<uint16_t>(command.size()), command.data(),
                                &length, buffer);
        if (rc == 0 && response)
            response->assign(buffer, buffer + length);
        if (rc != 0)
            EXPECT_EQ(0, length) << "no response length after a failure";
        return rc;
    }
};

TEST_F(DeviceCardsTest, PowerOnKeepsHistoricalBytesAndProtocol)
{
    struct Case {
        const char *atr;
        Bytes historical;
        uint8_t protocol;
    };
    // The last ATR has T0 0x80, so no historical bytes, TD1 0x80 naming T=0 and TD2 0x01 naming
    // T=1. Protocol 1 is expected, so the first protocol named does not settle it. The third has
    // T0 0x6E: TB1 and TC1, then 14 historical bytes, and no TD1, hence protocol 0.
    const Case cases[] = {
        {kAtrT0, {0x14, 0x50}, 0},
        {kAtrT1, {0x65}, 1},
        {"3B 6E 00 00 80 31 80 66 B0 84 12 01 6E 01 83 00 90 00",
         {0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00, 0x90, 0x00},
         0},
        {"3B8080010100", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.atr);
        ASSERT_TRUE(Open({{"readers", {{"A", {{"card", Card(c.atr)}}}}}}));
        EXPECT_TRUE(Capability(0, PP_CAP_HISTORICAL).empty())
            << "nothing stored before the power-on";
        ASSERT_EQ(PP_iSCPower(0, 1), 0);
        // The power-off FFA3 goes out before the power-on FFA1. The list is exact, so it also
        // shows that the capability query above was answered from the slot table without a
        // command.
        EXPECT_EQ(Commands(), (std::vector<std::string>{"FFA3", "FFA1"}));
        EXPECT_EQ(Capability(0, PP_CAP_HISTORICAL), c.historical);
        EXPECT_EQ(Capability(0, PP_CAP_PROTOCOL), Bytes{c.protocol});
        Close();
    }
}

// The card is a T=1 card on purpose: a cleared slot reads as protocol 0, which a T=0 card could
// not be told apart from.
TEST_F(DeviceCardsTest, PowerModes)
{
    ASSERT_TRUE(Open({{"readers", {{"A", {{"card", Card(kAtrT1)}}}}}}));
    ASSERT_EQ(PP_iSCPower(0, 0), 0);
    // An unknown mode is refused only after the power-off has been sent, so this call still costs
    // the card its power and the slot its stored ATR data.
    EXPECT_EQ(PP_iSCPower(0, 5), -2);
    EXPECT_TRUE(Capability(0, PP_CAP_HISTORICAL).empty()) << "powered off before the refusal";
    EXPECT_EQ(PP_iSCPower(0, 2), 0);
    EXPECT_EQ(PP_iSCPower(2, 0), -2);
    // Mode 0 gives FFA3 and FFA1, the refused mode 5 gives FFA3, mode 2 gives FFA3, and slot 2 is
    // refused without a command.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"FFA3", "FFA1", "FFA3", "FFA3"}));
    EXPECT_EQ(Capability(0, PP_CAP_PROTOCOL), Bytes{0});
}

TEST_F(DeviceCardsTest, PresenceAndActivityFollowTheReader)
{
    ASSERT_TRUE(Open({{"readers", {{"B", {{"card", Card(kAtrT1)}}}}}}));
    // Slot 0 starts empty; slot 1 holds an unpowered SAM.
    EXPECT_EQ(Capability(0, PP_CAP_PRESENCE), Bytes{0});
    EXPECT_EQ(Capability(0, PP_CAP_ACTIVITY), Bytes{0});
    EXPECT_EQ(Capability(1, PP_CAP_PRESENCE), Bytes{2});
    EXPECT_EQ(Capability(1, PP_CAP_ACTIVITY), Bytes{0});
    ASSERT_EQ(PP_iSCPower(1, 0), 0);
    EXPECT_EQ(Capability(1, PP_CAP_PRESENCE), Bytes{2});
    EXPECT_EQ(Capability(1, PP_CAP_ACTIVITY), Bytes{1});
    EXPECT_EQ(Capability(1, PP_CAP_HISTORICAL), Bytes{0x65});
    // Presence and activity ask the PIN pad each time, with 97 for slot 0 and FFB7 for the SAM
    // slot: two queries for each slot, the power-on pair, then two more. The historical bytes add
    // no command, as they come from the slot table.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"97", "97", "FFB7", "FFB7", "FFB3", "FFB1",
                                                    "FFB7", "FFB7"}));
    // Powered off, the SAM is present but not active, and the slot is cleared.
    ASSERT_EQ(PP_iSCPower(1, 2), 0);
    EXPECT_EQ(Capability(1, PP_CAP_PRESENCE), Bytes{2});
    EXPECT_EQ(Capability(1, PP_CAP_ACTIVITY), Bytes{0});
    EXPECT_TRUE(Capability(1, PP_CAP_HISTORICAL).empty());
}

TEST_F(DeviceCardsTest, PresenceQueryThatFindsNoCardClearsTheSlot)
{
    // The card goes at the second presence poll. The first is the presence query after the
    // power-on; the protocol query between the two must not poll, or the removal would come one
    // step early.
    ASSERT_TRUE(Open({{"readers", {{"A", {{"card", Card(kAtrT1)}}}}},
                      {"events", {{{"afterPresencePolls", 2}, {"remove", "A"}}}}}));
    ASSERT_EQ(PP_iSCPower(0, 0), 0);
    EXPECT_EQ(Capability(0, PP_CAP_PRESENCE), Bytes{2});
    EXPECT_EQ(Capability(0, PP_CAP_PROTOCOL), Bytes{1});
    EXPECT_EQ(Capability(0, PP_CAP_PRESENCE), Bytes{0}); // removed as this poll arrived
    EXPECT_TRUE(Capability(0, PP_CAP_HISTORICAL).empty());
    // The same query gave 1 before the removal, so 0 here is the cleared entry and not a protocol
    // left over from the card.
    EXPECT_EQ(Capability(0, PP_CAP_PROTOCOL), Bytes{0});
}

// Bad tags and a bad slot are refused before the line is used. The slot is tried with the presence
// tag because that one would otherwise send a query.
TEST_F(DeviceCardsTest, CapabilityArguments)
{
    ASSERT_TRUE(Open(json::object()));
    uint8_t value[32];
    uint16_t length = 0;
    EXPECT_EQ(PP_iSCGetCapabilities(0, PP_CAP_RESERVED, &length, value), -8);
    EXPECT_EQ(PP_iSCGetCapabilities(0, 0x305, &length, value), -2);
    EXPECT_EQ(PP_iSCGetCapabilities(2, PP_CAP_PRESENCE, &length, value), -2);
    EXPECT_TRUE(Commands().empty());
}

// On T=1 the last character of the head is the APDU case: 1 for the bare four-byte header, 2 with
// Le, 3 with Lc and data, 4 with data and Le. On T=0 it does not follow the case: the record read
// and the select with data both go out with 5, while 80 CA goes out with 6.
TEST_F(DeviceCardsTest, ExchangeCaseCharactersOnBothProtocols)
{
    struct Case {
        const char *atr;
        Bytes command;
        std::string head; // command text before the hex4 APDU
        const char *form;
        const char *caseChar;
    };
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    Bytes selectLe = select;
    // An Le after the two data bytes turns the select from case 3 into case 4.
    selectLe.push_back(0x00);
    const Case cases[] = {
        {kAtrT0, {0x00, 0xB2, 0x01, 0x0C, 0x00}, "FFA5", "T0", "5"},
        {kAtrT0, {0x80, 0xCA, 0x9F, 0x17, 0x04}, "FFA6", "T0", "6"},
        {kAtrT0, select, "FFA5", "T0", "5"},
        {kAtrT1, {0x00, 0xB2, 0x01, 0x0C}, "FFA031", "T1", "1"},
        {kAtrT1, {0x00, 0xB2, 0x01, 0x0C, 0x00}, "FFA032", "T1", "2"},
        {kAtrT1, select, "FFA033", "T1", "3"},
        {kAtrT1, selectLe, "FFA034", "T1", "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head + " " + Hex(c.command));
        // The card answers 6A82 to anything but this exact command, so getting 6F 02 84 00 back
        // proves that the APDU reached it unchanged.
        json apdus = {{{"command", Hex(c.command)}, {"response", "6F0284009000"}}};
        ASSERT_TRUE(Open({{"readers", {{"A", {{"card", Card(c.atr, apdus, "6A82")}}}}}}));
        ASSERT_EQ(PP_iSCPower(0, 0), 0);
        Bytes response;
        ASSERT_EQ(Transmit(0, c.command, &response), 0);
        EXPECT_EQ(response, (Bytes{0x6F, 0x02, 0x84, 0x00, 0x90, 0x00}));
        EXPECT_EQ(Commands().back(), c.head + Hex4(c.command));
        // There is one exchange per opening, so the entry found belongs to this case.
        json apdu = WaitFor([](const json &e) { return e.value("type", "") == "apdu"; });
        EXPECT_EQ(apdu.value("form", ""), c.form);
        EXPECT_EQ(apdu.value("case", ""), c.caseChar);
        EXPECT_EQ(apdu.value("command", ""), Hex(c.command));
        Close();
    }
}

// A command may have 4 to 273 bytes: 3 bytes give -2 and 274 give -7.
TEST_F(DeviceCardsTest, ExchangeLengthLimits)
{
    EXPECT_EQ(Transmit(0, {0x00, 0xA4, 0x04, 0x00}, nullptr), -6) << "not open";
    ASSERT_TRUE(Open({{"readers", {{"A", {{"card", Card(kAtrT0)}}}}}}));
    ASSERT_EQ(PP_iSCPower(0, 0), 0);
    // Parentheses matter here: they make 273 and 274 bytes of 0x11, where braces would make a list
    // of two values.
    Bytes longest(273, 0x11), tooLong(274, 0x11);
    longest[0] = 0x80;
    longest[4] = 0xFF;
    EXPECT_EQ(Transmit(0, tooLong, nullptr), -7);
    EXPECT_EQ(Transmit(0, {0x00, 0xA4, 0x04}, nullptr), -2);
    EXPECT_EQ(Transmit(2, {0x00, 0xA4, 0x04, 0x00}, nullptr), -2) << "no slot 2";
    // The refused calls sent nothing; these two commands are the power-on's.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"FFA3", "FFA1"}));
    Bytes response;
    ASSERT_EQ(Transmit(0, longest, &response), 0);
    EXPECT_EQ(response, (Bytes{0x90, 0x00}));
    // All 273 bytes reach the card, neither cut short nor split over several APDUs.
    EXPECT_EQ(Apdus('A'), std::vector<std::string>{Hex(longest)});
}

// SAM=2 moves slot 1 from reader B to reader C, which changes the letter in every command: FFC3,
// FFC1, FFC0 and FFC7. The card sits in C alone, and its 6D00 default would show a command that
// missed the pattern.
TEST_F(DeviceCardsTest, SamSlotUsesTheConfiguredReader)
{
    json sam = Card(kAtrT1, {{{"command", "80CA0000*"}, {"response", "0102 9000"}}}, "6D00");
    ASSERT_TRUE(Open({{"readers", {{"C", {{"card", sam}}}}}}, "[PINPAD]\nSAM=2\n"));
    ASSERT_EQ(PP_iSCPower(1, 0), 0);
    Bytes response;
    ASSERT_EQ(Transmit(1, {0x80, 0xCA, 0x00, 0x00, 0x02}, &response), 0);
    EXPECT_EQ(response, (Bytes{0x01, 0x02, 0x90, 0x00}));
    EXPECT_EQ(Capability(1, PP_CAP_PRESENCE), Bytes{2});
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{
                  "FFC3", "FFC1", "FFC032" + Hex4(Bytes{0x80, 0xCA, 0x00, 0x00, 0x02}), "FFC7"}));
    EXPECT_EQ(Apdus('C'), std::vector<std::string>{"80CA000002"});
}

TEST_F(DeviceCardsTest, ReaderStatusResults)
{
    struct Case {
        const char *on;
        int status;
        int result;
    };
    // Power-on and exchange share one mapping: 2 gives -34, 3 gives -32, 4 gives -33, and the
    // other failing values tried, 0x07 and 0x0F, give -13. Status 0x11 at power-on counts as
    // success.
    const Case cases[] = {
        {"power", 0x02, -34},    {"power", 0x03, -32},    {"power", 0x04, -33},
        {"power", 0x07, -13},    {"power", 0x11, 0},      {"exchange", 0x02, -34},
        {"exchange", 0x03, -32}, {"exchange", 0x04, -33}, {"exchange", 0x0F, -13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.on) + " " + std::to_string(c.status));
        json reader = {{"card", Card(kAtrT0)},
                       {"overrides", {{{"on", c.on}, {"status", c.status}}}}};
        ASSERT_TRUE(Open({{"readers", {{"A", reader}}}}));
        int power = PP_iSCPower(0, 0);
        if (std::string(c.on) == "power") {
            EXPECT_EQ(power, c.result);
            if (c.result != 0) {
                // A failed power-on must leave no ATR data in the slot.
                EXPECT_TRUE(Capability(0, PP_CAP_HISTORICAL).empty());
            }
        } else {
            // The override is for the exchange alone, so the power-on has to succeed first or the
            // result below would say nothing about it.
            ASSERT_EQ(power, 0);
            EXPECT_EQ(Transmit(0, {0x00, 0xB2, 0x01, 0x0C, 0x00}, nullptr), c.result);
        }
        Close();
    }
    // A reader without a card answers the power-on with status 3.
    ASSERT_TRUE(Open(json::object()));
    EXPECT_EQ(PP_iSCPower(0, 0), -32);
}

// The message and the removal request take turns while the card is still seen, and a blank screen
// ends the call. A card gone at poll 4 gives three alternating screens and the blank one; gone at
// poll 3, two and the blank one. A null message shows as a blank screen in its turn.
TEST_F(DeviceCardsTest, RemoveCardAlternatesScreensUntilTheCardIsGone)
{
    struct Case {
        const char *name;
        const char *message;
        int removedAtPoll; // 0: no card at all
        std::vector<std::string> screens;
    };
    const std::string remove = "    RETIRE O\n     CARTAO";
    const Case cases[] = {
        {"message, card taken at the fourth poll",
         "OBRIGADO",
         4,
         {"OBRIGADO\n", remove, "OBRIGADO\n", "\n"}},
        {"no message, card taken at the third poll", nullptr, 3, {"\n", remove, "\n"}},
        {"no card: the message for the seconds", "OBRIGADO", 0, {"OBRIGADO\n", "\n"}},
        {"no card and no message", "", 0, {"\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = json::object();
        if (c.removedAtPoll > 0) {
            scenario = {{"readers", {{"A", {{"card", Card(kAtrT0)}}}}},
                        {"events", {{{"afterPresencePolls", c.removedAtPoll}, {"remove", "A"}}}}};
        }
        ASSERT_TRUE(Open(scenario));
        EXPECT_EQ(PP_iRemoveCard(c.message, 1), 0);
        EXPECT_EQ(Screens(), c.screens);
        std::vector<std::string> commands = Commands();
        // Stops the test before commands[1] is read from a list that is too short.
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], "97");
        if (c.removedAtPoll > 0) {
            // The card is powered off right after the first poll that sees it, before any screen
            // is shown.
            EXPECT_EQ(commands[1], "FFA3");
        }
        EXPECT_EQ(commands.back(), "850\x0C");
        Close();
    }
    ASSERT_TRUE(Open(json::object()));
    // 31 and 0 seconds are both out of range and refused before the first poll or screen.
    EXPECT_EQ(PP_iRemoveCard("X", 31), -2);
    EXPECT_EQ(PP_iRemoveCard("X", 0), -2);
    EXPECT_TRUE(Commands().empty());
}

// The whole trace text is compared, so an extra entry fails the test as surely as an unmasked
// byte. It is read while the connection is still open, so the entries must be in the file when the
// calls return and no CLOSE entry is there yet.
TEST_F(DeviceCardsTest, TraceMasksTheCustomerCardData)
{
    // A record with the PAN, the track 2 equivalent and the cardholder name,
    // answered by the customer card and by the SAM: the SAM's answer data
    // are hidden whole, its status words shown.
    const std::string record = "7031"
                               "5A084000123456789012"
                               "57114000123456789012D2512201000012345F"
                               "5F200C53494C56412F4A4F414F2020"
                               "9F0802008C";
    json apdus = {{{"command", "00B2010C00"}, {"response", record + "9000"}}};
    json readers = {{"A", {{"card", Card(kAtrT0, apdus)}}}, {"B", {{"card", Card(kAtrT0, apdus)}}}};
    const std::string trace = TempPath("trace.txt");
    ASSERT_TRUE(Open({{"readers", readers}}, "[Debug]\nFileName=" + trace + "\n"));
    // This relies on the library opening the trace by name for later entries; with a file held
    // open, they would go to the deleted one and the read below would find nothing.
    std::remove(trace.c_str()); /* the open's own entries are checked in test_connection.cpp */
    const Bytes read = {0x00, 0xB2, 0x01, 0x0C, 0x00};
    Bytes fromCard, fromSam;
    ASSERT_EQ(PP_iSCPower(0, 0), 0);
    ASSERT_EQ(Transmit(0, read, &fromCard), 0);
    ASSERT_EQ(PP_iSCPower(1, 0), 0);
    ASSERT_EQ(Transmit(1, read, &fromSam), 0);
    EXPECT_EQ(Hex(fromCard), record + "9000") << "the caller gets the data in the clear";

    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    auto spaced = [](const std::string &hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2)
            out += " " + hex.substr(i, 2);
        return out;
    };
    // Each masked byte brings its own leading blank, so the pieces can be joined without
    // separators.
    auto stars = [](int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += " **";
        return out;
    };
    // The PAN keeps its first three and last two bytes, 40 00 12 and 90 12, with the three between
    // hidden. Track 2 (0x11, 17 bytes) and the name (0x0C, 12 bytes) are hidden whole, but their
    // tags and lengths stay readable, as does the harmless 9F 08.
    const std::string masked = " 70 31 5A 08 40 00 12" + stars(3) + " 90 12 57 11" + stars(17) +
                               " 5F 20 0C" + stars(12) + " 9F 08 02 00 8C 90 00";
    // The number after EXCHANGE is the slot. For the SAM, tags and lengths are hidden too: the
    // record is 2 + 49 bytes, so 51 stars stand before the status words.
    const std::string want = "\n\nPOWER ON\nATR >> 3B 02 14 50"
                             "\n\nEXCHANGE (0)\nCmd >> 00 B2 01 0C 00\nRsp >>" +
                             masked +
                             "\n\nPOWER ON\nATR >> 3B 02 14 50"
                             "\n\nEXCHANGE (1)\nCmd >> 00 B2 01 0C 00\nRsp >>" +
                             stars(static_cast<int>(record.size() / 2)) + " 90 00";
    EXPECT_EQ(text.str(), want);
}

} // namespace
