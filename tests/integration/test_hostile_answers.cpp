// test_hostile_answers.cpp - answers that no well-behaved PIN pad sends,
// put by padsim's raw answers in place of its device model's, end to end
// through the library: too short for their fixed fields, longer than the
// frame buffer, a wrong echo, length groups that promise more than follows.
// Each case checks the library's exact result, that the caller's buffer was
// not written past its size (guard bytes behind it), that the library sent
// no NAK (every raw answer has a good LRC) and that the next command still
// goes through. Reads out of bounds are left to the sanitizer build.
// The first tests check padsim's raw answers themselves.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "padlink.h"
#include "padsim_fixture.h"

extern char **environ;

namespace
{

using nlohmann::json;

// Upper bound in milliseconds for one wait on a padsim event, byte or frame; running into it
// counts as a failure in the checks below.
constexpr int kWaitMs = 5000;

// T0 is 0x02: its high half announces no interface bytes, so there is no TD1 and the protocol is
// 0; its low half announces the two historical bytes 14 50. Exchanges with this card therefore
// take the protocol 0 path.
const json kCardT0 = {{"atr", "3B021450"}, {"default", "9000"}};
// TD1 0x81, TD2 0x31 (TA3, TB3), one historical byte: protocol 1.
const json kCardT1 = {{"atr", "3B818131FE4565"}, {"default", "9000"}};

// Takes ints so that values such as 0xFF need no cast in the tables, and builds the string byte by
// byte so that 0x00 is kept; a string literal turned into std::string would end at the first zero.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// n bytes counting up from first.
std::string Sequence(size_t n, int first = 0)
{
    std::string s;
    // The mask makes the values wrap: Sequence(271) runs 0x00 to 0xFF and then 0x00 to 0x0E. The
    // result normally holds zero bytes, so it has to be compared by length and not as a C string.
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>((first + static_cast<int>(i)) & 0xFF);
    return s;
}

// n printable characters.
std::string Filler(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('0' + i % 10);
    return s;
}

// The answer forms the card readers use: 4 characters, hex4 groups, 2 more.
std::string PowerOnAnswer(const std::string &groups)
{
    // Each byte of groups becomes four characters. The callers put a status byte and the length of
    // the answer to reset first: 00 04 3B 02 14 50 gives 4 + 6 * 4 + 2 = 30 characters. Nothing
    // here checks that length against the bytes behind it, which lets the tables make the two
    // disagree.
    return "FFA1" + Hex4(groups) + "00";
}
// Same layout with the leading characters left to the caller, because they differ by command
// (FFA5, FFA0, FFAA). With two groups the answer has 4 + 8 + 2 = 14 characters, the shortest one
// the exchange tests expect to be accepted.
std::string ExchangeAnswer(const std::string &head, const std::string &groups)
{
    return head + Hex4(groups) + "00";
}

// A caller's buffer of N bytes with guard bytes behind it, all filled with
// one value at the start.
template <size_t N>
struct Guarded {
    // The check works by value, so a stray write of exactly this byte would go unnoticed; the test
    // data should not rely on 0xA5 at a buffer's edge.
    static constexpr uint8_t kFill = 0xA5;
    // A write that runs up to 32 bytes past N still lands inside the array, where GuardIntact can
    // see it and no other object is damaged.
    static constexpr size_t kGuard = 32;
    uint8_t bytes[N + kGuard];
    // Guard and usable part get the same fill, which is what lets Untouched check both in one
    // pass.
    Guarded() { memset(bytes, kFill, sizeof bytes); }
    uint8_t *data() { return bytes; }
    char *text() { return reinterpret_cast<char *>(bytes); }
    // Looks only at the bytes from N on, so it holds after a successful call that filled the whole
    // usable part.
    bool GuardIntact() const
    {
        for (size_t i = N; i < sizeof bytes; ++i) {
            if (bytes[i] != kFill)
                return false;
        }
        return true;
    }
    // Stricter than GuardIntact: no byte may have changed, the caller's own N included. It is
    // meant for failed calls, which must leave the output buffer alone.
    bool Untouched() const
    {
        for (uint8_t b : bytes) {
            if (b != kFill)
                return false;
        }
        return true;
    }
};

class HostileAnswersTest : public PadsimFixture
{
  protected:
    // Opens with the scenario and these raw answers.
    bool OpenWith(json scenario, const json &answers)
    {
        // The scenario is a by-value copy, so the caller's object stays as it was. An "answers"
        // entry already in it would be replaced, not extended.
        scenario["answers"] = answers;
        return Open(scenario);
    }

    // What every case ends with: the raw answer went out, the library did not
    // ask for a repetition of it, and the next command gets through.
    void CheckLineAfterwards()
    {
        // Without this check a case could pass although its answer was never sent, for instance
        // when the library used another command and the model answered that one.
        EXPECT_FALSE(
            WaitFor([](const json &e) { return e.value("type", "") == "raw_answer"; }, kWaitMs)
                .is_null())
            << "the raw answer was not used";
        // A failing ASSERT leaves only this helper; the calling test goes on with its Close() and
        // the next case.
        ASSERT_EQ(PP_iDisplay("AFTER"), 0) << "the next command after the hostile answer";
        // The display command was acknowledged, so any NAK sent before it has
        // been recorded already.
        for (const json &e : Transcript()) {
            // A NAK would mean that the library took the frame for damaged in transit. These
            // answers are wrong in content only, so it has to refuse them without asking for them
            // again.
            EXPECT_FALSE(e.value("type", "") == "rx_byte" && e.value("name", "") == "NAK")
                << e.dump();
        }
        EXPECT_FALSE(WaitFor(
                         [](const json &e) {
                             // Six characters are compared, the blank after "AFTER" included, so
                             // the line has to be longer than the text that was sent.
                             return e.value("type", "") == "screen" &&
                                    e.value("line1", "").compare(0, 6, "AFTER ") == 0;
                         },
                         kWaitMs)
                         .is_null())
            << "the display did not change";
    }

    // Historical bytes kept for the slot, through a guarded buffer.
    std::string Historical(int16_t slot)
    {
        // 15 is the most the low half of T0 can announce, so a correct library never needs more
        // room than this.
        Guarded<15> value;
        // 0xBEEF is far above 15, so a call that returns 0 without setting the length is caught by
        // the range check below.
        uint16_t length = 0xBEEF;
        EXPECT_EQ(PP_iSCGetCapabilities(slot, PP_CAP_HISTORICAL, &length, value.data()), 0);
        EXPECT_TRUE(value.GuardIntact());
        // Must come before the string is built: a wrong length would make it read past the end of
        // the guarded array. The function returns a value, so ASSERT macros cannot be used here
        // and the failure is added by hand.
        if (length > 15) {
            ADD_FAILURE() << "historical length " << length;
            return "";
        }
        return std::string(value.text(), length);
    }
};

// --- padsim's raw answers ----------------------------------------------------

TEST_F(HostileAnswersTest, PadsimSendsRawAnswersInPlaceOfTheModels)
{
    const std::string controlBytes = "\x01\x1C\xC3\xBF"; // 0x01 0x1C 0xFF, the last as U+00FF
    // Only the simulator is started; the library is not opened, since the test talks to the line
    // itself. The first two entries both match FFA1, because "FF" matches as a prefix. The second
    // has no "times" and is good for one use.
    ASSERT_TRUE(StartSim({{"readers", {{"A", {{"card", kCardT0}}}}},
                          {"events", {{{"onCommand", "97"}, {"swipe", {{"track2", "1234"}}}}}},
                          {"answers",
                           {{{"command", "FFA1"}, {"answer", "FFA1-raw"}, {"times", 2}},
                            {{"command", "FF"}, {"answer", controlBytes}},
                            {{"command", "97"}, {"answer", "9"}, {"times", 0}}}}}));
    PadsimRawPort port;
    ASSERT_TRUE(port.Open(PtyPath()));
    // One full command cycle: the frame goes out, the ACK (0x06) has to come first, then the
    // answer frame is read and its LRC checked. It returns the text, so it uses EXPECT; ASSERT
    // would need a void function.
    auto ask = [&port](const std::string &command) {
        std::string text;
        bool lrcOk = false;
        EXPECT_TRUE(port.WriteFrame(command));
        EXPECT_EQ(port.ReadByte(kWaitMs), 0x06) << command;
        EXPECT_TRUE(port.ReadFrame(&text, &lrcOk, kWaitMs)) << command;
        EXPECT_TRUE(lrcOk) << command;
        return text;
    };
    // Scans the transcript afresh at each call, so the same check can be made before and after the
    // model carries out the power-on.
    auto powered = [this] {
        for (const json &e : Transcript()) {
            if (e.value("type", "") == "power")
                return true;
        }
        return false;
    };

    EXPECT_EQ(ask("FFA1"), "FFA1-raw");
    EXPECT_EQ(ask("FFA1"), "FFA1-raw");
    // The C3 BF pair of the scenario comes back as the single byte 0xFF: one character of the JSON
    // text is one byte on the line.
    EXPECT_EQ(ask("FFA1"), "\x01\x1C\xFF")
        << "the first entry is used up; the next matching one answers";
    EXPECT_FALSE(powered()) << "a raw-answered command is not carried out";
    // The status 00, then length 04, then the four bytes of kCardT0's answer to reset.
    EXPECT_EQ(ask("FFA1"), PowerOnAnswer(Bytes({0x00, 0x04, 0x3B, 0x02, 0x14, 0x50})))
        << "no entry left: the model answers";
    EXPECT_TRUE(powered());
    EXPECT_EQ(ask("97"), "9");
    EXPECT_EQ(ask("97"), "9") << "times 0: every matching command";
    // The model never saw the status polls, but the onCommand event did.
    EXPECT_EQ(ask("83"), "84\x40\x1C"
                         "01234");
    // A NAK gets the raw answer again.
    EXPECT_EQ(ask("97"), "9");
    // 0x15 is NAK. No ACK is read after it: the repeated frame is the next thing on the line.
    ASSERT_TRUE(port.WriteBytes("\x15"));
    std::string text;
    bool lrcOk = false;
    ASSERT_TRUE(port.ReadFrame(&text, &lrcOk, kWaitMs));
    EXPECT_EQ(text, "9");
    // The loop below reads the transcript as it stands, so the record of the repeated frame has to
    // be there first.
    ASSERT_FALSE(WaitFor([](const json &e) {
                     return e.value("type", "") == "tx" && e.value("repeat", false);
                 }).is_null());

    // Uses and frames are collected separately because the counts differ: nine frames were sent,
    // but only six raw answers were used up. Two frames came from the model, and the repetition
    // after the NAK did not count as a use.
    std::vector<std::string> uses;
    std::vector<std::string> frames;
    for (const json &e : Transcript()) {
        if (e.value("type", "") == "raw_answer") {
            uses.push_back(e.value("answer", "") + "#" + std::to_string(e.value("use", 0)));
        }
        if (e.value("type", "") == "tx" && e.value("kind", "") == "frame") {
            frames.push_back(std::string(e.value("raw", false) ? "raw " : "model ") +
                             (e.value("repeat", false) ? "again" : "new"));
        }
    }
    // "#n" counts per entry: answers[0] stops at its limit of 2, while answers[2] with times 0
    // goes on to 3.
    EXPECT_EQ(uses, (std::vector<std::string>{"answers[0]#1", "answers[0]#2", "answers[1]#1",
                                              "answers[2]#1", "answers[2]#2", "answers[2]#3"}));
    // In order: three raw answers to FFA1 and the model's, two raw ones to 97, the model's to 83,
    // one more to 97, and that one again after the NAK.
    EXPECT_EQ(frames,
              (std::vector<std::string>{"raw new", "raw new", "raw new", "model new", "raw new",
                                        "raw new", "model new", "raw new", "raw again"}));
}

TEST_F(HostileAnswersTest, PadsimChecksRawAnswers)
{
    // Status 0 is a scenario that padsim accepts, 2 one that it refuses. Two cases lie just past a
    // limit: U+0100 does not fit into one byte, and 4097 characters are one too many.
    struct Case {
        const char *name;
        std::string text;
        int status;
    } cases[] = {
        {"good, with control bytes and defaults",
         R"({"answers": [{"command": "97", "answer": "9\u0000\u00ff"}]})", 0},
        {"good, every command", R"({"answers": [{"command": "", "answer": "", "times": 0}]})", 0},
        {"not an array", R"({"answers": {"command": "97", "answer": "9"}})", 2},
        {"no answer", R"({"answers": [{"command": "97"}]})", 2},
        {"no command", R"({"answers": [{"answer": "9"}]})", 2},
        {"command not a text", R"({"answers": [{"command": 97, "answer": "9"}]})", 2},
        {"character above U+00FF", R"({"answers": [{"command": "97", "answer": "9\u0100"}]})", 2},
        {"negative times", R"({"answers": [{"command": "97", "answer": "9", "times": -1}]})", 2},
        {"unknown key", R"({"answers": [{"command": "97", "answer": "9", "time": 1}]})", 2},
        {"longer than 4096 characters",
         R"({"answers": [{"command": "97", "answer": ")" + Filler(4097) + "\"}]}", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("answers.json");
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before CheckScenario reads it.
        std::ofstream(path) << c.text;
        EXPECT_EQ(CheckScenario(path), c.status);
    }
}

// --- identification ----------------------------------------------------------

TEST_F(HostileAnswersTest, IdentificationAnswers)
{
    // The first two characters echo the command and the rest is the identification. With 27
    // characters, the most the buffer holds, 25 remain for it.
    struct Case {
        const char *name;
        std::string answer;
        int result;
        const char *identification;
    } cases[] = {
        {"one character", "8", -14, ""},
        {"no character", "", -14, ""},
        {"28 characters, one more than the frame buffer holds", "87" + Filler(26), -14, ""},
        {"two characters: an empty identification", "87", 0, ""},
        {"27 characters: the identification is cut to 25", "87" + Filler(25), 0,
         "0123456789012345678901234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartSim({{"answers", {{{"command", "87"}, {"answer", c.answer}}}}}));
        // The simulator is started and the library opened in separate steps here, because the
        // result of opening is what is being tested and several cases expect it to fail.
        EXPECT_EQ(PP_iOpen(), c.result);
        EXPECT_STREQ(PP_pszIdentification(), c.identification);
        if (c.result == 0) {
            // Opening sends three commands. A refused answer to 87 has to stop it there, so 8A0 is
            // missing from the failure branch below.
            EXPECT_EQ(Received(), (std::vector<std::string>{"72", "87", "8A0"}));
            CheckLineAfterwards();
        } else {
            EXPECT_EQ(Received(), (std::vector<std::string>{"72", "87"}));
            EXPECT_EQ(PP_iDisplay("AFTER"), -6) << "the connection was closed again";
        }
        Close();
    }
}

// --- power-on ----------------------------------------------------------------

TEST_F(HostileAnswersTest, PowerAnswers)
{
    // 33 bytes, the longest answer to reset: TD1, TD2 and TD3 each announce a
    // full group, TD4 ends the chain with protocol 1; 15 historical bytes.
    const std::string longestAtr = Bytes({0x3B, 0xFF, 0x11, 0x12, 0x13, 0xF1, 0x21, 0x22, 0x23,
                                          0xF1, 0x31, 0x32, 0x33, 0xF1, 0x41, 0x42, 0x43, 0x01}) +
                                   Sequence(15, 0x60);
    // The two error results mark two layers. -14 means the frame contradicts itself: 00 08 3B 02
    // promises 8 bytes and brings 2. -34 means the count is right but the answer to reset is not:
    // in 00 03 3B 80 81 all 3 bytes are there, yet TD1 = 81 announces a TD2 that does not follow.
    struct Case {
        const char *name;
        const char *command; // the answer replaced: power-off or power-on
        std::string answer;
        int result;
        // Empty for every failure: nothing from a refused answer may be kept for the slot.
        std::string historical; // kept after the call
    } cases[] = {
        {"power-off answer of 5 characters", "FFA3", "FFA30", -14, ""},
        {"power-off answer of 3 characters", "FFA3", "FFA", -14, ""},
        {"power-on answer of the 4 characters only", "FFA1", "FFA1", -14, ""},
        {"power-on answer without the length group", "FFA1", PowerOnAnswer(Bytes({0x00})), -14, ""},
        {"power-on answer with a broken group", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x02, 0x3B})) + "3", -14, ""},
        {"answer to reset length larger than the groups present", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x08, 0x3B, 0x02})), -14, ""},
        {"answer to reset length smaller than the groups present", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x02, 0x3B, 0x02, 0x14, 0x50})), -14, ""},
        {"length 255 and no answer to reset", "FFA1", PowerOnAnswer(Bytes({0x00, 0xFF})), -14, ""},
        {"34 bytes of answer to reset: longer than the frame buffer", "FFA1",
         PowerOnAnswer(Bytes({0x00, 34}) + longestAtr + Bytes({0x00})), -14, ""},
        {"one byte of answer to reset", "FFA1", PowerOnAnswer(Bytes({0x00, 0x01, 0x3B})), -34, ""},
        {"not starting with 3B or 3F", "FFA1", PowerOnAnswer(Bytes({0x00, 0x02, 0x3C, 0x00})), -34,
         ""},
        {"TA1 to TD1 announced, none present", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x02, 0x3B, 0xF0})), -34, ""},
        {"TD2 announced by TD1, missing", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x03, 0x3B, 0x80, 0x81})), -34, ""},
        {"TB2 announced by TD1, missing", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x03, 0x3B, 0x80, 0x21})), -34, ""},
        {"historical bytes past the end", "FFA1",
         PowerOnAnswer(Bytes({0x00, 0x04, 0x3B, 0x05, 0x01, 0x02})), -34, ""},
        {"the longest answer to reset", "FFA1", PowerOnAnswer(Bytes({0x00, 33}) + longestAtr), 0,
         Sequence(15, 0x60)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith({{"readers", {{"A", {{"card", kCardT0}}}}}},
                             {{{"command", c.command}, {"answer", c.answer}}}));
        // This one call sends the power-off as well as the power-on command, so a bad answer to
        // either has to make it fail.
        EXPECT_EQ(PP_iSCPower(0, 1), c.result);
        // Reading the historical bytes has to succeed even after a failed power-on, with a length
        // of 0.
        EXPECT_EQ(Historical(0), c.historical);
        CheckLineAfterwards();
        Close();
    }
}

// --- exchanges ---------------------------------------------------------------

TEST_F(HostileAnswersTest, ExchangeAnswers)
{
    // Differs from caseSix only in its last byte, 0x00 against 0x1C. That byte decides whether the
    // library sends FFA5 or FFA6 under protocol 0.
    const std::string caseFive = Bytes({0x00, 0xB2, 0x01, 0x0C, 0x00});
    const std::string caseSix = Bytes({0x00, 0xB2, 0x01, 0x0C, 0x1C});
    // A header, the length 02 and two data bytes. It is sent to the protocol 1 card, where the
    // exchange goes out as FFA03.
    const std::string caseThree = Bytes({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00});
    // Both protocols need at least 14 characters: 4, two groups of 4, and 2. Protocol 0 takes
    // whatever lies between, so 270 bytes come back although the second group is 00. Protocol 1
    // trusts that group as a count: 05 with 2 bytes present fails, while 01 with 2 present
    // succeeds and returns just the first.
    struct Case {
        const char *name;
        // Points to one of the two constants above; the card's answer to reset decides which
        // protocol the exchange uses.
        const json *card;
        std::string command;
        // Matched as a prefix, so it may be longer than the echo in the answer: FFA03 is replaced,
        // yet the answer starts with FFA0.
        const char *replaced; // the exchange command whose answer is replaced
        std::string answer;
        int result;
        std::string response; // on success
    } cases[] = {
        // Protocol 0: the response is every group between the fixed fields.
        {"protocol 0: 13 characters", &kCardT0, caseFive, "FFA5",
         "FFA5" + Hex4(Bytes({0x00, 0x00})) + "0", -14, ""},
        {"protocol 0: the status group only", &kCardT0, caseFive, "FFA5",
         "FFA5" + Hex4(Bytes({0x00})), -14, ""},
        {"protocol 0: 4 characters", &kCardT0, caseFive, "FFA5", "FFA5", -14, ""},
        {"protocol 0, case 6: 13 characters", &kCardT0, caseSix, "FFA6",
         "FFA6" + Hex4(Bytes({0x00, 0x00})) + "0", -14, ""},
        {"protocol 0: 271 bytes, longer than the frame buffer", &kCardT0, caseFive, "FFA5",
         ExchangeAnswer("FFA5", Bytes({0x00, 0x00}) + Sequence(271)), -14, ""},
        {"protocol 0: 270 bytes, the most", &kCardT0, caseFive, "FFA5",
         ExchangeAnswer("FFA5", Bytes({0x00, 0x00}) + Sequence(270)), 0, Sequence(270)},
        {"protocol 0: 14 characters, no response bytes", &kCardT0, caseFive, "FFA5",
         ExchangeAnswer("FFA5", Bytes({0x00, 0x00})), 0, ""},
        // Other protocols: the response length group says how many follow.
        {"protocol 1: 13 characters", &kCardT1, caseThree, "FFA03",
         "FFA0" + Hex4(Bytes({0x00, 0x02})) + "0", -14, ""},
        {"protocol 1: length 5, 2 bytes present", &kCardT1, caseThree, "FFA03",
         ExchangeAnswer("FFA0", Bytes({0x00, 0x05, 0x90, 0x00})), -14, ""},
        {"protocol 1: length 2, one group and a half present", &kCardT1, caseThree, "FFA03",
         "FFA0" + Hex4(Bytes({0x00, 0x02, 0x90})) + "30" + "00", -14, ""},
        {"protocol 1: length 255, 254 bytes present", &kCardT1, caseThree, "FFA03",
         ExchangeAnswer("FFA0", Bytes({0x00, 0xFF}) + Sequence(254)), -14, ""},
        {"protocol 1: length 255, 255 bytes present", &kCardT1, caseThree, "FFA03",
         ExchangeAnswer("FFA0", Bytes({0x00, 0xFF}) + Sequence(255)), 0, Sequence(255)},
        {"protocol 1: length 1, 2 bytes present", &kCardT1, caseThree, "FFA03",
         ExchangeAnswer("FFA0", Bytes({0x00, 0x01, 0x90, 0x00})), 0, Bytes({0x90})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith({{"readers", {{"A", {{"card", *c.card}}}}}},
                             {{{"command", c.replaced}, {"answer", c.answer}}}));
        // Only the exchange command is replaced, so the model answers the power-on and it must
        // succeed; it also tells the library the card's protocol.
        ASSERT_EQ(PP_iSCPower(0, 1), 0);
        Guarded<PP_SC_RESPONSE_MAX> response;
        // The start value is not 0, so the check after a failure shows that the library itself
        // cleared the length.
        uint16_t length = 0xBEEF;
        EXPECT_EQ(PP_iSCTransmit(0, static_cast<uint16_t>(c.command.size()),
                                 reinterpret_cast<const uint8_t *>(c.command.data()), &length,
                                 response.data()),
                  c.result);
        EXPECT_TRUE(response.GuardIntact());
        if (c.result == 0) {
            // Guards the next line, which would otherwise read past the array when the length is
            // wrong.
            ASSERT_LE(length, PP_SC_RESPONSE_MAX);
            EXPECT_EQ(std::string(response.text(), length), c.response);
        } else {
            EXPECT_EQ(length, 0) << "no response length after a failure";
        }
        // The exchange has to be the last command sent: after a bad answer the library neither
        // follows up nor tries another one.
        EXPECT_EQ(Commands().back().substr(0, strlen(c.replaced)), c.replaced);
        CheckLineAfterwards();
        Close();
    }
}

// --- slot status ---------------------------------------------------------------

TEST_F(HostileAnswersTest, SlotStatusAnswers)
{
    // Slot 0 is polled with 97 and expects exactly 4 characters starting with "98"; slot 1 uses
    // FFB7 and expects exactly 10: the echo, one group and 2 more. Lengths on both sides of these
    // are tried, then wrong echoes of the right length.
    struct Case {
        const char *name;
        int16_t slot;
        const char *replaced;
        // In the STX case '9' xor '8' is 0x01, the 198 zeros cancel out because their number is
        // even, and ETX (0x03) makes it 0x02. An odd number of zeros would give another LRC and
        // the case would lose its point.
        std::string answer;
    } cases[] = {
        {"slot 0: 3 characters", 0, "97", "980"},
        {"slot 0: 5 characters", 0, "97", "98000"},
        {"slot 0: \"98\" only", 0, "97", "98"},
        {"slot 0: wrong echo", 0, "97", "9900"},
        {"slot 0: status not hexadecimal", 0, "97", "98G0"},
        {"slot 0: 201 characters, longer than the frame buffer", 0, "97", "98" + Filler(199)},
        // The frame's LRC is STX: left on the line, it would open a frame that
        // never ends in the next command's acknowledgement wait.
        {"slot 0: longer than the buffer, LRC that is STX", 0, "97", "98" + std::string(198, '0')},
        {"slot 1: 9 characters", 1, "FFB7", "FFB7" + Hex4(Bytes({0x00})) + "0"},
        {"slot 1: 11 characters", 1, "FFB7", "FFB7" + Hex4(Bytes({0x00})) + "000"},
        {"slot 1: another reader's letter", 1, "FFB7", "FFC7" + Hex4(Bytes({0x00})) + "00"},
        {"slot 1: wrong command echo", 1, "FFB7", "FFB1" + Hex4(Bytes({0x00})) + "00"},
        {"slot 1: \"FF\" missing", 1, "FFB7", "FEB7" + Hex4(Bytes({0x00})) + "00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            OpenWith({{"readers", {{"A", {{"card", kCardT0}}}, {"B", {{"card", kCardT1}}}}}},
                     {{{"command", c.replaced}, {"answer", c.answer}}}));
        Guarded<1> value;
        uint16_t length = 0xBEEF;
        EXPECT_EQ(PP_iSCGetCapabilities(c.slot, PP_CAP_PRESENCE, &length, value.data()), -14);
        EXPECT_TRUE(value.Untouched());
        // One command and no more: a refused status is not polled again. The commands sent while
        // opening are not part of this list.
        EXPECT_EQ(Commands(), std::vector<std::string>{c.replaced});
        CheckLineAfterwards();
        Close();
    }
}

// --- magnetic stripe -----------------------------------------------------------

TEST_F(HostileAnswersTest, StripeAnswers)
{
    // A std::string and not a literal, so that the answers below can be joined with +.
    const std::string separator = "\x1C";
    // A good answer is "84", one status character, track 1, the separator, one status character,
    // track 2. The frame buffer holds 157 characters, so 158 are refused as a whole, while a track
    // that is too long for its own store is only cut, to 79 or 39 characters.
    struct Case {
        const char *name;
        std::string answer;
        int result;
        // Stays empty for refused answers too: neither track may be readable after a failed wait.
        std::string track1, track2; // after a good answer; empty: -21
    } cases[] = {
        {"not starting with \"84\"", "48\x40\x1C\x40", -14, "", ""},
        {"one character", "8", -14, "", ""},
        {"no character", "", -14, "", ""},
        {"158 characters, longer than the frame buffer", "840" + Filler(155), -14, "", ""},
        {"\"84\" only: a swipe without tracks", "84", 0, "", ""},
        {"track 1 of 120 characters: 79 kept", "840" + Filler(120) + separator + "0" + "1234", 0,
         Filler(79), "1234"},
        {"track 2 of 60 characters: 39 kept", "840B1" + separator + "0" + Filler(60), 0, "B1",
         Filler(39)},
        {"track 1 without its separator", "840" + Filler(150), 0, Filler(79), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith(json::object(), {{{"command", "83"}, {"answer", c.answer}}}));
        EXPECT_EQ(PP_iMagCardWait(0, nullptr), c.result);
        EXPECT_EQ(Commands(), std::vector<std::string>{"83"});
        // Lets the loop pick the expected text by number; tracks count from 1, the array from 0.
        const std::string *tracks[] = {&c.track1, &c.track2};
        for (int16_t track = 1; track <= 2; ++track) {
            SCOPED_TRACE(track);
            const std::string &expected = *tracks[track - 1];
            Guarded<100> whole;
            EXPECT_EQ(PP_iMagCardRead(track, 100, whole.text()), expected.empty() ? -21 : 0);
            if (expected.empty())
                continue;
            // Reads up to the terminating zero, so this also needs the library to have ended the
            // text.
            EXPECT_EQ(std::string(whole.text()), expected);
            // Into a caller's buffer shorter than the stored track.
            Guarded<8> part;
            // A size of 8 has to leave room for the terminator: seven characters are copied,
            // "0123456" from a filler track, and the call still returns 0. Shorter tracks such as
            // "1234" come back whole.
            EXPECT_EQ(PP_iMagCardRead(track, 8, part.text()), 0);
            EXPECT_EQ(std::string(part.text()), expected.substr(0, 7));
            EXPECT_TRUE(part.GuardIntact());
        }
        CheckLineAfterwards();
        Close();
    }
}

// --- PIN entry -----------------------------------------------------------------

TEST_F(HostileAnswersTest, PinAnswers)
{
    // The working key answer is tried one character below and one above 18. A PIN answer needs 3 +
    // 16 = 19 characters: shorter ones give -4, more than the 42 that the buffer holds gives -14,
    // and anything beyond the 16 digits is ignored.
    struct Case {
        const char *name;
        const char *replaced;
        std::string answer;
        int result;
        std::string block; // on success
    } cases[] = {
        {"working key: 17 characters", "A1", "A200" + Filler(13), -14, ""},
        {"working key: 19 characters", "A1", "A200" + Filler(15), -14, ""},
        {"working key: no character", "A1", "", -14, ""},
        {"working key: 43 characters, longer than the frame buffer", "A1", "A200" + Filler(39), -14,
         ""},
        {"PIN: 2 characters", "A3", "A3", -4, ""},
        {"PIN: 18 characters", "A3", "A30" + Filler(15), -4, ""},
        {"PIN: 43 characters, longer than the frame buffer", "A3", "A30" + Filler(40), -14, ""},
        {"PIN: 42 characters, 16 of them taken", "A3", "A30" + Filler(39), 0, Filler(16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith(json::object(), {{{"command", c.replaced}, {"answer", c.answer}}}));
        Guarded<16> block;
        PinRequest request;
        // Clears the fields that are not set below, so the library does not read leftover stack
        // contents from them.
        memset(&request, 0, sizeof request);
        request.size = 32;
        request.timeoutSeconds = 5;
        request.prompt = "SENHA";
        request.pan = "4000123412341234";
        request.keyIndex = 1;
        request.workingKey = "0123456789ABCDEF";
        // Exactly 16 bytes without room for a terminator: a zero written behind the block would
        // land in the guard and fail the check.
        request.pinBlock = block.text();
        EXPECT_EQ(PP_iGetPIN(&request), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(block.text(), 16), c.block);
            EXPECT_TRUE(block.GuardIntact());
        } else {
            EXPECT_TRUE(block.Untouched());
        }
        std::vector<std::string> commands = Commands();
        ASSERT_FALSE(commands.empty());
        // For the A1 cases this shows that the PIN command A3 is not sent once the working key has
        // been refused.
        EXPECT_EQ(commands.back().substr(0, 2), c.replaced)
            << "nothing sent after the hostile answer";
        CheckLineAfterwards();
        Close();
    }
}

// --- offline PIN ---------------------------------------------------------------

TEST_F(HostileAnswersTest, OfflinePinAnswers)
{
    // The card itself would answer VERIFY with 9000, so the 63 C1 expected in the last case can
    // only come from the raw answer.
    const json verifyCard = {{"atr", "3B021450"},
                             {"apdus", {{{"command", "00200080*"}, {"response", "9000"}}}}};
    // The entry answer needs its 4 characters and one whole group; 7 characters are one short. The
    // VERIFY answer needs four groups, 4 + 16 = 20 characters, and the status word is taken from
    // the last two of them, without the closing "00" that ExchangeAnswer adds.
    struct Case {
        const char *name;
        const char *replaced;
        std::string answer;
        int result;
        std::string sw; // on success
    } cases[] = {
        {"entry: 7 characters", "FF84", "FF84" + Hex4("\x3F").substr(0, 3), -14, ""},
        {"entry: 4 characters", "FF84", "FF84", -14, ""},
        {"VERIFY: 19 characters", "FFAA", "FFAA" + Hex4(Bytes({0x00, 0x00, 0x90})) + "303", -14,
         ""},
        {"VERIFY: the status group only", "FFAA", "FFAA" + Hex4(Bytes({0x00})), -14, ""},
        {"VERIFY: 4 characters", "FFAA", "FFAA", -14, ""},
        {"VERIFY: 61 characters, longer than the frame buffer", "FFAA",
         ExchangeAnswer("FFAA", Bytes({0x00, 0x00, 0x90, 0x00})) + Filler(39), -14, ""},
        {"VERIFY: 20 characters", "FFAA", "FFAA" + Hex4(Bytes({0x00, 0x00, 0x63, 0xC1})), 0,
         "\x63\xC1"},
    };
    // The header of the card's VERIFY command; its bytes 00 20 00 80 are the start of the pattern
    // in verifyCard.
    const uint8_t header[4] = {0x00, 0x20, 0x00, 0x80};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            OpenWith({{"offlinePin", {"1234"}}, {"readers", {{"A", {{"card", verifyCard}}}}}},
                     {{{"command", c.replaced}, {"answer", c.answer}}}));
        ASSERT_EQ(PP_iSCPower(0, 0), 0);
        Guarded<2> sw;
        EXPECT_EQ(iPinpadVerifyPin(0, "SENHA", 5, header, 0x02, nullptr, sw.data()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(sw.text(), 2), c.sw);
            EXPECT_TRUE(sw.GuardIntact());
        } else {
            EXPECT_TRUE(sw.Untouched());
        }
        // In the FF84 cases this also proves that FFAA was not sent, so no VERIFY is tried after a
        // bad PIN entry.
        EXPECT_EQ(Commands().back().substr(0, 4), c.replaced)
            << "nothing sent after the hostile answer";
        CheckLineAfterwards();
        Close();
    }
}

} // namespace
