// test_device_keys.cpp - display, key wait and selection menu against padsim:
// the exact command texts the simulator received, the screens it showed,
// the key results, and the key wait that survives the polling commands.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "padlink.h"
#include "padsim_fixture.h"

namespace
{

using nlohmann::json;

// Every test here opens padsim with its own JSON scenario, calls the library, then compares the
// recorded command and screen lists. Those lists are cumulative within one session, so tests that
// loop over cases close the session after each case or look at the last entry.
class DeviceKeysTest : public PadsimFixture
{
};

MenuItem Item(const char *label, uint8_t id, uint16_t priority)
{
    MenuItem item;
    // Clears the bytes of the label after its terminator as well, so two items built from the same
    // arguments hold the same field values.
    memset(&item, 0, sizeof item);
    snprintf(item.label, sizeof item.label, "%s", label);
    item.identifier = id;
    item.priority = priority;
    return item;
}

TEST_F(DeviceKeysTest, DisplayCommandsAndScreens)
{
    ASSERT_TRUE(Open(json::object()));
    struct Case {
        std::string text;
        std::string command; // after "850" and 0x0C
        std::string screen;
    };
    // A carriage return goes out as CR LF and starts the second screen line. An empty text still
    // sends the bare "850" and 0x0C, and 60 characters are cut to 40.
    const Case cases[] = {
        {"    RETIRE O\r     CARTAO", "    RETIRE O\r\n     CARTAO", "    RETIRE O\n     CARTAO"},
        {"", "", "\n"},
        {"APROVADO", "APROVADO", "APROVADO\n"},
        {std::string(60, 'x'), std::string(40, 'x'), ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(PP_iDisplay(c.text.c_str()), 0) << c.text;
        EXPECT_EQ(Commands().back(), "850\x0C" + c.command);
        // An empty expected screen means "not checked", as in the 40 character case. A blank
        // display is expected as "\n" and so is still compared.
        if (!c.screen.empty()) {
            EXPECT_EQ(Screens().back(), c.screen);
        }
    }
}

TEST_F(DeviceKeysTest, EveryKeyCodeGivesItsResult)
{
    // The keys are consumed in order, one for each wait: "previous" gives 1, "0x2C" gives 2,
    // "0x3E" gives 8, "cancel" gives -4 and "5" gives 48.
    ASSERT_TRUE(Open({{"keys", {"confirm", "previous", "0x2C", "next", "0x3E", "cancel", "5"}}}));
    for (int expected : {0, 1, 2, 3, 8, -4, 48}) {
        EXPECT_EQ(PP_iWaitKey(5, nullptr), expected);
    }
    EXPECT_EQ(Commands(), std::vector<std::string>(7, "FF83"));
}

TEST_F(DeviceKeysTest, ZeroSecondsLeavesTheWaitPending)
{
    // The key is tied to the text AGORA, which is displayed only after the two zero second waits,
    // so both of them must end without a key.
    ASSERT_TRUE(Open({{"keys", {json{{"key", "confirm"}, {"whenScreen", "AGORA"}}}}}));
    EXPECT_EQ(PP_iWaitKey(0, nullptr), -3);
    EXPECT_EQ(PP_iWaitKey(0, nullptr), -3);
    // Two calls but one "FF83": the second call finds the first wait still pending and does not
    // start another.
    EXPECT_EQ(Commands(), std::vector<std::string>{"FF83"});
    // A pending wait is cancelled by a display command, which sends "72" first.
    ASSERT_EQ(PP_iDisplay("AGORA"), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"FF83", "72",
                                                    "850\x0C"
                                                    "AGORA"}));
    EXPECT_EQ(PP_iWaitKey(5, nullptr), 0);
    // The display cancelled the old wait, so this call has to start a new one.
    EXPECT_EQ(Commands().back(), "FF83");
}

TEST_F(DeviceKeysTest, KeyPressedDuringPollingIsReturnedByTheNextWait)
{
    // The key comes while the library waits for the answer of a status or
    // stripe poll: the link keeps it, and the next PP_iWaitKey hands it over
    // without a new key wait (with 0 seconds it would otherwise give -3).
    struct Case {
        const char *poll;
        std::function<int()> call;
    };
    // The stripe poll finds no card and gives -3, which is mapped to 0 so that both cases pass the
    // same check below.
    const Case cases[] = {
        {"97",
         [] {
             uint16_t length = 0;
             uint8_t value = 0;
             return PP_iSCGetCapabilities(0, PP_CAP_PRESENCE, &length, &value);
         }},
        {"83", [] { return PP_iMagCardWait(0, nullptr) == -3 ? 0 : -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.poll);
        ASSERT_TRUE(Open({{"events", {{{"onCommand", c.poll}, {"key", "next"}}}}}));
        // Leaves a key wait pending, which the key press during the poll then answers.
        ASSERT_EQ(PP_iWaitKey(0, nullptr), -3);
        ASSERT_EQ(c.call(), 0);
        EXPECT_EQ(PP_iWaitKey(0, nullptr), 3);
        // Two commands for three calls: the last wait took the stored key and sent nothing.
        EXPECT_EQ(Commands(), (std::vector<std::string>{"FF83", c.poll}));
        Close();
    }
}

TEST_F(DeviceKeysTest, MenuOrderAndArrows)
{
    struct Case {
        const char *name;
        std::vector<const char *> keys;
        uint8_t chosen;
        std::vector<std::string> screens;
    };
    const std::string debito = "DEBITO\n   Selecionar ->", credito = "CREDITO\n<- Selecionar ->",
                      voucher = "VOUCHER\n<- Selecionar";
    // DEBITO has the lowest priority value and comes first; CREDITO and VOUCHER tie at 5 and keep
    // their array order. "next" on the last item and "previous" on the first draw the same screen
    // again, and so does "0x2C".
    const Case cases[] = {
        {"walk to the end and back",
         {"next", "next", "next", "previous", "confirm"},
         0xC1,
         {debito, credito, voucher, voucher, credito, "Selecionado:\nCREDITO"}},
        {"previous on the first item",
         {"previous", "0x2C", "confirm"},
         0xD1,
         {debito, debito, debito, "Selecionado:\nDEBITO"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json keys = json::array();
        for (const char *k : c.keys)
            keys.push_back({{"key", k}, {"whenScreen", "Selecionar"}, {"delayMs", 100}});
        // A key pressed before the menu appears is drained and dropped.
        ASSERT_TRUE(Open({{"keys", keys}, {"events", {{{"at", 0}, {"key", "cancel"}}}}}));
        MenuItem items[3] = {Item("CREDITO", 0xC1, 5), Item("DEBITO", 0xD1, 1),
                             Item("VOUCHER", 0xE1, 5)};
        uint8_t id = 0;
        ASSERT_EQ(iMenuSelect(items, 3, 10, nullptr, &id), 0);
        EXPECT_EQ(id, c.chosen);
        // The call overwrites the priorities in the caller's array, so they must be set again
        // before the array is used for another menu.
        for (const MenuItem &item : items)
            EXPECT_EQ(item.priority, 65535);
        // The early cancel key would have ended the menu with -4, so the complete list also shows
        // that it had no effect.
        EXPECT_EQ(Screens(), c.screens);
        Close();
    }
}

TEST_F(DeviceKeysTest, MenuWithOneItemOrNothingToOffer)
{
    ASSERT_TRUE(Open({{"keys", {"confirm"}}}));
    uint8_t id = 0;
    MenuItem none[2] = {Item("A", 1, 65535), Item("B", 2, 65535)};
    EXPECT_EQ(iMenuSelect(none, 2, 5, nullptr, &id), -2);
    EXPECT_EQ(iMenuSelect(none, 0, 5, nullptr, &id), -2);
    EXPECT_TRUE(Commands().empty());

    // The same priority that left nothing to offer in the two item list does not exclude an item
    // that is alone.
    MenuItem one[1] = {Item("UNICO", 0x42, 65535)};
    ASSERT_EQ(iMenuSelect(one, 1, 5, nullptr, &id), 0);
    EXPECT_EQ(id, 0x42);
    // The label is padded to 16 characters, 5 plus 11 spaces. No "FF83" follows, so a single item
    // is chosen without waiting for a key.
    EXPECT_EQ(Commands(), std::vector<std::string>{"850\x0C"
                                                   "Disponivel:\r\nUNICO" +
                                                   std::string(11, ' ')});
    EXPECT_EQ(Screens().back(), "Disponivel:\nUNICO");
}

TEST_F(DeviceKeysTest, MenuCancelledByTheCardholder)
{
    ASSERT_TRUE(Open({{"keys", {json{{"key", "cancel"}, {"whenScreen", "Selecionar"}}}}}));
    MenuItem items[2] = {Item("A", 1, 1), Item("B", 2, 2)};
    // A value that no item carries, so a write to the output on cancel would be noticed.
    uint8_t id = 0xEE;
    EXPECT_EQ(iMenuSelect(items, 2, 5, nullptr, &id), -4);
    EXPECT_EQ(id, 0xEE);
    EXPECT_EQ(Screens(), std::vector<std::string>{"A\n   Selecionar ->"});
}

} // namespace
