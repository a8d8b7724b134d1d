/*
 * test_card_channel.cpp - the card channel over an in-process scripted
 * card: the T=0 rules applied once for every family that asks for them,
 * the answer checks, and the over-long and short answers as each family's
 * exchange maps them (EMV card, proprietary SAM, ISO SAM, purse card, EMV
 * purse).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/channel.h"
#include "emv/emv.h"
#include "padlink.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "scripted_card.h"
#include "test_bytes.h"

namespace
{

using testbytes::H;
using testbytes::Hex;
using testcard::Exchange;
using testcard::ScriptedCard;

// The zero bytes alone outnumber CARD_ANSWER_MAX by one, so the answer is over the limit whether
// or not the two status bytes are counted.
const std::string kTooLong = testbytes::Repeat("00", CARD_ANSWER_MAX + 1) + "9000";

// One call of iCardTransmit against a script. Each script entry gives the slot, the command bytes
// the card must receive, its answer, and optionally a reader result that makes the exchange fail.
struct TransmitCase {
    const char *name;
    std::string command;
    // CARD_T0_RULES makes the channel itself act on 6Cxx and 61xx; with 0 those statuses are
    // returned to the caller as the answer.
    int rules;
    // Exchanges in the order they must happen. An empty script means the command has to be refused
    // before anything reaches the reader.
    std::vector<Exchange> script;
    int result;
    std::string answer; // the final raw answer, hex
};

TEST(CardChannel, TransmitAppliesTheT0RulesOnce)
{
    // With the rules on, 6C04 in answer to 00B2010C00 makes the channel repeat the command as
    // 00B2010C04, and 6103 makes it send 00C0000003. GET RESPONSE goes out with class 00 even
    // after a command of class 80, as "6C then 61" shows. Each rule is followed at most once: a
    // second 6103 ends the exchange and is returned as it stands, so a card cannot keep the
    // channel looping.
    const TransmitCase cases[] = {
        {"plain answer",
         "00B2010C00",
         CARD_T0_RULES,
         {{0, "00B2010C00", "7002AA019000"}},
         0,
         "7002AA019000"},
        {"6C: the Le replaced",
         "00B2010C00",
         CARD_T0_RULES,
         {{0, "00B2010C00", "6C04"}, {0, "00B2010C04", "70020102 9000"}},
         0,
         "700201029000"},
        {"6C: the Le appended to a command without one",
         "00A40400023F00",
         CARD_T0_RULES,
         {{0, "00A40400023F00", "6C10"}, {0, "00A40400023F0010", "6F00 9000"}},
         0,
         "6F009000"},
        {"61: one GET RESPONSE",
         "00A40400023F00",
         CARD_T0_RULES,
         {{0, "00A40400023F00", "6103"}, {0, "00C0000003", "6F0184 9000"}},
         0,
         "6F01849000"},
        {"6C then 61",
         "80CA9F3600",
         CARD_T0_RULES,
         {{0, "80CA9F3600", "6C05"},
          {0, "80CA9F3605", "6105"},
          {0, "00C0000005", "9F360200019000"}},
         0,
         "9F360200019000"},
        {"a second 61 is the final answer",
         "00A40400023F00",
         CARD_T0_RULES,
         {{0, "00A40400023F00", "6103"}, {0, "00C0000003", "6103"}},
         0,
         "6103"},
        {"no rules: 61 handed back",
         "00A40400023F00",
         0,
         {{1, "00A40400023F00", "6103"}},
         0,
         "6103"},
        {"answer longer than a reader's",
         "00B2010C00",
         CARD_T0_RULES,
         {{0, "00B2010C00", kTooLong}},
         CARD_RC_ANSWER_TOO_LONG,
         ""},
        {"reader failure",
         "00B2010C00",
         CARD_T0_RULES,
         {{0, "00B2010C00", "", PP_RC_READER_STATUS3}},
         PP_RC_READER_STATUS3,
         ""},
        {"reader failure on the GET RESPONSE",
         "00A40400023F00",
         CARD_T0_RULES,
         {{0, "00A40400023F00", "6103"}, {0, "00C0000003", "", PP_RC_LINK}},
         PP_RC_LINK,
         ""},
        {"command shorter than a header", "00B201", CARD_T0_RULES, {}, PP_RC_INVALID_ARG, ""},
        {"command too long",
         "00DA0000FF" + testbytes::Repeat("00", 269),
         0,
         {},
         PP_RC_TOO_LONG,
         ""},
    };
    for (const TransmitCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card(c.script);
        const testbytes::Bytes command = H(c.command);
        // The call must use the slot the script expects, which is 1 in the case without rules. An
        // empty script has no first entry to ask, so slot 0 stands in.
        const int slot = c.script.empty() ? 0 : c.script.front().slot;
        uint8_t raw[CARD_ANSWER_MAX];
        // Starts at -1 so that the failing cases prove the channel itself sets the length to 0.
        int rawLength = -1;
        EXPECT_EQ(c.result, iCardTransmit(slot, command.data(), static_cast<int>(command.size()),
                                          c.rules, raw, &rawLength));
        // The raw answer includes its two status bytes. After a failure nothing in raw may be
        // used, and the zero length is what tells the caller so.
        if (c.result == 0)
            EXPECT_EQ(c.answer, Hex(raw, static_cast<size_t>(rawLength)));
        else
            EXPECT_EQ(0, rawLength);
        // Catches exchanges that were scripted but never sent, such as a missing GET RESPONSE,
        // which the result alone might not reveal. The first unexpected command is printed to help
        // find the cause.
        EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "" : card.Unexpected().front());
    }
}

TEST(CardChannel, StatusTableTakesTheFirstMatchingRow)
{
    // A row holds both status bytes, a flag that accepts any second byte, and the result. Order
    // matters: 6A80 fits the second and third rows and must give -42 from the second, while 6A82
    // falls through to -50. If the general 6A row came first, it would hide the exact one.
    const CardStatusRow rows[] = {{0x90, 0x00, 1, 0}, {0x6A, 0x80, 0, -42}, {0x6A, 0x00, 1, -50}};
    EXPECT_EQ(0, iCardStatusResult(rows, 3, 0x90, 0x12, -1));
    EXPECT_EQ(-42, iCardStatusResult(rows, 3, 0x6A, 0x80, -1));
    EXPECT_EQ(-50, iCardStatusResult(rows, 3, 0x6A, 0x82, -1));
    // A status that fits no row gives the caller's default, the last argument. An empty table
    // therefore gives that default even for 9000.
    EXPECT_EQ(-1, iCardStatusResult(rows, 3, 0x69, 0x85, -1));
    EXPECT_EQ(-1, iCardStatusResult(rows, 0, 0x90, 0x00, -1));
}

// The families' exchanges over the channel: what each makes of answers
// that are too long, too short, or of a status of its own.
struct FamilyCase {
    const char *name;
    std::string answer;
    // When this is not 0 the scripted exchange fails with it, and the answer text no longer
    // matters.
    int readerResult;
    int emv;             // iEmvExchange, room EMV_ANSWER_SIZE
    int sam;             // iSamExchange, 2 data bytes expected
    int isoSam;          // iSamIsoExchange, room 8
    int purseCard;       // iPurseCardReadBinary of 2 bytes
    int emvPurse;        // iEmvPurseUpdateRecord, MAC of the ISO SAM
    // Kept apart from the result because a failed update does not prove the record is unchanged. A
    // bare 6A80 counts as unchanged, but the same status after data bytes, a one-byte answer or a
    // lost link leaves the question open.
    int emvPurseOutcome; // what that update's answer says of the card's memory
};

TEST(CardChannel, FamiliesMapTheirAnswers)
{
    const int kDone = PURSE_WRITE_DONE;
    const int kUnchanged = PURSE_WRITE_UNCHANGED;
    const int kOpen = PURSE_WRITE_OPEN;
    // The same answer can be good for one family and bad for another. The answer of 20 data bytes
    // fits the EMV room and does not disturb the EMV purse update, but it overruns the ISO SAM's
    // room of 8 and is not the 2 bytes the proprietary SAM and the purse card asked for.
    const FamilyCase cases[] = {
        {"two data bytes and 9000", "1234 9000", 0, 0, 0, 0, 0, 0, kDone},
        {"9000 with another second byte", "1234 9012", 0, 0, 0, 0, 0, 0, kDone},
        {"status alone 6A80", "6A80", 0, PP_RC_EMV_6AXX, PP_RC_SAM_REFUSED, PP_RC_SAM_FAILURE,
         PURSE_RC_COMMAND, PP_RC_CARD_REFUSED, kUnchanged},
        {"6A80 with data", "1234 6A80", 0, PP_RC_EMV_6AXX, PP_RC_SAM_FAILURE, PP_RC_SAM_FAILURE,
         PURSE_RC_COMMAND, PP_RC_CARD_REFUSED, kOpen},
        {"63C1", "63C1", 0, PP_RC_EMV_63XX, PP_RC_SAM_FAILURE, PP_RC_SAM_REFUSED,
         PURSE_RC_WRONG_PIN, PP_RC_CARD_REFUSED, kOpen},
        {"9602", "9602", 0, PP_RC_EMV_STATUS, PP_RC_SAM_FAILURE, PP_RC_SAM_FAILURE, PURSE_RC_OTHER,
         PP_RC_ABOVE_CARD_BALANCE, kUnchanged},
        {"one byte", "90", 0, PP_RC_CARD_ERROR, PP_RC_SAM_FAILURE, PP_RC_SAM_FAILURE,
         PURSE_RC_ANSWER_LENGTH, PP_RC_CARD_ERROR, kOpen},
        {"empty", "", 0, PP_RC_CARD_ERROR, PP_RC_SAM_FAILURE, PP_RC_SAM_FAILURE,
         PURSE_RC_ANSWER_LENGTH, PP_RC_CARD_ERROR, kOpen},
        {"longer than a reader's answer", kTooLong, 0, PP_RC_BAD_ANSWER, PP_RC_SAM_FAILURE,
         PP_RC_SAM_FAILURE, PURSE_RC_ANSWER_LENGTH, PP_RC_CARD_ERROR, kOpen},
        {"longer than the room", testbytes::Repeat("00", 20) + "9000", 0, 0, PP_RC_SAM_FAILURE,
         PP_RC_SAM_FAILURE, PURSE_RC_ANSWER_LENGTH, 0, kDone},
        {"reader status 3", "", PP_RC_READER_STATUS3, PP_RC_READER_STATUS3, PP_RC_SAM_FAILURE,
         PP_RC_SAM_FAILURE, PP_RC_READER_STATUS3, PP_RC_READER_STATUS3, kOpen},
        {"link lost", "", PP_RC_LINK, PP_RC_LINK, PP_RC_LINK, PP_RC_SAM_FAILURE, PP_RC_LINK,
         PP_RC_LINK, kOpen},
    };
    for (const FamilyCase &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each family gets its own scripted card in its own block, so one script is gone
            // before the next is installed.
            ScriptedCard card({{0, "80CA9F3600", c.answer, c.readerResult}});
            uint8_t command[] = {0x80, 0xCA, 0x9F, 0x36, 0x00};
            uint8_t answer[EMV_ANSWER_SIZE];
            // Passed in as the room available in the answer buffer.
            int length = (int)sizeof answer;
            EXPECT_EQ(c.emv, iEmvExchange((int)sizeof command, command, &length, answer)) << "EMV";
        }
        {
            ScriptedCard card({{SAM_SLOT, "0184000002", c.answer, c.readerResult}});
            const uint8_t command[] = {0x01, 0x84, 0x00, 0x00, 0x02};
            uint8_t answer[SAM_ANSWER_SIZE];
            EXPECT_EQ(c.sam, iSamExchange(SAM_SLOT, (int)sizeof command, command, 2, answer))
                << "proprietary SAM";
        }
        {
            ScriptedCard card({{SAM_SLOT, "0084000002", c.answer, c.readerResult}});
            uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x02};
            // Kept at 8 bytes so that the 20-byte answer does not fit while the 2-byte one does.
            uint8_t answer[8];
            int length = (int)sizeof answer;
            EXPECT_EQ(c.isoSam, iSamIsoExchange((int)sizeof command, command, &length, answer))
                << "ISO SAM";
        }
        {
            ScriptedCard card({{0, "A0B0000002", c.answer, c.readerResult}});
            uint8_t out[2];
            EXPECT_EQ(c.purseCard, iPurseCardReadBinary(0, 0, 2, out)) << "purse card";
        }
        {
            // The update of an empty record: the ISO SAM's checksum over
            // its header and counter, then the header and that MAC.
            ScriptedCard card({{SAM_SLOT, "002A8E8008 A4DC000B08 000000", "1122334455667788 9000"},
                               {0, "A4DC000B08 1122334455667788", c.answer, c.readerResult}});
            uint16_t flag = 0;
            uint8_t certificate[8];
            // A value no case expects, so the update has to report an outcome even when it fails.
            int outcome = -1;
            EXPECT_EQ(c.emvPurse,
                      iEmvPurseUpdateRecord(1, 1, 0, 0, nullptr, &flag, certificate, &outcome))
                << "EMV purse";
            EXPECT_EQ(c.emvPurseOutcome, outcome) << "EMV purse";
            // Both steps must have run: the SAM's checksum first, then the card command that
            // carries those 8 bytes.
            EXPECT_TRUE(card.Done()) << "EMV purse";
        }
    }
}

} // namespace
