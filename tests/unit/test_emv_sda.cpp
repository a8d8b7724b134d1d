/*
 * test_emv_sda.cpp - static data authentication in-process, over a data
 * store filled by each case, with a real chain of RSA keys made here with
 * OpenSSL: a certification authority key configured in DEZIZI.INI, issuer
 * keys of three sizes certified with it, and signed static data.
 *
 * Each case builds a good card, spoils one thing (a field before signing,
 * or an object after) and checks the result, the exact trace text of the
 * reason, TVR byte 1, TSI byte 1 and the static data afterwards.
 */
#include <gtest/gtest.h>

#ifdef PADLINK_HAVE_OPENSSL

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "rsa_test_keys.h"
#include "temp_folder.h"
#include "test_bytes.h"
#include "trace/trace.h"

namespace
{

using namespace testbytes;
using namespace rsatestkeys;

// Size in bytes of the certification authority modulus and so of the certificate. A certificate
// has 36 bytes around the key field, which leaves 128 - 36 = 92 bytes for the issuer key.
const int kNca = 128;
/* Issuer key sizes: with a remainder, filling the certificate's key field
 * exactly, and shorter than the field (padded with 0xBB). */
enum IssuerKey { ISSUER_REMAINDER, ISSUER_FITS, ISSUER_SHORT };
// Indexed by IssuerKey, so the order must match the enum. Against the 92-byte field, 112 leaves a
// 20-byte remainder, 92 leaves none, and 64 needs 28 padding bytes.
const int kIssuerBytes[] = {112, kNca - 36, 64};

// The issuer array is also indexed by IssuerKey.
struct Keys {
    RsaKey ca;
    RsaKey issuer[3];
};

// Keys are generated on the first call and then shared by the whole process, because making RSA
// keys is slow. SetUp writes the authority key to the configuration and BuildCard signs with the
// same one, so both must get it from here.
const Keys &TheKeys()
{
    static const Keys keys = [] {
        Keys k;
        k.ca = MakeKey(kNca);
        for (int i = 0; i < 3; i++)
            k.issuer[i] = MakeKey(kIssuerBytes[i]);
        return k;
    }();
    return keys;
}

// The first five bytes, followed by the key index in object 0x8F, form the configuration section
// name: A0 00 00 00 03 with index 99 gives [A00000000399].
const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};

/* What the issuer certifies and signs; each case changes some of it. */
struct Plan {
    // The defaults describe a card that passes, so an edit needs to touch only the field under
    // test.
    IssuerKey issuerKey = ISSUER_REMAINDER;
    uint8_t certHeader = 0x6A, certFormat = 0x02, certTrailer = 0xBC;
    // Leading PAN digits padded with F. These six digits match the start of the PAN 12 34 56 78 90
    // 12 34 56 stored by BuildCard.
    Bytes issuerId = H("12 34 56 FF");
    Bytes expiry = H("12 49"); /* December 2049 */
    uint8_t hashAlgorithm = 0x01, keyAlgorithm = 0x01;
    // A value from 0 up replaces the length byte in the certificate without changing the real key,
    // so a wrong length can be signed correctly.
    int keyLengthField = -1; /* -1: the issuer key's length */
    int exponentLengthField = 1;
    // Applied after the hash is computed and before signing, so the signature still opens and only
    // the hash comparison fails.
    bool spoilCertHash = false;
    uint8_t ssadHeader = 0x6A, ssadFormat = 0x03, ssadTrailer = 0xBC;
    bool spoilSsadHash = false;
    /* Static data read from the records, and the values the issuer signed
     * after them (those of the tag list). */
    Bytes records = H("5A 08 12 34 56 78 90 12 34 56 5F 24 03 49 12 31 8C 03 9F 02 06");
    // Enters only the signed hash. Fill does not put it in the static data, so the code under test
    // must append the same bytes itself for the hashes to agree.
    Bytes signedExtra;
    Bytes tagList; /* value of 0x9F4A; empty: no tag list */
    // Bit 0x40 states that the card supports static data authentication. The byte becomes the
    // first one of object 0x82, whose default value is therefore 40 00.
    uint8_t aip1 = 0x40;
};

/* The card's objects, in the order they are stored. */
using Objects = std::vector<std::pair<uint16_t, Bytes>>;

// Builds both signed blocks from the plan and returns the objects that carry them. Field changes
// are made before hashing, so a spoiled field comes with a matching hash and signature and reaches
// its own check instead of failing earlier as a bad hash.
Objects BuildCard(const Plan &plan)
{
    const Keys &keys = TheKeys();
    const RsaKey &issuer = keys.issuer[plan.issuerKey];
    const int ni = static_cast<int>(issuer.modulus.size());
    const int field = kNca - 36;
    // The same bytes are hashed into the certificate and stored as 0x9F32. Replacing the stored
    // object later therefore breaks the certificate hash.
    const Bytes exponent = {0x03};

    // The hashed part starts at the format byte, without the header. It has 1 + 4 + 2 + 3 + 1 + 1
    // + 1 + 1 = 14 bytes before the 92-byte key field, so header, 106 bytes, 20-byte hash and
    // trailer add up to 128, the size of the authority modulus.
    Bytes cert;
    cert.push_back(plan.certFormat);
    cert = Cat(cert, plan.issuerId);
    cert = Cat(cert, plan.expiry);
    cert = Cat(cert, H("00 00 01"));
    cert.push_back(plan.hashAlgorithm);
    cert.push_back(plan.keyAlgorithm);
    cert.push_back(static_cast<uint8_t>(plan.keyLengthField >= 0 ? plan.keyLengthField : ni));
    cert.push_back(static_cast<uint8_t>(plan.exponentLengthField));
    // The leftmost key bytes go in the certificate. The std::min keeps the copy inside a short
    // modulus, and the resize then fills the field with 0xBB.
    Bytes keyField(issuer.modulus.begin(), issuer.modulus.begin() + std::min(ni, field));
    keyField.resize(static_cast<size_t>(field), 0xBB);
    cert = Cat(cert, keyField);
    Bytes remainder;
    if (ni > field)
        remainder.assign(issuer.modulus.begin() + field, issuer.modulus.end());
    // The remainder and exponent are hashed although they travel outside the certificate, which is
    // how changes to objects 0x92 and 0x9F32 are detected.
    Bytes certHash = Sha1(Cat(Cat(cert, remainder), exponent));
    if (plan.spoilCertHash)
        certHash[7] ^= 0x01;
    Bytes certBlock = Cat(Cat(Bytes{plan.certHeader}, cert), certHash);
    certBlock.push_back(plan.certTrailer);

    // Format, hash algorithm 0x01 and a two-byte authentication code, followed by padding. The 22
    // bytes left out are the header, the 20-byte hash and the trailer: for the 112-byte key this
    // part has 90 bytes and the whole block 112.
    Bytes ssad = {plan.ssadFormat, 0x01, 0xDA, 0xC0};
    ssad.resize(static_cast<size_t>(ni - 22), 0xBB);
    // The order is fixed: signed block, records, then tag list values. The code under test must
    // hash its static data in this same order.
    Bytes ssadHash = Sha1(Cat(Cat(ssad, plan.records), plan.signedExtra));
    if (plan.spoilSsadHash)
        ssadHash[0] ^= 0x80;
    Bytes ssadBlock = Cat(Cat(Bytes{plan.ssadHeader}, ssad), ssadHash);
    ssadBlock.push_back(plan.ssadTrailer);

    // The PAN is stored as an object of its own besides being part of the records. Dropping or
    // changing 0x5A here leaves the static data as it was signed.
    Objects card = {
        {0x8F, {0x99}},
        {0x90, Sign(keys.ca, certBlock)},
        {0x9F32, exponent},
        {0x93, Sign(issuer, ssadBlock)},
        {0x5A, H("12 34 56 78 90 12 34 56")},
    };
    // Only the 112-byte key has a remainder. For the other two the object is left out, not stored
    // empty.
    if (!remainder.empty())
        card.push_back({0x92, remainder});
    if (!plan.tagList.empty())
        card.push_back({0x9F4A, plan.tagList});
    return card;
}

using PlanEdit = std::function<void(Plan &)>;
using CardEdit = std::function<void(Objects &)>;

// Removes the first object with the tag, and does nothing if there is none.
CardEdit Drop(uint16_t tag)
{
    return [tag](Objects &card) {
        for (auto it = card.begin(); it != card.end(); ++it) {
            if (it->first == tag) {
                // The erase invalidates the iterator, so the loop must end here.
                card.erase(it);
                return;
            }
        }
    };
}

// Replaces the value of an existing object in its place, or appends a new one. KeyFillsCertificate
// relies on the append, as its card has no 0x92.
CardEdit Set(uint16_t tag, Bytes value)
{
    return [tag, value](Objects &card) {
        for (auto &o : card) {
            if (o.first == tag) {
                o.second = value;
                return;
            }
        }
        card.push_back({tag, value});
    };
}

/* Keeps the first n bytes of an object. */
CardEdit Cut(uint16_t tag, size_t n)
{
    // The callers pass a length below the object's size. A larger one would extend the value with
    // zeros.
    return [tag, n](Objects &card) {
        for (auto &o : card) {
            if (o.first == tag)
                o.second.resize(n);
        }
    };
}

/* Flips bits of one byte of an object. */
CardEdit Flip(uint16_t tag, size_t at)
{
    // The index is not checked and must lie inside the object. Flip(0x92, 3) works on the 20-byte
    // remainder.
    return [tag, at](Objects &card) {
        for (auto &o : card) {
            if (o.first == tag)
                o.second[at] ^= 0x5A;
        }
    };
}

// One row of the tables below. The plan edit runs before signing and the card edit after it;
// either may be null, which leaves that stage at its defaults.
struct SdaCase {
    const char *name;
    PlanEdit plan;
    CardEdit card;
    const char *date; /* null: none */
    // Return value of iStaticDataAuth. A failed authentication mostly still returns 0 and is
    // reported through the TVR; the rows expecting -48 have a malformed object or no PAN.
    int expected;
    std::string trace;         /* the whole trace file afterwards */
    uint8_t tvr1;              /* TVR byte 1 bits 0x80, 0x40, 0x20 */
    uint8_t tsi1;              /* TSI byte 1 bit 0x80 */
    // Written as hex text. It is also set in some failing cases, since values appended before the
    // failure stay in the static data.
    std::string appended = ""; /* bytes added to the static data */
};

// Found by GoogleTest through argument lookup, so that a failure shows the case name and not the
// raw bytes of the structure.
void PrintTo(const SdaCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Bits outside the ones authentication writes, preset to show that the
 * other bits of the bytes stay as they were. */
const uint8_t kTvrPreset = 0x10;
// Must not overlap DONE, or a case could not tell a bit that was set from one that was preset.
const uint8_t kTsiPreset = 0x20;

// Gives each case its own folder, configuration and trace file. The settings, the data store, the
// flow pointers and the static data are process globals, so TearDown has to put them back for the
// next case.
class SdaTest : public ::testing::TestWithParam<SdaCase>
{
  protected:
    // Uses folder_, which is safe to read here because it is declared before env_ and so
    // constructed first.
    SdaTest() : env_("PADLINK_CONFIG_DIR", folder_.path().c_str()) {}

    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        saved_ = g_settings;
        const Keys &keys = TheKeys();
        std::string ini = "[Debug]\nFileName=" + folder_.file("trace.txt") + "\n";
        ini += "[A00000000399]\nExp=03\n";
        const std::string mod = Hex(keys.ca.modulus);
        // The 128-byte modulus is 256 hex digits, split into lines of 64: Mod00 to Mod03.
        for (size_t i = 0; i < mod.size(); i += 64) {
            char key[16];
            snprintf(key, sizeof(key), "Mod%02d", static_cast<int>(i / 64));
            ini += std::string(key) + "=" + mod.substr(i, 64) + "\n";
        }
        /* A key too short to hold a certificate. */
        ini += "[A00000000397]\nExp=03\nMod00=" + std::string(64, 'C') + "\n";
        // The order matters: the file must exist before it is located, and the trace setting must
        // be read from it before the trace is directed to that file.
        folder_.write(CONFIG_FILE_NAME, ini);
        vLocateConfigFile();
        vReadTraceSetting();
        vTraceUseFile(g_settings.traceFile);
    }
    void TearDown() override
    {
        // The saved settings come back first, because the next call takes the trace file name from
        // them.
        g_settings = saved_;
        vTraceUseFile(saved_.traceFile);
        vEmvStoreClear();
        // The flow pointers refer to values in the store, so they are reset once it has been
        // cleared.
        g_emvFlow = EmvFlowValues{};
        g_staticAuthData.length = 0;
    }

    /* The terminal objects with the flow's pointers, then the card's. */
    void Fill(const Plan &plan, const Objects &card)
    {
        // Starts from an empty store, so no object of an earlier fill can stand in for one the
        // case left out.
        vEmvStoreClear();
        const uint8_t tvr[5] = {kTvrPreset, 0, 0, 0, 0};
        const uint8_t tsi[2] = {kTsiPreset, 0};
        const uint8_t aip[2] = {plan.aip1, 0x00};
        ASSERT_EQ(0, iEmvStoreAdd(0x95, 5, tvr, &g_emvFlow.tvr));
        ASSERT_EQ(0, iEmvStoreAdd(0x9B, 2, tsi, &g_emvFlow.tsi));
        ASSERT_EQ(0, iEmvStoreAdd(0x82, 2, aip, &g_emvFlow.aip));
        for (const auto &o : card) {
            ASSERT_EQ(0, iEmvStoreAdd(o.first, static_cast<int16_t>(o.second.size()),
                                      o.second.data(), nullptr))
                << std::hex << o.first;
        }
        // Checked before the copy because the buffer has a fixed size. ValuesPastStaticDataSize
        // fills it up to its last byte but one.
        ASSERT_LE(plan.records.size(), sizeof(g_staticAuthData.bytes));
        memcpy(g_staticAuthData.bytes, plan.records.data(), plan.records.size());
        g_staticAuthData.length = static_cast<uint32_t>(plan.records.size());
    }

    std::string Trace() const { return TempFolder::read(folder_.file("trace.txt")); }

    // Declared before env_, so it is also destroyed after it: the environment variable is restored
    // while the folder still exists.
    TempFolder folder_;
    EnvGuard env_;
    Settings saved_;
};

// Runs one row: edit the plan, sign, edit the objects, load them, authenticate, then compare all
// the visible results. The trace is compared in full, so an extra message fails the case as well.
TEST_P(SdaTest, OutcomeInTvrTsiAndTrace)
{
    const SdaCase &c = GetParam();
    Plan plan;
    if (c.plan)
        c.plan(plan);
    Objects card = BuildCard(plan);
    if (c.card)
        c.card(card);
    // A fatal assertion inside Fill only leaves Fill, so the caller has to check for it before
    // going on with a partly filled store.
    Fill(plan, card);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.expected, iStaticDataAuth(kAid, c.date));
    EXPECT_EQ(c.trace, Trace());
    // The four other TVR bytes must stay zero. For a missing object byte 1 is 0x10 | 0x40 | 0x20 =
    // 0x70.
    EXPECT_EQ(Hex(Bytes{static_cast<uint8_t>(kTvrPreset | c.tvr1), 0, 0, 0, 0}),
              Hex(Bytes(g_emvFlow.tvr, g_emvFlow.tvr + 5)));
    EXPECT_EQ(Hex(Bytes{static_cast<uint8_t>(kTsiPreset | c.tsi1), 0}),
              Hex(Bytes(g_emvFlow.tsi, g_emvFlow.tsi + 2)));
    // Guards the range built from the length just below, which would otherwise read past the
    // buffer if the length were wrong.
    ASSERT_LE(g_staticAuthData.length, sizeof(g_staticAuthData.bytes));
    EXPECT_EQ(Hex(Cat(plan.records, H(c.appended))),
              Hex(Bytes(g_staticAuthData.bytes, g_staticAuthData.bytes + g_staticAuthData.length)));
}

// GoogleTest accepts only letters, digits and underscores here, and names must be unique within
// one instantiation. HashSpoiled can appear in two tables because their prefixes differ.
std::string CaseName(const ::testing::TestParamInfo<SdaCase> &info)
{
    return info.param.name;
}

// The first three belong to TVR byte 1 and DONE to TSI byte 1. NOT_DONE and DONE have the same
// value but are used for different bytes, and no case expects both.
const uint8_t FAILED = 0x40, MISSING = 0x20, NOT_DONE = 0x80, DONE = 0x80;

// Each trace message is preceded by two line breaks, also at the start of the file.
std::string T(const std::string &text)
{
    return "\n\n" + text;
}

// Each case leaves the trace empty and sets only DONE. ThreeIssuerDigits has the fewest digits
// accepted, 123. The two expiry cases share the date December 2003: its last day still passes, and
// with a null date the expiry is not compared.
INSTANTIATE_TEST_SUITE_P(
    Passes, SdaTest,
    ::testing::Values(SdaCase{"KeyWithRemainder", nullptr, nullptr, nullptr, 0, "", 0, DONE},
                      SdaCase{"KeyFillsCertificate", [](Plan &p) { p.issuerKey = ISSUER_FITS; },
                              /* a remainder the card has anyway is not used */
                              Set(0x92, H("DE AD BE EF")), nullptr, 0, "", 0, DONE},
                      SdaCase{"KeyShorterThanField", [](Plan &p) { p.issuerKey = ISSUER_SHORT; },
                              nullptr, nullptr, 0, "", 0, DONE},
                      SdaCase{"TagListValuesHashed",
                              [](Plan &p) {
                                  // Tag 0x82 names the object Fill stores as 40 00, so the issuer
                                  // must have signed those two bytes after the records.
                                  p.tagList = H("82");
                                  p.signedExtra = H("40 00");
                              },
                              nullptr, nullptr, 0, "", 0, DONE, "40 00"},
                      SdaCase{"TwoByteTagInList",
                              [](Plan &p) {
                                  // 9F 32 is read as one tag with value 03, then 82 gives 40 00.
                                  // The values are appended in list order.
                                  p.tagList = H("9F 32 82");
                                  p.signedExtra = H("03 40 00");
                              },
                              nullptr, nullptr, 0, "", 0, DONE, "03 40 00"},
                      SdaCase{"AllEightIssuerDigits",
                              [](Plan &p) { p.issuerId = H("12 34 56 78"); }, nullptr, nullptr, 0,
                              "", 0, DONE},
                      SdaCase{"ThreeIssuerDigits", [](Plan &p) { p.issuerId = H("12 3F FF FF"); },
                              nullptr, nullptr, 0, "", 0, DONE},
                      SdaCase{"LastDayOfExpiryMonth", [](Plan &p) { p.expiry = H("12 03"); },
                              nullptr, "20031231", 0, "", 0, DONE},
                      SdaCase{"ExpiredWithoutDateNotChecked",
                              [](Plan &p) { p.expiry = H("12 03"); }, nullptr, nullptr, 0, "", 0,
                              DONE}),
    CaseName);

// An absent object gives FAILED and MISSING and returns 0, while one of a wrong length sets the
// same bits but returns -48. A key index with no configured key is not a missing card object, so
// only FAILED is set. PanAbsent returns -48 and leaves no trace. Without support in the AIP
// nothing is attempted: TVR byte 1 becomes 0x90 and the TSI keeps its preset.
INSTANTIATE_TEST_SUITE_P(
    MissingObjects, SdaTest,
    ::testing::Values(SdaCase{"NotSupportedByAip", [](Plan &p) { p.aip1 = 0x00; }, nullptr, nullptr,
                              0, T("*** SDA not supported"), NOT_DONE, 0},
                      SdaCase{"CapkIndexAbsent", nullptr, Drop(0x8F), nullptr, 0,
                              T("*** CAPKIdx ausente"), FAILED | MISSING, DONE},
                      SdaCase{"CapkIndexTwoBytes", nullptr, Set(0x8F, H("99 99")), nullptr, -48,
                              T("*** CAPKIdx invalido"), FAILED | MISSING, DONE},
                      SdaCase{"CertificateAbsent", nullptr, Drop(0x90), nullptr, 0,
                              T("*** IssPKCert ausente"), FAILED | MISSING, DONE},
                      SdaCase{"ExponentAbsent", nullptr, Drop(0x9F32), nullptr, 0,
                              T("*** IssPKExp ausente"), FAILED | MISSING, DONE},
                      SdaCase{"ExponentFourBytes", nullptr, Set(0x9F32, H("01 00 01 00")), nullptr,
                              -48, T("*** Tam. IssPKExp invalido"), FAILED | MISSING, DONE},
                      SdaCase{"ExponentEmpty", nullptr, Set(0x9F32, Bytes{}), nullptr, -48,
                              T("*** Tam. IssPKExp invalido"), FAILED | MISSING, DONE},
                      SdaCase{"SignedDataAbsent", nullptr, Drop(0x93), nullptr, 0,
                              T("*** SSAppData ausente"), FAILED | MISSING, DONE},
                      SdaCase{"CapkNotConfigured", nullptr, Set(0x8F, H("98")), nullptr, 0,
                              T("*** CAPK ausente"), FAILED, DONE},
                      SdaCase{"RemainderAbsent", nullptr, Drop(0x92), nullptr, 0,
                              T("*** IssPKRem ausente"), FAILED | MISSING, DONE},
                      SdaCase{"PanAbsent", nullptr, Drop(0x5A), nullptr, -48, "", FAILED, DONE}),
    CaseName);

// Each case returns 0 with FAILED and without MISSING, so the trace text tells the reasons apart.
// A certificate of 0xFF bytes is numerically above any modulus of its length, so RSA rejects it
// before the format is looked at. NonDigitInIssuerId has three digits or more by position but 0xA
// matches no PAN digit. PanShorterThanFourBytes fails although its six digits equal those in the
// certificate.
INSTANTIATE_TEST_SUITE_P(
    Certificate, SdaTest,
    ::testing::Values(
        SdaCase{"LengthDiffersFromCapk", nullptr, Cut(0x90, kNca - 1), nullptr, 0,
                T("*** tam. IssPKCert <> tam. CAPKMod") + " (127) (128)", FAILED, DONE},
        SdaCase{"CapkTooShortForCertificate", nullptr,
                [](Objects &card) {
                    // Index 97 selects the key of 64 hex digits, 32 bytes, which is less than the
                    // 36 bytes a certificate needs around its key field.
                    Set(0x8F, H("97"))(card);
                    // The same 32 bytes as that key, so the length comparison passes and the case
                    // gets as far as the certificate check.
                    Set(0x90, Bytes(32, 0x11))(card);
                },
                nullptr, 0, T("*** 1o Certificado invalido"), FAILED, DONE},
        SdaCase{"NotBelowModulus", nullptr, Set(0x90, Bytes(kNca, 0xFF)), nullptr, 0,
                T("*** 1o RSA falhou"), FAILED, DONE},
        SdaCase{"WrongHeader", [](Plan &p) { p.certHeader = 0x6B; }, nullptr, nullptr, 0,
                T("*** 1o Certificado invalido"), FAILED, DONE},
        SdaCase{"WrongFormat", [](Plan &p) { p.certFormat = 0x04; }, nullptr, nullptr, 0,
                T("*** 1o Certificado invalido"), FAILED, DONE},
        SdaCase{"WrongTrailer", [](Plan &p) { p.certTrailer = 0xBD; }, nullptr, nullptr, 0,
                T("*** 1o Certificado invalido"), FAILED, DONE},
        SdaCase{"KeyLengthAbove248", [](Plan &p) { p.keyLengthField = 249; }, nullptr, nullptr, 0,
                T("*** Tam. IssPK invalido"), FAILED, DONE},
        SdaCase{"KeyLengthBelow26", [](Plan &p) { p.keyLengthField = 25; }, nullptr, nullptr, 0,
                T("*** Tam. IssPK invalido"), FAILED, DONE},
        SdaCase{"ExponentLengthDiffers", [](Plan &p) { p.exponentLengthField = 3; }, nullptr,
                nullptr, 0, T("*** Tam. IssPKExp invalido"), FAILED, DONE},
        SdaCase{"RemainderLengthDiffers", nullptr,
                [](Objects &card) {
                    // Shortens the remainder from 20 to 19 bytes, while the certificate still
                    // states a 112-byte key that needs 20.
                    for (auto &o : card) {
                        if (o.first == 0x92)
                            o.second.pop_back();
                    }
                },
                nullptr, 0, T("*** Tam. IssPKRem invalido"), FAILED, DONE},
        SdaCase{"HashAlgorithmNotSha1", [](Plan &p) { p.hashAlgorithm = 0x02; }, nullptr, nullptr,
                0, T("*** Algoritmo hash invalido"), FAILED, DONE},
        SdaCase{"HashSpoiled", [](Plan &p) { p.spoilCertHash = true; }, nullptr, nullptr, 0,
                T("*** 1o hash invalido"), FAILED, DONE},
        SdaCase{"RemainderNotCertified", nullptr, Flip(0x92, 3), nullptr, 0,
                T("*** 1o hash invalido"), FAILED, DONE},
        SdaCase{"ExponentNotCertified", nullptr, Set(0x9F32, H("05")), nullptr, 0,
                T("*** 1o hash invalido"), FAILED, DONE},
        SdaCase{"FewerThanThreeIssuerDigits", [](Plan &p) { p.issuerId = H("12 FF FF FF"); },
                nullptr, nullptr, 0, T("*** PAN invalido no certificado"), FAILED, DONE},
        SdaCase{"NonDigitInIssuerId", [](Plan &p) { p.issuerId = H("12 3A FF FF"); }, nullptr,
                nullptr, 0, T("*** PAN no certificado nao bate"), FAILED, DONE},
        SdaCase{"IssuerIdOfAnotherPan", [](Plan &p) { p.issuerId = H("12 34 57 FF"); }, nullptr,
                nullptr, 0, T("*** PAN no certificado nao bate"), FAILED, DONE},
        SdaCase{"PanShorterThanFourBytes", nullptr, Set(0x5A, H("12 34 56")), nullptr, 0,
                T("*** PAN no certificado nao bate"), FAILED, DONE},
        SdaCase{"ExpiryNotBcd", [](Plan &p) { p.expiry = H("1A 03"); }, nullptr, "20031231", 0,
                T("*** Val. invalida no certificado"), FAILED, DONE},
        SdaCase{"Expired", [](Plan &p) { p.expiry = H("12 03"); }, nullptr, "20040101", 0,
                T("*** Certificado expirado"), FAILED, DONE},
        SdaCase{"KeyAlgorithmNotRsa", [](Plan &p) { p.keyAlgorithm = 0x02; }, nullptr, nullptr, 0,
                T("*** Issuer Public Key Algorithm Indicator invalido"), FAILED, DONE}),
    CaseName);

// The list is worked through from left to right, and a failure does not undo earlier steps. In 82
// 9F the AIP value is appended before the cut tag is found, so 40 00 remains; with 70 alone
// nothing has been added. ValuesNotSigned has a valid list, but the issuer signed the records
// without the two extra bytes.
INSTANTIATE_TEST_SUITE_P(
    TagList, SdaTest,
    ::testing::Values(SdaCase{"ConstructedTag", [](Plan &p) { p.tagList = H("70"); }, nullptr,
                              nullptr, 0, T("*** Constructed Data Object no SDA Tag List"), FAILED,
                              DONE},
                      SdaCase{"TwoByteTagCut", [](Plan &p) { p.tagList = H("82 9F"); }, nullptr,
                              nullptr, 0, T("*** SDA Tag List invalido"), FAILED, DONE, "40 00"},
                      SdaCase{"UnknownTagAfterAppendedValue",
                              [](Plan &p) { p.tagList = H("82 9F 7F"); }, nullptr, nullptr, 0,
                              T("*** SDA Tag List com tag desconhecida"), FAILED, DONE, "40 00"},
                      SdaCase{"ValuesPastStaticDataSize",
                              [](Plan &p) {
                                  // Leaves one free byte for the two-byte AIP value. The value is
                                  // rejected as a whole, so the static data is expected unchanged.
                                  p.records = Bytes(STATIC_AUTH_DATA_SIZE - 1, 0x77);
                                  p.tagList = H("82");
                              },
                              nullptr, nullptr, 0, T("*** SDA Tag List invalido"), FAILED, DONE},
                      SdaCase{"ValuesNotSigned", [](Plan &p) { p.tagList = H("82"); }, nullptr,
                              nullptr, 0, T("*** 2o hash invalido"), FAILED, DONE, "40 00"}),
    CaseName);

// The certificate is good in these cases, so each one gets as far as the second RSA step or the
// length check before it. The signed data must have the issuer key's 112 bytes: Cut leaves 111,
// and the 0xFF block has the right length but is not below the modulus.
INSTANTIATE_TEST_SUITE_P(
    SignedData, SdaTest,
    ::testing::Values(SdaCase{"LengthDiffersFromKey", nullptr, Cut(0x93, 111), nullptr, 0,
                              T("*** Tam. SSAppData invalido"), FAILED, DONE},
                      SdaCase{"NotBelowModulus", nullptr, Set(0x93, Bytes(112, 0xFF)), nullptr, 0,
                              T("*** 2o RSA falhou"), FAILED, DONE},
                      SdaCase{"WrongHeader", [](Plan &p) { p.ssadHeader = 0x4A; }, nullptr, nullptr,
                              0, T("*** 2o Certificado invalido"), FAILED, DONE},
                      SdaCase{"WrongFormat", [](Plan &p) { p.ssadFormat = 0x02; }, nullptr, nullptr,
                              0, T("*** 2o Certificado invalido"), FAILED, DONE},
                      SdaCase{"WrongTrailer", [](Plan &p) { p.ssadTrailer = 0x00; }, nullptr,
                              nullptr, 0, T("*** 2o Certificado invalido"), FAILED, DONE},
                      SdaCase{"HashSpoiled", [](Plan &p) { p.spoilSsadHash = true; }, nullptr,
                              nullptr, 0, T("*** 2o hash invalido"), FAILED, DONE},
                      SdaCase{"RecordsDifferFromSigned",
                              [](Plan &p) {
                                  p.signedExtra = H("00"); /* signed one byte more */
                              },
                              nullptr, nullptr, 0, T("*** 2o hash invalido"), FAILED, DONE}),
    CaseName);

} // namespace

#endif
