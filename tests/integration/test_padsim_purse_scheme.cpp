// test_padsim_purse_scheme.cpp - padsim's purse scheme between its purse
// card (reader A) and either SAM kind (reader B), driven through the
// library's purse card and SAM commands: the card authentication of the
// recognition against cryptograms computed here with OpenSSL, the secure
// set-up before the secured commands, and UPDATE BINARY, UPDATE RECORD and
// INVALIDATE accepted and applied with the right keys, refused and without
// effect with a changed MAC input byte, a used challenge, the wrong key or a
// SAM of another scheme key.

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/purse.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "purse_scheme_reference.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;
using pursescheme::AuthMaster;
using pursescheme::Derive;
using pursescheme::Mac;

// The reference cryptograms are computed from this key. A card or SAM whose scenario gives no
// "purseKey" must work with the same one.
const Bytes kBaseKey = pursescheme::TestBaseKey();
// Also 16 bytes long, so it is accepted as a key and the failures it causes come from the
// cryptograms and not from its form.
const Bytes kOtherBaseKey = H("0123456789ABCDEFFEDCBA9876543210");

// ---- the card --------------------------------------------------------------

const std::string kPan = "4000123456789012";
// The PAN starts at offset 2, after "%B". CardIdentifier relies on this: offsets 5 to 16 of the
// file are PAN positions 3 to 14.
const std::string kTrack = "%B" + kPan + "^PADSIM/TESTE^30121010000?";

// The identification file: the track text, then filler to 87 bytes.
Bytes IdentificationFile()
{
    // The track text takes 44 bytes, and each byte after it holds its own offset, so the filler
    // runs from 0x2C to 0x56.
    Bytes file(kTrack.begin(), kTrack.end());
    while (file.size() < 87)
        file.push_back(static_cast<uint8_t>(file.size()));
    return file;
}

std::string FillerHex()
{
    // The scenario gives the file as "text" followed by hex "data". Only the 43 bytes after the
    // track are returned, so that both parts together give IdentificationFile again.
    Bytes file = IdentificationFile();
    return Hex(Bytes(file.begin() + static_cast<long>(kTrack.size()), file.end()));
}

// 3F 00 and the low nibbles of bytes 5 to 16, two a byte.
Bytes CardIdentifier()
{
    // An ASCII digit has its value in the low nibble, so the characters '0' and '1' pack into
    // 0x01. With this PAN the result is 3F 00 01 23 45 67 89 01, the 8 bytes that one SAM block
    // takes.
    Bytes file = IdentificationFile();
    Bytes id = {0x3F, 0x00};
    for (size_t i = 5; i < 17; i += 2)
        id.push_back(static_cast<uint8_t>((file[i] & 0x0F) << 4 | (file[i + 1] & 0x0F)));
    return id;
}

// Product 0x5201 in the purse directory 0x5000: purse file 0x5231, value
// file 0x5261, log file 0x5241 with two 24-byte records.
json PurseCard(const json &extra = json::object())
{
    // The order of the lists matters: other tests reach files by index. Under 0x0000, index 0 is
    // the identification file and index 2 the purse directory; in the product directory, index 1
    // is the value file.
    json card = {
        {"model", "purseCard"},
        {"files",
         {{{"id", "0000"},
           {"files",
            {{{"id", "4000"}, {"text", kTrack}, {"data", FillerHex()}},
             {{"id", "3000"}, {"records", {"5201"}}},
             {{"id", "5000"},
              {"files",
               {{{"id", "5201"},
                 {"files",
                  {{{"id", "5231"}, {"data", "0003E8"}, {"purse", {{"expiry", "301231"}}}},
                   {{"id", "5261"}, {"data", Repeat("00", 12)}, {"fciType", "0xC4"}},
                   {{"id", "5241"}, {"records", {Repeat("11", 24), Repeat("22", 24)}}}}}}}}}}}}}}};
    // The update works on the top level only: a key in `extra` replaces the whole value of that
    // name. To change one nested file, edit the returned object, as CardWithValueKeys does.
    card.update(extra);
    return card;
}

json Sam(bool iso, const json &extra = json::object())
{
    // Takes `extra` at the top level too, so "files" or "purseKey" can be given without repeating
    // the model.
    json sam = {{"model", iso ? "isoSam" : "proprietarySam"}};
    sam.update(extra);
    return sam;
}

class PadsimPurseScheme : public PadsimFixture
{
  protected:
    // Opens both readers and brings card and SAM to a known start. A false result means that the
    // scenario did not open; a failed power-on is recorded as a test failure but still returns
    // true.
    bool OpenWith(const json &card, const json &sam)
    {
        if (!Open({{"readers", {{"A", {{"card", card}}}, {"B", {{"card", sam}}}}}}))
            return false;
        EXPECT_EQ(0, PP_iSCPower(0, 0));
        g_purseTransaction.cardDepth = 0;
        // The SAM state is global and may still say "powered" from an earlier test. It is cleared
        // so that iSamPower starts the SAM of this scenario and finds out its kind, which the
        // helpers below read from isoSam.
        g_samState.powered = 0;
        EXPECT_EQ(0, iSamPower(&g_samState, 1));
        return true;
    }

    // The identification file selected as the recognition does it.
    void SelectIdentification()
    {
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x4000, nullptr, nullptr));
    }

    // The card authentication of the recognition, on the SAM found: the
    // first failure, or the SAM's verification.
    int Authenticate()
    {
        // The two SAM kinds differ in who gives the challenge. With the ISO SAM it comes from the
        // SAM, and the card's answer goes back to it; with the proprietary SAM it comes from the
        // card and is loaded into the SAM afterwards.
        const Bytes id = CardIdentifier();
        const Bytes file = IdentificationFile();
        uint8_t challenge[8] = {0}, cryptogram[8] = {0};
        int rc;
        if (g_samState.isoSam) {
            // The first byte of the SAM identifier is an ASCII digit that names the key: "3542"
            // starts with 0x35, '5', so the SAM gets reference 0x35 and the card key number 5.
            const uint8_t k = g_samState.samId[0];
            // Two tagged fields: 84 with the one-byte key reference, and 94 with the 8-byte card
            // identifier, 13 bytes in all.
            Bytes env = Cat(H("8401"), Cat(Bytes{k}, Cat(H("9408"), id)));
            if ((rc = iSamIsoSetSecurityEnv(0xA4, static_cast<int>(env.size()), env.data())) != 0)
                return rc;
            // The environment is set before the challenge is taken, because it decides the key
            // under which the SAM checks the answer.
            if ((rc = iSamIsoGetChallenge(challenge)) != 0)
                return rc;
            if ((rc = iPurseCardInternalAuth(0, static_cast<uint8_t>(k - '0'), challenge, 0,
                                             cryptogram)) != 0)
                return rc;
            // The first 8 bytes of the identification file are part of what the card signs, so the
            // SAM needs the same bytes to check the cryptogram.
            return iSamIsoExternalAuth(file.data(), 8, cryptogram);
        }
        uint8_t info[2] = {0};
        if ((rc = iSamSelectFile(1, 0, 0xC300, 2, info)) != 0)
            return rc;
        // The answer must repeat the 0xC3 of the file identifier and have the top bit of its
        // second byte set; otherwise no key is looked for.
        if (info[0] != 0xC3 || !(info[1] & 0x80))
            return PP_RC_SAM_FAILURE;
        uint8_t key = 0;
        // Bits 0x10, 0x08, 0x04 and 0x02 stand for keys 2, 3, 4 and 5, and the first one set wins.
        // For 0x86, bits 0x10 and 0x08 are clear and 0x04 is set, so the key is 4, although 0x02
        // is set as well.
        for (uint8_t bit = 0x10, n = 2; bit >= 0x02 && key == 0; bit >>= 1, n++)
            if (info[1] & bit)
                key = n;
        if (key == 0)
            return PP_RC_SAM_FAILURE;
        if ((rc = iPurseCardGetChallenge(0, challenge)) != 0)
            return rc;
        if ((rc = iPurseCardInternalAuth(0, key, challenge, 0, cryptogram)) != 0)
            return rc;
        // The order is fixed: the card identifier is loaded for the derivation, the key is
        // derived, and only then is the challenge loaded for the check. The derived key and the
        // loaded block stay in the SAM between the calls.
        if ((rc = iSamLoadBlock(1, id.data())) != 0)
            return rc;
        if ((rc = iSamDeriveKey(1, key, 0x00)) != 0)
            return rc;
        if ((rc = iSamLoadBlock(1, challenge)) != 0)
            return rc;
        return iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram);
    }

    // Down to the product directory 0x5201, the current file.
    void SelectProduct()
    {
        // A failed ASSERT ends only this helper, not the test that called it; the test goes on
        // with whatever directory was reached.
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5000, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x01F1, 0x5201, nullptr, nullptr));
    }

    // The card's identity for the SAM: the file identifier and the PAN
    // digits at positions 3 to 14.
    static Bytes Identity(uint16_t fileId)
    {
        // For file 0x5201 the block is 52 01 01 23 45 67 89 01. The digits are those of
        // CardIdentifier; only the first two bytes differ.
        return Cat(Bytes{static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)},
                   H(kPan.substr(3, 12)));
    }

    // The ISO SAM's key reference of a profile byte and key number; 0 for none.
    static uint8_t Reference(uint8_t profile, uint8_t key)
    {
        // Keys 1 and 4 of profile 0x52 share reference '7'; whether a first challenge is present
        // tells them apart. ':' is the character after '9', 0x3A. A pair that is not listed, such
        // as profile 0x57, gives 0.
        const struct {
            uint8_t profile, key, reference;
        } table[] = {{0x52, 0, '6'}, {0x52, 1, '7'}, {0x52, 2, '8'},
                     {0x52, 4, '7'}, {0x52, 5, '9'}, {0x62, 2, ':'}};
        for (const auto &t : table)
            if (t.profile == profile && t.key == key)
                return t.reference;
        return 0;
    }

    // The SAM's half of the secure set-up with the card challenge c2.
    int PrepareSam(uint16_t fileId, uint8_t profile, uint8_t key, const Bytes &c1, const Bytes &c2)
    {
        // Leaves the SAM ready to compute one MAC, so nothing else may be sent to it before the
        // secured command. An empty c1 means that no card key takes part.
        const Bytes identity = Identity(fileId);
        int rc;
        if (g_samState.isoSam) {
            const uint8_t reference = Reference(profile, key);
            if (reference == 0)
                return PP_RC_TOO_LONG;
            // Field 94 holds the identity and, if there is one, c1 after it, so its length byte is
            // 8 or 16. The whole template is 23 bytes without c1 and 31 with it.
            Bytes env = Cat(Cat(Bytes{0x84, 0x01, reference, 0x87, 0x08}, c2),
                            Cat(Bytes{0x94, static_cast<uint8_t>(8 + c1.size())}, identity));
            env = Cat(env, c1);
            return iSamIsoSetSecurityEnv(0xB4, static_cast<int>(env.size()), env.data());
        }
        // The profile selects a directory of the SAM, 0x6F52 for profile 0x52, and 0xC300 is then
        // selected within it. A SAM without that directory fails here.
        if ((rc = iSamSelectFile(1, 2, static_cast<uint16_t>(0x6F00 | profile), 0, nullptr)) != 0)
            return rc;
        if ((rc = iSamSelectFile(1, 2, 0xC300, 0, nullptr)) != 0)
            return rc;
        if ((rc = iSamLoadBlock(1, identity.data())) != 0)
            return rc;
        if ((rc = iSamDeriveKey(1, key, 0x00)) != 0)
            return rc;
        // With a card key the derivation runs a second time, over c1, so the final key depends on
        // that challenge as well as on the card's identity.
        if (!c1.empty()) {
            if ((rc = iSamLoadBlock(1, c1.data())) != 0)
                return rc;
            if ((rc = iSamDeriveKey(1, key, 0x00)) != 0)
                return rc;
        }
        // c2 is loaded last and is the block from which the MAC computation that follows starts.
        return iSamLoadBlock(1, c2.data());
    }

    // The secure set-up before a secured command, card key -1 for none:
    // challenge c1 and SET KEY when a card key is given, challenge c2, then
    // the SAM. Keeps the challenges for a replay.
    int SecureSetup(uint16_t fileId, uint8_t profile, uint8_t key, int cardKey)
    {
        uint8_t challenge[8] = {0};
        int rc;
        // c1_ must be emptied, or a value kept from an earlier set-up would go into a key that
        // should not depend on it.
        c1_.clear();
        if (cardKey >= 0) {
            if ((rc = iPurseCardGetChallenge(0, challenge)) != 0)
                return rc;
            c1_.assign(challenge, challenge + 8);
            // SET KEY uses up the challenge taken just before it, so c1 must come first and a
            // second challenge is needed for the command itself.
            if ((rc = iPurseCardSetKey(0, static_cast<uint8_t>(cardKey))) != 0)
                return rc;
        }
        if ((rc = iPurseCardGetChallenge(0, challenge)) != 0)
            return rc;
        c2_.assign(challenge, challenge + 8);
        return PrepareSam(fileId, profile, key, c1_, c2_);
    }

    // A secured command built here: its MAC from the SAM over the MAC input,
    // then byte `spoil` of the MAC input and MAC (-1: none) changed; the
    // card's status, "" when the library failed.
    std::string SendSecured(const Bytes &plain, uint32_t counter, int spoil)
    {
        // The room needed is the plain command, 3 counter bytes and 8 MAC bytes, rounded up to a
        // multiple of 8. A plain command of 8 bytes needs 19 and gets 24.
        const size_t m = (plain.size() + 11 + 7) / 8 * 8;
        // The counter goes between the 5-byte plain header and the data, high byte first: 0xC45261
        // becomes C4 52 61. The header inside keeps the plain Lc, while the outer one gets m.
        Bytes input = Cat(Bytes(plain.begin(), plain.begin() + 5),
                          Bytes{static_cast<uint8_t>(counter >> 16),
                                static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)});
        input = Cat(input, Bytes(plain.begin() + 5, plain.end()));
        // Zero bytes fill the input up to m - 8, so that input and MAC together take exactly m
        // bytes. For m = 24, 11 bytes become 16.
        input.resize(m - 8, 0x00);
        uint8_t mac[8] = {0};
        int rc = g_samState.isoSam
                     ? iSamIsoComputeChecksum(static_cast<int>(input.size()), input.data(), mac)
                     : iSamComputeMac(1, 0x00, static_cast<int>(input.size()), input.data(), mac);
        EXPECT_EQ(0, rc);
        Bytes sent =
            Cat(Cat(Bytes(plain.begin(), plain.begin() + 4), Bytes{static_cast<uint8_t>(m)}),
                Cat(input, Bytes(mac, mac + 8)));
        // The change is made after the MAC was computed, so the two no longer agree. `spoil`
        // counts from the byte after the outer header: for m = 24, 0 to 15 lie in the MAC input
        // and 16 to 23 in the MAC.
        if (spoil >= 0)
            sent[5 + static_cast<size_t>(spoil)] ^= 0x01;
        uint8_t answer[272];
        uint16_t length = 0;
        // Sent directly, not through the library's update call, so that a changed command can go
        // out and the card's own status can be seen.
        rc = PP_iSCTransmit(0, static_cast<uint16_t>(sent.size()), sent.data(), &length, answer);
        EXPECT_EQ(0, rc);
        return rc == 0 ? Hex(answer, length) : "";
    }

    // Powers the card off and on again: a new session on the same files.
    void Restart()
    {
        // The card loses its selection and any open challenge but keeps its file contents, so
        // callers must select again and repeat the secure set-up. The library's depth goes back to
        // 0 to match.
        EXPECT_EQ(0, PP_iSCPower(0, 2));
        EXPECT_EQ(0, PP_iSCPower(0, 0));
        g_purseTransaction.cardDepth = 0;
    }

    // After a power cycle of the card: the value file's first 12 bytes.
    std::string ValueFile()
    {
        // Reading after a restart shows what was stored rather than the state of the session. The
        // value file is left selected, with no challenge open.
        Restart();
        SelectProduct();
        EXPECT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5261, nullptr, nullptr));
        uint8_t data[12] = {0};
        EXPECT_EQ(0, iPurseCardReadBinary(0, 0, 12, data));
        return Hex(data, 12);
    }

    // The challenges of the last SecureSetup, which a test can hand to PrepareSam again. c1_ is
    // empty when no card key was used.
    Bytes c1_, c2_;
};

// ---- card authentication ---------------------------------------------------

TEST_F(PadsimPurseScheme, InternalAuthenticateGivesTheSchemesCryptogram)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(true)));
    SelectIdentification();
    const Bytes challenge = H("0102030405060708");
    const Bytes file = IdentificationFile();
    // Each of the ten key numbers is checked, because a single one would not show that the number
    // takes part in the derivation.
    for (int n = 0; n < 10; n++) {
        SCOPED_TRACE(n);
        uint8_t cryptogram[8] = {0};
        ASSERT_EQ(
            0, iPurseCardInternalAuth(0, static_cast<uint8_t>(n), challenge.data(), 0, cryptogram));
        // The expected value is built in two steps: the master key for number n is made from the
        // base key, then the card's key from the card identifier. The MAC covers the challenge and
        // the first 8 file bytes.
        Bytes key = Derive(AuthMaster(kBaseKey, n), CardIdentifier());
        EXPECT_EQ(Hex(Mac(key, challenge, Bytes(file.begin(), file.begin() + 8))),
                  Hex(cryptogram, 8));
    }
    uint8_t cryptogram[8] = {0};
    EXPECT_EQ(PURSE_RC_NOT_FOUND, iPurseCardInternalAuth(0, 10, challenge.data(), 0, cryptogram))
        << "no key 10";
    // The first scenario must be closed before the next OpenWith starts a card with other files.
    Close();

    // A card without an identification file cannot authenticate itself.
    json card = PurseCard();
    // Index 0 is the identification file. Removing it moves the remaining entries up by one, so
    // the indexes used elsewhere do not fit this object.
    card["files"][0]["files"].erase(0);
    ASSERT_TRUE(OpenWith(card, Sam(true)));
    EXPECT_EQ(PURSE_RC_NOT_FOUND, iPurseCardInternalAuth(0, 1, challenge.data(), 0, cryptogram));
}

struct AuthCase {
    const char *name;
    bool iso;
    json card;
    json sam;
    int expected;
};

void PrintTo(const AuthCase &c, std::ostream *os)
{
    *os << c.name;
}

class PadsimPurseAuth : public PadsimPurseScheme, public ::testing::WithParamInterface<AuthCase>
{
};

TEST_P(PadsimPurseAuth, RecognitionAuthenticatesTheCard)
{
    const AuthCase &c = GetParam();
    ASSERT_TRUE(OpenWith(c.card, c.sam));
    // Checks that the library recognised the intended kind of SAM; otherwise Authenticate would
    // take the other path and the case would prove nothing about this one.
    ASSERT_EQ(c.iso ? 1 : 0, g_samState.isoSam);
    SelectIdentification();
    EXPECT_EQ(c.expected, Authenticate());
}

// These cases are built before main, in the order of definition in the source, and they read
// kTrack and kOtherBaseKey. Those constants must therefore stay above this table. Differing scheme
// keys end in a refusal, a SAM without the wanted key in a failure.
const AuthCase kAuthCases[] = {
    {"IsoSam", true, PurseCard(), Sam(true), 0},
    {"IsoSamKey5", true, PurseCard(), Sam(true, {{"samId", "3542"}}), 0},
    {"IsoSamOfAnotherSchemeKey", true, PurseCard(), Sam(true, {{"purseKey", Hex(kOtherBaseKey)}}),
     PP_RC_SAM_REFUSED},
    {"CardOfAnotherSchemeKeyIso", true, PurseCard({{"purseKey", Hex(kOtherBaseKey)}}), Sam(true),
     PP_RC_SAM_REFUSED},
    {"IsoSamWithoutSuchKey", true, PurseCard(), Sam(true, {{"samId", "4142"}}), PP_RC_SAM_FAILURE},
    {"ProprietarySamKey2", false, PurseCard(), Sam(false), 0},
    {"ProprietarySamKey4", false, PurseCard(), Sam(false, {{"files", {{"C300", "C386"}}}}), 0},
    {"ProprietarySamOfAnotherSchemeKey", false, PurseCard(),
     Sam(false, {{"purseKey", Hex(kOtherBaseKey)}}), PP_RC_SAM_REFUSED},
    {"CardOfAnotherSchemeKeyProprietary", false, PurseCard({{"purseKey", Hex(kOtherBaseKey)}}),
     Sam(false), PP_RC_SAM_REFUSED},
};

INSTANTIATE_TEST_SUITE_P(PurseScheme, PadsimPurseAuth, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PadsimPurseScheme, IsoSamAuthenticatesOnceAndOnlyInItsEnvironment)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(true)));
    SelectIdentification();
    const Bytes id = CardIdentifier();
    const Bytes file = IdentificationFile();
    uint8_t challenge[8] = {0}, cryptogram[8] = {0};

    // Without the environment the SAM checks under its own authentication
    // key, which the card's cryptogram does not fit.
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    // The card uses key 1 here, just as in the exchange below that succeeds, so the missing
    // environment is the only difference.
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data(), 8, cryptogram));

    // Reference 0x31 is '1', matching the key number 1 given to the card.
    Bytes env = Cat(H("840131 9408"), id);
    ASSERT_EQ(0, iSamIsoSetSecurityEnv(0xA4, static_cast<int>(env.size()), env.data()));
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(0, iSamIsoExternalAuth(file.data(), 8, cryptogram));
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamIsoExternalAuth(file.data(), 8, cryptogram))
        << "the challenge served once";

    // A cryptogram of another key number, of other data, of another card.
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    // The environment from above is still in force. Each attempt takes a new challenge and changes
    // one thing, so a refusal can have only one cause.
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 2, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data(), 8, cryptogram));
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    // The 8 bytes start one position later than those the card signed, so the data differ while
    // key and challenge are right.
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data() + 1, 8, cryptogram));
    Bytes otherCard = Cat(H("840131 9408"), id);
    // Changes the last identifier byte from 0x01 to 0x00. The SAM then derives the key of another
    // card, which the cryptogram of this one does not fit.
    otherCard.back() ^= 0x01;
    ASSERT_EQ(0, iSamIsoSetSecurityEnv(0xA4, static_cast<int>(otherCard.size()), otherCard.data()));
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data(), 8, cryptogram));
}

TEST_F(PadsimPurseScheme, ProprietarySamVerifiesOnceAndOnlyTheRightKeyNumber)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(false)));
    SelectIdentification();
    const Bytes id = CardIdentifier();
    const Bytes file = IdentificationFile();
    uint8_t challenge[8] = {0}, cryptogram[8] = {0};
    // Runs the whole chain from the identifier to the check. Challenge and cryptogram are captured
    // by reference, so each call uses their current contents.
    auto verify = [&](uint8_t samKey) {
        EXPECT_EQ(0, iSamLoadBlock(1, id.data()));
        EXPECT_EQ(0, iSamDeriveKey(1, samKey, 0x00));
        EXPECT_EQ(0, iSamLoadBlock(1, challenge));
        return iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram);
    };
    ASSERT_EQ(0, iPurseCardGetChallenge(0, challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 3, challenge, 0, cryptogram));
    // The same cryptogram is refused under key 2 and accepted under key 3. A refused check does
    // not spoil it, because verify loads identifier and challenge afresh.
    EXPECT_EQ(PP_RC_SAM_REFUSED, verify(2));
    EXPECT_EQ(0, verify(3));
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram))
        << "the verification ended the chain";
    // Key numbers beyond the scheme's ten: no key.
    EXPECT_EQ(0, iSamLoadBlock(1, id.data()));
    // The identifier is loaded just before, so the key number is what makes the derivation fail.
    // Valid numbers are 0 to 9.
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamDeriveKey(1, 10, 0x00));
}

// ---- secured commands -----------------------------------------------------

enum class Op { kBinary, kRecord, kInvalidate };

struct SecuredCase {
    std::string name;
    bool iso;
    Op op;
    uint16_t setupFile; // of the identity block
    uint8_t profile;
    uint8_t key;
    int cardKey; // -1: none
    // When this is not 0, the test ends after the set-up and `result` is not looked at.
    int setupResult;
    int result;
    json card = PurseCard();
    json sam = json::object();
    uint8_t p1 = 0, p2 = 2; // UPDATE RECORD; UPDATE BINARY's offset is p1 p2 with P2 0
};

void PrintTo(const SecuredCase &c, std::ostream *os)
{
    *os << c.name;
}

class PadsimPurseSecured : public PadsimPurseScheme,
                           public ::testing::WithParamInterface<SecuredCase>
{
};

TEST_P(PadsimPurseSecured, AppliedOnlyWithTheRightMac)
{
    const SecuredCase &c = GetParam();
    ASSERT_TRUE(OpenWith(c.card, Sam(c.iso, c.sam)));
    SelectProduct();
    // 12 bytes, the full length of the value file, so an accepted update replaces all of its
    // zeros.
    const Bytes value = H("000064 12 00002A 0000000000");
    const Bytes record = H(Repeat("33", 24));
    const int iso = g_samState.isoSam;
    // The target is selected before the secure set-up, so that the secured command directly
    // follows the set-up and works on the current file.
    switch (c.op) {
    case Op::kBinary:
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5261, nullptr, nullptr));
        break;
    case Op::kRecord:
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5241, nullptr, nullptr));
        break;
    case Op::kInvalidate:
        // From the purse file back to its directory, as the invalidation goes.
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x5231, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x0300, 0, nullptr, nullptr));
        break;
    }
    ASSERT_EQ(c.setupResult, SecureSetup(c.setupFile, c.profile, c.key, c.cardKey));
    if (c.setupResult != 0)
        return;
    int rc = 0;
    switch (c.op) {
    case Op::kBinary:
        // P1 is the high byte of the offset, so p1 = 1 means offset 256. The counter argument
        // 0xC45261 is made of the file's FCI type 0xC4 and its identifier 0x5261.
        rc = iPurseCardUpdateBinary(0, 1, iso, 0xC45261, static_cast<uint16_t>(c.p1 << 8), 12,
                                    value.data(), nullptr);
        break;
    case Op::kRecord:
        rc = iPurseCardUpdateRecord(0, 1, iso, 0xCA5241, c.p1, c.p2, 24, record.data());
        break;
    case Op::kInvalidate:
        rc = iPurseCardSecuredCommand(0, 1, iso, 0x6E5200, 0x04);
        break;
    }
    EXPECT_EQ(c.result, rc);
    const bool applied = c.result == 0;

    // What the card keeps, read after a power cycle.
    switch (c.op) {
    case Op::kBinary:
        EXPECT_EQ(applied ? Hex(value) : Repeat("00", 12), ValueFile());
        break;
    case Op::kRecord: {
        // With P2 = 2 the new record goes to the front, the old first one becomes the second and
        // the old second one drops out. With P2 = 4 record p1, counted from 1, is replaced in
        // place: p1 = 2 changes records[1].
        std::vector<std::string> records = {Repeat("11", 24), Repeat("22", 24)};
        if (applied && c.p2 == 2)
            records = {Hex(record), Repeat("11", 24)};
        else if (applied)
            records[c.p1 - 1] = Hex(record);
        Restart();
        SelectProduct();
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5241, nullptr, nullptr));
        // P2 = 4 reads by record number, so the check does not depend on a current record
        // position.
        for (uint8_t n = 1; n <= 2; n++) {
            uint8_t data[24] = {0};
            EXPECT_EQ(0, iPurseCardReadRecord(0, n, 4, 24, data));
            EXPECT_EQ(records[n - 1], Hex(data, 24)) << "record " << int(n);
        }
        break;
    }
    case Op::kInvalidate:
        // SelectProduct is not used here, because it asserts that the product can be selected,
        // which must fail after an accepted invalidation. The path is walked by hand and only its
        // last step is compared.
        Restart();
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x02F1, 0x0000, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5000, nullptr, nullptr));
        EXPECT_EQ(applied ? PURSE_RC_INVALIDATED : 0,
                  iPurseCardSelect(&g_purseTransaction, 0, 0x01F1, 0x5201, nullptr, nullptr));
        break;
    }
}

json MacKey(const char *profile, int key)
{
    // Names one key that a file accepts: the profile as two hex digits and the key number. One
    // such object or a list of them can be given as "macKey".
    return {{"profile", profile}, {"key", key}};
}

// The card with the value file's keys given.
json CardWithValueKeys(const json &keys)
{
    json card = PurseCard();
    // The indexes lead through 0x0000, then 0x5000 as its third entry, then 0x5201, to 0x5261 as
    // its second entry.
    card["files"][0]["files"][2]["files"][0]["files"][1]["macKey"] = keys;
    return card;
}

std::vector<SecuredCase> SecuredCases()
{
    // Each case in the loop is made once for each SAM kind, which shows that the card gives the
    // same answer whichever SAM computed the MAC.
    std::vector<SecuredCase> cases;
    for (bool iso : {true, false}) {
        // The prefix keeps the names of the two rounds apart, as GoogleTest requires unique names
        // within a suite.
        auto name = [iso](const char *n) { return std::string(iso ? "Iso" : "Proprietary") + n; };
        const int refused = PURSE_RC_SECURITY;
        cases.push_back({name("DebitKey1"), iso, Op::kBinary, 0x5201, 0x52, 1, -1, 0, 0});
        // The only case in the table with a card key: number 3 on the card goes with key 4 of the
        // SAM, so the set-up takes two challenges.
        cases.push_back({name("DebitKey4WithCardKey"), iso, Op::kBinary, 0x5201, 0x52, 4, 3, 0, 0});
        cases.push_back({name("DebitKvp2Key"), iso, Op::kBinary, 0x5201, 0x62, 2, -1, 0, 0});
        cases.push_back({name("LogRecord"), iso, Op::kRecord, 0x5201, 0x52, 2, -1, 0, 0});
        cases.push_back({name("Invalidation"), iso, Op::kInvalidate, 0x5000, 0x52, 0, -1, 0, 0});
        // The set-up succeeds, since the SAM does have key 2. It is the card that refuses, because
        // this key serves the log file and not the value file.
        cases.push_back(
            {name("DebitWrongKeyNumber"), iso, Op::kBinary, 0x5201, 0x52, 2, -1, 0, refused});
        cases.push_back(
            {name("LogWrongKeyNumber"), iso, Op::kRecord, 0x5201, 0x52, 1, -1, 0, refused});
        cases.push_back({name("InvalidationWrongKeyNumber"), iso, Op::kInvalidate, 0x5000, 0x52, 5,
                         -1, 0, refused});
        cases.push_back(
            {name("IdentityOfAnotherFile"), iso, Op::kBinary, 0x5000, 0x52, 1, -1, 0, refused});
        // The identity for an invalidation must name the purse directory 0x5000. The product's own
        // identifier, right for the updates, is refused here.
        cases.push_back({name("InvalidationIdentityOfTheProduct"), iso, Op::kInvalidate, 0x5201,
                         0x52, 0, -1, 0, refused});
        SecuredCase other{
            name("SamOfAnotherSchemeKey"), iso, Op::kBinary, 0x5201, 0x52, 1, -1, 0, refused};
        other.sam = {{"purseKey", Hex(kOtherBaseKey)}};
        cases.push_back(other);
        SecuredCase own{name("FileWithItsOwnKey"), iso, Op::kBinary, 0x5201, 0x52, 5, -1, 0, 0};
        own.card = CardWithValueKeys(MacKey("52", 5));
        cases.push_back(own);
        // The file's own list takes the place of the default keys: key 1, accepted in the first
        // case, is refused once the list names only 52/5 and 62/2.
        SecuredCase notOwn{
            name("DefaultKeyOnFileWithItsOwn"), iso, Op::kBinary, 0x5201, 0x52, 1, -1, 0, refused};
        notOwn.card = CardWithValueKeys({MacKey("52", 5), MacKey("62", 2)});
        cases.push_back(notOwn);
        SecuredCase second{name("LogSecondRecord"), iso, Op::kRecord, 0x5201, 0x52, 2, -1, 0, 0};
        second.p1 = 2;
        second.p2 = 4;
        cases.push_back(second);
        // The MAC is right here, so the result is that of the offset and not a security refusal.
        SecuredCase past{name("DebitPastTheEnd"), iso, Op::kBinary, 0x5201, 0x52, 1, -1, 0,
                         PURSE_RC_OTHER};
        past.p1 = 1; // offset 256 of a 12-byte file: 6B 00
        cases.push_back(past);
    }
    // A profile of the proprietary SAM only, with its own key.
    SecuredCase own{"ProprietaryProfile57", false, Op::kBinary, 0x5201, 0x57, 1, -1, 0, 0};
    own.card = CardWithValueKeys(MacKey("57", 1));
    own.sam = {{"files", {{"6F57", ""}}}};
    cases.push_back(own);
    // The key number 1 is one that the value file accepts under profile 0x52. The refusal shows
    // that the profile counts as well as the number.
    SecuredCase other{"ProprietaryProfile57IsNot52",
                      false,
                      Op::kBinary,
                      0x5201,
                      0x57,
                      1,
                      -1,
                      0,
                      PURSE_RC_SECURITY};
    other.sam = {{"files", {{"6F57", ""}}}};
    cases.push_back(other);
    // Without the "6F57" entry the SELECT in PrepareSam fails. The last 0 is only a filler, as no
    // secured command is sent.
    SecuredCase noDf{"ProprietaryWithoutTheProfileDf",
                     false,
                     Op::kBinary,
                     0x5201,
                     0x57,
                     1,
                     -1,
                     PP_RC_SAM_FAILURE,
                     0};
    cases.push_back(noDf);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PurseScheme, PadsimPurseSecured, ::testing::ValuesIn(SecuredCases()),
                         [](const ::testing::TestParamInfo<SecuredCase> &info) {
                             return info.param.name;
                         });

class PadsimPurseSecuredBySam : public PadsimPurseScheme, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PadsimPurseSecuredBySam, EveryChangedByteIsRefused)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(GetParam())));
    SelectProduct();
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5261, nullptr, nullptr));
    // UPDATE BINARY of 3 bytes: m 24, a MAC input of header, Lc, counter,
    // data and five fill bytes, then the MAC.
    const Bytes plain = H("A0D6000003 ABCDEF");
    // 24 positions: 16 bytes of MAC input and 8 of MAC.
    for (int spoil = 0; spoil < 24; spoil++) {
        SCOPED_TRACE(spoil);
        // Needed in each round, since a secured command uses up its challenge. Without it, later
        // rounds would be refused for that reason and not for the changed byte.
        ASSERT_EQ(0, SecureSetup(0x5201, 0x52, 1, -1));
        std::string status = SendSecured(plain, 0xC45261, spoil);
        // The status depends on the byte hit. Position 4, for example, is the inner Lc, which
        // turns from 3 into 2 and no longer fits the data, so a length or data error is as good as
        // a security error.
        EXPECT_TRUE(status == "6982" || status == "6A80" || status == "6700") << status;
    }
    // One check after all the rounds is enough: had any of them been applied, the first three
    // bytes would no longer be zero.
    EXPECT_EQ(Repeat("00", 12), ValueFile());

    // The same command unchanged is taken.
    Restart();
    SelectProduct();
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5261, nullptr, nullptr));
    ASSERT_EQ(0, SecureSetup(0x5201, 0x52, 1, -1));
    // Without this the refusals above would prove little, because a command built wrongly by
    // SendSecured would be refused too.
    EXPECT_EQ("9000", SendSecured(plain, 0xC45261, -1));
    // Only the three bytes sent are replaced; the other nine keep their old content.
    EXPECT_EQ("ABCDEF" + Repeat("00", 9), ValueFile());
}

TEST_P(PadsimPurseSecuredBySam, AChallengeServesOneCommand)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(GetParam())));
    const int iso = g_samState.isoSam;
    const Bytes first = H("111111111111111111111111");
    const Bytes second = H("222222222222222222222222");
    SelectProduct();
    ASSERT_EQ(0, iPurseCardSelect(&g_purseTransaction, 0, 0x00F1, 0x5261, nullptr, nullptr));
    ASSERT_EQ(0, PrepareSam(0x5201, 0x52, 1, Bytes(), Bytes(8, 0x00)));
    // The SAM computes a MAC over a challenge that the card never gave. The card refuses for lack
    // of a challenge of its own.
    EXPECT_EQ(PURSE_RC_SECURITY,
              iPurseCardUpdateBinary(0, 1, iso, 0xC45261, 0, 12, first.data(), nullptr))
        << "no challenge yet";

    ASSERT_EQ(0, SecureSetup(0x5201, 0x52, 4, 3));
    EXPECT_EQ(0, iPurseCardUpdateBinary(0, 1, iso, 0xC45261, 0, 12, first.data(), nullptr));
    // The SAM set up again with the same challenges: the card has used them.
    ASSERT_EQ(0, PrepareSam(0x5201, 0x52, 4, c1_, c2_));
    // The data differ from the first update, so a replay that was applied would show in the final
    // check of the file.
    EXPECT_EQ(PURSE_RC_SECURITY,
              iPurseCardUpdateBinary(0, 1, iso, 0xC45261, 0, 12, second.data(), nullptr));
    // A fresh challenge without the card key that was set with the used one.
    uint8_t challenge[8] = {0};
    // A new challenge alone is not enough: the SAM still derives its key with the old c1, while
    // the card dropped the key set with it after the accepted command.
    ASSERT_EQ(0, iPurseCardGetChallenge(0, challenge));
    ASSERT_EQ(0, PrepareSam(0x5201, 0x52, 4, c1_, Bytes(challenge, challenge + 8)));
    EXPECT_EQ(PURSE_RC_SECURITY,
              iPurseCardUpdateBinary(0, 1, iso, 0xC45261, 0, 12, second.data(), nullptr));
    // Only the one accepted update may have left a trace.
    EXPECT_EQ(Hex(first), ValueFile());
}

INSTANTIATE_TEST_SUITE_P(PurseScheme, PadsimPurseSecuredBySam, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "IsoSam" : "ProprietarySam");
                         });

TEST_F(PadsimPurseScheme, CardAndSamRefuseWhatTheSchemeDoesNotKnow)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(true)));
    SelectProduct();
    // SET KEY takes a challenge; card keys 0 to 7.
    EXPECT_EQ(PURSE_RC_SECURITY, iPurseCardSetKey(0, 1));
    uint8_t challenge[8] = {0};
    ASSERT_EQ(0, iPurseCardGetChallenge(0, challenge));
    // An unknown key number does not use up the challenge, as the next call succeeds with the same
    // one.
    EXPECT_EQ(PURSE_RC_NOT_FOUND, iPurseCardSetKey(0, 8));
    EXPECT_EQ(0, iPurseCardSetKey(0, 7));
    EXPECT_EQ(PURSE_RC_SECURITY, iPurseCardSetKey(0, 7)) << "the challenge was taken";

    // The ISO SAM has no key of reference '5'.
    Bytes env = Cat(Cat(H("840135 8708"), Bytes(challenge, challenge + 8)),
                    Cat(H("9408"), Identity(0x5201)));
    // The reference depends on the kind of environment: '5' serves card authentication under 0xA4
    // but has no key for secured commands under 0xB4. The challenge is only there to give the
    // template its right form.
    EXPECT_EQ(PP_RC_SAM_FAILURE,
              iSamIsoSetSecurityEnv(0xB4, static_cast<int>(env.size()), env.data()));

    // EXTERNAL AUTHENTICATE takes the date and time for the certificate.
    struct Case {
        // Eight bytes: year, month, day, hour, minute and second with two decimal digits each,
        // then two bytes that must be zero. The refused cases are month 13, day 00, hour 1A, hour
        // 24 and a last byte of 1.
        const char *data;
        int expected;
    } cases[] = {
        {"261231235959 0000", 0},
        {"260101000000 0000", 0},
        {"261301120000 0000", PURSE_RC_SECURITY},
        {"261200120000 0000", PURSE_RC_SECURITY},
        {"2612011A0000 0000", PURSE_RC_SECURITY},
        {"261201240000 0000", PURSE_RC_SECURITY},
        {"261201120000 0001", PURSE_RC_SECURITY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, iPurseCardExternalAuth(0, H(c.data).data())) << c.data;
}

TEST_F(PadsimPurseScheme, SchemeKeysOfTheScenarioAreChecked)
{
    struct Case {
        const char *name;
        json card;
        json sam;
        // The status expected from CheckScenario: 0 for a scenario that is accepted, 2 for one
        // that is refused.
        int status;
    };
    // The accepted cases come first, so that the refusals can be put down to the one entry changed
    // in each. The key "0011" has 2 bytes where the scheme's keys have 16.
    const Case cases[] = {
        {"good keys", PurseCard({{"purseKey", Hex(kOtherBaseKey)}}),
         Sam(true, {{"purseKey", Hex(kOtherBaseKey)}}), 0},
        {"file keys", CardWithValueKeys({MacKey("52", 5), MacKey("62", 2)}), Sam(false), 0},
        {"short card key", PurseCard({{"purseKey", "0011"}}), Sam(true), 2},
        {"short ISO SAM key", PurseCard(), Sam(true, {{"purseKey", "0011"}}), 2},
        {"short proprietary SAM key", PurseCard(), Sam(false, {{"purseKey", "0011"}}), 2},
        {"file key without number", CardWithValueKeys({{"profile", "52"}}), Sam(true), 2},
        {"profile of two bytes", CardWithValueKeys(MacKey("5252", 1)), Sam(true), 2},
        {"empty list of file keys", CardWithValueKeys(json::array()), Sam(true), 2},
    };
    for (const Case &c : cases) {
        // Adds the case name to the messages, since all cases share the same lines below.
        SCOPED_TRACE(c.name);
        json scenario = {{"readers", {{"A", {{"card", c.card}}}, {"B", {{"card", c.sam}}}}}};
        // The cases use the same file name; opening with "w" empties the file, so nothing of the
        // case before remains.
        std::string path = TempPath("scheme.json");
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(scenario.dump().c_str(), f);
        // The file must be closed before the check, or buffered text might not have been written
        // when CheckScenario reads it.
        std::fclose(f);
        EXPECT_EQ(c.status, CheckScenario(path));
    }
}

} // namespace
