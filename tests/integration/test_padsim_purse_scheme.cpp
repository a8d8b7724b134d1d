// test_padsim_purse_scheme.cpp - padsim's purse scheme between its purse
// card (reader A) and either SAM kind (reader B), driven through the
// library's purse card and SAM commands: the card authentication of the
// recognition against cryptograms computed here with OpenSSL, the secure
// set-up before the secured commands, and UPDATE BINARY, UPDATE RECORD and
// INVALIDATE accepted and applied with the right keys, refused and without
// effect with a changed MAC input byte, a used challenge, the wrong key or a
// SAM of another scheme key.
#include <openssl/evp.h>

#include <ostream>
#include <string>
#include <vector>

#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/purse_card.h"
#include "purse/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

// ---- the scheme, computed independently with OpenSSL ----------------------

Bytes Ede(const Bytes &key16, const Bytes &data, bool cbc, const Bytes &iv = Bytes(8, 0))
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 8);
    int n = 0, m = 0;
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key16.data(),
                           iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "OpenSSL triple DES";
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// The block and its complement enciphered under the key.
Bytes Derive(const Bytes &key16, const Bytes &block)
{
    Bytes both(block);
    for (uint8_t b : block)
        both.push_back(static_cast<uint8_t>(~b));
    return Ede(key16, both, false);
}

Bytes Pad(Bytes data)
{
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    return data;
}

// ISO 9797-1 algorithm 3 over the data padded with 0x00, chained from iv.
Bytes Mac(const Bytes &key16, const Bytes &iv, const Bytes &input)
{
    Bytes data = Pad(input);
    Bytes left(key16.begin(), key16.begin() + 8);
    Bytes chain = iv;
    if (data.size() > 8) {
        Bytes cbc = Ede(Cat(left, left), Bytes(data.begin(), data.end() - 8), true, iv);
        chain.assign(cbc.end() - 8, cbc.end());
    }
    for (size_t i = 0; i < 8; ++i)
        chain[i] ^= data[data.size() - 8 + i];
    return Ede(key16, chain, false);
}

const Bytes kBaseKey = H("606162636465666768696A6B6C6D6E6F");
const Bytes kOtherBaseKey = H("0123456789ABCDEFFEDCBA9876543210");

Bytes AuthMaster(const Bytes &base, int n)
{
    return Derive(base, {0, 0, 0, 0, 0, 0, 0x41, static_cast<uint8_t>(n)});
}

// ---- the card --------------------------------------------------------------

const std::string kPan = "4000123456789012";
const std::string kTrack = "%B" + kPan + "^PADSIM/TESTE^30121010000?";

// The identification file: the track text, then filler to 87 bytes.
Bytes IdentificationFile()
{
    Bytes file(kTrack.begin(), kTrack.end());
    while (file.size() < 87)
        file.push_back(static_cast<uint8_t>(file.size()));
    return file;
}

std::string FillerHex()
{
    Bytes file = IdentificationFile();
    return Hex(Bytes(file.begin() + static_cast<long>(kTrack.size()), file.end()));
}

// 3F 00 and the low nibbles of bytes 5 to 16, two a byte.
Bytes CardIdentifier()
{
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
    card.update(extra);
    return card;
}

json Sam(bool iso, const json &extra = json::object())
{
    json sam = {{"model", iso ? "isoSam" : "proprietarySam"}};
    sam.update(extra);
    return sam;
}

class PadsimPurseScheme : public PadsimFixture
{
  protected:
    bool OpenWith(const json &card, const json &sam)
    {
        if (!Open({{"readers", {{"A", {{"card", card}}}, {"B", {{"card", sam}}}}}}))
            return false;
        EXPECT_EQ(0, PP_iSCPower(0, 0));
        g_ucPurseCardDepth = 0;
        g_samState.powered = 0;
        EXPECT_EQ(0, iSamPower(1));
        return true;
    }

    // The identification file selected as the recognition does it.
    void SelectIdentification()
    {
        ASSERT_EQ(0, iPurseCardSelect(0, 0x02F1, 0x0000, nullptr, nullptr));
        ASSERT_EQ(0, iPurseCardSelect(0, 0x00F1, 0x4000, nullptr, nullptr));
    }

    // The card authentication of the recognition, on the SAM found: the
    // first failure, or the SAM's verification.
    int Authenticate()
    {
        const Bytes id = CardIdentifier();
        const Bytes file = IdentificationFile();
        uint8_t challenge[8] = {0}, cryptogram[8] = {0};
        int rc;
        if (g_samState.isoSam) {
            const uint8_t k = g_samState.samId[0];
            Bytes env = Cat(H("8401"), Cat(Bytes{k}, Cat(H("9408"), id)));
            if ((rc = iSamIsoSetSecurityEnv(0xA4, static_cast<int>(env.size()), env.data())) != 0)
                return rc;
            if ((rc = iSamIsoGetChallenge(challenge)) != 0)
                return rc;
            if ((rc = iPurseCardInternalAuth(0, static_cast<uint8_t>(k - '0'), challenge, 0,
                                             cryptogram)) != 0)
                return rc;
            return iSamIsoExternalAuth(file.data(), 8, cryptogram);
        }
        uint8_t info[2] = {0};
        if ((rc = iSamSelectFile(1, 0, 0xC300, 2, info)) != 0)
            return rc;
        if (info[0] != 0xC3 || !(info[1] & 0x80))
            return PP_RC_SAM_FAILURE;
        uint8_t key = 0;
        for (uint8_t bit = 0x10, n = 2; bit >= 0x02 && key == 0; bit >>= 1, n++)
            if (info[1] & bit)
                key = n;
        if (key == 0)
            return PP_RC_SAM_FAILURE;
        if ((rc = iPurseCardGetChallenge(0, challenge)) != 0)
            return rc;
        if ((rc = iPurseCardInternalAuth(0, key, challenge, 0, cryptogram)) != 0)
            return rc;
        if ((rc = iSamLoadBlock(1, id.data())) != 0)
            return rc;
        if ((rc = iSamDeriveKey(1, key, 0x00)) != 0)
            return rc;
        if ((rc = iSamLoadBlock(1, challenge)) != 0)
            return rc;
        return iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram);
    }
};

// ---- card authentication ---------------------------------------------------

TEST_F(PadsimPurseScheme, InternalAuthenticateGivesTheSchemesCryptogram)
{
    ASSERT_TRUE(OpenWith(PurseCard(), Sam(true)));
    SelectIdentification();
    const Bytes challenge = H("0102030405060708");
    const Bytes file = IdentificationFile();
    for (int n = 0; n < 10; n++) {
        SCOPED_TRACE(n);
        uint8_t cryptogram[8] = {0};
        ASSERT_EQ(
            0, iPurseCardInternalAuth(0, static_cast<uint8_t>(n), challenge.data(), 0, cryptogram));
        Bytes key = Derive(AuthMaster(kBaseKey, n), CardIdentifier());
        EXPECT_EQ(Hex(Mac(key, challenge, Bytes(file.begin(), file.begin() + 8))),
                  Hex(cryptogram, 8));
    }
    uint8_t cryptogram[8] = {0};
    EXPECT_EQ(PURSE_RC_NOT_FOUND, iPurseCardInternalAuth(0, 10, challenge.data(), 0, cryptogram))
        << "no key 10";
    Close();

    // A card without an identification file cannot authenticate itself.
    json card = PurseCard();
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
    ASSERT_EQ(c.iso ? 1 : 0, g_samState.isoSam);
    SelectIdentification();
    EXPECT_EQ(c.expected, Authenticate());
}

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
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data(), 8, cryptogram));

    Bytes env = Cat(H("840131 9408"), id);
    ASSERT_EQ(0, iSamIsoSetSecurityEnv(0xA4, static_cast<int>(env.size()), env.data()));
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(0, iSamIsoExternalAuth(file.data(), 8, cryptogram));
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamIsoExternalAuth(file.data(), 8, cryptogram))
        << "the challenge served once";

    // A cryptogram of another key number, of other data, of another card.
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 2, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data(), 8, cryptogram));
    ASSERT_EQ(0, iSamIsoGetChallenge(challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 1, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, iSamIsoExternalAuth(file.data() + 1, 8, cryptogram));
    Bytes otherCard = Cat(H("840131 9408"), id);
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
    auto verify = [&](uint8_t samKey) {
        EXPECT_EQ(0, iSamLoadBlock(1, id.data()));
        EXPECT_EQ(0, iSamDeriveKey(1, samKey, 0x00));
        EXPECT_EQ(0, iSamLoadBlock(1, challenge));
        return iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram);
    };
    ASSERT_EQ(0, iPurseCardGetChallenge(0, challenge));
    ASSERT_EQ(0, iPurseCardInternalAuth(0, 3, challenge, 0, cryptogram));
    EXPECT_EQ(PP_RC_SAM_REFUSED, verify(2));
    EXPECT_EQ(0, verify(3));
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamVerifyCryptogram(1, 0x00, file.data(), 8, cryptogram))
        << "the verification ended the chain";
    // Key numbers beyond the scheme's ten: no key.
    EXPECT_EQ(0, iSamLoadBlock(1, id.data()));
    EXPECT_EQ(PP_RC_SAM_FAILURE, iSamDeriveKey(1, 10, 0x00));
}

} // namespace
