// test_padsim.cpp - tests of the PIN-pad simulator itself: a bare client on
// its pseudo-terminal checks the frame protocol, the line faults and the
// device model (display, keys, stripe, PIN entry, card readers); a few tests
// greet it through the library, and the sample scenarios are checked.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"

// Drives a padsim process over its pseudo-terminal and compares the bytes it returns, and the
// transcript it keeps, with literal expectations. Tests start a simulator from a JSON scenario,
// send frames with Command or Ask, and read replies with Answer. Reads must follow the order in
// which the simulator writes, because a byte left unread is taken by the next read; several tests
// use this to prove that nothing extra was sent. Tests that need a new scenario for each table row
// stop the simulator before the next start. The last test leaves the raw port closed and lets the
// library talk to the simulator.
extern char **environ;

namespace
{

using nlohmann::json;

// Limit in milliseconds for one read of a byte or frame, not for a whole test: an ACK and the
// answer after it may each take this long.
constexpr int kWaitMs = 5000;
// Takes the place of the status character when a track has no data, so an empty track 2 after the
// separator is this single character.
const char kEmptyTrack = 0x40;
const char kSeparator = 0x1C;

class PadsimTest : public PadsimFixture
{
  protected:
    // The simulator has to run before its pseudo-terminal path can be opened; if the start fails,
    // the open is skipped and the result is false.
    bool Start(const json &scenario) { return StartSim(scenario) && port_.Open(PtyPath()); }

    // Sends a command frame and expects the ACK.
    ::testing::AssertionResult Command(const std::string &text)
    {
        if (!port_.WriteFrame(text))
            return ::testing::AssertionFailure() << "write failed";
        // Takes exactly one byte, so a stray byte or an unread answer from an earlier step fails
        // here. Tests use a following Command to prove that the line was quiet.
        int b = port_.ReadByte(kWaitMs);
        if (b != 0x06)
            return ::testing::AssertionFailure() << "\"" << text << "\": expected ACK, got " << b;
        return ::testing::AssertionSuccess();
    }
    // The next frame, which must come with a good LRC.
    std::string Answer()
    {
        std::string text;
        bool lrcOk = false;
        if (!port_.ReadFrame(&text, &lrcOk, kWaitMs)) {
            // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
            // recorded and an empty text returned; the caller's comparison then fails too.
            ADD_FAILURE() << "no answer frame";
            return "";
        }
        EXPECT_TRUE(lrcOk) << "answer \"" << text << "\" with a wrong LRC";
        return text;
    }
    std::string Ask(const std::string &text)
    {
        // A missing ACK is recorded but does not stop the read, so the caller still sees what the
        // simulator sent, at the price of a second wait if nothing comes.
        EXPECT_TRUE(Command(text));
        return Answer();
    }
    // The last transcript entry of a type.
    json Last(const std::string &type)
    {
        // Stays null when no entry matches. Calling value() on a null json throws, so a caller
        // that reads a field from the result fails rather than passing on a default.
        json found;
        for (const json &e : Transcript()) {
            if (e.value("type", "") == type)
                found = e;
        }
        return found;
    }

    PadsimRawPort port_;
};

// --- frame protocol ---------------------------------------------------------

TEST_F(PadsimTest, AcknowledgesGoodFramesAndNaksDamagedOnes)
{
    ASSERT_TRUE(Start({{"identity", "IDENT"}}));
    std::string good = PadsimRawPort::Frame("87");
    std::string badLrc = good;
    // Flipping one bit of the last byte leaves the text intact, so the LRC alone is wrong.
    badLrc.back() = static_cast<char>(badLrc.back() ^ 0x20);
    // 0xB7 is '7' (0x37) with the top bit set; the transcript check after the loop looks for this
    // byte.
    std::string eightBitText = PadsimRawPort::Frame("8\xB7");
    // 0x83 is ETX (0x03) with the top bit set, so it does not end the frame. The case appends a
    // good "8A0" frame and expects a single ACK, which means the unfinished frame draws no reply
    // of its own. The literal is split after \x02 because a hex escape would otherwise swallow the
    // digits 87.
    std::string eightBitEtx = "\x02"
                              "87\x83" +
                              std::string(1, static_cast<char>(PadsimRawPort::Lrc("87\x83")));
    std::string tooLong = PadsimRawPort::Frame("850" + std::string(5000, 'X'));
    struct Case {
        const char *name;
        std::string bytes;
        int reply;
        bool answered;
    } cases[] = {
        {"good frame", good, 0x06, true},
        {"wrong LRC", badLrc, 0x15, false},
        {"8-bit byte in the text", eightBitText, 0x15, false},
        {"8-bit byte where ETX belongs", eightBitEtx + PadsimRawPort::Frame("8A0"), 0x06, false},
        {"frame longer than any command", tooLong, 0x15, false},
        {"noise before the frame", std::string("\x7F\x41\x06", 3) + good, 0x06, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(port_.WriteBytes(c.bytes));
        // This is the link-level reply to the whole byte sequence; even the cases that join noise
        // or a broken frame to a good one must draw just one.
        EXPECT_EQ(port_.ReadByte(kWaitMs), c.reply);
        if (c.answered) {
            EXPECT_EQ(Answer(), "87IDENT");
        }
        // Nothing else follows: the next command's ACK is the next byte.
        ASSERT_TRUE(Command("72"));
    }
    // The transcript is written by another process, so the entry is waited for instead of being
    // read at once.
    json eightBit = WaitFor([](const json &e) { return e.value("type", "") == "rx_8bit"; });
    EXPECT_EQ(eightBit.value("byte", ""), "B7");
    std::vector<std::string> received = Received();
    // Two cases deliver an intact "87": the good frame and the one after noise. The frames refused
    // with a NAK must not count as received commands.
    EXPECT_EQ(std::count(received.begin(), received.end(), "87"), 2);
}

TEST_F(PadsimTest, RepeatsItsLastAnswerOnNak)
{
    ASSERT_TRUE(Start({{"identity", "REPEAT ME"}}));
    EXPECT_EQ(Ask("87"), "87REPEAT ME");
    // Two rounds show that a repetition does not use up the stored answer.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(port_.WriteBytes("\x15"));
        EXPECT_EQ(Answer(), "87REPEAT ME");
    }
    std::vector<std::string> sent = Sent();
    ASSERT_FALSE(sent.empty());
    // The default is false, so a last transmission without the repeat mark fails as well.
    EXPECT_TRUE(Last("tx").value("repeat", false));
}

TEST_F(PadsimTest, PacedLineCarriesTheSameFrames)
{
    for (int64_t rate : {int64_t{0}, int64_t{9600}, int64_t{115200}}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(
            Start({{"identity", "PACED " + std::to_string(rate)},
                   {"pacing", {{"bitRate", rate}}},
                   {"faults", json::array({{{"type", "noise"}, {"frames", 1}, {"count", 3}}})}}));
        ASSERT_TRUE(Command("87"));
        // The noise comes between the ACK and the answer, and is read byte by byte so that the
        // scripted count of 3 is checked.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(port_.ReadByte(kWaitMs), 0x55);
        EXPECT_EQ(Answer(), "87PACED " + std::to_string(rate));
        ASSERT_TRUE(port_.WriteBytes("\x15"));
        EXPECT_EQ(Answer(), "87PACED " + std::to_string(rate));
        // The default of -1 matches none of the tested rates, so a missing field cannot pass, not
        // even for rate 0.
        EXPECT_EQ(Transcript().front().value("bitRate", -1), rate);
        StopSim();
        port_.Close();
    }
}

// One step of a fault script: send a command (or a bare NAK) and check what
// comes back, in order: "ACK", "NAK", "good:TEXT", "bad:TEXT", "noise:N".
struct FaultStep {
    std::string send; // "<NAK>" for a bare NAK
    // An empty list reads nothing. The silence is proved by the next step: after an unanswered
    // "87", the first byte read for "72" must be its ACK, and a late answer would be met there
    // instead.
    std::vector<std::string> expect;
};

TEST_F(PadsimTest, LineFaultsOfTheScenario)
{
    struct Case {
        const char *name;
        // "frames" counts answers and "transmissions" counts sendings of the same answer,
        // repetitions included. With frames 1 and transmissions 2, the first sending and the first
        // repetition are bad and the second repetition is good. Ranges include both ends: from 2
        // to 3 gives good, bad, bad, good over four answers. "commands" counts each arriving
        // command, so one sent again after a NAK gets a new number.
        json faults;
        std::vector<FaultStep> steps;
    } cases[] = {
        {"damaged LRC of the first answer, repetition good",
         json::array({{{"type", "badLrc"}, {"frames", 1}}}),
         {{"87", {"ACK", "bad:87ID"}}, {"<NAK>", {"good:87ID"}}}},
        {"every transmission damaged",
         json::array({{{"type", "badLrc"}, {"frames", 1}, {"transmissions", "all"}}}),
         {{"87", {"ACK", "bad:87ID"}}, {"<NAK>", {"bad:87ID"}}, {"<NAK>", {"bad:87ID"}}}},
        {"two transmissions damaged, the third good",
         json::array({{{"type", "badLrc"}, {"frames", 1}, {"transmissions", 2}}}),
         {{"87", {"ACK", "bad:87ID"}}, {"<NAK>", {"bad:87ID"}}, {"<NAK>", {"good:87ID"}}}},
        {"answers 2 to 3 damaged",
         json::array({{{"type", "badLrc"}, {"frames", {{"from", 2}, {"to", 3}}}}}),
         {{"87", {"ACK", "good:87ID"}},
          {"87", {"ACK", "bad:87ID"}},
          {"87", {"ACK", "bad:87ID"}},
          {"87", {"ACK", "good:87ID"}}}},
        {"noise before the first answer",
         json::array({{{"type", "noise"}, {"frames", 1}, {"count", 25}}}),
         {{"87", {"ACK", "noise:25", "good:87ID"}}, {"87", {"ACK", "good:87ID"}}}},
        {"NAK instead of ACK for the first command, twice",
         json::array({{{"type", "nak"}, {"commands", {{"from", 1}, {"to", 2}}}}}),
         {{"87", {"NAK"}}, {"87", {"NAK"}}, {"87", {"ACK", "good:87ID"}}}},
        {"no ACK for the second command, not carried out",
         json::array({{{"type", "noAck"}, {"commands", 2}}}),
         {{"72", {"ACK"}}, {"87", {}}, {"72", {"ACK"}}}},
        {"no ACK but carried out",
         json::array({{{"type", "noAck"}, {"commands", 1}, {"carryOut", true}}}),
         {{"87", {"good:87ID"}}, {"87", {"ACK", "good:87ID"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Start({{"identity", "ID"}, {"faults", c.faults}}));
        for (const FaultStep &step : c.steps) {
            SCOPED_TRACE(step.send);
            // A NAK is a lone control byte and must not be wrapped in a frame.
            ASSERT_TRUE(step.send == "<NAK>" ? port_.WriteBytes("\x15")
                                             : port_.WriteFrame(step.send));
            for (const std::string &want : step.expect) {
                if (want == "ACK" || want == "NAK") {
                    EXPECT_EQ(port_.ReadByte(kWaitMs), want == "ACK" ? 0x06 : 0x15);
                } else if (want.compare(0, 6, "noise:") == 0) {
                    int n = std::stoi(want.substr(6));
                    // "noise:25" gives 25 single reads. The fatal assertion leaves at the first
                    // wrong byte instead of waiting out the limit for each remaining one.
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(port_.ReadByte(kWaitMs), 0x55) << "noise byte " << i;
                } else {
                    std::string text;
                    bool lrcOk = false;
                    ASSERT_TRUE(port_.ReadFrame(&text, &lrcOk, kWaitMs));
                    // The text must match for "bad:" too: the fault damages the LRC and leaves the
                    // content as it was.
                    EXPECT_EQ(text, want.substr(want.find(':') + 1));
                    EXPECT_EQ(lrcOk, want.compare(0, 5, "good:") == 0);
                }
            }
        }
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, SilentPadSendsNothing)
{
    struct Case {
        const char *name;
        // Number of received frames the pad still handles before it goes silent; 0 means that not
        // even the first is acknowledged.
        int64_t afterFrames;
    } cases[] = {{"switched off from the start", 0}, {"falls silent after two frames", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Start(
            {{"faults", json::array({{{"type", "silent"}, {"afterFrames", c.afterFrames}}})}}));
        for (int64_t i = 0; i < c.afterFrames; ++i)
            ASSERT_TRUE(Command("72"));
        // Two commands and a NAK would each draw a reply from a working pad. Nothing is read back
        // here; the transcript shows the silence without waiting for a read to time out.
        ASSERT_TRUE(port_.WriteFrame("87"));
        ASSERT_TRUE(port_.WriteFrame("87"));
        ASSERT_TRUE(port_.WriteBytes("\x15"));
        // A silent pad still receives and numbers frames: with afterFrames 2, the two unanswered
        // commands become numbers 3 and 4.
        int64_t last = c.afterFrames + 2;
        // The bare NAK was sent last, so once its entry appears, both frames before it are in the
        // transcript as well.
        ASSERT_FALSE(
            WaitFor([](const json &e) { return e.value("type", "") == "rx_byte"; }).is_null());
        // Everything padsim sent belongs to the frames before it fell silent.
        int64_t lastAcked = 0;
        for (const json &e : Transcript()) {
            // Holds the number of the latest received frame, whether or not it was acknowledged. A
            // transmission logged after frame 3 when afterFrames is 2 therefore fails the check
            // below.
            if (e.value("type", "") == "rx")
                lastAcked = e.value("n", 0);
            if (e.value("type", "") == "tx") {
                EXPECT_LE(lastAcked, c.afterFrames) << e.dump();
            }
        }
        EXPECT_EQ(lastAcked, last);
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, SwitchedOffAndOnByEvents)
{
    ASSERT_TRUE(Start({{"identity", "BACK"},
                       {"events",
                        {{{"onCommand", "87"}, {"switchOff", true}},
                         {{"onCommand", "87"}, {"delayMs", 100}, {"switchOn", true}}}}}));
    // Acknowledged, then switched off before the answer.
    ASSERT_TRUE(Command("87"));
    // The next command must not go out before the delayed switch-on, or it would reach a dead pad.
    // The default of false makes the switch-off entry fail the match.
    ASSERT_FALSE(WaitFor([](const json &e) {
                     return e.value("type", "") == "power_switch" && e.value("on", false);
                 }).is_null());
    EXPECT_EQ(Ask("87"), "87BACK");
    // One answer for two commands shows that the first was dropped for good, and that the
    // switch-off event did not fire again on the second "87".
    EXPECT_EQ(Sent(), std::vector<std::string>{"87BACK"});
}

TEST_F(PadsimTest, ClientMayCloseAndReopenThePort)
{
    ASSERT_TRUE(Start({{"identity", "AGAIN"}}));
    ASSERT_TRUE(Command("72"));
    // The simulator is not restarted between rounds, so it has to survive its client hanging up
    // and must serve the same path again.
    for (int i = 0; i < 3; ++i) {
        port_.Close();
        ASSERT_TRUE(port_.Open(PtyPath()));
        EXPECT_EQ(Ask("87"), "87AGAIN");
    }
}

TEST_F(PadsimTest, PublishesALinkToItsPseudoTerminal)
{
    std::string link = TempPath("pinpad");
    // Has to come before Start, since the arguments are used when the simulator is launched.
    SetSimArgs({"--link", link});
    ASSERT_TRUE(Start(json::object()));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), PtyPath());
    ASSERT_TRUE(port_.Open(link));
    EXPECT_TRUE(Command("72"));
}

// --- display -----------------------------------------------------------------

TEST_F(PadsimTest, DisplayKeepsTheTwoLinesAsShown)
{
    struct Case {
        const char *name;
        // Literals are split after \x0C where the text begins with a letter from A to F, which the
        // hex escape would otherwise absorb.
        std::string bytes;
        // Both lines joined by a newline that is present even when they are empty, so a cleared
        // display reads "\n". Lines hold 16 characters: 20 letters wrap as 16 and 4. In
        // "A\r\nB\r\nC" the second separator finds no third line, so C is written over B.
        std::string screen;
    } cases[] = {
        {"two lines", "\x0C    RETIRE O\r\n     CARTAO", "    RETIRE O\n     CARTAO"},
        {"clear only", "\x0C", "\n"},
        {"a long line wraps to line 2",
         "\x0C"
         "ABCDEFGHIJKLMNOPQRST",
         "ABCDEFGHIJKLMNOP\nQRST"},
        {"what does not fit is lost", "\x0C" + std::string(16, 'a') + std::string(16, 'b') + "ccc",
         std::string(16, 'a') + "\n" + std::string(16, 'b')},
        {"second separator stays on line 2",
         "\x0C"
         "A\r\nB\r\nC",
         "A\nC"},
        {"clear in the middle",
         "\x0C"
         "OLD\r\nTEXT\x0C"
         "NEW",
         "NEW\n"},
    };
    // One simulator serves all the rows; each text begins with \x0C, which clears what the
    // previous row left on the display.
    ASSERT_TRUE(Start(json::object()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Command("850" + c.bytes));
        ASSERT_FALSE(Screens().empty());
        EXPECT_EQ(Screens().back(), c.screen);
    }
}

// --- keys --------------------------------------------------------------------

std::string KeyFrame(const std::string &codeHex)
{
    // The argument is the raw key byte, such as "\x3F" for confirm, not its hex digits; Hex4 does
    // the encoding.
    return "FF83" + Hex4(codeHex) + "00";
}

TEST_F(PadsimTest, KeyWaitIsAnsweredWithTheKeyStatusFrame)
{
    struct Case {
        const char *name;
        json scenario;
        std::string key; // hex of the expected key code
    } cases[] = {
        {"scripted answer", {{"keys", {"next"}}}, "\xFF"},
        {"named keys", {{"keys", {"confirm"}}}, "\x3F"},
        {"raw code", {{"keys", {"0x2C"}}}, "\x2C"},
        {"digit key", {{"keys", {"7"}}}, "7"},
        {"key pressed before the wait is kept",
         {{"events", {{{"at", 0}, {"key", "cancel"}}}}},
         "\x3D"},
        {"key pressed before the wait is dropped when so configured",
         {{"keyWhileIdle", "drop"},
          {"keys", {"previous"}},
          {"events", {{{"at", 0}, {"key", "cancel"}}}}},
         "\x3A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Start(c.scenario));
        // The scripted key must have been pressed before the wait begins. Without this pause it
        // could arrive during the wait and answer it, and the kept and dropped cases would no
        // longer be told apart.
        if (c.scenario.contains("events")) {
            ASSERT_FALSE(
                WaitFor([](const json &e) { return e.value("type", "") == "key"; }).is_null());
        }
        // In the drop case the early cancel (0x3D) is gone, so the scripted "previous" (0x3A)
        // answers the wait.
        EXPECT_EQ(Ask("FF83"), KeyFrame(c.key));
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, KeyWaitWaitsForTheScreenAndEndsWithAbort)
{
    ASSERT_TRUE(Start({{"keys", {{{"key", "confirm"}, {"whenScreen", "Selecionar"}}}}}));
    // The awaited text is not on the display yet, so the wait stays open and the next byte is the
    // ACK of the following command.
    ASSERT_TRUE(Command("FF83"));
    ASSERT_TRUE(Command("72")); // ends the wait: the key must not come for it
    // This screen satisfies the key's condition while no wait is open. If the aborted wait were
    // still alive, its key frame would turn up where the next ACK is expected.
    ASSERT_TRUE(Command("850\x0C"
                        "ITEM 1\r\n   Selecionar ->"));
    ASSERT_TRUE(Command("FF83")); // a new wait, the screen already shows the text
    EXPECT_EQ(Answer(), KeyFrame("\x3F"));
}

TEST_F(PadsimTest, KeyOnCommandArrivesBeforeThatCommandsAnswer)
{
    ASSERT_TRUE(Start({{"readers", {{"A", {{"card", {{"atr", "3B021450"}}}}}}},
                       {"events", {{{"onCommand", "97"}, {"key", "cancel"}}}}}));
    ASSERT_TRUE(Command("FF83"));
    ASSERT_TRUE(Command("97"));
    // The key event fires on the arrival of "97" and completes the older, still open key wait, so
    // its frame comes after the ACK of "97" but ahead of the presence answer.
    EXPECT_EQ(Answer(), KeyFrame("\x3D"));
    EXPECT_EQ(Answer(), "9804");
    // The event fired once: the next poll is answered alone.
    EXPECT_EQ(Ask("97"), "9804");
}

// --- magnetic stripe ---------------------------------------------------------

TEST_F(PadsimTest, SwipeIsReportedByOneStripePoll)
{
    const std::string t1 = "B4000123412341234^CARDHOLDER/TEST^2512101";
    const std::string t2 = "4000123412341234=2512101";
    // Two empty tracks, the answer when there is no swipe to report. The first part must be a
    // std::string, because adding a char to a literal would move the pointer instead of appending.
    const std::string none = std::string("84") + kEmptyTrack + kSeparator + kEmptyTrack;
    struct Case {
        const char *name;
        json swipe;
        std::string answer;
    } cases[] = {
        {"both tracks", {{"track1", t1}, {"track2", t2}}, "840" + t1 + kSeparator + "0" + t2},
        {"track 2 only", {{"track2", t2}}, std::string("84") + kEmptyTrack + kSeparator + "0" + t2},
        {"track 1 only", {{"track1", t1}}, "840" + t1 + kSeparator + kEmptyTrack},
        {"own status characters",
         {{"track1", t1}, {"track2", t2}, {"status1", "1"}, {"status2", "2"}},
         "841" + t1 + kSeparator + "2" + t2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json swipe = c.swipe;
        // The swipe becomes visible on the second poll: the first finds nothing, the second
        // reports it, and the third is empty again because reporting uses it up.
        swipe["afterStripePolls"] = 2;
        ASSERT_TRUE(Start({{"swipes", {swipe}}}));
        EXPECT_EQ(Ask("83"), none);
        EXPECT_EQ(Ask("83"), c.answer);
        EXPECT_EQ(Ask("83"), none);
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, SwipeWhenTheScreenShowsAText)
{
    ASSERT_TRUE(
        Start({{"events", {{{"whenScreen", "Passe o"}, {"swipe", {{"track2", "5500=2901"}}}}}}}));
    // Polled before the text is shown, to prove that the swipe is held back by its trigger.
    EXPECT_EQ(Ask("83"), std::string("84") + kEmptyTrack + kSeparator + kEmptyTrack);
    ASSERT_TRUE(Command("850\x0C  Passe o\r\n  cartao"));
    // The leading 0 is the track status and "5500=2901" is the track itself.
    EXPECT_EQ(Ask("83"), std::string("84") + kEmptyTrack + kSeparator + "05500=2901");
}

// --- PIN entry ---------------------------------------------------------------

TEST_F(PadsimTest, PinEntryAnswersWithTheEncryptedBlock)
{
    // Key index 3, working key 0123456789ABCDEF: PIN key = W xor master(3);
    // blocks computed independently with a command-line triple-DES.
    struct Case {
        // The expected block depends on both the PIN and the PAN, so the three values of a row
        // belong together.
        std::string pin, pan, block;
    } cases[] = {
        {"1234", "4000123412341234", "B578703E151435EB"},
        {"987654", "5500000000000004", "71CEDDA2E28F1430"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        ASSERT_TRUE(Start({{"pin", {c.pin}}}));
        std::string wk = Ask("A103"
                             "0123456789ABCDEF");
        EXPECT_EQ(wk.size(), 18u) << wk;
        std::string answer = Ask("A303"
                                 "  DIGITE A SENHA" +
                                 c.pan);
        // Guards the substr below, which throws if the answer is shorter than its start position.
        // A full answer is "A30" followed by 16 hex digits, 19 characters.
        ASSERT_GE(answer.size(), 19u);
        EXPECT_EQ(answer.substr(3, 16), c.block);
        EXPECT_EQ(Last("pin").value("block", ""), c.block);
        EXPECT_EQ(Screens().back(), "\n  DIGITE A SENHA");
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, PinEntryOutcomes)
{
    struct Case {
        // Only "zeros" carries a block: "repeat" answers with the same "A30" but nothing after it,
        // and "cancel" with "A31".
        const char *outcome;
        std::string answer; // empty: no answer
    } cases[] = {
        {"cancel", "A31"},
        {"repeat", "A30"},
        {"zeros", "A30" + std::string(16, '0')},
        {"timeout", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.outcome);
        ASSERT_TRUE(Start({{"pin", {c.outcome, "1111"}}}));
        ASSERT_TRUE(Command("A100"
                            "0000000000000000"));
        // Takes the answer to the key command off the line, so that it cannot be mistaken for the
        // PIN answer below.
        Answer();
        ASSERT_TRUE(Command("A300"
                            "                "
                            "4000123412341234"));
        if (!c.answer.empty()) {
            EXPECT_EQ(Answer(), c.answer);
        } else {
            // Waits until the entry has really timed out; sending "72" earlier would abort it and
            // test something else.
            ASSERT_FALSE(WaitFor([](const json &e) {
                             return e.value("outcome", "") == "timeout";
                         }).is_null());
            ASSERT_TRUE(Command("72")); // the ACK comes first: no answer was sent
        }
        // The next PIN command takes the next outcome.
        std::string next = Ask("A300"
                               "                "
                               "4000123412341234");
        // The second script entry is the PIN "1111", so a full answer of 3 + 16 characters shows
        // that the first outcome was consumed.
        EXPECT_EQ(next.size(), 19u) << next;
        StopSim();
        port_.Close();
    }
}

TEST_F(PadsimTest, AbortEndsAPendingPinEntry)
{
    // The 60-second delay is far longer than a read waits, so the first entry cannot complete by
    // itself during the test.
    ASSERT_TRUE(Start({{"pin", {{{"pin", "1234"}, {"delayMs", 60000}}, "4321"}}}));
    ASSERT_TRUE(Command("A300"
                        "                "
                        "4000123412341234"));
    ASSERT_TRUE(Command("72"));
    std::string answer = Ask("A300"
                             "                "
                             "4000123412341234");
    // The abort also consumes the first script entry: the second command gets "4321" at once, and
    // its outcome is the last one logged.
    EXPECT_EQ(Last("pin").value("outcome", ""), "pin");
    EXPECT_EQ(answer.size(), 19u);
}

// --- card readers ------------------------------------------------------------

json Card(const std::string &atr)
{
    return {{"atr", atr},
            {"apdus",
             {{{"command", "00A4040002 3F00"}, {"responses", {"6F019000", "6A82"}}},
              {{"command", "00B2??0C00"}, {"response", "70009000"}},
              {{"command", "80CA*"}, {"response", "9F17010390 00"}, {"times", 1}},
              {{"command", "0020008008*"}, {"response", "9000"}}}}};
}

TEST_F(PadsimTest, ReaderStatusFollowsTheCard)
{
    ASSERT_TRUE(Start(
        {{"readers", {{"A", {{"card", Card("3B021450")}}}, {"C", {{"card", Card("3B00")}}}}}}));
    // The last digit is the state of reader A: 4 is a card without power, 0 a powered card, 3 an
    // empty reader. Powering on and off therefore gives 4, 0, 4 in the polls below.
    EXPECT_EQ(Ask("97"), "9804");
    // Status 00, length 04, then the four ATR bytes. The explicit size is needed because the
    // literal contains zero bytes, which would otherwise end the string.
    EXPECT_EQ(Ask("FFA1"), "FFA1" + Hex4(std::string("\x00\x04\x3B\x02\x14\x50", 6)) + "00");
    EXPECT_EQ(Ask("97"), "9800");
    EXPECT_EQ(Ask("FFA3"), "FFA3");
    EXPECT_EQ(Ask("97"), "9804");
    EXPECT_EQ(Ask("FFB7"), "FFB7" + Hex4("\x03") + "00");
    // Powering an empty reader reports status 3 and a length of 0 instead of an ATR.
    EXPECT_EQ(Ask("FFB1"), "FFB1" + Hex4(std::string("\x03\x00", 2)) + "00");
    EXPECT_EQ(Ask("FFC7"), "FFC7" + Hex4("\x04") + "00");
    EXPECT_EQ(Ask("FFC1"), "FFC1" + Hex4(std::string("\x00\x02\x3B\x00", 4)) + "00");
    EXPECT_EQ(Ask("FFC7"), "FFC7" + Hex4(std::string("\x00", 1)) + "00");
}

TEST_F(PadsimTest, ScriptedCardAnswersFromItsTable)
{
    struct Case {
        const char *name;
        // Raw bytes. Values containing zero bytes are built with an explicit length so that they
        // are not cut short.
        std::string command, response;
    } cases[] = {
        {"first match", std::string("\x00\xA4\x04\x00\x02\x3F\x00", 7),
         std::string("\x6F\x01\x90\x00", 4)},
        {"second match gets the next response", std::string("\x00\xA4\x04\x00\x02\x3F\x00", 7),
         "\x6A\x82"},
        {"the last response repeats", std::string("\x00\xA4\x04\x00\x02\x3F\x00", 7), "\x6A\x82"},
        {"wildcard byte", std::string("\x00\xB2\x05\x0C\x00", 5),
         std::string("\x70\x00\x90\x00", 4)},
        {"prefix", std::string("\x80\xCA\x9F\x17\x00", 5),
         std::string("\x9F\x17\x01\x03\x90\x00", 6)},
        {"entry used up: the default", std::string("\x80\xCA\x9F\x17\x00", 5),
         std::string("\x6D\x00", 2)},
        {"no entry: the default", std::string("\x00\x84\x00\x00\x08", 5),
         std::string("\x6D\x00", 2)},
    };
    // One simulator for the whole table, because the rows depend on each other: the same SELECT
    // must be sent three times in a row, and the single-use "80CA*" entry must be used up before
    // its default is tested. Reordering the rows breaks them.
    ASSERT_TRUE(Start({{"readers", {{"A", {{"card", Card("3B021450")}}}}}}));
    // Without power the reader would refuse the exchanges with status 4 and the card would see
    // none of them.
    Ask("FFA1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The command variant follows from the bytes: a five-byte command with a nonzero last
        // byte, such as 0084000008, uses '6'; 00B2050C00 ends in zero and uses '5', as do the
        // longer ones.
        char caseChar = (c.command.size() == 5 && c.command[4] != 0) ? '6' : '5';
        std::string answer = Ask(std::string("FFA") + caseChar + Hex4(c.command));
        EXPECT_EQ(answer, std::string("FFA") + caseChar + Hex4(std::string("\x00\x00", 2)) +
                              Hex4(c.response) + "00");
    }
    std::vector<std::string> apdus = Apdus('A');
    // Commands that got the default response are recorded too, so the counts match; the fatal
    // check also protects the index below.
    ASSERT_EQ(apdus.size(), std::size(cases));
    EXPECT_EQ(apdus[3], "00B2050C00");
}

TEST_F(PadsimTest, ExchangeOnProtocolOneCarriesTheLength)
{
    // TD1 0x81, TD2 0x31: protocol 1.
    ASSERT_TRUE(Start({{"readers", {{"B", {{"card", Card("3B8081318000")}}}}}}));
    Ask("FFB1");
    std::string select("\x00\xA4\x04\x00\x02\x3F\x00", 7);
    // The field ahead of the response is 00 04, where 4 is the size of 6F019000; the exchanges on
    // reader A have 00 00 in that place.
    EXPECT_EQ(Ask("FFB033" + Hex4(select)), "FFB0" + Hex4(std::string("\x00\x04", 2)) +
                                                Hex4(std::string("\x6F\x01\x90\x00", 4)) + "00");
}

TEST_F(PadsimTest, StatusOverridesAndRefusedExchanges)
{
    std::string select = Hex4(std::string("\x00\xA4\x04\x00\x02\x3F\x00", 7));
    ASSERT_TRUE(
        Start({{"readers",
                {{"A",
                  {{"card", Card("3B021450")},
                   {"overrides", {{{"on", "exchange"}, {"status", "0x05"}, {"times", 1}}}}}}}}}));
    Ask("FFA1");
    // The override takes the next exchange: the card gets nothing.
    EXPECT_EQ(Ask("FFA5" + select), "FFA5" + Hex4("\x05") + Hex4(std::string("\x00", 1)) + "00");
    // Getting 6F019000, the first of the scripted responses, proves that the overridden exchange
    // did not advance the card's table.
    EXPECT_EQ(Ask("FFA5" + select), "FFA5" + Hex4(std::string("\x00\x00", 2)) +
                                        Hex4(std::string("\x6F\x01\x90\x00", 4)) + "00");
    // Not powered: status 4, the card gets nothing.
    Ask("FFA3");
    EXPECT_EQ(Ask("FFA5" + select), "FFA5" + Hex4("\x04") + Hex4(std::string("\x00", 1)) + "00");
    // Three exchanges were requested and one reached the card: the first was overridden and the
    // last came after power-off.
    EXPECT_EQ(Apdus('A'), std::vector<std::string>{"00A40400023F00"});
}

TEST_F(PadsimTest, CardsComeAndGoOnEvents)
{
    ASSERT_TRUE(Start({{"cards", {{"emv", Card("3B021450")}}},
                       {"events",
                        {{{"afterPresencePolls", 2}, {"insert", "emv"}},
                         {{"onPowerOff", "A"}, {"remove", "A"}}}}}));
    // The insert event is due on the second presence poll and takes effect before that poll is
    // answered, so the results are 3 and then 4.
    EXPECT_EQ(Ask("97"), "9803");
    EXPECT_EQ(Ask("97"), "9804");
    Ask("FFA1");
    EXPECT_EQ(Ask("97"), "9800");
    // Powering off triggers the removal, so the next poll reports an empty reader (3) rather than
    // an unpowered card (4).
    Ask("FFA3");
    EXPECT_EQ(Ask("97"), "9803");
}

TEST_F(PadsimTest, OfflinePinVerifyIsBuiltByThePad)
{
    ASSERT_TRUE(Start(
        {{"readers", {{"A", {{"card", Card("3B021450")}}}}}, {"offlinePin", {"1234", "cancel"}}}));
    Ask("FFA1");
    std::string prompt = "FF84" + Hex("040C"
                                      "DIGITE A SENHA  ");
    // The prompt is answered with the code of the confirm key, and further down with that of
    // cancel (0x3D); the PIN itself does not appear in the answer.
    EXPECT_EQ(Ask(prompt), "FF84" + Hex4("\x3F") + "00");
    // The trailing blanks of the prompt are not part of the recorded screen.
    EXPECT_EQ(Screens().back(), "\nDIGITE A SENHA");
    // Only the four header bytes are sent; the PIN entered at the previous prompt is added by the
    // pad, so the prompt has to come first.
    std::string verify = Ask("FFAA" + Hex4(std::string("\x00\x20\x00\x80", 4)) + "02");
    EXPECT_EQ(verify,
              "FFAA" + Hex4(std::string("\x00\x00", 2)) + Hex4(std::string("\x90\x00", 2)) + "00");
    ASSERT_FALSE(Apdus('A').empty());
    // After the header 00200080 the pad has appended length 08 and an eight-byte block: 24 for
    // format 2 with four digits, then 1234, then F filling. That command matches the card's
    // "0020008008*" entry, hence the 9000 above.
    EXPECT_EQ(Apdus('A').back(), "0020008008241234FFFFFFFFFF");
    // The second entry is cancelled on the pad.
    EXPECT_EQ(Ask(prompt), "FF84" + Hex4("\x3D") + "00");
}

// --- scenarios ---------------------------------------------------------------

TEST_F(PadsimTest, SampleScenariosAreValid)
{
    // Located from this source file's path as compiled, so the source tree must still be reachable
    // from there when the test runs.
    std::filesystem::path dir =
        std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" / "scenarios";
    // Keeps the loop from passing on a directory without scenarios, and stops before the iterator
    // would throw on a missing one.
    ASSERT_TRUE(std::filesystem::exists(dir / "demo.json")) << dir;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(CheckScenario(entry.path().string()), 0);
    }
}

TEST_F(PadsimTest, BrokenScenariosAreRefused)
{
    struct Case {
        const char *name;
        // Each text has one deliberate mistake, including the misspelt "identiy"; correcting it
        // would make the row pointless.
        std::string text;
    } cases[] = {
        {"not JSON", "{\"identity\": "},
        {"unknown top-level key", R"({"identiy": "X"})"},
        {"unknown key name", R"({"keys": ["ok"]})"},
        {"bad card hex", R"({"readers": {"A": {"card": {"atr": "3B0G"}}}})"},
        {"unknown card name", R"({"readers": {"A": {"card": "nope"}}})"},
        {"reader letter out of range", R"({"readers": {"F": {}}})"},
        {"event with two actions", R"({"events": [{"at": 1, "key": "confirm", "remove": "A"}]})"},
        {"event with two triggers",
         R"({"events": [{"at": 1, "whenScreen": "X", "key": "confirm"}]})"},
        {"PIN of three digits", R"({"pin": ["123"]})"},
        {"unknown fault", R"({"faults": [{"type": "gremlins"}]})"},
        {"empty range", R"({"faults": [{"type": "nak", "commands": {"from": 3, "to": 2}}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("broken.json");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the checker reads it.
        std::ofstream(path) << c.text;
        // The exact code 2 is required, so a checker that fails in some other way does not count
        // as having refused the scenario.
        EXPECT_EQ(CheckScenario(path), 2);
    }
}

// --- through the library -----------------------------------------------------

TEST_F(PadsimTest, LibraryGreetsThePad)
{
    struct Case {
        const char *name;
        json faults;
        int result;
    } cases[] = {
        {"clean line", json::array(), 0},
        {"first answer damaged once", json::array({{{"type", "badLrc"}, {"frames", 1}}}), 0},
        {"switched off", json::array({{{"type", "silent"}, {"afterFrames", 0}}}), PP_RC_LINK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // StartSim is used instead of Start so that port_ stays closed; a second reader on the
        // pseudo-terminal would take bytes meant for the library.
        ASSERT_TRUE(StartSim({{"identity", "PADSIM-IT 1.0"}, {"faults", c.faults}}));
        EXPECT_EQ(PP_iOpen(), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(PP_pszIdentification(), "PADSIM-IT 1.0");
            // The same list holds for the damaged answer: "87" appears once because the library
            // has the answer repeated instead of sending the command again.
            EXPECT_EQ(Received(), (std::vector<std::string>{"72", "87", "8A0"}));
            EXPECT_EQ(PP_iDisplay("  padlink\r  integration"), 0);
            // The library accepts a bare \r between the lines, and the simulator must still show
            // two separate lines.
            EXPECT_EQ(Screens().back(), "  padlink\n  integration");
        }
        PP_iClose();
        StopSim();
    }
}

} // namespace
