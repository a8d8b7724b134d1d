/*
 * test_emv_online_data.cpp - the sale record of PP_iGetCard and
 * PP_iGetChipData against padsim's EMV card: the amounts and the type the
 * card sees in its GET PROCESSING OPTIONS and GENERATE AC data, the
 * record's results, the authorisation set with the card's own cryptogram,
 * a buffer too small, forbidden tags, and no data after a swipe or a
 * failed request.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "acquire/acquire.h"
#include "emv/emv.h"
#include "get_card_caller.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "test_bytes.h"
#include "util/util.h"

namespace
{

using namespace testbytes;
using getcardcaller::InsertedCard;
using getcardcaller::Outputs;
using getcardcaller::SampleCreditApplication;
using nlohmann::json;

/* A caller's sale record in a buffer whose gaps keep a pattern. */
class SaleCaller
{
  public:
    // The whole buffer gets the pattern before any field is set. In the other order the memset
    // would wipe the fields, and without it GapsIntact would have nothing known to compare.
    SaleCaller(uint32_t amount, uint32_t otherAmount, uint8_t type, const char *date, Outputs *out)
    {
        std::memset(raw_, getcardcaller::kRecordPattern, sizeof raw_);
        GetCardSaleRecord *r = Record();
        getcardcaller::FillCallerFields(r, PP_GET_CARD_SALE_TAG, 30, 0, date, out);
        r->amount = amount;
        r->otherAmount = otherAmount;
        r->transactionType = type;
    }
    GetCardSaleRecord *Record() { return reinterpret_cast<GetCardSaleRecord *>(raw_); }
    // Three stretches must still hold the pattern: the bytes between family (2 bytes) and date,
    // those between appByte and amount, and everything from behind transactionType to the end of
    // raw_. The last one takes in the 8 spare bytes, so a write past the end of the record shows
    // too.
    bool GapsIntact() const
    {
        return getcardcaller::GapsKeepPattern(
            raw_, {{offsetof(GetCardSaleRecord, family) + 2, offsetof(GetCardSaleRecord, date)},
                   {offsetof(GetCardSaleRecord, appByte) + 1, offsetof(GetCardSaleRecord, amount)},
                   {offsetof(GetCardSaleRecord, transactionType) + 1, sizeof raw_}});
    }

  private:
    // The alignment lets Record() view these bytes as the struct. The 8 bytes beyond its size
    // belong to no field and serve as a guard area.
    alignas(8) uint8_t raw_[sizeof(GetCardSaleRecord) + 8];
};

/* The objects of BER-TLV data, in order. */
std::vector<std::pair<uint16_t, Bytes>> Objects(const Bytes &data)
{
    // Each value is copied out of data, so the result stays valid when the caller passes a
    // temporary. The loop ends at the first return other than 1; an offset short of the size then
    // means a broken or cut object, which fails the test but still returns what was read.
    std::vector<std::pair<uint16_t, Bytes>> objects;
    int32_t offset = 0;
    TlvItem item;
    while (iTlvNext(data.data(), static_cast<int32_t>(data.size()), &offset, &item) == 1)
        objects.push_back({item.tag, Bytes(data.begin() + item.valueOffset,
                                           data.begin() + item.valueOffset + item.valueLength)});
    EXPECT_EQ(static_cast<int32_t>(data.size()), offset) << "the data end in the middle";
    return objects;
}

// Gives the first object with the tag. A missing tag and an object of length zero both come back
// empty, so a caller cannot tell them apart.
Bytes Value(const std::vector<std::pair<uint16_t, Bytes>> &objects, uint16_t tag)
{
    for (const auto &o : objects) {
        if (o.first == tag)
            return o.second;
    }
    return Bytes();
}

class EmvOnlineDataTest : public PadsimFixture
{
  protected:
    void SetUp() override
    {
        PadsimFixture::SetUp();
        Reset();
    }
    // The globals are cleared after the base class has finished, so nothing its teardown does can
    // leave state in them for the next test.
    void TearDown() override
    {
        PadsimFixture::TearDown();
        Reset();
    }
    // These globals outlive a single test in the same process. A card, key or transaction left in
    // them would let a test pass or fail on the work of the one before it.
    void Reset()
    {
        g_binTable.count = -1;
        vEmvStoreClear();
        g_samState = SamState{};
        g_purseTransaction.state = PurseState{};
    }

    /* padsim with the sample EMV card inserted during the wait (PIN 1234
     * typed) and the SAM that checks its cryptogram; extra events after. */
    void StartEmv(json events = json::array())
    {
        json app = SampleCreditApplication();
        ASSERT_TRUE(app.is_object());
        json card = {{"model", "emv"},
                     {"atr", "3B021450"},
                     {"pin", "1234"},
                     {"pse", true},
                     {"applications", {app}}};
        json scenario =
            InsertedCard(card, {{"offlinePin", {"1234"}},
                                {"events", events},
                                {"readers", {{"B", {{"card", {{"model", "proprietarySam"}}}}}}}});
        // The scenario has to exist first, because CapkIni builds its ini lines from it.
        std::string ini = "[Debug]\nFileName=" + TempPath("trace.txt") +
                          "\n[EMV]\nAID01=C,CREDITO,A0000009991010,0\n" + CapkIni(scenario);
        // A failed ASSERT leaves only this helper, not the test that called it. Each test
        // therefore checks HasFatalFailure() right after StartEmv and returns.
        ASSERT_TRUE(Open(scenario, ini));
    }

    /* The data of the first card command starting with prefix (uppercase
     * hex), after its five header bytes; empty when there is none. */
    Bytes CommandData(const std::string &prefix) const
    {
        for (const std::string &a : Apdus('A')) {
            if (a.compare(0, prefix.size(), prefix) != 0)
                continue;
            Bytes apdu = H(a);
            // The size is checked against 5 before apdu[4], the length byte, is read. A command
            // shorter than its length byte claims gives an empty result, which the callers' size
            // checks then report. Taking exactly apdu[4] bytes also drops an Le byte at the end.
            if (apdu.size() < 5 || apdu.size() < 5u + apdu[4])
                return Bytes();
            return Bytes(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
        }
        return Bytes();
    }

    /* The card's answer to its GENERATE AC (template 77, through GET
     * RESPONSE on T=0), without the status. */
    Bytes GenerateAcAnswer() const
    {
        // Only the exchanges of reader A are collected, so that entry i + 1 below is the card's
        // next command and not one to the SAM or some other event.
        std::vector<json> apdus;
        for (const json &e : Transcript()) {
            if (e.value("type", "") == "apdu" && e.value("reader", "") == "A")
                apdus.push_back(e);
        }
        for (size_t i = 0; i < apdus.size(); i++) {
            if (apdus[i].value("command", "").compare(0, 4, "80AE") != 0)
                continue;
            std::string r = apdus[i].value("response", "");
            // Four hex digits starting with 61 are a bare status saying that data is waiting. The
            // real answer is then the response to the next command, the GET RESPONSE.
            if (r.size() == 4 && r.compare(0, 2, "61") == 0 && i + 1 < apdus.size())
                r = apdus[i + 1].value("response", "");
            Bytes b = H(r);
            if (b.size() >= 2)
                b.resize(b.size() - 2);
            return b;
        }
        return Bytes();
    }

    // An empty tag list is passed as a null pointer with length 0, which asks for the standard
    // set. length starts at 0 and cuts the result, so a call that writes no length gives empty
    // Bytes; the return code goes to rc.
    Bytes ChipData(const Bytes &tags, int *rc, uint16_t size = 512)
    {
        Bytes out(size);
        uint16_t length = 0;
        *rc = PP_iGetChipData(tags.empty() ? nullptr : tags.data(),
                              static_cast<uint16_t>(tags.size()), out.data(), size, &length);
        out.resize(length);
        return out;
    }
};

// One sale and what must be seen of it. The two BCD strings are the amounts as twelve digits, six
// bytes: 2590 becomes 000000002590.
struct SaleCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    uint32_t amount;
    uint32_t otherAmount;
    uint8_t type;
    const char *date;
    const char *amountBcd;
    const char *otherBcd;
    const char *time; /* 9F21, or empty */
};

class EmvSaleTermsTest : public EmvOnlineDataTest, public ::testing::WithParamInterface<SaleCase>
{
};

// Follows one set of terms through three places: the caller's record after the call, the data of
// the two card commands, and the objects handed out for the host. The values must agree in all of
// them.
TEST_P(EmvSaleTermsTest, CardAndHostSeeTheTerms)
{
    const SaleCase &c = GetParam();
    StartEmv();
    if (HasFatalFailure())
        return;
    Outputs out;
    SaleCaller caller(c.amount, c.otherAmount, c.type, c.date, &out);

    ASSERT_EQ(PP_RC_OK, PP_iGetCard(caller.Record()));
    GetCardSaleRecord *r = caller.Record();
    EXPECT_EQ(PP_CARD_EMV, r->cardKind);
    EXPECT_EQ(0x1010, r->appCode);
    EXPECT_EQ(PP_CVM_OFFLINE_PIN, r->cvmFlags);
    EXPECT_EQ(1, r->family);
    EXPECT_EQ(0, r->appByte);
    // Both sides are pointers, so this checks that the caller's own pointer is unchanged, not the
    // text behind it.
    EXPECT_EQ(c.date, r->date);
    EXPECT_EQ(c.amount, r->amount);
    EXPECT_EQ(c.type, r->transactionType);
    EXPECT_EQ("9990001234567890", out.pan.Text());
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_TRUE(caller.GapsIntact());

    /* PDOL 9F02 06 5F2A 02 9A 03 behind 83 0B. */
    Bytes gpo = CommandData("80A8");
    // 2 bytes of template header, then 6 of amount, 2 of currency and 3 of date make 13. The
    // amount is thus at 2 to 7 and the date at 10 to 12, as YYMMDD.
    ASSERT_EQ(13u, gpo.size());
    EXPECT_EQ(H(c.amountBcd), Bytes(gpo.begin() + 2, gpo.begin() + 8));
    EXPECT_EQ(H("240615"), Bytes(gpo.begin() + 10, gpo.end()));
    /* CDOL1 9F02 06 9F03 06 9F1A 02 95 05 5F2A 02 9A 03 9C 01 9F37 04. */
    Bytes cdol1 = CommandData("80AE");
    // 6 + 6 + 2 + 5 + 2 + 3 + 1 + 4 = 29. This puts the country code at 12, the transaction type
    // at 24 and the unpredictable number at 25.
    ASSERT_EQ(29u, cdol1.size());
    EXPECT_EQ(H(c.amountBcd), Bytes(cdol1.begin(), cdol1.begin() + 6));
    EXPECT_EQ(H(c.otherBcd), Bytes(cdol1.begin() + 6, cdol1.begin() + 12));
    EXPECT_EQ(c.type, cdol1[24]);

    int rc = 0;
    Bytes data = ChipData(Bytes(), &rc);
    ASSERT_EQ(PP_RC_OK, rc);
    auto objects = Objects(data);
    std::vector<uint16_t> tags;
    for (const auto &o : objects)
        tags.push_back(o.first);
    std::vector<uint16_t> expected = {0x82,   0x84,   0x95,   0x9A,   0x9C,   0x5F2A, 0x5F34,
                                      0x9F02, 0x9F03, 0x9F09, 0x9F10, 0x9F1A, 0x9F26, 0x9F27,
                                      0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37};
    // The time is expected only when the date carries one, and behind all the others: the
    // comparison covers the order as well as the set of tags.
    if (c.time[0] != '\0')
        expected.push_back(0x9F21);
    EXPECT_EQ(expected, tags);
    EXPECT_EQ(H(c.amountBcd), Value(objects, 0x9F02));
    EXPECT_EQ(H(c.otherBcd), Value(objects, 0x9F03));
    EXPECT_EQ(Bytes{c.type}, Value(objects, 0x9C));
    // Without a time both sides are empty, so the same line also checks that the object is absent.
    EXPECT_EQ(H(c.time), Value(objects, 0x9F21));
    // The card computes its cryptogram over the CDOL1 data. The host must get the same country
    // code and unpredictable number, or it could not recompute the cryptogram.
    EXPECT_EQ(Bytes(cdol1.begin() + 12, cdol1.begin() + 14), Value(objects, 0x9F1A));
    EXPECT_EQ(Bytes(cdol1.begin() + 25, cdol1.end()), Value(objects, 0x9F37));

    /* The card's own answer: CID, ATC, cryptogram, issuer data. */
    Bytes answer = GenerateAcAnswer();
    int16_t length = 0;
    const uint8_t *body = nullptr;
    ASSERT_EQ(
        1, iTlvFind(0x77, 0, static_cast<int32_t>(answer.size()), answer.data(), &length, &body));
    auto card = Objects(Bytes(body, body + length));
    for (uint16_t tag : {0x9F27, 0x9F36, 0x9F26, 0x9F10}) {
        // Checked before the comparison, since a tag missing on both sides would otherwise count
        // as equal.
        EXPECT_FALSE(Value(card, tag).empty()) << std::hex << tag;
        EXPECT_EQ(Value(card, tag), Value(objects, tag)) << std::hex << tag;
    }
    // The top two bits of the CID give the cryptogram type: 80 is an ARQC, 40 a TC, 00 an AAC.
    // at(0) throws on an empty value instead of reading past it.
    EXPECT_EQ(0x80, Value(objects, 0x9F27).at(0) & 0xC0) << "an ARQC";
}

// 4294967295 is the largest uint32_t and would turn negative in a signed 32-bit step. Its date
// ends in 000000, so midnight must still yield a time object, unlike the eight-digit date of the
// cashback case.
INSTANTIATE_TEST_SUITE_P(
    Terms, EmvSaleTermsTest,
    ::testing::Values(SaleCase{"GoodsWithTime", 2590, 0, PP_TRANSACTION_GOODS, "20240615143005",
                               "000000002590", "000000000000", "143005"},
                      SaleCase{"Cashback", 12000, 2000, PP_TRANSACTION_CASHBACK, "20240615",
                               "000000012000", "000000002000", ""},
                      SaleCase{"RefundOfTheLargestAmount", 4294967295u, 0, PP_TRANSACTION_REFUND,
                               "20240615000000", "004294967295", "000000000000", "000000"}),
    [](const ::testing::TestParamInfo<SaleCase> &info) { return info.param.name; });

TEST_F(EmvOnlineDataTest, BufferAndTagRulesAfterASale)
{
    StartEmv();
    if (HasFatalFailure())
        return;
    Outputs out;
    SaleCaller caller(2590, 0, PP_TRANSACTION_GOODS, "20240615", &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(caller.Record()));

    int rc = 0;
    const Bytes all = ChipData(Bytes(), &rc);
    ASSERT_EQ(PP_RC_OK, rc);
    ASSERT_GT(all.size(), 60u);
    /* One byte short: nothing written; exactly the size: all of it. */
    Bytes buffer(all.size(), 0xEE);
    // Starts at a value other than 0, so that the 0 expected below proves the failed call set it.
    uint16_t length = 77;
    EXPECT_EQ(PP_RC_TOO_LONG, PP_iGetChipData(nullptr, 0, buffer.data(),
                                              static_cast<uint16_t>(all.size() - 1), &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(Bytes(all.size(), 0xEE), buffer);
    EXPECT_EQ(PP_RC_OK, PP_iGetChipData(nullptr, 0, buffer.data(),
                                        static_cast<uint16_t>(all.size()), &length));
    EXPECT_EQ(all, buffer);

    /* The receipt's data, in the order asked; 9F12 and 4F are not kept. */
    Bytes receipt = ChipData(H("4F 84 50 9F12 95 9B 9F26 9F34"), &rc);
    EXPECT_EQ(PP_RC_OK, rc);
    std::vector<uint16_t> tags;
    for (const auto &o : Objects(receipt))
        tags.push_back(o.first);
    // Eight tags were asked for and six come back: those without a value are skipped and do not
    // fail the request.
    EXPECT_EQ((std::vector<uint16_t>{0x84, 0x50, 0x95, 0x9B, 0x9F26, 0x9F34}), tags);
    EXPECT_EQ(Bytes({'C', 'R', 'E', 'D', 'I', 'T', 'O'}), Value(Objects(receipt), 0x50));

    // The entry 9F26 56 pairs an allowed tag with a forbidden one: the whole request must be
    // refused, not answered in part.
    for (const char *forbidden : {"57", "5A", "5F20", "9F1F", "9F26 56", "9F6B", "9F20"}) {
        SCOPED_TRACE(forbidden);
        Bytes b = ChipData(H(forbidden), &rc);
        EXPECT_EQ(PP_RC_INVALID_ARG, rc);
        EXPECT_TRUE(b.empty());
    }
    std::string trace = Trace();
    // Finding the refused call first shows that the trace was really written; the search for the
    // PAN below would also succeed on an empty one.
    EXPECT_NE(std::string::npos, trace.find("<<<<<<<<<<<<<<<<<< PP_iGetChipData (-2)"));
    EXPECT_EQ(std::string::npos, trace.find("9990001234567890")) << "the PAN in the trace";
}

TEST_F(EmvOnlineDataTest, NoDataAfterASwipeOrAFailedRequest)
{
    /* The card read first; then a swipe at the second request. */
    StartEmv({{{"afterPresencePolls", 3}, {"remove", "A"}},
              {{"afterStripePolls", 12},
               {"swipe",
                {{"track1", "B4111111111111111^SILVA/JOAO^0412101000000"},
                 {"track2", "4111111111111111=0412101"}}}}});
    if (HasFatalFailure())
        return;
    int rc = 0;
    ChipData(Bytes(), &rc);
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, rc) << "before any PP_iGetCard";

    Outputs out;
    getcardcaller::CallerRecord record(false, 30, 0, "20240615", &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(record.Pointer()));
    Bytes data = ChipData(Bytes(), &rc);
    EXPECT_EQ(PP_RC_OK, rc) << "the tag 44 layout reads an EMV card too";
    auto objects = Objects(data);
    EXPECT_TRUE(Value(objects, 0x9F02).empty()) << "no amount without a sale record";
    // The cryptogram is there even without sale terms, so the missing amount above is not just an
    // empty answer.
    EXPECT_FALSE(Value(objects, 0x9F26).empty());

    /* A sale record refused: nothing of the card before is left. */
    SaleCaller refused(100, 200, PP_TRANSACTION_CASHBACK, nullptr, &out);
    // This must come after the successful read above: only then does the missing data show that
    // the refused request itself dropped the earlier transaction.
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iGetCard(refused.Record()));
    ChipData(Bytes(), &rc);
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, rc);

    /* The card taken out at the next wait, then a swipe. */
    getcardcaller::CallerRecord swipe(false, 30, 0, nullptr, &out);
    ASSERT_EQ(PP_RC_OK, PP_iGetCard(swipe.Pointer()));
    EXPECT_EQ(PP_CARD_STRIPE, swipe.CardKind());
    // Names a tag this time, so the rule is checked for an explicit list as well as for the
    // standard set.
    ChipData(H("9F26"), &rc);
    EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, rc);
}

} // namespace
