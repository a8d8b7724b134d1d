/*
 * test_frame.cpp - the frame layer against the scripted serial line: frame
 * reads with noise, damage and time-outs, acknowledgement handling of
 * command frames, key status frames and the hex4 codec.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "fake_line.h"
#include "link/link.h"

namespace
{

using fakeline::Feed;
using fakeline::Frame;

// Opens a port on the scripted line before each test and closes it afterwards. Reading, sending
// and time all go through that line, so the time-outs are measured on its clock, fakeline::Now().
class FrameTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fakeline::Reset();
        g_settings = Settings{};
        Settings settings{};
        settings.port = 1;
        settings.speed = 19200;
        /* The key wait's codes, as the device layer tells them at open. */
        static const KeyWaitCodes codes = {"FF83", "72", {"97", "83"}};
        // The codes are static so that the pointer handed over stays valid after SetUp returns.
        vLinkTakeKeyWaitCodes(&codes);
        ASSERT_EQ(0, iPortOpen(&settings, 0x0101, nullptr));
    }
    void TearDown() override { iPortClose(); }

    /* Reads one frame into buf and returns the result; text in *text. */
    int Read(int flags, int seconds, int size, std::string *text = nullptr,
             PP_AbortCallback abort = nullptr)
    {
        int length = 0;
        int r = iFrameRead(flags, seconds, size, &length, buf, abort);
        // The length counts buf[0] but not the ETX and LRC. For "87ID-12345" it is 11, and the ten
        // characters start at buf[1].
        if (r == 0 && text)
            text->assign(reinterpret_cast<char *>(&buf[1]), length - 1);
        return r;
    }
    // Goes through iFrameReceive, which sorts frames by the flags and captures keys on top of the
    // plain read. Its buffer size is fixed to that of buf.
    int Receive(int flags, int seconds, std::string *text = nullptr)
    {
        int length = 0;
        int r = iFrameReceive(flags, seconds, sizeof buf, &length, buf, nullptr);
        if (r == 0 && text)
            text->assign(reinterpret_cast<char *>(&buf[1]), length - 1);
        return r;
    }
    uint8_t buf[200];
};

TEST_F(FrameTest, GoodFrameIsReadAndNotAcknowledged)
{
    Feed(Frame("87ID-12345"));
    std::string text;
    ASSERT_EQ(0, Read(FRAME_ACCEPT_ANY, 2, sizeof buf, &text));
    EXPECT_EQ("87ID-12345", text);
    EXPECT_TRUE(fakeline::Writes().empty());
}

// A time-out of 0 seconds still listens for at least 200 ms. The upper bounds leave a little room
// for the last slice of waiting to run over.
TEST_F(FrameTest, TimeOutSpendsTheSliceBudget)
{
    struct Case {
        int seconds;
        uint32_t minMs, maxMs;
    };
    for (Case c : {Case{0, 200, 260}, Case{1, 1000, 1100}, Case{2, 2000, 2150}}) {
        fakeline::Reset();
        uint32_t start = fakeline::Now();
        EXPECT_EQ(-3, Read(0, c.seconds, sizeof buf)) << c.seconds;
        uint32_t spent = fakeline::Now() - start;
        EXPECT_GE(spent, c.minMs) << c.seconds;
        EXPECT_LE(spent, c.maxMs) << c.seconds;
    }
}

TEST_F(FrameTest, NegativeTimeOutAndSmallReceiveBuffer)
{
    EXPECT_EQ(-7, Read(0, -1, sizeof buf));
    int length = 0;
    EXPECT_EQ(-7, iFrameReceive(FRAME_ACCEPT_ANY, 2, 14, &length, buf, nullptr));
}

// 1500 bytes ahead of the STX are skipped and the frame is still read; one byte more ends the read
// with -12, although a good frame follows.
TEST_F(FrameTest, NoiseLimit)
{
    struct Case {
        int noise;
        int result;
    };
    for (Case c : {Case{1500, 0}, Case{1501, -12}}) {
        fakeline::Reset();
        Feed(std::string(c.noise, 'x') + Frame("98"
                                               "00"));
        EXPECT_EQ(c.result, Read(FRAME_ACCEPT_ANY, 2, sizeof buf)) << c.noise;
    }
}

TEST_F(FrameTest, DamagedFrameIsRefusedWithNakAndRepaired)
{
    /* The pad repeats its answer after each NAK: first damaged n times. */
    struct Case {
        int damaged;
        int result;
        int naks;
    };
    for (Case c : {Case{1, 0, 1}, Case{2, 0, 2}, Case{3, -12, 3}}) {
        fakeline::Reset();
        int sent = 0;
        // The first c.damaged answers are spoiled and later ones are good. With 3, the third bad
        // frame still gets its NAK but the read ends with -12, so the good fourth answer is not
        // taken.
        auto answer = [&sent, c]() {
            Feed(Frame("9800", sent < c.damaged));
            ++sent;
        };
        // The first answer is on the line before the read starts; the repeats come from the
        // responder, which reacts to a written NAK (0x15).
        answer();
        fakeline::SetResponder([&](const std::string &w) {
            if (w == "\x15")
                answer();
        });
        std::string text;
        EXPECT_EQ(c.result, Read(FRAME_ACCEPT_ANY, 2, sizeof buf, &text)) << c.damaged;
        EXPECT_EQ(c.naks, fakeline::NakCount()) << c.damaged;
        if (c.result == 0) {
            EXPECT_EQ("9800", text);
        }
    }
}

TEST_F(FrameTest, NakComesAfterAPause)
{
    Feed(Frame("9800", true));
    uint32_t nakAt = 0;
    fakeline::SetResponder([&](const std::string &w) {
        if (w == "\x15") {
            nakAt = fakeline::Now();
            Feed(Frame("9800"));
        }
    });
    uint32_t start = fakeline::Now();
    ASSERT_EQ(0, Read(FRAME_ACCEPT_ANY, 2, sizeof buf));
    // The good frame is fed solely in reply to the NAK, so the successful read above also shows
    // that nakAt was set.
    EXPECT_GE(nakAt - start, 250u);
}

// A repeat would be just as long, so asking for one with a NAK could not help. The result -14
// keeps this apart from a damaged frame, which gives -12.
TEST_F(FrameTest, FrameLongerThanTheBufferGivesMinus14WithoutNak)
{
    Feed(Frame(std::string(40, 'A')));
    EXPECT_EQ(-14, Read(FRAME_ACCEPT_ANY, 2, 30));
    EXPECT_EQ(0, fakeline::NakCount());
    /* A frame that just fits: STX + 27 text + ETX + LRC = 30 bytes. */
    fakeline::Reset();
    Feed(Frame(std::string(27, 'A')));
    EXPECT_EQ(0, Read(FRAME_ACCEPT_ANY, 2, 30));
}

TEST_F(FrameTest, RestOfAnOverlongFrameDoesNotSpoilTheNextCommand)
{
    /* "98" and 198 zeros: the LRC of this frame is STX. */
    const std::string text = "98" + std::string(198, '0');
    // The LRC covers the text and the ETX: '9' ^ '8' is 1, the 198 zeros cancel out in pairs, and
    // 1 ^ 3 is 2, the STX. Left on the line, this byte would look like the start of another frame.
    ASSERT_EQ('\x02', Frame(text).back());
    for (int split : {0, 1, 29, 150}) {
        fakeline::Reset();
        /* The end of the frame may still be on its way. */
        const std::string frame = Frame(text);
        Feed(frame.substr(0, frame.size() - split));
        // The last `split` bytes come 400 ms late. With 1 it is just the LRC that is late, with
        // 150 most of the text. With 0 the late part is empty.
        fakeline::FeedAt(fakeline::Now() + 400, frame.substr(frame.size() - split));
        EXPECT_EQ(-14, Read(FRAME_ACCEPT_ANY, 2, 30)) << split;
        fakeline::AckAll();
        EXPECT_EQ(0, iSendCommand("850", 3)) << split;
        EXPECT_EQ(0, fakeline::NakCount()) << split;
    }
}

TEST_F(FrameTest, MissingByteInsideAFrameMakesItBad)
{
    // The literal is in two parts because a hex escape takes in all hex digits that follow:
    // "\x0298" would be one escape, not an STX and two characters.
    Feed("\x02"
         "98"); /* the rest never comes */
    fakeline::SetResponder([](const std::string &w) {
        if (w == "\x15")
            Feed(Frame("9800"));
    });
    std::string text;
    ASSERT_EQ(0, Read(FRAME_ACCEPT_ANY, 2, sizeof buf, &text));
    EXPECT_EQ("9800", text);
    EXPECT_EQ(1, fakeline::NakCount());
}

TEST_F(FrameTest, AbortCallbackEndsTheWait)
{
    // The counter is static so that the lambda can use it without a capture, which a plain
    // function pointer does not allow. A static keeps its value, hence the reset on the next line.
    static int calls;
    calls = 0;
    auto abort = []() -> int16_t { return ++calls >= 3; };
    EXPECT_EQ(-4, Read(0, 10, sizeof buf, nullptr, abort));
    EXPECT_EQ(3, calls);
}

TEST_F(FrameTest, AckOrNakWhileWaitingForStx)
{
    Feed("\x06");
    EXPECT_EQ(-10000, Read(FRAME_ACK_ENDS, 2, sizeof buf));
    EXPECT_EQ(0x06, buf[0]);
    /* Without the flag an ACK byte is only noise. */
    fakeline::Reset();
    Feed(std::string("\x06") + Frame("9800"));
    EXPECT_EQ(0, Read(FRAME_ACCEPT_ANY, 2, sizeof buf));
}

// In hex4 the key 0x3F is "3346": the characters '3' and 'F' written as hex. A pending wait takes
// the key into g_keyWaitState, an idle one drops the frame. With FRAME_ACCEPT_KEY the frame is
// also returned as the answer, and "9800" stays unread until the next Reset.
TEST_F(FrameTest, KeyStatusFrames)
{
    const std::string keyFrame = Frame("FF83"
                                       "3346"
                                       "00"); /* key 0x3F */
    struct Case {
        uint8_t state;
        int flags;
        uint8_t stateAfter;
        bool keyIsAnswer;
    };
    for (Case c : {Case{KEYWAIT_PENDING, FRAME_ACCEPT_ANY, 0x3F, false},
                   Case{KEYWAIT_IDLE, FRAME_ACCEPT_ANY, KEYWAIT_IDLE, false},
                   Case{KEYWAIT_PENDING, FRAME_ACCEPT_KEY, 0x3F, true}}) {
        fakeline::Reset();
        g_keyWaitState = c.state;
        Feed(keyFrame + Frame("9800"));
        std::string text;
        if (c.keyIsAnswer) {
            ASSERT_EQ(0, Receive(c.flags, 2, &text));
            EXPECT_EQ("FF83334600", text);
        } else {
            ASSERT_EQ(0, Receive(c.flags, 2, &text));
            EXPECT_EQ("9800", text);
        }
        EXPECT_EQ(c.stateAfter, g_keyWaitState);
    }
}

// A frame of the wrong kind does not end the wait: it is dropped, the time runs out with -3, and
// the pending key wait stays as it was.
TEST_F(FrameTest, ReceiveDropsFramesTheFlagsDoNotAccept)
{
    Feed(Frame("9800"));
    g_keyWaitState = KEYWAIT_PENDING;
    EXPECT_EQ(-3, Receive(FRAME_ACCEPT_KEY, 1));
    EXPECT_EQ(KEYWAIT_PENDING, g_keyWaitState);
}

TEST_F(FrameTest, SendFramesTheCommandAndWaitsForAck)
{
    fakeline::AckAll();
    // Byte 0 is left free for the STX and is included in the count of 3; the command's text starts
    // at byte 1.
    uint8_t frame[8] = {0, '8', '7'};
    ASSERT_EQ(0, iFrameSend(3, frame));
    ASSERT_EQ(1u, fakeline::Writes().size());
    EXPECT_EQ(Frame("87"), fakeline::Writes()[0]);
}

// One write plus at most two repeats. With two NAKs the third write is acknowledged and the result
// is 0; a third NAK ends the send with -12 and no fourth write.
TEST_F(FrameTest, SendRepeatsAfterNakAndGivesUpAfterThreeWrites)
{
    struct Case {
        int naks;
        int result;
        size_t writes;
    };
    for (Case c : {Case{1, 0, 2}, Case{2, 0, 3}, Case{3, -12, 3}}) {
        fakeline::Reset();
        int seen = 0;
        fakeline::SetResponder(
            [&](const std::string &) { Feed(seen++ < c.naks ? "\x15" : "\x06"); });
        EXPECT_EQ(c.result, iSendCommand("850", 3)) << c.naks;
        EXPECT_EQ(c.writes, fakeline::Writes().size()) << c.naks;
        for (const std::string &w : fakeline::Writes())
            EXPECT_EQ(Frame("850"), w);
    }
}

// Silence is treated differently from a NAK: the command is not repeated, and the result is -11
// once the two seconds are over.
TEST_F(FrameTest, SilenceAfterACommandEndsItAtOnce)
{
    uint32_t start = fakeline::Now();
    EXPECT_EQ(-11, iSendCommand("72", 2));
    EXPECT_EQ(1u, fakeline::Writes().size());
    uint32_t spent = fakeline::Now() - start;
    EXPECT_GE(spent, 2000u);
    EXPECT_LE(spent, 2200u);
}

TEST_F(FrameTest, FramesDuringTheAckWaitAreDroppedButKeysCaptured)
{
    g_keyWaitState = KEYWAIT_PENDING;
    fakeline::SetResponder([](const std::string &) {
        Feed(Frame("FF83"
                   "3346"
                   "00") +
             Frame("9800") + "\x06");
    });
    // "97" is one of the commands that leave a pending key wait alone. A command outside that list
    // would first cancel the wait, and the key would not be captured.
    EXPECT_EQ(0, iSendCommand("97", 2));
    EXPECT_EQ(0x3F, g_keyWaitState);
}

/* Codes of another PIN pad: the link knows no command of its own. */
const KeyWaitCodes kOtherCodes = {"FE12", "74", {"90", "85"}};

// A command that is not on the codes' list makes the link send the resync command first and set
// the wait to idle, so "850" puts "72" and then "850" on the line. Listed commands go out alone.
// The second set of codes swaps the roles of "83" and "85", which shows that the list decides and
// not fixed commands.
TEST_F(FrameTest, PendingKeyWaitIsCancelledByOtherCommands)
{
    static const KeyWaitCodes pinpad = {"FF83", "72", {"97", "83"}};
    struct Case {
        const KeyWaitCodes *codes;
        const char *command;
        bool resync;
    };
    for (Case c : {Case{&pinpad, "850", true}, Case{&pinpad, "97", false},
                   Case{&pinpad, "83", false}, Case{&pinpad, "FFA7", true},
                   Case{&kOtherCodes, "85", false}, Case{&kOtherCodes, "90", false},
                   Case{&kOtherCodes, "83", true}, Case{&kOtherCodes, "97", true}}) {
        fakeline::Reset();
        fakeline::AckAll();
        vLinkTakeKeyWaitCodes(c.codes);
        // Set after the codes are told, so that telling them cannot change the state under test.
        g_keyWaitState = KEYWAIT_PENDING;
        ASSERT_EQ(0, iSendCommand(c.command, (int)strlen(c.command)));
        std::vector<std::string> want;
        if (c.resync)
            want.push_back(c.codes->resync);
        want.push_back(c.command);
        EXPECT_EQ(want, fakeline::SentTexts()) << c.command;
        EXPECT_EQ(c.resync ? KEYWAIT_IDLE : KEYWAIT_PENDING, g_keyWaitState) << c.command;
    }
}

TEST_F(FrameTest, KeyStatusFramesOfTheCodesTheLinkIsTold)
{
    vLinkTakeKeyWaitCodes(&kOtherCodes);
    EXPECT_EQ(KEYWAIT_IDLE, g_keyWaitState);

    // With these codes FF83 is an ordinary text and is returned to the caller, while FE12 marks
    // the key status frame: it is swallowed and its key ends up in the state.
    g_keyWaitState = KEYWAIT_PENDING;
    Feed(Frame("FF83"
               "3346"
               "00") +
         Frame("FE12"
               "3346"
               "00") +
         Frame("9800"));
    std::string text;
    ASSERT_EQ(0, Receive(FRAME_ACCEPT_ANY, 2, &text));
    EXPECT_EQ("FF83334600", text) << "not a key status frame of these codes";
    ASSERT_EQ(0, Receive(FRAME_ACCEPT_ANY, 2, &text));
    EXPECT_EQ("9800", text);
    EXPECT_EQ(0x3F, g_keyWaitState) << "the key of the told code is captured";
}

// A byte becomes its two hex digits, and each digit its character code in hex: 0xA5 is 'A' and
// '5', so "4135". Four bytes fill the 16 characters exactly, which leaves no room for a
// terminator, so the string is built with an explicit length.
TEST(Hex4, EncodesEachByteAsFourCharacters)
{
    const uint8_t bytes[] = {0x3F, 0x00, 0xA5, 0xFF};
    char text[16];
    vBinToHex4(text, bytes, 4);
    EXPECT_EQ("3346"
              "3030"
              "4135"
              "4646",
              std::string(text, 16));
    uint8_t back[4] = {};
    vHex4ToBin(back, text, 4);
    EXPECT_EQ(0, memcmp(bytes, back, 4));
}

TEST(Lrc, IsTheExclusiveOrOfTheBytes)
{
    const uint8_t bytes[] = {'8', '7', LINK_ETX};
    // 0x38 ^ 0x37 is 0x0F, and with the ETX 0x0C. The STX is not among the bytes given.
    EXPECT_EQ(('8' ^ '7' ^ 0x03), ucLrc(bytes, 3));
    EXPECT_EQ(0, ucLrc(bytes, 0));
}

// The high byte selects the parity (0 n, 1 e, 2 o), the lowest digit the data bits (0 for 8, 1 for
// 7, 3 for 5) and the digit above it the stop bits (0 for 1, 1 for 2). So 0x0213 is "o,5,2". The
// refused words each put one field just past its range.
TEST(ModeText, LineSettingWord)
{
    struct Case {
        uint32_t speed;
        uint16_t word;
        int result;
        const char *text;
    };
    for (Case c : {Case{19200, 0x0101, 0, "19200,e,7,1"}, Case{9600, 0x0000, 0, "9600,n,8,1"},
                   Case{115200, 0x0213, 0, "115200,o,5,2"}, Case{19200, 0x0301, -8, ""},
                   Case{19200, 0x0104, -8, ""}, Case{19200, 0x0121, -8, ""}}) {
        char text[32] = "";
        EXPECT_EQ(c.result, iBuildModeText(c.speed, c.word, text, sizeof text))
            << std::hex << c.word;
        if (c.result == 0) {
            EXPECT_STREQ(c.text, text);
        }
    }
}

// Runs without the fixture, so it resets the line and closes the port itself. Port 0 with a null
// third argument gives -8 before the line is opened, as the open count shows; the same settings
// with port 3 then work.
TEST(PortOpen, PortZeroWithoutDriverIsRefused)
{
    fakeline::Reset();
    g_settings = Settings{};
    Settings settings{};
    settings.speed = 19200;
    EXPECT_EQ(-8, iPortOpen(&settings, 0x0101, nullptr));
    EXPECT_EQ(0, fakeline::OpenCount());
    settings.port = 3;
    EXPECT_EQ(0, iPortOpen(&settings, 0x0101, nullptr));
    EXPECT_EQ("19200,e,7,1", fakeline::LastModeText());
    iPortClose();
}

} // namespace
