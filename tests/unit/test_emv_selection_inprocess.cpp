/*
 * test_emv_selection_inprocess.cpp - application selection in process,
 * over the card channel's seam with a scripted card: the commands a
 * selection sends for a card with a directory, for one without (the table
 * row by row), for a working table with a purse row after the terminal's,
 * and that a card's working table leaves nothing behind for the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "emv/emv.h"
#include "fake_pad_open.h"
#include "padlink.h"
#include "scripted_card.h"

namespace
{

using testcard::Exchange;
using testcard::ScriptedCard;

const char kSelectPse[] = "00A404000E315041592E5359532E4444463031";
const char kPseFci[] = "6F15 840E315041592E5359532E4444463031 A503880101 9000";
const char kCredit[] = "A0000009991010";
const char kDebit[] = "A0000009992010";
const char kPurse[] = "A0000009995050";

std::string Select(const std::string &aid)
{
    const uint8_t length = static_cast<uint8_t>(aid.size() / 2);
    return "00A40400" + testbytes::Hex(&length, 1) + aid;
}

// An application's FCI: its DF name and a proprietary template with a label.
std::string Fci(const std::string &aid)
{
    return "6F0F 8407" + aid + " A504 50024C42 9000";
}

AidEntry Row(uint8_t kind, const char *aidHex, const char *label)
{
    AidEntry row;
    std::memset(&row, 0, sizeof row);
    row.kind = kind;
    const testbytes::Bytes aid = testbytes::H(aidHex);
    std::memcpy(row.aid, aid.data(), aid.size());
    row.aidLength = static_cast<uint8_t>(aid.size());
    std::strncpy(row.label, label, sizeof row.label - 1);
    return row;
}

AppTable Terminal()
{
    AppTable table;
    std::memset(&table, 0, sizeof table);
    table.rows[0] = Row('C', kCredit, "CREDITO");
    table.rows[1] = Row('D', kDebit, "DEBITO");
    table.count = 2;
    return table;
}

AppTable WithPurseRow()
{
    AppTable table = Terminal();
    table.rows[table.count++] = Row(1, kPurse, "CARTEIRA");
    return table;
}

struct SelectionCase {
    const char *name;
    AppTable table;
    std::vector<Exchange> script;
    int result;
    int row;
    std::string aid;
};

/* The menu shows the choice on the PIN pad. */
class EmvSelectionInProcess : public FakePadOpen
{
};

TEST_F(EmvSelectionInProcess, SendsTheSelectionsOfEachCard)
{
    const SelectionCase cases[] = {
        {"directory with one application",
         Terminal(),
         {{0, kSelectPse, kPseFci},
          {0, "00B2010C00", "7013 6111 4F07A0000009991010 5006435245444954 9000"},
          {0, "00B2020C00", "6A83"}},
         PP_RC_OK,
         0,
         kCredit},
        {"no directory: the terminal's rows in order",
         Terminal(),
         {{0, kSelectPse, "6A82"}, {0, Select(kCredit), "6A82"}, {0, Select(kDebit), Fci(kDebit)}},
         PP_RC_OK,
         1,
         kDebit},
        {"a purse row after the terminal's",
         WithPurseRow(),
         {{0, kSelectPse, "6A82"},
          {0, Select(kCredit), "6A82"},
          {0, Select(kDebit), "6A82"},
          {0, Select(kPurse), Fci(kPurse)}},
         PP_RC_OK,
         2,
         kPurse},
        {"the next card's table has no purse row",
         Terminal(),
         {{0, kSelectPse, "6A82"}, {0, Select(kCredit), "6A82"}, {0, Select(kDebit), "6A82"}},
         PP_RC_NO_APPLICATION,
         -1,
         ""},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCard card(c.script);
        GetCardRecord record;
        std::memset(&record, 0, sizeof record);
        record.tag = PP_GET_CARD_TAG;
        uint8_t aid[16];
        int16_t aidLength = 0;
        int16_t row = -1;
        // The list as an earlier card may have left it: full.
        CandidateList candidates;
        std::memset(&candidates, 0xA5, sizeof candidates);
        candidates.count = CANDIDATES_MAX;
        EXPECT_EQ(c.result, iSelectApplicationFrom(&c.table, &candidates, nullptr, 0, &record, aid,
                                                   &aidLength, &row));
        if (c.result == PP_RC_OK) {
            EXPECT_EQ(c.row, row);
            EXPECT_EQ(c.aid, testbytes::Hex(aid, static_cast<size_t>(aidLength)));
        }
        EXPECT_TRUE(card.Done()) << (card.Unexpected().empty() ? "a command of the script unsent"
                                                               : card.Unexpected().front());
    }
}

} // namespace
