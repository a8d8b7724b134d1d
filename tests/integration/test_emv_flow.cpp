/*
 * test_emv_flow.cpp - the whole card-side EMV flow, iEmvTransactionFlow,
 * with the link open against padsim: its EMV card model in reader A and its
 * SAMs in reader B. Static data authentication with each broken check of
 * the card's certificate chain, the processing restrictions, every CVM
 * rule, the offline PIN through the PIN pad, the terminal's and the card's
 * declines, the SAM's check of domestic cryptograms, the card that refuses
 * GET PROCESSING OPTIONS and the card data in the caller's buffers.
 *
 * TVR, TSI and CVM Results are read where the card sees them: in the
 * CDOL1 data of the GENERATE AC command it received, decoded by the
 * scenario's CDOL1, and compared with the library's store as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acquire/acquire.h"
#include "card/card.h"
#include "emv/emv.h"
#include "padlink.h"
#include "guarded_text.h"
#include "padsim_fixture.h"
#include "sam/sam.h"
#include "test_bytes.h"

namespace
{

using namespace testbytes;
using nlohmann::json;

// The same value names the card's application in EmvCard and is the AID that Flow passes to the
// transaction, so changing it here keeps both sides in step.
const std::string kAid = "A0 00 00 09 99 10 10 01";
// Transaction date of each flow. The expiry and effective date cases sit one day either side of it
// (240614, 240615, 240616) and the expired track 2 cases use 2405, so a new date means new case
// data.
const char kDate[] = "20240615";

/* The CDOL1 of the cards: amounts, country, TVR, currency, date, type, the
 * unpredictable number, TSI and CVM Results; 34 bytes of data. */
const std::string kCdol1 =
    "9F02 06 9F03 06 9F1A 02 95 05 5F2A 02 9A 03 9C 01 9F37 04 9B 02 9F34 03";
// The two IADs differ in the third byte alone, 0A against 0C. The SAM tests use the second one,
// whose last four bytes, 03 A0 00 00, also become part of the data the SAM verifies.
const char kIadPlain[] = "06 01 0A 03 A0 00 00";
const char kIadDomestic[] = "06 01 0C 03 A0 00 00";

const char kPan[] = "9990001234567890";
// Track 2 as the card codes it: 16 PAN digits, the separator D, expiry 2512, the remaining data
// and an F that fills the last half byte. In the text form below, D becomes '=' and the F is gone.
const char kTrack2[] = "9990001234567890D25122010000000000000F";
const char kTrack2Text[] = "9990001234567890=25122010000000000000";
// The two trailing spaces matter: the name is expected back unchanged, padding included, in the
// caller's buffer and in g_cardholderName.
const char kName[] = "CLIENTE/TESTE  ";

/* The test name of a parameter case: its name field. */
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    // GoogleTest builds the full test name from this, so the name fields must be non-empty, unique
    // within their suite and made of letters, digits or underscores.
    return info.param.name;
}

/* A CVM list: amounts X and Y of zero, then the rules. */
std::string Rules(const std::string &rules)
{
    // The two amounts take four bytes each, so the rules start at byte 8 and each rule is a pair
    // of bytes, the CVM code and its condition. Rules("1F00") is a list of ten bytes.
    return "00000000 00000000 " + rules;
}

/* The card's data, with knobs. Tag maps override the default objects of
 * the track record (SFI 1 record 1) and of the issuer record (SFI 1 record
 * 2); an empty value drops the object. */
struct CardKnobs {
    // Keys are tags in hex, and values may contain spaces, since TagMap compacts them. A tag that
    // is not among the defaults is added to the record.
    std::map<std::string, std::string> track = {};
    std::map<std::string, std::string> issuer = {};
    // The 1152-bit issuer modulus has 144 bytes, more than a certificate under a 1024-bit CA key
    // (128 bytes) can carry, so the card needs an issuer key remainder. The remainder cases depend
    // on these sizes. Setting the whole object to null makes a card without SDA.
    json sda = {{"ca", "1024"}, {"issuer", "1152"}, {"expiry", "1235"}, {"sfi", 2}};
    json gpo = {{"format", 2}};
    json generateAc = json::object(); /* merged over format 2 and the plain IAD */
    int pinTries = 3;
};

// The defaults come in by value because they are edited in place. With {"8E", ""} the CVM list
// disappears from the record, with {"5F24", "240614"} the expiry is replaced, and the other tags
// stay as they were.
json TagMap(std::map<std::string, std::string> defaults,
            const std::map<std::string, std::string> &overrides)
{
    for (const auto &o : overrides) {
        if (o.second.empty())
            defaults.erase(o.first);
        else
            defaults[o.first] = o.second;
    }
    json data = json::object();
    for (const auto &d : defaults)
        data[d.first] = Compact(d.second);
    return data;
}

json EmvCard(const CardKnobs &knobs)
{
    // The name and the discretionary data are text, so they are turned into hex here. Overrides of
    // these tags must be given in hex as well.
    json track = TagMap(
        {{"57", kTrack2}, {"5F20", Hex(std::string(kName))}, {"9F1F", Hex(std::string("00000"))}},
        knobs.track);
    // These defaults pass every restriction on kDate for a domestic card with country 0076. The
    // issuer action codes are zero, so a TVR bit leads to a denial by the card's codes only when a
    // case sets 9F0E.
    json issuer = TagMap({{"5A", kPan},
                          {"5F24", "251231"},
                          {"5F25", "200101"},
                          {"5F28", "0076"},
                          {"5F34", "01"},
                          {"9F07", "FF00"},
                          {"9F08", "0084"},
                          {"8E", Rules("1F00")},
                          {"9F0D", "0000000000"},
                          {"9F0E", "0000000000"},
                          {"9F0F", "0000000000"},
                          {"9F4A", "82"}},
                         knobs.issuer);
    json generateAc = {{"format", 2}, {"iad", Compact(kIadPlain)}};
    // The merge works on top-level keys: a knob with "iad" replaces the plain IAD, while one with
    // just "cid" leaves the format and the IAD in place.
    generateAc.update(knobs.generateAc);
    // nlohmann reads a brace list of pairs that start with a string as an object and other lists
    // as arrays. The brace depth under "records" therefore matters: each SFI key holds an array of
    // record objects, even SFI 2 with its single record.
    json app = {{"aid", Compact(kAid)},
                {"label", "CREDITO"},
                {"priority", 1},
                {"pdol", "9F02065F2A029A03"},
                {"gpo", knobs.gpo},
                {"records",
                 {{"1", {{{"data", track}, {"sda", true}}, {{"data", issuer}, {"sda", true}}}},
                  {"2", {{{"data", {{"8C", Compact(kCdol1)}}}}}}}},
                {"generateAc", generateAc}};
    // Leaving the key out, rather than writing null into the scenario, is how the card without SDA
    // is described.
    if (!knobs.sda.is_null())
        app["sda"] = knobs.sda;
    // The array of applications is built explicitly because a brace list around one json value can
    // be taken as a copy of that value instead of an array of one.
    return {{"model", "emv"},
            {"atr", "3B021450"},
            {"pinTries", knobs.pinTries},
            {"pin", "1234"},
            {"applications", json::array({app})}};
}

/* Offsets of a DOL's entries in its data: tag -> (offset, length). */
std::map<uint16_t, std::pair<size_t, size_t>> DolOffsets(const Bytes &dol)
{
    // Walks the tag and length pairs of the DOL while adding up where each value lies in the data.
    // For kCdol1 the amounts take 12 bytes and the country 2, so 95 maps to offset 14 and length
    // 5, and 9F34 ends at byte 34.
    std::map<uint16_t, std::pair<size_t, size_t>> offsets;
    size_t at = 0;
    for (size_t i = 0; i < dol.size();) {
        uint16_t tag = dol[i++];
        // Five low bits all set announce a second tag byte: 9F has them, 95 does not. Tags of up
        // to two bytes and one-byte lengths are handled, and the DOL must be well formed because
        // the reads follow it without a length check.
        if ((tag & 0x1F) == 0x1F)
            tag = static_cast<uint16_t>((tag << 8) | dol[i++]);
        size_t length = dol[i++];
        offsets[tag] = {at, length};
        at += length;
    }
    return offsets;
}

/* The caller's output buffers, each followed by a guard pattern. */
using Output = testbytes::GuardedText;

// A null sam leaves reader B out of the scenario. The ini text lands after the [Debug] section, so
// it has to open a section of its own, as the VerifyExp cases do.
struct SceneOptions {
    json offlinePin = json::array();
    json sam = nullptr; /* reader B */
    bool capk = true;
    std::string ini = "";
};

class EmvFlowTest : public PadsimFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture is prepared first. The marker values in the two globals then make sure
        // that a flow which fails to set them cannot pass on what an earlier card left behind.
        PadsimFixture::SetUp();
        g_samState = SamState{};
        std::strcpy(g_cardExpiry, "XXXX");
        std::strcpy(g_cardholderName, "FORMER CARD");
    }

    void TearDown() override
    {
        (void)iSamPower(&g_samState, 0);
        // The SAM is powered off before the base fixture is torn down, and the result is ignored
        // since many tests have no SAM. The store, the flow values and the SAM state are
        // process-wide and would otherwise reach the next test.
        PadsimFixture::TearDown();
        vEmvStoreClear();
        g_emvFlow = EmvFlowValues{};
        g_samState = SamState{};
    }

    /* padsim with the card in reader A (and a SAM in reader B), the library
     * open with the CA keys of the card and a trace file. */
    void Start(const json &card, const SceneOptions &o = SceneOptions())
    {
        // The scenario must be complete before CapkIni reads it further down, because the CA keys
        // for the INI text are derived from it.
        json scenario = {{"offlinePin", o.offlinePin}, {"readers", {{"A", {{"card", card}}}}}};
        if (!o.sam.is_null())
            scenario["readers"]["B"] = {{"card", o.sam}};
        std::string ini = "[Debug]\nFileName=" + TempPath("trace.txt") + "\n" + o.ini + "\n";
        if (o.capk)
            ini += CapkIni(scenario);
        // A fatal assertion here returns from Start alone, not from the test that called it. That
        // is why each test checks HasFatalFailure() right afterwards.
        ASSERT_TRUE(Open(scenario, ini));
    }

    /* Powers the card and runs the flow with fresh output buffers. */
    int Flow()
    {
        // The buffers are replaced before their addresses go into record_, since pointers taken
        // earlier would refer to the old ones. The sizes include the terminating zero: 40 leaves
        // room for 39 characters of track 2, 31 for 30 of the name and 61 for 60 of discretionary
        // data.
        track2_ = Output(40);
        pan_ = Output(21);
        name_ = Output(31);
        discretionary_ = Output(61);
        record_ = GetCardRecord{};
        record_.tag = 44;
        record_.timeout = 30;
        record_.date = kDate;
        record_.track2 = track2_.data();
        record_.pan = pan_.data();
        record_.name = name_.data();
        record_.track1Discretionary = discretionary_.data();
        // Powering the card again at the start of each run lets one test call Flow twice. A
        // failure here is recorded but does not stop the run.
        EXPECT_EQ(0, PP_iSCPower(0, 1));
        // The AID needs a named variable because the flow receives a raw pointer to its bytes,
        // which must stay valid during the call.
        Bytes aid = H(kAid);
        return iEmvTransactionFlow(&record_, aid.data(), static_cast<int16_t>(aid.size()));
    }

    /* The reader A transcript entries of the commands that reached the card. */
    std::vector<json> CardApdus() const
    {
        // value() with a default tolerates transcript entries that lack a field, such as events
        // that are not APDUs, where a plain lookup on a const object would not.
        std::vector<json> out;
        for (const json &e : Transcript()) {
            if (e.value("type", "") == "apdu" && e.value("reader", "") == "A")
                out.push_back(e);
        }
        return out;
    }

    /* The GENERATE AC commands the card got (uppercase hex). */
    std::vector<std::string> GenerateAcs() const
    {
        std::vector<std::string> out;
        for (const std::string &a : Apdus('A')) {
            // Matching on class and instruction, 80 AE, keeps each GENERATE AC whatever cryptogram
            // type its P1 asks for.
            if (a.compare(0, 4, "80AE") == 0)
                out.push_back(a);
        }
        return out;
    }

    /* The last GENERATE AC's P1 and data; false when there was none. */
    bool LastGenerateAc(uint8_t *p1, Bytes *data) const
    {
        // Both outputs stay unchanged on false, so callers preset p1 to a value such as 0xFF.
        std::vector<std::string> gacs = GenerateAcs();
        if (gacs.empty())
            return false;
        Bytes apdu = H(gacs.back());
        // The first test protects the read of apdu[4], the length byte. The second makes sure that
        // the announced data are all present, and bytes after them, such as an Le, are left out of
        // the result.
        if (apdu.size() < 5 || apdu.size() < 5u + apdu[4])
            return false;
        *p1 = apdu[2];
        data->assign(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
        return true;
    }

    /* The answer data of the card's last GENERATE AC (through GET RESPONSE on
     * T=0), without the status. */
    Bytes LastGenerateAcAnswer() const
    {
        std::vector<json> apdus = CardApdus();
        // Searches from the end. On T=0 a response such as "6120" holds just a status saying that
        // data wait, so the answer is taken from the next transcript entry, the GET RESPONSE. The
        // last two bytes, the status, are then cut off.
        for (size_t i = apdus.size(); i-- > 0;) {
            if (apdus[i].value("command", "").compare(0, 4, "80AE") != 0)
                continue;
            std::string r = apdus[i].value("response", "");
            if (r.size() == 4 && r.compare(0, 2, "61") == 0 && i + 1 < apdus.size())
                r = apdus[i + 1].value("response", "");
            Bytes b = H(r);
            if (b.size() >= 2)
                b.resize(b.size() - 2);
            return b;
        }
        return {};
    }

    /* One object of the CDOL1 data the card received; empty when the card
     * got no GENERATE AC. */
    Bytes SentToCard(uint16_t tag) const
    {
        uint8_t p1 = 0;
        Bytes data;
        if (!LastGenerateAc(&p1, &data))
            return {};
        // The offsets come from kCdol1, which EmvCard also puts into the card as tag 8C, so the
        // two cannot drift apart. A value that would run past the received data counts as missing
        // and gives an empty result.
        auto offsets = DolOffsets(H(kCdol1));
        auto it = offsets.find(tag);
        if (it == offsets.end() || it->second.first + it->second.second > data.size())
            return {};
        return Bytes(data.begin() + it->second.first,
                     data.begin() + it->second.first + it->second.second);
    }

    // The value is copied out, so the result does not depend on the store's memory. An object that
    // is not in the store and one of length zero both come back empty.
    static Bytes Stored(uint16_t tag)
    {
        int16_t length = 0;
        const uint8_t *value = nullptr;
        if (iEmvStoreGet(tag, &length, &value) != 1)
            return {};
        return Bytes(value, value + length);
    }

    /* TVR, TSI and CVM Results as the card received them, and the same in the
     * store. */
    void ExpectStatus(const std::string &tvr, const std::string &tsi, const std::string &cvm)
    {
        // Comparing both places tells two errors apart: a value that was right in the store but
        // not yet set when the CDOL1 data were built, and one that was never right.
        EXPECT_EQ(Compact(tvr), Hex(SentToCard(0x95))) << "TVR sent to the card";
        EXPECT_EQ(Compact(tsi), Hex(SentToCard(0x9B))) << "TSI sent to the card";
        EXPECT_EQ(Compact(cvm), Hex(SentToCard(0x9F34))) << "CVM Results sent to the card";
        EXPECT_EQ(Compact(tvr), Hex(Stored(0x95))) << "TVR in the store";
        EXPECT_EQ(Compact(tsi), Hex(Stored(0x9B))) << "TSI in the store";
        EXPECT_EQ(Compact(cvm), Hex(Stored(0x9F34))) << "CVM Results in the store";
    }

    /* The failure reasons in the trace: its lines beginning "*** ". */
    std::vector<std::string> Failures() const
    {
        // The lines keep their order in the trace, so comparing the whole list checks the sequence
        // of reasons and also that no further reason was written.
        std::vector<std::string> out;
        std::istringstream in(Trace());
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, 4, "*** ") == 0)
                out.push_back(line);
        }
        return out;
    }

    // Meaningful after Flow, which installs the fresh buffers this looks at.
    void ExpectNothingWritten()
    {
        EXPECT_TRUE(track2_.Untouched());
        EXPECT_TRUE(pan_.Untouched());
        EXPECT_TRUE(name_.Untouched());
        EXPECT_TRUE(discretionary_.Untouched());
    }

    void ExpectGuardsIntact()
    {
        EXPECT_TRUE(track2_.GuardIntact()) << "past track 2";
        EXPECT_TRUE(pan_.GuardIntact()) << "past the PAN";
        EXPECT_TRUE(name_.GuardIntact()) << "past the name";
        EXPECT_TRUE(discretionary_.GuardIntact()) << "past the discretionary data";
    }

    // After Flow this record holds pointers into the four buffers below, which must therefore not
    // be reassigned while it is in use.
    GetCardRecord record_{};
    Output track2_{40}, pan_{21}, name_{31}, discretionary_{61};
};

const char kDeclined[] = "*** Transacao negada pelo terminal";

// --- static data authentication ----------------------------------------------

struct SdaCase {
    // A case describes the card and the terminal through spoil, sda and capk, and the outcome
    // through the trace line and the first bytes of TVR and TSI. The test works out the denial
    // from tvr1, so there is no separate result field.
    const char *name;
    const char *spoil;  /* the card's spoil knob, or null */
    bool sda;           /* the card announces and signs for SDA */
    bool capk;          /* the CA key is in DEZIZI.INI */
    std::string reason; /* the "*** " line, empty on success */
    uint8_t tvr1, tsi1;
};

// GoogleTest finds this overload by the type of the parameter and prints the case name in its
// messages instead of the bytes of the struct.
void PrintTo(const SdaCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowSdaTest : public EmvFlowTest, public ::testing::WithParamInterface<SdaCase>
{
};

/* A failed authentication is the terminal's denial (TAC 0x48 in TVR byte
 * 1): "Z1" and an AAC. */
TEST_P(EmvFlowSdaTest, OutcomeInTvrAndTsiAndTheTerminalDeclinesAFailure)
{
    const SdaCase &c = GetParam();
    CardKnobs knobs;
    // A card without SDA has nothing to spoil, so sda is looked at first. Otherwise the knob is
    // added to the default SDA settings.
    if (!c.sda)
        knobs.sda = nullptr;
    else if (c.spoil != nullptr)
        knobs.sda["spoil"] = c.spoil;
    SceneOptions o;
    o.capk = c.capk;
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    // Bit 0x40 of TVR byte 1 is "SDA failed" and is part of the terminal's denial code. 0x40 and
    // 0x60 are therefore declined, while 0x80, authentication not performed, goes on to an ARQC.
    const bool declined = (c.tvr1 & 0x40) != 0;
    EXPECT_EQ(declined ? PP_RC_DECLINED : PP_RC_OK, Flow());

    std::vector<std::string> reasons;
    if (!c.reason.empty())
        reasons.push_back(c.reason);
    // The denial is decided after the authentication, so its line follows the specific reason.
    if (declined)
        reasons.push_back(kDeclined);
    EXPECT_EQ(reasons, Failures());

    uint8_t p1 = 0xFF;
    Bytes data;
    ASSERT_TRUE(LastGenerateAc(&p1, &data));
    // One command in either case: a denial asks for the AAC at once with P1 00 and does not try an
    // ARQC first.
    EXPECT_EQ(1u, GenerateAcs().size());
    EXPECT_EQ(declined ? 0x00 : 0x80, p1);
    // The CVM Results and the CVM bit in TSI show that cardholder verification still runs after a
    // failed authentication. TVR byte 4 is 0x88 throughout these tests, the floor limit and forced
    // online bits.
    ExpectStatus(Hex(Bytes{c.tvr1, 0, 0, 0x88, 0}), Hex(Bytes{c.tsi1, 0}), "1F 00 02");
    // Tag 8A is set when the terminal itself denies. On the way to an ARQC it has to stay absent,
    // which Stored reports as empty.
    EXPECT_EQ(declined ? Hex(std::string("Z1")) : "", Hex(Stored(0x8A)));
    if (declined)
        ExpectNothingWritten();
}

// 128 is the length in bytes of the 1024-bit CA modulus; the spoiled certificate is one byte
// shorter.
const std::string kCertLengthReason = "*** tam. IssPKCert <> tam. CAPKMod (127) (128)";

// TSI C0 is authentication and verification both performed; a failed check still counts as
// performed, and only the card without SDA gives 40. The missing remainder adds 0x20, card data
// missing, to the failure bit: 0x40 + 0x20 = 0x60. A CA key that is not configured and an unknown
// CA index end in the same reason.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowSdaTest,
    ::testing::Values(
        SdaCase{"passes", nullptr, true, true, "", 0x00, 0xC0},
        SdaCase{"notSupported", nullptr, false, true, "*** SDA not supported", 0x80, 0x40},
        SdaCase{"capkNotConfigured", nullptr, true, false, "*** CAPK ausente", 0x40, 0xC0},
        SdaCase{"caIndex", "caIndex", true, true, "*** CAPK ausente", 0x40, 0xC0},
        SdaCase{"certLength", "certLength", true, true, kCertLengthReason, 0x40, 0xC0},
        SdaCase{"certHeader", "certHeader", true, true, "*** 1o Certificado invalido", 0x40, 0xC0},
        SdaCase{"certFormat", "certFormat", true, true, "*** 1o Certificado invalido", 0x40, 0xC0},
        SdaCase{"certTrailer", "certTrailer", true, true, "*** 1o Certificado invalido", 0x40,
                0xC0},
        SdaCase{"exponentLength", "exponentLength", true, true, "*** Tam. IssPKExp invalido", 0x40,
                0xC0},
        SdaCase{"remainderMissing", "remainderMissing", true, true, "*** IssPKRem ausente", 0x60,
                0xC0},
        SdaCase{"remainderLength", "remainderLength", true, true, "*** Tam. IssPKRem invalido",
                0x40, 0xC0},
        SdaCase{"hashAlgorithm", "hashAlgorithm", true, true, "*** Algoritmo hash invalido", 0x40,
                0xC0},
        SdaCase{"certHash", "certHash", true, true, "*** 1o hash invalido", 0x40, 0xC0},
        SdaCase{"panTooShort", "panTooShort", true, true, "*** PAN invalido no certificado", 0x40,
                0xC0},
        SdaCase{"panMismatch", "panMismatch", true, true, "*** PAN no certificado nao bate", 0x40,
                0xC0},
        SdaCase{"expiryBcd", "expiryBcd", true, true, "*** Val. invalida no certificado", 0x40,
                0xC0},
        SdaCase{"expired", "expired", true, true, "*** Certificado expirado", 0x40, 0xC0},
        SdaCase{"keyAlgorithm", "keyAlgorithm", true, true,
                "*** Issuer Public Key Algorithm Indicator invalido", 0x40, 0xC0},
        SdaCase{"ssadLength", "ssadLength", true, true, "*** Tam. SSAppData invalido", 0x40, 0xC0},
        SdaCase{"ssadHeader", "ssadHeader", true, true, "*** 2o Certificado invalido", 0x40, 0xC0},
        SdaCase{"ssadFormat", "ssadFormat", true, true, "*** 2o Certificado invalido", 0x40, 0xC0},
        SdaCase{"ssadTrailer", "ssadTrailer", true, true, "*** 2o Certificado invalido", 0x40,
                0xC0},
        SdaCase{"ssadHash", "ssadHash", true, true, "*** 2o hash invalido", 0x40, 0xC0}),
    CaseName<SdaCase>);

// --- processing restrictions -------------------------------------------------

struct RestrictionCase {
    // The result is a field of its own here, because the same TVR bit passes or declines depending
    // on the card's denial code.
    const char *name;
    std::map<std::string, std::string> issuer; /* over the issuer record */
    uint8_t tvr2;
    std::vector<std::string> reasons;
    int result;
};

void PrintTo(const RestrictionCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowRestrictionTest : public EmvFlowTest,
                               public ::testing::WithParamInterface<RestrictionCase>
{
};

// TVR byte 1 stays zero in these cases, so the static data authentication has to succeed over the
// overridden records as well.
TEST_P(EmvFlowRestrictionTest, FindingsGoIntoTvrByte2)
{
    const RestrictionCase &c = GetParam();
    CardKnobs knobs;
    knobs.issuer = c.issuer;
    Start(EmvCard(knobs));
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.result, Flow());
    EXPECT_EQ(c.reasons, Failures());
    ExpectStatus(Hex(Bytes{0, c.tvr2, 0, 0x88, 0}), "C0 00", "1F 00 02");
    uint8_t p1 = 0xFF;
    Bytes data;
    ASSERT_TRUE(LastGenerateAc(&p1, &data));
    // A finding alone still asks for an ARQC, P1 80; the denial asks for an AAC, P1 00.
    EXPECT_EQ(c.result == 0 ? 0x80 : 0x00, p1);
}

const char kServiceRefused[] = "*** Requested service not allowed for card product";
const char kExpiredApp[] = "*** Expired application";

// In 9F07, AB allows domestic goods and services and D5 the international ones, so D5 is refused
// for country 0076 and accepted for 0840. FE lacks the lowest bit, use outside ATMs. In the last
// case 9F0E has 40 in its second byte, which meets the expired bit 40 in TVR byte 2 and turns the
// finding into a denial.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowRestrictionTest,
    ::testing::Values(
        RestrictionCase{"noFinding", {}, 0x00, {}, 0},
        RestrictionCase{"expired", {{"5F24", "240614"}}, 0x40, {kExpiredApp}, 0},
        RestrictionCase{"expiresOnTheDay", {{"5F24", "240615"}}, 0x00, {}, 0},
        RestrictionCase{
            "notYetEffective", {{"5F25", "240616"}}, 0x20, {"*** Application not effective"}, 0},
        RestrictionCase{"versionMismatch",
                        {{"9F08", "008C"}},
                        0x80,
                        {"*** ICC and terminal have different application versions"},
                        0},
        RestrictionCase{"domesticGoodsAllowed", {{"9F07", "AB00"}}, 0x00, {}, 0},
        RestrictionCase{"domesticRefused", {{"9F07", "D500"}}, 0x10, {kServiceRefused}, 0},
        RestrictionCase{"internationalAllowed", {{"9F07", "D500"}, {"5F28", "0840"}}, 0x00, {}, 0},
        RestrictionCase{"internationalRefused",
                        {{"9F07", "AB00"}, {"5F28", "0840"}},
                        0x10,
                        {kServiceRefused},
                        0},
        RestrictionCase{"atmOnly", {{"9F07", "FE00"}}, 0x10, {kServiceRefused}, 0},
        /* The card's own denial code covers the expiry. */
        RestrictionCase{"issuerDenialDeclines",
                        {{"5F24", "240531"}, {"9F0E", "0040000000"}},
                        0x40,
                        {kExpiredApp, kDeclined},
                        PP_RC_DECLINED}),
    CaseName<RestrictionCase>);

// --- malformed card data --------------------------------------------------------

struct MalformedCase {
    // No reason or TVR is listed, since every case has to end with the same return code.
    const char *name;
    std::map<std::string, std::string> issuer;
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowMalformedTest : public EmvFlowTest, public ::testing::WithParamInterface<MalformedCase>
{
};

/* Malformed data end the flow before the card is asked for a cryptogram. */
TEST_P(EmvFlowMalformedTest, EndsTheFlowWithCardDataError)
{
    const MalformedCase &c = GetParam();
    CardKnobs knobs;
    knobs.issuer = c.issuer;
    Start(EmvCard(knobs));
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_CARD_DATA, Flow());
    // Without this check, a flow that noticed the bad data after the card had already produced a
    // cryptogram would also pass.
    EXPECT_TRUE(GenerateAcs().empty());
    ExpectNothingWritten();
}

// Each value breaks one rule of length or format. The short CVM list has 9 bytes, the amounts and
// half a rule; the odd one has 11, one full rule and half of the next. The month 13 and the digit
// A break dates of correct length.
INSTANTIATE_TEST_SUITE_P(Flow, EmvFlowMalformedTest,
                         ::testing::Values(MalformedCase{"countryCode3Bytes", {{"5F28", "007600"}}},
                                           MalformedCase{"version1Byte", {{"9F08", "84"}}},
                                           MalformedCase{"expiryMonth13", {{"5F24", "251331"}}},
                                           MalformedCase{"effectiveNotBcd", {{"5F25", "2A0101"}}},
                                           MalformedCase{"usageControl1Byte", {{"9F07", "FF"}}},
                                           MalformedCase{"cvmListShort",
                                                         {{"8E", "00000000 00000000 1F"}}},
                                           MalformedCase{"cvmListOdd", {{"8E", Rules("1F00 1E")}}}),
                         CaseName<MalformedCase>);

// --- cardholder verification -------------------------------------------------

struct CvmCase {
    // The results field holds the code and condition of the deciding rule, then the outcome: 00
    // unknown, 01 failed, 02 successful. 3F 00 00 stands when no rule decided.
    const char *name;
    std::string rules; /* the CVM list after X and Y; empty: no list */
    json offlinePin;
    uint16_t cvmFlags;
    uint8_t tvr3, tsi1;
    std::string results;
};

void PrintTo(const CvmCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowCvmTest : public EmvFlowTest, public ::testing::WithParamInterface<CvmCase>
{
};

/* CVM failures never end the flow: the card is asked for an ARQC. */
TEST_P(EmvFlowCvmTest, RuleGivesFlagsTvrAndResults)
{
    const CvmCase &c = GetParam();
    CardKnobs knobs;
    // The empty string must reach TagMap as it is in order to drop the list. Passed through Rules
    // it would become a list with two amounts and no rules.
    knobs.issuer["8E"] = c.rules.empty() ? "" : Rules(c.rules);
    SceneOptions o;
    o.offlinePin = c.offlinePin;
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_OK, Flow());
    // The flags tell the caller what is left to do or has been done, for example the signature,
    // and are checked apart from the CVM Results that the card sees.
    EXPECT_EQ(c.cvmFlags, record_.cvmFlags);
    ExpectStatus(Hex(Bytes{0, 0, c.tvr3, 0x88, 0}), Hex(Bytes{c.tsi1, 0}), c.results);
    uint8_t p1 = 0xFF;
    Bytes data;
    ASSERT_TRUE(LastGenerateAc(&p1, &data));
    EXPECT_EQ(0x80, p1);
    // A failed verification shows in TVR byte 3 and leaves no "*** " line, unlike a failed
    // authentication.
    EXPECT_TRUE(Failures().empty());
}

// No PIN entry is scripted, for cases in which the PIN pad should not be asked for an offline PIN.
const json kNoPin = json::array();
const json kRightPin = json::array({"1234"});

// Bit 0x40 of a code means go on to the next rule after a failure: 4000 1F00 ends in 1F 00 02,
// while 0000 1F00 stops at 00 00 01. In TVR byte 3, 80 is verification failed, 40 an unrecognised
// code and 04 online PIN, so 0800 with no rule after it gives C0. Online PIN and signature stay at
// outcome 00 because the flow cannot know it yet.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowCvmTest,
    ::testing::Values(
        CvmCase{"noCvm", "1F00", kNoPin, 0, 0x00, 0xC0, "1F 00 02"},
        CvmCase{"signature", "1E00", kNoPin, PP_CVM_SIGNATURE, 0x00, 0xC0, "1E 00 00"},
        CvmCase{"onlinePin", "0200", kNoPin, PP_CVM_ONLINE_PIN, 0x04, 0xC0, "02 00 00"},
        CvmCase{"onlinePinIfSupported", "4203", kNoPin, PP_CVM_ONLINE_PIN, 0x04, 0xC0, "42 03 00"},
        CvmCase{"offlinePin", "0100", kRightPin, PP_CVM_OFFLINE_PIN, 0x00, 0xC0, "01 00 02"},
        CvmCase{"offlinePinAndSignature", "0302", kRightPin, PP_CVM_OFFLINE_PIN | PP_CVM_SIGNATURE,
                0x00, 0xC0, "03 02 02"},
        CvmCase{"failCvm", "0000 1F00", kNoPin, 0, 0x80, 0xC0, "00 00 01"},
        CvmCase{"failCvmThenNext", "4000 1F00", kNoPin, 0, 0x00, 0xC0, "1F 00 02"},
        CvmCase{"encipheredOffline", "0400", kNoPin, 0, 0x80, 0xC0, "04 00 01"},
        CvmCase{"encipheredOfflineThenSignature", "4500 1E00", kNoPin, PP_CVM_SIGNATURE, 0x00, 0xC0,
                "1E 00 00"},
        CvmCase{"unrecognised", "0800", kNoPin, 0, 0xC0, 0xC0, "3F 00 00"},
        /* Bit 0x40 clear: the next rule all the same. */
        CvmCase{"unrecognisedThenNext", "0A00 1F00", kNoPin, 0, 0x40, 0xC0, "1F 00 02"},
        CvmCase{"conditionNotSatisfied", "4101 1E03", kNoPin, PP_CVM_SIGNATURE, 0x00, 0xC0,
                "1E 03 00"},
        CvmCase{"noRuleApplies", "1F05 1E01 1F04", kNoPin, 0, 0x80, 0xC0, "3F 00 00"},
        /* Without a CVM list the card's AIP does not announce verification. */
        CvmCase{"notSupported", "", kNoPin, 0, 0x00, 0x80, "3F 00 00"}),
    CaseName<CvmCase>);

// --- offline PIN through the PIN pad -----------------------------------------

struct PinCase {
    // pinTries is the card's counter before the flow, and offlinePin scripts what the cardholder
    // enters, one element for each prompt.
    const char *name;
    json offlinePin;
    int pinTries;
    std::string rules;
    int verifies;                      /* VERIFY commands the card received */
    std::vector<std::string> messages; /* the screens after each entry, in order */
    uint16_t cvmFlags;
    uint8_t tvr3;
    std::string results;
};

void PrintTo(const PinCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowPinTest : public EmvFlowTest, public ::testing::WithParamInterface<PinCase>
{
};

// Screens are compared as whole strings, so the leading spaces and the line breaks in these texts
// are part of the check.
const char kTryAgain[] = "SENHA INCORRETA!\nTente novamente.";
const char kBlocked[] = "SENHA INCORRETA!\nSenha bloqueada.";
const char kProcessing[] = "  PROCESSANDO\n";

TEST_P(EmvFlowPinTest, PinEntryOutcome)
{
    const PinCase &c = GetParam();
    CardKnobs knobs;
    knobs.issuer["8E"] = Rules(c.rules);
    knobs.pinTries = c.pinTries;
    SceneOptions o;
    o.offlinePin = c.offlinePin;
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_OK, Flow());
    EXPECT_EQ(c.cvmFlags, record_.cvmFlags);
    ExpectStatus(Hex(Bytes{0, 0, c.tvr3, 0x88, 0}), "C0 00", c.results);

    int verifies = 0;
    for (const json &e : CardApdus()) {
        // Counts by the form the transcript assigns to a command, which separates a PIN that
        // reached the card from one that was merely typed.
        if (e.value("form", "") == "verify")
            verifies++;
    }
    EXPECT_EQ(c.verifies, verifies);
    std::vector<std::string> messages;
    for (const std::string &s : Screens()) {
        // The search for the common text also collects wrong PIN screens with some other second
        // line, so an unexpected message fails the comparison instead of being skipped.
        if (s == kTryAgain || s == kBlocked || s == kProcessing ||
            s.find("SENHA INCORRETA") != std::string::npos)
            messages.push_back(s);
    }
    EXPECT_EQ(c.messages, messages);
    /* The try counter is asked for before any prompt. */
    std::vector<std::string> apdus = Apdus('A');
    // Looks for GET DATA of tag 9F17. If the loop finds none, getData ends at the size of the list
    // and the check fails.
    size_t getData = 0;
    while (getData < apdus.size() && apdus[getData].compare(0, 8, "80CA9F17") != 0)
        getData++;
    EXPECT_LT(getData, apdus.size()) << "GET DATA of the PIN Try Counter";
}

// With a counter of 1 the wrong PIN uses the last try: TVR byte 3 gets 20, and bit 40 in rule 4100
// leads to the signature rule. Cancelling sends no VERIFY and gives 88, verification failed plus
// PIN not entered. With the counter at zero the scripted 1234 stays unused.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowPinTest,
    ::testing::Values(
        PinCase{"right",
                json::array({"1234"}),
                3,
                "0100",
                1,
                {kProcessing},
                PP_CVM_OFFLINE_PIN,
                0x00,
                "01 00 02"},
        PinCase{"wrongThenRight",
                json::array({"1111", "1234"}),
                3,
                "0100",
                2,
                {kTryAgain, kProcessing},
                PP_CVM_OFFLINE_PIN,
                0x00,
                "01 00 02"},
        /* 63 C0: the try limit; the next rule is signature. */
        PinCase{"tryLimit",
                json::array({"1111"}),
                1,
                "4100 1E00",
                1,
                {kBlocked, kProcessing},
                PP_CVM_SIGNATURE,
                0x20,
                "1E 00 00"},
        PinCase{"cancelled", json::array({"cancel"}), 3, "0100", 0, {}, 0, 0x88, "01 00 01"},
        /* No tries left: no prompt, straight to the next rule. */
        PinCase{"counterZero", json::array({"1234"}), 0, "4100 1F00", 0, {}, 0, 0x20, "1F 00 02"}),
    CaseName<PinCase>);

// --- the card's answer to the ARQC request -----------------------------------

struct CidCase {
    // cid goes to the simulated card as it is, by name or as a hex number.
    const char *name;
    const char *cid;
    int result;
};

void PrintTo(const CidCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowCidTest : public EmvFlowTest, public ::testing::WithParamInterface<CidCase>
{
};

TEST_P(EmvFlowCidTest, CardsCryptogramType)
{
    const CidCase &c = GetParam();
    CardKnobs knobs;
    // Just the type is overridden; the format and the plain IAD remain from EmvCard.
    knobs.generateAc = {{"cid", c.cid}};
    Start(EmvCard(knobs));
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.result, Flow());
    uint8_t p1 = 0xFF;
    Bytes data;
    ASSERT_TRUE(LastGenerateAc(&p1, &data));
    EXPECT_EQ(0x80, p1);
    EXPECT_EQ(1u, GenerateAcs().size());
    // This separates the two kinds of denial, since both return PP_RC_DECLINED and leave the
    // buffers untouched.
    EXPECT_EQ("", Hex(Stored(0x8A))) << "the card declined, not the terminal";
    EXPECT_TRUE(Failures().empty());
    if (c.result != 0)
        ExpectNothingWritten();
    else
        EXPECT_EQ(kPan, pan_.Text());
}

// The request is for an ARQC, so a TC counts as declined too although the card approved offline.
// C0 is accepted like the ARQC's 80: both have the top bit set, which TC (40) and AAC (00) lack.
INSTANTIATE_TEST_SUITE_P(Flow, EmvFlowCidTest,
                         ::testing::Values(CidCase{"arqc", "ARQC", 0}, CidCase{"cidC0", "0xC0", 0},
                                           CidCase{"aac", "AAC", PP_RC_DECLINED},
                                           CidCase{"tc", "TC", PP_RC_DECLINED}),
                         CaseName<CidCase>);

// --- card data output ----------------------------------------------------------

TEST_F(EmvFlowTest, SuccessDeliversTheCardDataIntoTheBuffers)
{
    Start(EmvCard(CardKnobs()));
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_OK, Flow());
    EXPECT_EQ(kTrack2Text, track2_.Text());
    EXPECT_EQ(kPan, pan_.Text());
    EXPECT_EQ(kName, name_.Text());
    EXPECT_EQ("00000", discretionary_.Text());
    ExpectGuardsIntact();
    // The expiry comes out as year and month, 2512, without a day. The marker values from SetUp
    // make this a real check that both globals were written.
    EXPECT_STREQ("2512", g_cardExpiry);
    EXPECT_STREQ(kName, g_cardholderName);
    EXPECT_EQ(0, record_.cvmFlags);
    /* The card data stay masked in the trace. */
    std::string trace = Trace();
    // The PAN is looked for in two forms: as running digits, and as the spaced hex bytes from its
    // middle, 99 90 00 12 34 56 78 90, as a dump of card data would show them.
    EXPECT_EQ(std::string::npos, trace.find(kPan));
    EXPECT_EQ(std::string::npos, trace.find("12 34 56 78")) << "PAN bytes in the trace";
    EXPECT_EQ(std::string::npos, trace.find("CLIENTE"));
}

TEST_F(EmvFlowTest, OverlongCardDataAreCutToTheBuffers)
{
    CardKnobs knobs;
    /* 22 bytes of track 2 (44 digits), a name of 40 and 70 bytes of
     * discretionary data. */
    knobs.track = {{"57", "9990001234567890D2512201000000000000000000001234"},
                   {"5F20", Hex(std::string(40, 'N'))},
                   {"9F1F", Hex(std::string(70, '7'))}};
    Start(EmvCard(knobs));
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_OK, Flow());
    // Builds the expected text from the card's own value: the separator follows the 16 PAN digits,
    // so index 16 turns from D into '='. The text is then cut to 39 characters, what a buffer of
    // 40 holds beside the terminating zero.
    std::string track2 = Compact(knobs.track["57"]);
    track2[16] = '=';
    EXPECT_EQ(track2.substr(0, 39), track2_.Text());
    // The 40 characters of the name are cut to 30 and the 70 of discretionary data to 60, again
    // one less than the buffer. The PAN fits and has to arrive whole.
    EXPECT_EQ(std::string(30, 'N'), name_.Text());
    EXPECT_EQ(std::string(60, '7'), discretionary_.Text());
    EXPECT_EQ(kPan, pan_.Text());
    ExpectGuardsIntact();
    EXPECT_STREQ("2512", g_cardExpiry);
}

// --- GET PROCESSING OPTIONS refused --------------------------------------------

struct RefusedGpoCase {
    // Text and expiry are given even for the failing case, because here the card data are
    // delivered along with the error.
    const char *name;
    std::string track2;
    const char *verifyExp; /* [General] VerifyExp, or null for the default */
    int result;
    std::string track2Text, expiry;
};

void PrintTo(const RefusedGpoCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowRefusedGpoTest : public EmvFlowTest,
                              public ::testing::WithParamInterface<RefusedGpoCase>
{
};

/* The card data come straight from record 1 of SFI 1; nothing more is asked
 * of the card. */
TEST_P(EmvFlowRefusedGpoTest, CardDataOutputDirectly)
{
    const RefusedGpoCase &c = GetParam();
    CardKnobs knobs;
    // The assignment replaces the whole object, so the format has to be repeated beside the
    // refusal status.
    knobs.gpo = {{"format", 2}, {"refuse", "6D00"}};
    knobs.track["57"] = c.track2;
    SceneOptions o;
    // A null pointer leaves the setting out of the INI file, which tests the default. The value
    // "0" writes a section of its own.
    if (c.verifyExp != nullptr)
        o.ini = std::string("[General]\nVerifyExp=") + c.verifyExp + "\n";
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.result, Flow());
    /* Class, instruction, P1 and P2 of each command but GET RESPONSE,
     * repetitions with a corrected Le counted once. */
    std::vector<std::string> commands;
    for (const std::string &a : Apdus('A')) {
        // The first eight hex digits are the four header bytes. A command repeated with another Le
        // has the same header as the one before it and is dropped, as is GET RESPONSE, so the list
        // does not depend on how the protocol fetches the answer.
        std::string head = a.substr(0, 8);
        if (head.compare(0, 4, "00C0") != 0 && (commands.empty() || commands.back() != head))
            commands.push_back(head);
    }
    // In 00B2010C the record number is 01 and the last byte is SFI 1 shifted left by three plus 4,
    // which makes 0C. Record 2, which holds tag 5A, is not read, and so the PAN has to be taken
    // from track 2.
    EXPECT_EQ((std::vector<std::string>{"00A40400", "80A80000", "00B2010C"}), commands);
    EXPECT_EQ(c.track2Text, track2_.Text());
    EXPECT_EQ(kPan, pan_.Text()) << "from track 2";
    EXPECT_EQ(kName, name_.Text());
    EXPECT_EQ("00000", discretionary_.Text());
    EXPECT_EQ(c.expiry, std::string(g_cardExpiry));
    ExpectGuardsIntact();
}

// The expiry 2405 lies before the transaction month 2406, so the default setting reports an
// expired card. VerifyExp=0 turns the same card into a success with identical output.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowRefusedGpoTest,
    ::testing::Values(RefusedGpoCase{"valid", kTrack2, nullptr, 0, kTrack2Text, "2512"},
                      RefusedGpoCase{"expired", "9990001234567890D24052010000000000000F", nullptr,
                                     PP_RC_CARD_EXPIRED, "9990001234567890=24052010000000000000",
                                     "2405"},
                      RefusedGpoCase{"expiredNotChecked", "9990001234567890D24052010000000000000F",
                                     "0", 0, "9990001234567890=24052010000000000000", "2405"}),
    CaseName<RefusedGpoCase>);

// --- the unpredictable number ----------------------------------------------------

TEST_F(EmvFlowTest, UnpredictableNumberIsFreshForEachFlow)
{
    Start(EmvCard(CardKnobs()));
    if (HasFatalFailure())
        return;

    ASSERT_EQ(PP_RC_OK, Flow());
    // Taken before the second run, because SentToCard looks at the last GENERATE AC and the
    // transcript keeps growing.
    Bytes first = SentToCard(0x9F37);
    ASSERT_EQ(PP_RC_OK, Flow());
    Bytes second = SentToCard(0x9F37);
    // Proves that each run reached the card, so that the two values come from two different
    // commands.
    ASSERT_EQ(2u, GenerateAcs().size());
    ASSERT_EQ(4u, first.size());
    ASSERT_EQ(4u, second.size());
    // A value of zeros would mean that the number was left unfilled; two of those would fail the
    // last comparison as well, but with a less clear message.
    EXPECT_NE(Bytes(4, 0x00), first);
    EXPECT_NE(Bytes(4, 0x00), second);
    EXPECT_NE(first, second);
}

// --- SAM verification of domestic cryptograms --------------------------------------

TEST_F(EmvFlowTest, ProprietarySamVerifiesTheDomesticCryptogram)
{
    CardKnobs knobs;
    // The domestic IAD together with the default country 0076 is what brings the SAM into the
    // flow.
    knobs.generateAc = {{"iad", Compact(kIadDomestic)}};
    SceneOptions o;
    o.sam = {{"model", "proprietarySam"}};
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(PP_RC_OK, Flow());
    uint8_t p1 = 0;
    Bytes cdolData;
    ASSERT_TRUE(LastGenerateAc(&p1, &cdolData));
    ASSERT_EQ(34u, cdolData.size());
    Bytes answer = LastGenerateAcAnswer();
    /* Format 2: 9F27 01 CID, 9F36 02 ATC, 9F26 08 AC, 9F10 07 IAD. */
    ASSERT_EQ(4u + 5u + 11u + 10u + 2u, answer.size()) << Hex(answer);
    Bytes atc(answer.begin() + 9, answer.begin() + 11);
    Bytes ac(answer.begin() + 14, answer.begin() + 22);

    // Rebuilds the data the cryptogram covers in the order the SAM gets them: 34 bytes of CDOL1
    // data, 2 of AIP, 2 of ATC and bytes 4 to 7 of the IAD, 42 in all. Zeros fill them up to 48,
    // the next multiple of 8.
    Bytes input = cdolData;
    Bytes aip = Stored(0x82);
    ASSERT_EQ(2u, aip.size());
    input.insert(input.end(), aip.begin(), aip.end());
    input.insert(input.end(), atc.begin(), atc.end());
    Bytes iad47 = H("03 A0 00 00");
    input.insert(input.end(), iad47.begin(), iad47.end());
    while (input.size() % 8 != 0)
        input.push_back(0x00);
    ASSERT_EQ(48u, input.size());

    // The first data block joins the first six PAN digits, the country 0076 and zeros; the second
    // joins the last 14 PAN digits and the sequence number 01 from tag 5F34. The last command
    // announces 38 hex, 56 bytes: 48 of padded input and 8 of cryptogram.
    std::vector<std::string> expected = {
        "01A40200026F62",
        "01A4020001C3",
        "0186000008" + Compact("999000 0076 000000"),
        "01E8000200",
        "0186000008" + Compact("90001234567890 01"),
        "01E8010200",
        "0186000008" + Compact("0000000000000000"),
        "014E000038" + Hex(input) + Hex(ac),
    };
    std::vector<std::string> sam = Apdus('B');
    // Commands sent to the SAM before this first SELECT are passed over. From there to the end the
    // list must match exactly, so an extra command after the verification fails the test too.
    size_t from = 0;
    while (from < sam.size() && sam[from] != expected[0])
        from++;
    ASSERT_LT(from, sam.size()) << "no SELECT of 6F62";
    EXPECT_EQ(expected, std::vector<std::string>(sam.begin() + from, sam.end()));
    EXPECT_EQ(kPan, pan_.Text());
}

struct SamCase {
    // samUsed and samVerifies are separate because a SAM can be powered, found to be of another
    // kind and then left alone.
    const char *name;
    json sam;
    std::map<std::string, std::string> issuer;
    bool spoil;
    int result;
    bool samUsed;     /* the SAM was powered at all */
    bool samVerifies; /* the proprietary commands went to it */
};

void PrintTo(const SamCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmvFlowSamTest : public EmvFlowTest, public ::testing::WithParamInterface<SamCase>
{
};

TEST_P(EmvFlowSamTest, DomesticCryptogramCheck)
{
    const SamCase &c = GetParam();
    CardKnobs knobs;
    knobs.issuer = c.issuer;
    // With spoilCryptogram set, the card answers normally but its cryptogram does not hold, so the
    // error can come from the SAM's check alone.
    knobs.generateAc = {{"iad", Compact(kIadDomestic)}, {"spoilCryptogram", c.spoil}};
    SceneOptions o;
    o.sam = c.sam;
    Start(EmvCard(knobs), o);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(c.result, Flow());
    // A refusal by the SAM ends the flow without a second GENERATE AC to the card.
    EXPECT_EQ(1u, GenerateAcs().size());
    std::vector<std::string> sam = Apdus('B');
    bool powered = false;
    for (const json &e : Transcript()) {
        // A missing "on" counts as off, so just an explicit power-up of reader B sets the flag.
        if (e.value("type", "") == "power" && e.value("reader", "") == "B" && e.value("on", false))
            powered = true;
    }
    EXPECT_EQ(c.samUsed, powered);
    bool verify = false;
    for (const std::string &a : sam) {
        // 014E starts the command that carries the padded data and the cryptogram, the last step
        // of the sequence checked in the test above.
        if (a.compare(0, 4, "014E") == 0)
            verify = true;
    }
    EXPECT_EQ(c.samVerifies, verify);
    if (c.result != 0)
        ExpectNothingWritten();
    else
        EXPECT_EQ(kPan, pan_.Text());
}

const json kProprietarySam = {{"model", "proprietarySam"}};
const json kIsoSam = {{"model", "isoSam"}};

// The ISO SAM is powered but gets no verification, and the transaction still succeeds. With the
// foreign country 0840 the SAM is not even powered, although the IAD is the domestic one. The
// spoiled cryptogram is the one case that returns PP_RC_SAM_REFUSED and leaves the buffers
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Flow, EmvFlowSamTest,
    ::testing::Values(
        SamCase{"spoiledCryptogram", kProprietarySam, {}, true, PP_RC_SAM_REFUSED, true, true},
        SamCase{"isoSamSkips", kIsoSam, {}, false, 0, true, false},
        SamCase{"international", kProprietarySam, {{"5F28", "0840"}}, false, 0, false, false}),
    CaseName<SamCase>);

} // namespace
