// test_padsim_sams.cpp - padsim's two SAM models in reader B (slot 1),
// driven through PP_iSCPower, PP_iSCGetCapabilities and PP_iSCTransmit: the
// proprietary SAM's domestic cryptogram check against cryptograms computed
// here with OpenSSL, its MAC, files and command order; the ISO SAM's answer
// to reset, FCI, T=0 answer rules, challenges, external authentication and
// checksum; the fault knobs of both; and the library's SAM commands
// against both models.

#include <cstdio>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "sam/sam.h"
#include "purse_scheme_reference.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;
using pursescheme::Derive;

// Fills up with zero bytes to the next multiple of eight, the block length of the MAC. Data that
// already fit, empty data included, stay as they are: 37 bytes become 40, 16 remain 16.
Bytes Pad(Bytes data)
{
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    return data;
}

// The master key the proprietary model uses when the scenario sets no "masterKey"; cryptograms
// computed under it have to verify against the default model.
const Bytes kTestMasterKey = H("407269C2C00616003BC165B759A6D2B7");
const Bytes kIsoTestKey = H("202122232425262728292A2B2C2D2E2F");

// The domestic check's data: PAN 4000123456789012, country 0076, PAN
// sequence number 01; a cryptogram input of 37 bytes.
struct Domestic {
    Bytes pan = H("4000123456789012");
    // Diversifies the master key: the first six digits of the PAN, the country code and three zero
    // bytes make up the eight bytes of a block.
    Bytes blockA = H("400012 0076 000000");
    // Diversifies the key a second time, with the last 14 digits of the PAN and the sequence
    // number.
    Bytes blockB = H("00123456789012 01");
    // The chaining block the MAC starts from. It is loaded into the SAM like the two derivation
    // blocks, but no derivation follows it.
    Bytes blockC = Bytes(8, 0x00);
    // Padded here already, so the 37 bytes go to the SAM as 40 and the MAC computed locally covers
    // the same bytes.
    Bytes input = Pad(H("000000001000 000000000000 0076 0000000000 0986 261224 00 12345678"
                        "5800 0012 03A00000"));
    // The reference value, computed without the SAM: derive with blockA, derive the result with
    // blockB, then MAC the input from blockC. PrepareDomestic and Verify make the model take the
    // same steps in the same order.
    Bytes Cryptogram(const Bytes &master) const
    {
        return pursescheme::Mac(Derive(Derive(master, blockA), blockB), blockC, input);
    }
};

// The update is shallow: a key in extra replaces the whole value of that key, and extra may hold
// keys the model does not know, which SamScenariosAreChecked relies on.
json Proprietary(const json &extra = json::object())
{
    json sam = {{"model", "proprietarySam"}};
    sam.update(extra);
    return sam;
}

json Iso(const json &extra = json::object())
{
    json sam = {{"model", "isoSam"}};
    sam.update(extra);
    return sam;
}

// Each test describes a SAM as JSON, opens the simulator with it in reader B and talks to slot 1.
// Commands are written as hex and answers compared as hex with the two status bytes at the end, so
// one string comparison covers data and status.
class PadsimSamsTest : public PadsimFixture
{
  protected:
    bool OpenWith(const json &sam)
    {
        // In nlohmann's brace lists a list of pairs that start with a string becomes an object,
        // and other lists become arrays. That is why the object levels here need double braces
        // while {"0102030405060708"} further down is an array of one string. Power is switched on
        // only if Open succeeded.
        return Open({{"readers", {{"B", {{"card", sam}}}}}}) && PP_iSCPower(1, 1) == 0;
    }
    // One exchange with the SAM: its answer with the status, "" when the
    // library failed.
    Bytes Send(const Bytes &command)
    {
        // A short answer has at most 256 data bytes and two status bytes, 258 in all, so 270 are
        // enough.
        uint8_t buffer[270];
        uint16_t length = 0;
        int rc = PP_iSCTransmit(1, static_cast<uint16_t>(command.size()), command.data(), &length,
                                buffer);
        // An expectation rather than an assertion, since an assertion cannot return from a
        // function with a result. The caller gets empty bytes and fails in its own comparison too.
        EXPECT_EQ(rc, 0) << Hex(command);
        return rc == 0 ? Bytes(buffer, buffer + length) : Bytes();
    }
    std::string SendHex(const std::string &command) { return Hex(Send(H(command))); }
    Bytes Historical()
    {
        // ISO 7816-3 allows at most 15 historical bytes, so 32 leave room.
        uint8_t value[32];
        uint16_t length = 0;
        EXPECT_EQ(PP_iSCGetCapabilities(1, PP_CAP_HISTORICAL, &length, value), 0);
        return Bytes(value, value + length);
    }
    // The domestic check's commands up to the verification; each answers 90 00.
    void PrepareDomestic(const Domestic &d)
    {
        for (const Bytes &c :
             {H("01A4020002 6F62"), H("01A4020001 C3"), Cat(H("0186000008"), d.blockA),
              H("01E8000200"), Cat(H("0186000008"), d.blockB), H("01E8010200"),
              Cat(H("0186000008"), d.blockC)}) {
            EXPECT_EQ(Hex(Send(c)), "9000") << Hex(c);
        }
    }
    Bytes Verify(const Domestic &d, const Bytes &cryptogram)
    {
        // The length byte counts input and cryptogram together: 40 + 8 = 48, sent as 30 hex. The
        // SAM takes the last eight bytes as the cryptogram.
        Bytes c = {0x01, 0x4E, 0x00, 0x00, static_cast<uint8_t>(d.input.size() + 8)};
        return Send(Cat(Cat(c, d.input), cryptogram));
    }
};

// --- proprietary SAM --------------------------------------------------------

TEST_F(PadsimSamsTest, ProprietarySamAnswerToResetIsNotAnIsoSams)
{
    ASSERT_TRUE(OpenWith(Proprietary()));
    EXPECT_EQ(Historical().size(), 12u);
}

// The last two cases belong together: with another master key in the scenario, a cryptogram under
// that key passes and one under the default key is refused, so the setting really replaces the
// default.
TEST_F(PadsimSamsTest, ProprietarySamVerifiesTheDomesticCryptogram)
{
    const Bytes otherKey = H("00112233445566778899AABBCCDDEEFF");
    struct Case {
        const char *name;
        json sam;
        Bytes keyOfCryptogram;
        bool spoil;
        const char *status;
    };
    const Case cases[] = {
        {"test master key", Proprietary(), kTestMasterKey, false, "9000"},
        {"spoiled cryptogram", Proprietary(), kTestMasterKey, true, "6A80"},
        {"scenario's master key", Proprietary({{"masterKey", Hex(otherKey)}}), otherKey, false,
         "9000"},
        {"test key against the scenario's", Proprietary({{"masterKey", Hex(otherKey)}}),
         kTestMasterKey, false, "6A80"},
    };
    Domestic d;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith(c.sam));
        Bytes cryptogram = d.Cryptogram(c.keyOfCryptogram);
        ASSERT_EQ(cryptogram.size(), 8u);
        // One bit of the last byte is enough to spoil it; a model that compared only the leading
        // bytes would still answer 9000.
        if (c.spoil)
            cryptogram[7] ^= 0x01;
        PrepareDomestic(d);
        EXPECT_EQ(Hex(Verify(d, cryptogram)), c.status);
        // The verification ends the key chain: the same command again is out of order.
        EXPECT_EQ(Hex(Verify(d, cryptogram)), "6985");
        Close();
    }
}

// The 18 bytes are sent unpadded while the expected MAC is taken over 24, so the model has to add
// the zero padding itself. Computing (54) and fetching (5A) are separate commands, and the result
// is handed out once.
TEST_F(PadsimSamsTest, ProprietarySamComputesMacUnderTheDerivedKey)
{
    ASSERT_TRUE(OpenWith(Proprietary()));
    Domestic d;
    const Bytes data = H("0102030405060708 090A0B0C0D0E0F10 1112");
    PrepareDomestic(d);
    Bytes c = {0x01, 0x54, 0x00, 0x00, static_cast<uint8_t>(data.size())};
    EXPECT_EQ(Hex(Send(Cat(c, data))), "9000");
    Bytes key = Derive(Derive(kTestMasterKey, d.blockA), d.blockB);
    EXPECT_EQ(SendHex("015A000008"), Hex(pursescheme::Mac(key, d.blockC, Pad(data))) + "9000");
    EXPECT_EQ(SendHex("015A000008"), "6985") << "fetched once";
}

// Three kinds of refusal are kept apart: 6985 for a step whose predecessor is missing, 6A88 when
// no key DF is selected, and 67xx, 6Dxx or 6Exx for a malformed or unknown command. The length is
// checked before the order: eight bytes for 4E answer 6700 although no key was derived either.
TEST_F(PadsimSamsTest, ProprietarySamRefusesCommandsOutOfOrder)
{
    struct Step {
        const char *command;
        const char *answer;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // Any eight bytes do here, since these cases look at the order of commands and not at the key
    // that results.
    const char *load = "0186000008 1122334455667788";
    const Case cases[] = {
        {"derivation before a block", {{"01A40200026F62", "9000"}, {"01E8000200", "6985"}}},
        {"a block is taken by one derivation",
         {{"01A40200026F62", "9000"},
          {load, "9000"},
          {"01E8000200", "9000"},
          {"01E8010200", "6985"}}},
        {"verification before derivation",
         {{"01A40200026F62", "9000"},
          {load, "9000"},
          {"014E000010 1122334455667788 0000000000000000", "6985"}}},
        {"verification without a chaining block",
         {{"01A40200026F62", "9000"},
          {load, "9000"},
          {"01E8000200", "9000"},
          {"014E000010 1122334455667788 0000000000000000", "6985"}}},
        {"MAC before derivation", {{load, "9000"}, {"0154000008 0102030405060708", "6985"}}},
        {"MAC fetched before it was computed", {{"015A000008", "6985"}}},
        {"derivation without a key DF", {{load, "9000"}, {"01E8000200", "6A88"}}},
        {"an EF is no key DF", {{"01A4020001C3", "9000"}, {load, "9000"}, {"01E8000200", "6A88"}}},
        {"a select ends the chain",
         {{"01A40200026F62", "9000"},
          {load, "9000"},
          {"01A4020001C3", "9000"},
          {"01E8000200", "6985"}}},
        {"unknown file", {{"01A40200021234", "6A82"}}},
        {"block of 7 bytes", {{"0186000007 11223344556677", "6700"}}},
        {"cryptogram without data", {{"014E000008 0000000000000000", "6700"}}},
        {"ISO class", {{"00A4000000", "6E00"}}},
        {"unknown instruction", {{"01CA000002", "6D00"}}},
    };
    ASSERT_TRUE(OpenWith(Proprietary()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears selection, block and key of the case before. Without it "derivation
        // without a key DF" would still find 6F62 selected by an earlier case and answer 9000
        // instead of 6A88.
        ASSERT_EQ(PP_iSCPower(1, 1), 0) << "a new session";
        for (const Step &s : c.steps)
            EXPECT_EQ(SendHex(s.command), s.answer) << s.command;
    }
}

TEST_F(PadsimSamsTest, ProprietarySamReadsItsFiles)
{
    // Listed files replace the content of default files or add new ones: C300 holds C390 by
    // default, as the library test below reads it, and C388 here.
    json files = {{"C300", "C388"}, {"CC40", "0011223344556677"}, {"6F82", "AABB"}};
    struct Step {
        const char *command;
        const char *answer;
    };
    // One session, read from left to right, in which each read depends on the select before it.
    // The single byte C3 finds C300. CC40 holds eight bytes: offset 4 with length 4 gives the last
    // four, offset 4 with length 5 runs over the end (6700), and offset 9 lies outside the file
    // (6B00).
    const Step steps[] = {
        {"01A0000002", "6986"},         {"01B0000008", "6986"},
        {"01A4020001C3", "9000"},       {"01A0000002", "C3889000"},
        {"01A0000001", "C39000"},       {"01A0000003", "6700"},
        {"01A4020002CC40", "9000"},     {"01B0000008", "00112233445566779000"},
        {"01B0000404", "445566779000"}, {"01B0000405", "6700"},
        {"01B0000901", "6B00"},         {"01A40000026F82", "9000"},
        {"01A0000002", "AABB9000"},     {"01A4020002C301", "6A82"},
    };
    ASSERT_TRUE(OpenWith(Proprietary({{"files", files}})));
    for (const Step &s : steps)
        EXPECT_EQ(SendHex(s.command), s.answer) << s.command;
    Close();

    // A default file is removed with null; the others stay.
    ASSERT_TRUE(OpenWith(Proprietary({{"files", {{"C300", nullptr}}}})));
    EXPECT_EQ(SendHex("01A4020001C3"), "6A82");
    EXPECT_EQ(SendHex("01A40200026F62"), "9000");
    EXPECT_EQ(SendHex("01A4020002CC40"), "9000");
}

TEST_F(PadsimSamsTest, ProprietarySamFaultKnobs)
{
    Domestic d;
    Bytes cryptogram = d.Cryptogram(kTestMasterKey);
    // A key of one byte in "fail" names an instruction, one of two bytes the class and the
    // instruction, as in "01E8" below. A plain string is the answer to give; the object form adds
    // how many matching commands to let pass and how often to fail.
    ASSERT_TRUE(OpenWith(Proprietary({{"fail", {{"4E", "6F00"}}}})));
    PrepareDomestic(d);
    EXPECT_EQ(Hex(Verify(d, cryptogram)), "6F00");
    Close();

    // Only the second derivation fails, and it is not carried out: the block
    // stays loaded for the next one.
    ASSERT_TRUE(OpenWith(
        Proprietary({{"fail", {{"01E8", {{"answer", "6985"}, {"skip", 1}, {"times", 1}}}}}})));
    EXPECT_EQ(SendHex("01A40200026F62"), "9000");
    EXPECT_EQ(Hex(Send(Cat(H("0186000008"), d.blockA))), "9000");
    EXPECT_EQ(SendHex("01E8000200"), "9000");
    EXPECT_EQ(Hex(Send(Cat(H("0186000008"), d.blockB))), "9000");
    EXPECT_EQ(SendHex("01E8010200"), "6985");
    EXPECT_EQ(SendHex("01E8010200"), "9000");
    EXPECT_EQ(Hex(Send(Cat(H("0186000008"), d.blockC))), "9000");
    // The right cryptogram still verifies, so the failed attempt changed neither the derived key
    // nor the loaded block.
    EXPECT_EQ(Hex(Verify(d, cryptogram)), "9000");
    Close();

    // A faulty answer may carry data; a load that is refused loads nothing.
    ASSERT_TRUE(OpenWith(Proprietary({{"fail", {{"86", "01029000"}}}})));
    EXPECT_EQ(SendHex("01A40200026F62"), "9000");
    EXPECT_EQ(Hex(Send(Cat(H("0186000008"), d.blockA))), "01029000");
    // The load answered with a 9000 status, yet the derivation finds no block: a fault replaces
    // the command's effect and not just its answer.
    EXPECT_EQ(SendHex("01E8000200"), "6985");
}

// --- ISO SAM ----------------------------------------------------------------

TEST_F(PadsimSamsTest, IsoSamAnswerToResetAndFci)
{
    ASSERT_TRUE(OpenWith(Iso()));
    Bytes historical = Historical();
    ASSERT_EQ(historical.size(), 15u);
    // The last three of the 15 bytes are a status indicator: 83, then the status 90 00. The low
    // half of the middle byte is left open.
    EXPECT_EQ(historical[12], 0x83);
    EXPECT_EQ(historical[13] & 0xF0, 0x90);
    EXPECT_EQ(historical[14], 0x00);
    // Nine bytes wait: DF50 with two bytes of SAM id takes 5, the A5 template around it 7, the 6F
    // template 9. The id 3142 is the default.
    EXPECT_EQ(SendHex("00A4000000"), "6109");
    EXPECT_EQ(SendHex("00C0000009"), "6F07A505DF500231429000");
    Close();

    struct Case {
        const char *name;
        const char *command;
        const char *first;
        const char *fci; // after GET RESPONSE with the length of the first answer
    };
    // A third id byte makes the answer ten bytes, 0A. Selecting by name adds the tag 84 with the
    // six-byte name, eight more, hence 12 hex. A partial name is answered with the full one. P2 0C
    // leaves out the FCI, so nothing waits.
    const Case cases[] = {
        {"master file", "00A4000000", "610A", "6F08A506DF5003374142"},
        {"by name", "00A4040006A00000009901", "6112", "6F108406A00000009901A506DF5003374142"},
        {"by the start of the name", "00A4040004A0000000", "6112",
         "6F108406A00000009901A506DF5003374142"},
        {"no FCI asked for", "00A4040C06A00000009901", "9000", nullptr},
        {"unknown name", "00A4040006A00000009902", "6A82", nullptr},
        {"unknown P1", "00A4080000", "6A86", nullptr},
    };
    ASSERT_TRUE(OpenWith(Iso({{"samId", "374142"}, {"names", {"A00000009901"}}})));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string first = SendHex(c.command);
        EXPECT_EQ(first, c.first);
        if (c.fci) {
            // The second status byte of 61xx is the number of bytes waiting and is used as the
            // length of GET RESPONSE.
            EXPECT_EQ(SendHex("00C00000" + first.substr(2, 2)), std::string(c.fci) + "9000");
        }
    }
}

TEST_F(PadsimSamsTest, IsoSamT0AnswerRules)
{
    ASSERT_TRUE(OpenWith(Iso({{"challenges", {"0102030405060708"}}})));
    // A wrong Le of a command that only asks for data: 6C with the right one,
    // and nothing is handed out.
    EXPECT_EQ(SendHex("0084000004"), "6C08");
    EXPECT_EQ(SendHex("0084000000"), "6C08");
    // The one scripted challenge arrives only now, which shows that the two refused requests did
    // not use it up.
    EXPECT_EQ(SendHex("0084000008"), "01020304050607089000");
    // GET RESPONSE: too long an Le, then in two parts.
    EXPECT_EQ(SendHex("00A4000000"), "6109");
    EXPECT_EQ(SendHex("00C0000020"), "6C09");
    // Four of the nine bytes, with 6105 announcing the remaining five.
    EXPECT_EQ(SendHex("00C0000004"), "6F07A5056105");
    EXPECT_EQ(SendHex("00C0000005"), "DF500231429000");
    EXPECT_EQ(SendHex("00C0000001"), "6985") << "nothing left";
    // The answer waits for the very next command only.
    EXPECT_EQ(SendHex("00A4000000"), "6109");
    // Even a successful command with no answer data of its own discards what was waiting.
    EXPECT_EQ(SendHex("002241B400"), "9000");
    EXPECT_EQ(SendHex("00C0000009"), "6985");
    Close();

    // On T=1 the data come at once.
    ASSERT_TRUE(OpenWith(Iso({{"atr", "3B8F01 80318065 504144 53494D 0100 839000"}})));
    EXPECT_EQ(SendHex("00A4000000"), "6F07A505DF500231429000");
}

TEST_F(PadsimSamsTest, IsoSamExternalAuthenticationAgainstTheLastChallenge)
{
    const Bytes key = H("0F0E0D0C0B0A09080706050403020100");
    const Bytes data = H("3F00 1234567890AB");
    auto authenticate = [&](const Bytes &cryptogram) {
        Bytes c = {0x00, 0x82, 0x00, 0x00, static_cast<uint8_t>(data.size() + 8)};
        return Hex(Send(Cat(Cat(c, data), cryptogram)));
    };
    auto challenge = [&]() {
        Bytes answer = Send(H("0084000008"));
        EXPECT_EQ(answer.size(), 10u);
        EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "9000");
        return Bytes(answer.begin(), answer.begin() + 8);
    };
    // The MAC starts from a zero block and covers the data followed by the challenge. That is 8 +
    // 8 = 16 bytes here, so the padding adds nothing.
    auto expected = [&](const Bytes &ch) {
        return pursescheme::Mac(key, Bytes(8, 0), Pad(Cat(data, ch)));
    };

    ASSERT_TRUE(OpenWith(Iso({{"authKey", Hex(key)}, {"challenges", {"1112131415161718"}}})));
    EXPECT_EQ(authenticate(Bytes(8, 0)), "6985") << "no challenge yet";
    Bytes scripted = challenge();
    EXPECT_EQ(Hex(scripted), "1112131415161718");
    EXPECT_EQ(authenticate(expected(scripted)), "9000");
    EXPECT_EQ(authenticate(expected(scripted)), "6985") << "a challenge serves once";

    // After the scripted ones the challenges are random; a wrong cryptogram
    // uses the challenge up too.
    Bytes first = challenge();
    Bytes wrong = expected(first);
    wrong[0] ^= 0x80;
    EXPECT_EQ(authenticate(wrong), "6300");
    // The correct cryptogram comes too late: 6985 instead of 9000 shows that the failed attempt
    // consumed the challenge.
    EXPECT_EQ(authenticate(expected(first)), "6985");
    Bytes second = challenge();
    EXPECT_NE(first, second);
    EXPECT_EQ(authenticate(expected(second)), "9000");
    // Only the last challenge counts.
    Bytes third = challenge();
    // The answer is dropped on purpose. A newer challenge is now outstanding, so the old
    // cryptogram is compared and found wrong (6300), not refused for want of a challenge (6985).
    challenge();
    EXPECT_EQ(authenticate(expected(third)), "6300");
}

TEST_F(PadsimSamsTest, IsoSamChecksumAndSecurityEnvironment)
{
    const Bytes key = H("1010101010101010 2020202020202020");
    const Bytes data = H("A0DC0104 0102030405060708 090A");
    ASSERT_TRUE(OpenWith(Iso({{"checksumKey", Hex(key)}})));
    // The template is accepted, but its 87 object does not become the chaining block: the checksum
    // expected below starts from zeros.
    EXPECT_EQ(SendHex("002241B4 0F 840138 87080102030405060708 9408"), "9000");
    EXPECT_EQ(SendHex("002242B400"), "6A86");
    // The 14 bytes are sent unpadded; the model fills them up to 16 before the MAC.
    Bytes c = {0x00, 0x2A, 0x8E, 0x80, static_cast<uint8_t>(data.size())};
    EXPECT_EQ(Hex(Send(Cat(c, data))), "6108");
    EXPECT_EQ(SendHex("00C0000008"), Hex(pursescheme::Mac(key, Bytes(8, 0), Pad(data))) + "9000");
    EXPECT_EQ(SendHex("002A8E8100"), "6A86");
    EXPECT_EQ(SendHex("01A4000000"), "6E00");
    EXPECT_EQ(SendHex("00B0000008"), "6D00");
}

TEST_F(PadsimSamsTest, IsoSamFaultKnobs)
{
    // The first entry fails one GET CHALLENGE and then stops. The second has no "times" and lets
    // the first select through, so only the later one is faulty.
    ASSERT_TRUE(OpenWith(Iso({{"fail",
                               {{"0084", {{"answer", "6A81"}, {"times", 1}}},
                                {"A4", {{"answer", "6F07A505DF5002FFFF9000"}, {"skip", 1}}}}}})));
    EXPECT_EQ(SendHex("0084000008"), "6A81");
    EXPECT_EQ(Send(H("0084000008")).size(), 10u) << "the fault was for once";
    EXPECT_EQ(SendHex("00A4000000"), "6109");
    // A faulty answer is sent exactly as written, data and status at once, without the 61xx step
    // that T=0 otherwise takes.
    EXPECT_EQ(SendHex("00A4000000"), "6F07A505DF5002FFFF9000");
    EXPECT_EQ(SendHex("00C0000009"), "6985") << "the faulty select left nothing to fetch";
}

TEST_F(PadsimSamsTest, SamScenariosAreChecked)
{
    struct Case {
        const char *name;
        json sam;
    };
    // One breach of the scenario rules per case, the rest being valid: a key of the other model, a
    // master key that is not 16 bytes, a file identifier that is not two, a fault answer too short
    // for a status, a fault key longer than class and instruction, a challenge that is not eight
    // bytes, and a reset answer whose 8F promises bytes that do not follow.
    const Case cases[] = {
        {"unknown key", Proprietary({{"challenges", json::array()}})},
        {"short master key", Proprietary({{"masterKey", "0011"}})},
        {"file identifier of one byte", Proprietary({{"files", {{"C3", "00"}}}})},
        {"fault without status", Iso({{"fail", {{"84", "90"}}}})},
        {"fault key of three bytes", Iso({{"fail", {{"00840A", "6F00"}}}})},
        {"challenge of 4 bytes", Iso({{"challenges", {"01020304"}}})},
        {"answer to reset cut short", Iso({{"atr", "3B8F"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = {{"readers", {{"B", {{"card", c.sam}}}}}};
        std::string path = TempPath("bad.json");
        {
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(scenario.dump().c_str(), f);
            // Closing writes out the buffered text, so it has to happen before CheckScenario reads
            // the path. Each case overwrites the same file.
            std::fclose(f);
        }
        EXPECT_EQ(CheckScenario(path), 2);
    }
}

// --- the library's SAM commands against the models --------------------------

TEST_F(PadsimSamsTest, LibraryProprietarySamCommandsAgreeWithTheModel)
{
    ASSERT_TRUE(Open({{"readers", {{"B", {{"card", Proprietary()}}}}}}));
    // g_samState is global and may still carry the state of another test. Open is used without
    // OpenWith because iSamPower is to do the powering itself.
    g_samState.powered = 0;
    ASSERT_EQ(iSamPower(&g_samState, 1), 0);
    EXPECT_EQ(g_samState.isoSam, 0);
    EXPECT_EQ(Apdus('B').size(), 0u) << "a proprietary SAM gets no identification command";

    Domestic d;
    Bytes cryptogram = d.Cryptogram(kTestMasterKey);
    // The same sequence as PrepareDomestic, through the library's functions. It begins with a
    // select, so it can run again after a verification has ended the chain.
    auto verify = [&](const Bytes &ac) {
        EXPECT_EQ(iSamSelectFile(1, 0x02, 0x6F62, 0, nullptr), 0);
        EXPECT_EQ(iSamSelectFile(1, 0x02, 0xC300, 0, nullptr), 0);
        EXPECT_EQ(iSamLoadBlock(1, d.blockA.data()), 0);
        EXPECT_EQ(iSamDeriveKey(1, 0x00, 0x02), 0);
        EXPECT_EQ(iSamLoadBlock(1, d.blockB.data()), 0);
        EXPECT_EQ(iSamDeriveKey(1, 0x01, 0x02), 0);
        EXPECT_EQ(iSamLoadBlock(1, d.blockC.data()), 0);
        return iSamVerifyCryptogram(1, 0x00, d.input.data(), static_cast<int>(d.input.size()),
                                    ac.data());
    };
    EXPECT_EQ(verify(cryptogram), 0);
    cryptogram[0] ^= 0x10;
    // The library turns the model's 6A80 into -42, and the 6985 of the next call into -60.
    EXPECT_EQ(verify(cryptogram), -42);
    EXPECT_EQ(iSamDeriveKey(1, 0x00, 0x02), -60) << "out of order";

    uint8_t out[8] = {0};
    // With a length and a buffer the select also returns the start of the file; with 0 and
    // nullptr, as above, it only selects.
    EXPECT_EQ(iSamSelectFile(1, 0x00, 0xC300, 2, out), 0);
    EXPECT_EQ(Hex(out, 2), "C390");
    EXPECT_EQ(iSamSelectFile(1, 0x02, 0xCC40, 0, nullptr), 0);
    EXPECT_EQ(iSamReadBinary(1, 0, 8, out), 0);
    EXPECT_EQ(Hex(out, 8), "0000000012345678");
    EXPECT_EQ(iSamPower(&g_samState, 0), 0);
}

TEST_F(PadsimSamsTest, LibraryIsoSamCommandsAgreeWithTheModel)
{
    const Bytes key = H("0F0E0D0C0B0A09080706050403020100");
    json sam = Iso({{"samId", "3743"},
                    {"authKey", Hex(key)},
                    {"checksumKey", Hex(key)},
                    {"challenges", {"2122232425262728"}}});
    ASSERT_TRUE(Open({{"readers", {{"B", {{"card", sam}}}}}}));
    g_samState.powered = 0;
    ASSERT_EQ(iSamPower(&g_samState, 1), 0);
    EXPECT_EQ(g_samState.isoSam, 1);
    EXPECT_EQ(Hex(g_samState.samId, 2), "3743");
    // Powering an ISO SAM on costs two commands: the select of the master file and GET RESPONSE
    // for its nine-byte FCI, from which the SAM id is taken.
    EXPECT_EQ(Apdus('B'), (std::vector<std::string>{"00A4000000", "00C0000009"}));

    uint8_t challenge[8] = {0};
    ASSERT_EQ(iSamIsoGetChallenge(challenge), 0);
    EXPECT_EQ(Hex(challenge, 8), "2122232425262728");
    const Bytes data = H("0102030405060708");
    Bytes cryptogram =
        pursescheme::Mac(key, Bytes(8, 0), Cat(data, Bytes(challenge, challenge + 8)));
    EXPECT_EQ(iSamIsoExternalAuth(data.data(), 8, cryptogram.data()), 0);
    // The scripted challenge is used up, so this one is random and the old cryptogram no longer
    // fits. The model's 6300 comes back as -42, the same code as a refused domestic cryptogram.
    ASSERT_EQ(iSamIsoGetChallenge(challenge), 0);
    EXPECT_EQ(iSamIsoExternalAuth(data.data(), 8, cryptogram.data()), -42) << "a new challenge";

    // 20 bytes, deliberately no multiple of eight: the expected checksum covers 24, and the call
    // gets the unpadded length.
    const Bytes input = H("A0DC010410 0102030405060708 090A0B0C0D0E0F");
    uint8_t checksum[8] = {0};
    ASSERT_EQ(iSamIsoComputeChecksum(static_cast<int>(input.size()), input.data(), checksum), 0);
    EXPECT_EQ(Hex(checksum, 8), Hex(pursescheme::Mac(key, Bytes(8, 0), Pad(input))));
    EXPECT_EQ(iSamPower(&g_samState, 0), 0);
}

} // namespace
