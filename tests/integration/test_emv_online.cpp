/*
 * test_emv_online.cpp - the online EMV sale against padsim's online cards
 * (sim/scenarios/emv-online.json) and the scenario's issuer host: the
 * authorisation data of PP_iGetChipData, the host's answer handed back
 * with PP_iFinishChip and what the card then gives (TC or AAC, TVR, TSI,
 * script results), and the calls refused before any card command.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "get_card_caller.h"
#include "issuer/issuer_host.h"
#include "padlink.h"
#include "padsim_fixture.h"
#include "test_bytes.h"
#include "util/util.h"

namespace
{

using getcardcaller::CallerRecord;
using getcardcaller::Outputs;
using nlohmann::json;
using testbytes::Bytes;
using testbytes::H;
using testbytes::Hex;

// Runs a chip sale in its two halves and checks what the card, the host and the caller each get.
// PP_iGetCard leaves an ARQC, PP_iGetChipData reads the authorisation data, IssuerHost answers it
// from the same scenario the card was loaded from, and Completion turns that answer into the
// record for PP_iFinishChip. The objects read back are then compared with the APDUs in the
// simulator's transcript. The order matters, since an ARQC can be completed once and is lost when
// the card is pulled. The records hold pointers into the fixture's members, so those must stay
// unchanged while a call uses them.
const char kAidIni[] = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n";
// Year, month, day, then the time. The card data gives it back in two objects, 261225 in 9A and
// 103045 in 9F21.
const char kSaleDateTime[] = "20261225103045";
const uint32_t kAmount = 2590;

/* TVR byte 5 and TSI byte 1. */
const uint8_t kTvrIssuerAuthFailed = 0x40;
// Commands of a 71 template run before the second GENERATE AC and those of a 72 template after it,
// and each side has its own failure bit.
const uint8_t kTvrScriptBefore = 0x20;
const uint8_t kTvrScriptAfter = 0x10;
const uint8_t kTsiIssuerAuth = 0x10;
const uint8_t kTsiScripts = 0x04;

json OnlineScenario(const std::string &card)
{
    // The path starts from this source file, so the source tree has to be in place when the test
    // runs.
    const std::string path = (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" /
                              "scenarios" / "emv-online.json")
                                 .string();
    std::ifstream in(path);
    json scenario = json::parse(in, nullptr, false);
    // With exceptions turned off, a missing or broken file gives a discarded value instead of a
    // throw. The failure is recorded and an empty scenario returned, because an ASSERT cannot be
    // used in a function that returns a value.
    if (scenario.is_discarded()) {
        ADD_FAILURE() << "sample scenario emv-online.json unreadable";
        return json::object();
    }
    scenario["readers"]["A"]["card"] = card;
    return scenario;
}

/* The first application of a named card of the scenario. */
json &Application(json &scenario, const std::string &card)
{
    // Returned by reference, so a test can change the card's data in place. The change has to come
    // before OpenWith, which takes a copy.
    return scenario["cards"][card]["applications"][0];
}

/* One APDU the card received, with its answer. */
struct Apdu {
    std::string command, response;
    // Class and instruction together, four hex digits: "80AE" for GENERATE AC, "0082" for EXTERNAL
    // AUTHENTICATE.
    std::string Ins() const { return command.substr(0, 4); }
    std::string P1() const { return command.substr(4, 2); }
    std::string Status() const
    {
        return response.size() >= 4 ? response.substr(response.size() - 4) : "";
    }
    /* The command data of a case 3 or 4 command. */
    std::string Data() const
    {
        // Fewer than ten hex digits means no data: header and Lc alone take all ten.
        if (command.size() < 10)
            return "";
        // Lc counts bytes and the text has two digits for each, so an Lc of 0A takes 20 digits
        // from position 10. A trailing Le is left out.
        const size_t lc = std::stoul(command.substr(8, 2), nullptr, 16);
        return command.substr(10, 2 * lc);
    }
};

class EmvOnlineTest : public PadsimFixture
{
  public:
    bool OpenWith(const json &scenario)
    {
        // Kept because Authorise builds the host from it: card and host must come from one
        // scenario for their cryptograms to agree.
        scenario_ = scenario;
        return Open(scenario, kAidIni);
    }

    /* PP_iGetCard with the sale record; the card's texts in out_. */
    ResultCode Sale(uint32_t amount = kAmount, uint32_t other = 0,
                    uint8_t type = PP_TRANSACTION_GOODS)
    {
        // Cleared for each sale, so a second one on the same fixture takes nothing from the first.
        std::memset(&sale_, 0, sizeof sale_);
        sale_.tag = PP_GET_CARD_SALE_TAG;
        sale_.timeout = 30;
        sale_.date = kSaleDateTime;
        // The record only points at the buffers in out_. The next sale writes over them, so the
        // PAN that Authorise reads is that of the latest one.
        sale_.track1 = out_.track1.data();
        sale_.track2 = out_.track2.data();
        sale_.pan = out_.pan.data();
        sale_.name = out_.name.data();
        sale_.track1Discretionary = out_.discretionary.data();
        sale_.amount = amount;
        sale_.otherAmount = other;
        sale_.transactionType = type;
        return PP_iGetCard(&sale_);
    }

    /* PP_iGetChipData into a buffer of the size; *rc its result. */
    static Bytes ChipData(const Bytes &tags, ResultCode *rc, uint16_t size = 512)
    {
        // The buffer and the length start with marker values, so a failed call can be checked for
        // both its effects: the length becomes zero and each byte is still EE. An empty tag list
        // is passed as a null pointer, which asks for the default set.
        std::vector<uint8_t> buffer(size, 0xEE);
        uint16_t length = 0x7777;
        *rc = PP_iGetChipData(tags.empty() ? nullptr : tags.data(),
                              static_cast<uint16_t>(tags.size()), buffer.data(), size, &length);
        if (*rc != PP_RC_OK) {
            EXPECT_EQ(0, length);
            EXPECT_EQ(Bytes(size, 0xEE), buffer) << "written though it failed";
            return {};
        }
        EXPECT_LE(length, size);
        // EXPECT_LE does not stop the function, so the length is capped again to keep the copy
        // inside the buffer.
        return Bytes(buffer.begin(), buffer.begin() + std::min<size_t>(length, size));
    }

    /* The value of one object read back, or "absent". */
    static std::string Object(uint16_t tag)
    {
        // Tags above FF are sent as two bytes, high byte first: 0x9F26 becomes 9F 26, while 0x95
        // stays a single byte.
        Bytes tags = tag > 0xFF ? Bytes{static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}
                                : Bytes{static_cast<uint8_t>(tag)};
        ResultCode rc;
        Bytes data = ChipData(tags, &rc);
        if (rc != PP_RC_OK)
            return "result " + std::to_string(rc);
        // An object that is not there is left out of a successful answer, so an empty answer means
        // absent, not failed.
        if (data.empty())
            return "absent";
        int32_t offset = 0;
        TlvItem item;
        // The answer must be exactly one object with the tag asked for: the offset after it has to
        // reach the end of the data. Anything else comes back as text that cannot equal an
        // expected hex value.
        if (iTlvNext(data.data(), static_cast<int32_t>(data.size()), &offset, &item) != 1 ||
            item.tag != tag || offset != static_cast<int32_t>(data.size()))
            return "malformed " + Hex(data);
        return Hex(data.data() + item.valueOffset, static_cast<size_t>(item.valueLength));
    }

    /* The host's answer to the authorisation data of the sale. */
    padsim::IssuerAnswer Authorise(const Bytes &field55) const
    {
        // A new host for each call, given the PAN text that the sale returned.
        padsim::IssuerHost host(scenario_);
        return host.Authorise(out_.pan.Text(), field55);
    }

    /* The completion record of a host's answer, its scripts kept in scripts_. */
    ChipCompletionRecord Completion(const padsim::IssuerAnswer &answer)
    {
        ChipCompletionRecord c;
        std::memset(&c, 0, sizeof c);
        c.tag = PP_CHIP_COMPLETION_TAG;
        // An outcome that is neither approved nor declined is passed on as no answer.
        c.hostOutcome = answer.outcome == padsim::IssuerAnswer::Outcome::Approved ? PP_HOST_APPROVED
                        : answer.outcome == padsim::IssuerAnswer::Outcome::Declined
                            ? PP_HOST_DECLINED
                            : PP_HOST_NO_ANSWER;
        // A code that does not have two characters is not copied and leaves zeros in the record.
        if (answer.responseCode.size() == 2)
            std::memcpy(c.responseCode, answer.responseCode.data(), 2);
        EXPECT_LE(answer.issuerAuth.size(), sizeof c.issuerAuth);
        // The length is cut to the field's size because the EXPECT above lets the function go on,
        // and the copy below must not run past issuerAuth.
        c.issuerAuthLength =
            static_cast<uint16_t>(std::min(answer.issuerAuth.size(), sizeof c.issuerAuth));
        if (c.issuerAuthLength > 0)
            std::memcpy(c.issuerAuth, answer.issuerAuth.data(), c.issuerAuthLength);
        // The record carries only a pointer to the scripts, so the bytes are kept in the fixture.
        // The next call to Completion replaces both them and results_, so an earlier record must
        // not be used after it.
        scripts_ = answer.scripts;
        c.scripts = scripts_.empty() ? nullptr : scripts_.data();
        c.scriptsLength = static_cast<uint16_t>(scripts_.size());
        std::memset(results_, 0xEE, sizeof results_);
        c.scriptResults = results_;
        c.scriptResultsSize = sizeof results_;
        return c;
    }

    /* The whole first half: the sale, field 55, the host's answer. */
    bool SaleAndHost(padsim::IssuerAnswer *answer)
    {
        const ResultCode rc = Sale();
        EXPECT_EQ(PP_RC_OK, rc);
        EXPECT_EQ(PP_CARD_EMV, sale_.cardKind);
        // Failures are reported with EXPECT and the return value, so that the caller decides
        // whether to stop or go on to its next case.
        if (rc != PP_RC_OK)
            return false;
        ResultCode dataRc;
        const Bytes field55 = ChipData({}, &dataRc);
        EXPECT_EQ(PP_RC_OK, dataRc);
        *answer = Authorise(field55);
        return dataRc == PP_RC_OK;
    }

    /* The APDUs reader A received, with their answers. */
    std::vector<Apdu> CardApdus() const
    {
        std::vector<Apdu> out;
        for (const json &e : Transcript()) {
            if (e.value("type", "") == "apdu" && e.value("reader", "") == "A")
                out.push_back({e.value("command", ""), e.value("response", "")});
        }
        return out;
    }

    /* The APDUs of reader A from the n-th on. */
    std::vector<Apdu> CardApdusFrom(size_t n) const
    {
        std::vector<Apdu> all = CardApdus();
        // Callers take the count before a call and pass it here afterwards to get just that call's
        // commands. A count at or past the end gives an empty list.
        return n < all.size() ? std::vector<Apdu>(all.begin() + static_cast<long>(n), all.end())
                              : std::vector<Apdu>{};
    }

    /* A card command by the library through PP_iSCTransmit: its answer in hex. */
    static std::string Transmit(const Bytes &command)
    {
        uint8_t answer[300];
        // Goes in as the room in the buffer and comes back as the length of the answer.
        uint16_t length = sizeof answer;
        const ResultCode rc = PP_iSCTransmit(0, static_cast<uint16_t>(command.size()),
                                             command.data(), &length, answer);
        if (rc != PP_RC_OK)
            return "result " + std::to_string(rc);
        return Hex(answer, std::min<size_t>(length, sizeof answer));
    }

    /* Byte n (from 1) of an object read back; -1 when it is not there. */
    static int ObjectByte(uint16_t tag, size_t n)
    {
        const std::string value = Object(tag);
        // Byte n needs 2n hex digits, so byte 5 of the TVR needs ten and is read from position 8.
        // The character check turns away the texts Object gives instead of a value: "absent" would
        // be long enough for bytes 1 to 3.
        if (value.size() < 2 * n ||
            value.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            return -1;
        return static_cast<int>(std::stoul(value.substr(2 * (n - 1), 2), nullptr, 16));
    }

    json scenario_;
    Outputs out_;
    GetCardSaleRecord sale_;
    Bytes scripts_;
    uint8_t results_[64];
};

/* The second GENERATE AC among the APDUs, or null. */
const Apdu *SecondGenerateAc(const std::vector<Apdu> &apdus)
{
    // Counts from the start of the list, so it needs the APDUs of the whole sale: in those of
    // PP_iFinishChip alone, the second GENERATE AC would be the first. The pointer returned leads
    // into the caller's vector, which must outlive it.
    int seen = 0;
    for (const Apdu &a : apdus) {
        if (a.Ins() == "80AE" && ++seen == 2)
            return &a;
    }
    return nullptr;
}

const Apdu *Find(const std::vector<Apdu> &apdus, const std::string &ins)
{
    for (const Apdu &a : apdus) {
        if (a.Ins() == ins)
            return &a;
    }
    return nullptr;
}

/* The host's answer handed to the card, and what the card then gives. */
TEST_F(EmvOnlineTest, CompletionWithTheHostsAnswer)
{
    struct Case {
        const char *card;
        ResultCode result;      /* of PP_iFinishChip */
        const char *cid;        /* the final cryptogram's type bits: "40" TC, "00" AAC */
        // Two ASCII characters in hex: 3030 is "00", 3035 is "05" and 5A33 is "Z3".
        const char *code;       /* 8A after the completion */
        const char *p1;         /* the second GENERATE AC's reference control */
        const char *authStatus; /* EXTERNAL AUTHENTICATE's answer; null: none sent */
        bool issuerAuthFailed;  /* TVR byte 5 bit 0x40 */
        int tsiIssuerAuth;      /* TSI byte 1 bit 0x10: 1 set, 0 clear, -1 not checked */
        bool issuerAuthInCdol2; /* 91 leads the CDOL2 data */
    };
    // A wrong ARPC does not change the request: P1 is still 40, asking for a TC, and the card
    // decides, which is why two such cards end differently. The TSI bit is set for them as well,
    // since it says that issuer authentication was performed, not that it succeeded. Without
    // authentication data from the host no EXTERNAL AUTHENTICATE goes out. A card whose CDOL2 asks
    // for 91 gets the data in the second GENERATE AC instead.
    const Case cases[] = {
        {"online-approve", PP_RC_OK, "40", "3030", "40", "9000", false, 1, false},
        {"online-wrong-arpc", PP_RC_DECLINED, "00", "3030", "40", "6300", true, 1, false},
        {"online-wrong-arpc-tc", PP_RC_OK, "40", "3030", "40", "6300", true, 1, false},
        {"online-decline", PP_RC_DECLINED, "00", "3035", "00", "9000", false, 1, false},
        {"online-no-answer", PP_RC_DECLINED, "00", "5A33", "00", nullptr, false, 0, false},
        {"online-card-declines", PP_RC_DECLINED, "00", "3030", "40", "9000", false, 1, false},
        {"online-arpc-in-cdol2", PP_RC_OK, "40", "3030", "40", nullptr, false, -1, true},
        {"online-bad-arqc", PP_RC_DECLINED, "00", "3035", "00", nullptr, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(OpenWith(OnlineScenario(c.card)));
        padsim::IssuerAnswer answer;
        if (SaleAndHost(&answer)) {
            // Saved now because the completion puts the final cryptogram in the place of the ARQC.
            const std::string firstAc = Object(0x9F26);
            const size_t before = CardApdus().size();
            ChipCompletionRecord completion = Completion(answer);
            EXPECT_EQ(c.result, PP_iFinishChip(&completion)) << answer.reason;
            const std::vector<Apdu> apdus = CardApdusFrom(before);

            const Apdu *auth = Find(apdus, "0082");
            if (c.authStatus == nullptr) {
                EXPECT_EQ(nullptr, auth) << "EXTERNAL AUTHENTICATE sent";
            } else if (auth == nullptr) {
                ADD_FAILURE() << "no EXTERNAL AUTHENTICATE";
            } else {
                EXPECT_EQ(Hex(answer.issuerAuth), auth->Data());
                EXPECT_EQ(c.authStatus, auth->Status());
            }
            // Kept in a variable of its own, as the pointer from SecondGenerateAc leads into it.
            const std::vector<Apdu> all = CardApdus();
            const Apdu *second = SecondGenerateAc(all);
            ASSERT_NE(nullptr, second) << "no second GENERATE AC";
            EXPECT_EQ(c.p1, second->P1());
            // The CDOL2 data starts with the response code, or with the host's authentication data
            // and then the code: for "online-approve" it must begin with 3030.
            const std::string lead =
                (c.issuerAuthInCdol2 ? Hex(answer.issuerAuth) : std::string()) + c.code;
            EXPECT_EQ(lead, second->Data().substr(0, lead.size())) << "the CDOL2 data";

            EXPECT_EQ(c.code, Object(0x8A));
            // The top two bits hold the cryptogram type: 40 for a TC, 00 for an AAC, 80 for an
            // ARQC. The next line compares the whole byte with 9F27.
            EXPECT_EQ(c.cid, Hex(Bytes{static_cast<uint8_t>(completion.cryptogramType & 0xC0)}));
            EXPECT_EQ(Object(0x9F27), Hex(Bytes{static_cast<uint8_t>(completion.cryptogramType)}));
            EXPECT_EQ(Object(0x9F26), Hex(completion.cryptogram, sizeof completion.cryptogram));
            EXPECT_NE(firstAc, Object(0x9F26)) << "the ARQC is still the cryptogram";
            const int tvr5 = ObjectByte(0x95, 5);
            // Stops on -1, which has all its bits set and would make the bit checks below
            // meaningless.
            ASSERT_GE(tvr5, 0);
            EXPECT_EQ(c.issuerAuthFailed, (tvr5 & kTvrIssuerAuthFailed) != 0);
            EXPECT_EQ(0, tvr5 & (kTvrScriptBefore | kTvrScriptAfter));
            const int tsi1 = ObjectByte(0x9B, 1);
            ASSERT_GE(tsi1, 0);
            if (c.tsiIssuerAuth >= 0) {
                EXPECT_EQ(c.tsiIssuerAuth == 1, (tsi1 & kTsiIssuerAuth) != 0);
            }
            EXPECT_EQ(0, tsi1 & kTsiScripts);
            EXPECT_EQ(0, completion.scriptResultsLength);
        }
        Close();
    }
}

/* Issuer scripts before and after the second GENERATE AC: TVR, TSI, 9F5B
 * and the card's state afterwards. */
TEST_F(EmvOnlineTest, IssuerScripts)
{
    struct Case {
        const char *card;
        ResultCode result;
        // Five bytes for each script: a result byte, then the script's four-byte identifier.
        // 2022220071 is result 20 for script 22220071. A first digit of 2 means that the commands
        // succeeded; 1 means one failed, and the second digit tells which.
        const char *results; /* 9F5B */
        uint8_t tvrBits;     /* of byte 5: script failed before / after the final AC */
        const char *limit59; /* GET DATA 9F59 afterwards: the answer's start, or null */
        const char *limit58; /* GET DATA 9F58 */
        const char *never59; /* what GET DATA 9F59 must not answer, or null */
    };
    const Case cases[] = {
        {"online-scripts", PP_RC_OK, "20000000712000000072", 0, "9F590105", "9F580102", nullptr},
        /* The first command fails, so the limit after it is never set. */
        {"online-scripts-fail", PP_RC_OK, "11111100711111110072",
         kTvrScriptBefore | kTvrScriptAfter, nullptr, nullptr, "9F590109"},
        {"online-block", PP_RC_DECLINED, "2022220071", 0, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(OpenWith(OnlineScenario(c.card)));
        padsim::IssuerAnswer answer;
        if (SaleAndHost(&answer)) {
            // Without scripts the checks below would have nothing to test, so the case must not go
            // on.
            ASSERT_FALSE(answer.scripts.empty()) << answer.reason;
            ChipCompletionRecord completion = Completion(answer);
            EXPECT_EQ(c.result, PP_iFinishChip(&completion));
            EXPECT_EQ(c.results, Hex(results_, completion.scriptResultsLength));
            // The same bytes must be in the caller's buffer and in the store, where a later
            // PP_iGetChipData finds them.
            EXPECT_EQ(c.results, Object(0x9F5B));
            const int tvr5 = ObjectByte(0x95, 5);
            EXPECT_EQ(c.tvrBits, tvr5 & (kTvrScriptBefore | kTvrScriptAfter));
            // Set after failed scripts too, because the bit says that scripts were processed.
            EXPECT_NE(0, ObjectByte(0x9B, 1) & kTsiScripts);
            /* The script commands went to the card as the host wrote them. */
            std::vector<std::string> sent;
            for (const Apdu &a : CardApdus()) {
                // Classes 84 and 04 tell the script commands from the library's own, which use 00
                // and 80.
                if (a.command.compare(0, 2, "84") == 0 || a.command.compare(0, 2, "04") == 0)
                    sent.push_back(a.command);
            }
            EXPECT_FALSE(sent.empty());
            if (c.limit59 != nullptr) {
                // Asks the card itself after the completion, so the answer shows what the script
                // changed in the card and not what the library has stored.
                const std::string upper = Transmit(H("80CA9F5904"));
                const std::string lower = Transmit(H("80CA9F5804"));
                // Position zero means that the answer starts with the expected object; the status
                // word after it is not compared.
                EXPECT_EQ(0u, upper.find(c.limit59)) << upper;
                EXPECT_EQ(0u, lower.find(c.limit58)) << lower;
            }
            if (c.never59 != nullptr) {
                const std::string upper = Transmit(H("80CA9F5904"));
                EXPECT_EQ(std::string::npos, upper.find(c.never59)) << upper;
            }
        }
        Close();
    }
}

/* The card blocked by a script refuses its application at the next sale. */
TEST_F(EmvOnlineTest, BlockedApplicationIsRefusedAtTheNextSale)
{
    ASSERT_TRUE(OpenWith(OnlineScenario("online-block")));
    padsim::IssuerAnswer answer;
    ASSERT_TRUE(SaleAndHost(&answer));
    ChipCompletionRecord completion = Completion(answer);
    ASSERT_EQ(PP_RC_DECLINED, PP_iFinishChip(&completion));
    const size_t before = CardApdus().size();
    EXPECT_NE(PP_RC_OK, Sale());
    bool refused = false;
    for (const Apdu &a : CardApdusFrom(before))
        refused |= a.Ins() == "00A4" && a.Status() == "6283";
    EXPECT_TRUE(refused) << "the application's SELECT was not answered 62 83";
    EXPECT_EQ(nullptr, Find(CardApdusFrom(before), "80AE")) << "a GENERATE AC went to the card";
}

/* Host data the library must refuse before it sends the card anything; a
 * good answer after them still completes the sale. */
TEST_F(EmvOnlineTest, MalformedHostDataIsRefusedBeforeAnyCardCommand)
{
    // The lengths add up, 7 bytes of identifier and 5 of command making 0C, so the short command
    // is the one fault in it.
    const Bytes script = H("71 0C 9F18 04 00000001 86 03 841E00"); /* an 86 shorter than a header */
    const Bytes goodScript = H("71 10 9F18 04 00000001 86 07 841E000002AABB");
    Bytes eleven;
    // Eleven copies of 18 bytes are 198 bytes, well under 1 KiB, so it is the number of scripts
    // that gets them refused and not their size.
    for (int i = 0; i < 11; ++i)
        eleven.insert(eleven.end(), goodScript.begin(), goodScript.end());
    // Both length fields are right: 0400 bytes of command plus its four-byte header make 0404. The
    // whole script is 1032 bytes, just over the limit of 1024.
    Bytes longScript = H("71 82 04 04 86 82 04 00");
    longScript.resize(longScript.size() + 0x400, 0x00);
    struct Case {
        const char *name;
        // Either changes the record itself or fills the second argument with scripts, which the
        // loop then attaches.
        std::function<void(ChipCompletionRecord &, Bytes &)> edit;
        ResultCode result;
    };
    // Faults in what the caller passes, such as the tag, a missing pointer or too little room,
    // give PP_RC_INVALID_ARG. Faults in what the host sent give PP_RC_HOST_DATA.
    const Case cases[] = {
        {"wrong tag", [](ChipCompletionRecord &r, Bytes &) { r.tag = 47; }, PP_RC_INVALID_ARG},
        {"unknown host outcome", [](ChipCompletionRecord &r, Bytes &) { r.hostOutcome = 3; },
         PP_RC_HOST_DATA},
        {"response code with a control character",
         [](ChipCompletionRecord &r, Bytes &) { r.responseCode[1] = '\n'; }, PP_RC_HOST_DATA},
        {"issuer authentication data over 16 bytes",
         [](ChipCompletionRecord &r, Bytes &) { r.issuerAuthLength = PP_ISSUER_AUTH_MAX + 1; },
         PP_RC_HOST_DATA},
        {"a template other than 71 and 72",
         [](ChipCompletionRecord &, Bytes &s) {
             s = H("73 10 9F18 04 00000001 86 07 841E000002AABB");
         },
         PP_RC_HOST_DATA},
        {"a script that runs past the end",
         [](ChipCompletionRecord &, Bytes &s) {
             // Announces 20, which is 32 bytes, while 16 follow.
             s = H("71 20 9F18 04 00000001 86 07 841E000002AABB");
         },
         PP_RC_HOST_DATA},
        {"a command shorter than its header",
         [&script](ChipCompletionRecord &, Bytes &s) { s = script; }, PP_RC_HOST_DATA},
        {"a script identifier of 3 bytes",
         [](ChipCompletionRecord &, Bytes &s) {
             s = H("71 0F 9F18 03 000001 86 07 841E000002AABB");
         },
         PP_RC_HOST_DATA},
        {"a script without a command",
         [](ChipCompletionRecord &, Bytes &s) { s = H("71 07 9F18 04 00000001"); },
         PP_RC_HOST_DATA},
        {"a command whose Lc disagrees with its length",
         [](ChipCompletionRecord &, Bytes &s) {
             // Lc says 09, but two data bytes follow it.
             s = H("71 10 9F18 04 00000001 86 07 841E000009AABB");
         },
         PP_RC_HOST_DATA},
        {"eleven scripts", [&eleven](ChipCompletionRecord &, Bytes &s) { s = eleven; },
         PP_RC_HOST_DATA},
        {"scripts over 1 KiB", [&longScript](ChipCompletionRecord &, Bytes &s) { s = longScript; },
         PP_RC_HOST_DATA},
        {"scripts missing",
         [](ChipCompletionRecord &r, Bytes &) {
             // The script argument stays empty here, so the loop does not write over this null
             // pointer and its length.
             r.scripts = nullptr;
             r.scriptsLength = 5;
         },
         PP_RC_INVALID_ARG},
        {"script results buffer too small",
         [&goodScript](ChipCompletionRecord &r, Bytes &s) {
             s = goodScript;
             // One byte less than the five that the result of a single script takes.
             r.scriptResultsSize = 4;
         },
         PP_RC_INVALID_ARG},
    };
    ASSERT_TRUE(OpenWith(OnlineScenario("online-approve")));
    padsim::IssuerAnswer answer;
    ASSERT_TRUE(SaleAndHost(&answer));
    ASSERT_EQ(padsim::IssuerAnswer::Outcome::Approved, answer.outcome) << answer.reason;
    // Taken once before the loop: since no case may send anything, the count must still be the
    // same after each of them.
    const size_t apdus = CardApdus().size();
    EXPECT_EQ(PP_RC_INVALID_ARG, PP_iFinishChip(nullptr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh record of the good answer, so it carries its own fault and
        // none from the case before.
        ChipCompletionRecord completion = Completion(answer);
        Bytes scripts;
        c.edit(completion, scripts);
        if (!scripts.empty()) {
            scripts_ = scripts;
            completion.scripts = scripts_.data();
            completion.scriptsLength = static_cast<uint16_t>(scripts_.size());
        }
        EXPECT_EQ(c.result, PP_iFinishChip(&completion));
        EXPECT_EQ(apdus, CardApdus().size()) << "a card command was sent";
    }
    ChipCompletionRecord completion = Completion(answer);
    EXPECT_EQ(PP_RC_OK, PP_iFinishChip(&completion)) << "the ARQC was lost to a refused call";
}

/* PP_iFinishChip and PP_iGetChipData without an outstanding ARQC: refused,
 * nothing sent to the card. */
TEST_F(EmvOnlineTest, NoPendingArqc)
{
    const json swipe = {{"whenScreen", "Insira ou"},
                        {"swipe",
                         {{"track1", "B4000271828182845^LIMA/ROBERTO^3012101000000"},
                          {"track2", "4000271828182845=3012101000000"}}}};
    struct Case {
        const char *name;
        std::function<json()> scenario;
        std::function<void(EmvOnlineTest *)> before; /* the calls before PP_iFinishChip */
        // A transaction whose ARQC is gone can still be read: after a decline or a finished sale
        // the data is given, although PP_iFinishChip is refused in both.
        ResultCode chipData;                         /* of PP_iGetChipData then */
    };
    const Case cases[] = {
        {"nothing read", [] { return OnlineScenario("online-approve"); }, [](EmvOnlineTest *) {},
         PP_RC_NO_CHIP_TRANSACTION},
        {"after a swipe",
         [&swipe] {
             json s = OnlineScenario("online-approve");
             // With no readers in the scenario there is no chip card, and the sale is ended by the
             // swipe when the screen asks for a card.
             s.erase("readers");
             s["events"] = json::array({swipe});
             return s;
         },
         [](EmvOnlineTest *t) { EXPECT_EQ(PP_RC_OK, t->Sale()); }, PP_RC_NO_CHIP_TRANSACTION},
        {"a decline at the first GENERATE AC",
         [] {
             json s = OnlineScenario("online-approve");
             // Sets all bits of the IAC - Denial, so any bit set in the TVR makes the terminal
             // decline at the first GENERATE AC.
             Application(s, "online-approve")["records"]["1"][0]["data"]["9F0E"] = "FFFFFFFFFF";
             return s;
         },
         [](EmvOnlineTest *t) { EXPECT_EQ(PP_RC_DECLINED, t->Sale()); }, PP_RC_OK},
        {"a second call", [] { return OnlineScenario("online-approve"); },
         [](EmvOnlineTest *t) {
             padsim::IssuerAnswer answer;
             ASSERT_TRUE(t->SaleAndHost(&answer));
             ChipCompletionRecord completion = t->Completion(answer);
             EXPECT_EQ(PP_RC_OK, PP_iFinishChip(&completion));
         },
         PP_RC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(OpenWith(c.scenario()));
        c.before(this);
        ResultCode rc;
        ChipData({}, &rc);
        EXPECT_EQ(c.chipData, rc);
        const size_t apdus = CardApdus().size();
        padsim::IssuerAnswer approve;
        // An answer made by hand, because some cases have no authorisation data for the host. It
        // is well formed, so a refusal can only come from the missing ARQC.
        approve.outcome = padsim::IssuerAnswer::Outcome::Approved;
        approve.responseCode = "00";
        ChipCompletionRecord completion = Completion(approve);
        completion.cryptogramType = 0x7777;
        EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iFinishChip(&completion));
        EXPECT_EQ(apdus, CardApdus().size()) << "a card command was sent";
        Close();
    }
}

/* The card pulled (and put back) between PP_iGetCard and PP_iFinishChip:
 * its ARQC is gone, nothing is sent to the card. */
TEST_F(EmvOnlineTest, CardPulledBetweenTheTwoCalls)
{
    struct Case {
        const char *name;
        // The same card back in the reader makes no difference, as its ARQC does not survive the
        // removal.
        bool putBack;
    };
    const Case cases[] = {{"pulled", false}, {"pulled and put back", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = OnlineScenario("online-approve");
        // The removal is tied to a screen text, so the test chooses its moment with PP_iDisplay
        // once the sale is over.
        scenario["events"] = json::array({{{"whenScreen", "PUXE O CARTAO"}, {"remove", "A"}}});
        if (c.putBack)
            scenario["events"].push_back(
                {{"whenScreen", "DE VOLTA"}, {"insert", "online-approve"}});
        ASSERT_TRUE(OpenWith(scenario));
        padsim::IssuerAnswer answer;
        ASSERT_TRUE(SaleAndHost(&answer));
        ASSERT_EQ(PP_RC_OK, PP_iDisplay("PUXE O CARTAO"));
        // The simulator must have recorded the removal before PP_iFinishChip is called. A null
        // event means that it did not come in time.
        ASSERT_FALSE(WaitFor([](const json &e) {
                         return e.value("type", "") == "card" && e.value("action", "") == "remove";
                     }).is_null());
        if (c.putBack) {
            ASSERT_EQ(PP_RC_OK, PP_iDisplay("DE VOLTA"));
            ASSERT_FALSE(WaitFor([](const json &e) {
                             return e.value("type", "") == "card" &&
                                    e.value("action", "") == "insert";
                         }).is_null());
        }
        const size_t apdus = CardApdus().size();
        ChipCompletionRecord completion = Completion(answer);
        EXPECT_EQ(PP_RC_NO_CHIP_TRANSACTION, PP_iFinishChip(&completion));
        EXPECT_EQ(apdus, CardApdus().size()) << "a card command was sent";
        Close();
    }
}

/* PP_iGetChipData after the sale: the tags asked in their order, whole
 * objects only, the default set, and the tags it never gives. */
TEST_F(EmvOnlineTest, ChipDataOfTheSale)
{
    ASSERT_TRUE(OpenWith(OnlineScenario("online-approve")));
    ASSERT_EQ(PP_RC_OK, Sale());
    ResultCode rc;
    const Bytes amount = H("9F02 06 000000002590");

    // Two bytes of tag, one of length and six of value fill the nine bytes exactly. ChipData also
    // checks that the calls which find too little room write nothing at all.
    EXPECT_EQ(amount, ChipData(H("9F02"), &rc, 9));
    EXPECT_EQ(PP_RC_OK, rc);
    ChipData(H("9F02"), &rc, 8);
    EXPECT_EQ(PP_RC_TOO_LONG, rc) << "one byte short";
    // 9C takes three more bytes, so both objects need 12 and do not fit in 10.
    ChipData(H("9F02 9C"), &rc, 10);
    EXPECT_EQ(PP_RC_TOO_LONG, rc) << "room for the first object only";

    const Bytes ordered = ChipData(H("9C 9F5B 9F02"), &rc);
    EXPECT_EQ(PP_RC_OK, rc);
    EXPECT_EQ(testbytes::Cat(H("9C 01 00"), amount), ordered) << "9F5B absent, left out";
    EXPECT_EQ("261225", Object(0x9A));
    EXPECT_EQ("103045", Object(0x9F21));
    EXPECT_EQ("80", Object(0x9F27)) << "the ARQC";
    // Longer than the A0000009991010 in kAidIni: the configured AID matched as the start of the
    // name, and the card's full name is what is given.
    EXPECT_EQ("A000000999101001", Object(0x84));

    struct Forbidden {
        const char *name;
        const char *tags;
    };
    // These tags carry the card number, track data or the cardholder's name. One of them refuses
    // the whole request, even after a permitted tag, and so does a two-byte tag without its second
    // byte.
    const Forbidden forbidden[] = {
        {"57", "57"},        {"56", "56"},
        {"9F6B", "9F6B"},    {"5A", "5A"},
        {"5F20", "5F20"},    {"9F1F", "9F1F"},
        {"9F20", "9F20"},    {"after an allowed one", "9F02 5A"},
        {"a cut tag", "9F"},
    };
    for (const Forbidden &f : forbidden) {
        SCOPED_TRACE(f.name);
        ChipData(H(f.tags), &rc);
        EXPECT_EQ(PP_RC_INVALID_ARG, rc);
    }

    /* The default set: its objects in its order, each at most once, the
     * sale's own among them. */
    const std::vector<uint16_t> order = {0x82,   0x84,   0x95,   0x9A,   0x9C,   0x5F2A, 0x5F34,
                                         0x9F02, 0x9F03, 0x9F09, 0x9F10, 0x9F1A, 0x9F26, 0x9F27,
                                         0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F21, 0x9F41};
    const Bytes field55 = ChipData({}, &rc);
    ASSERT_EQ(PP_RC_OK, rc);
    std::vector<uint16_t> tags;
    int32_t offset = 0;
    TlvItem item;
    while (iTlvNext(field55.data(), static_cast<int32_t>(field55.size()), &offset, &item) == 1)
        tags.push_back(item.tag);
    // The walk also stops at data it cannot read, so reaching the exact end shows that the whole
    // answer was made of good objects.
    EXPECT_EQ(static_cast<int32_t>(field55.size()), offset) << Hex(field55);
    size_t at = 0;
    for (uint16_t tag : tags) {
        // The position only moves forward. After 82, a 95 skips the missing 84 and is found; a
        // repeated or misplaced tag runs to the end of the list and fails the check below.
        while (at < order.size() && order[at] != tag)
            ++at;
        EXPECT_LT(at, order.size())
            << "tag " << std::hex << tag << " out of order or not in the set";
        ++at;
    }
    // The objects that this sale must give; the others in the list, such as 5F34, may be missing.
    for (uint16_t tag : {0x82, 0x84, 0x95, 0x9A, 0x9C, 0x5F2A, 0x9F02, 0x9F03, 0x9F1A, 0x9F26,
                         0x9F27, 0x9F36, 0x9F37, 0x9F21})
        EXPECT_NE(tags.end(), std::find(tags.begin(), tags.end(), tag))
            << "tag " << std::hex << tag << " missing";
    Close();
}

} // namespace
