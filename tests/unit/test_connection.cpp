/*
 * test_connection.cpp - opening and closing the connection against the
 * scripted serial line: the greeting, the identification text, the
 * failure paths of PP_iOpen, and the card transaction emptied by PP_iClose
 * and by every PP_iGetCard.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "acquire/transaction.h"
#include "fake_line.h"
#include "padlink.h"

namespace
{

using fakeline::Feed;
using fakeline::Frame;

// Starts each test with a fresh fake line and an empty configuration folder, and closes the
// connection afterwards.
class ConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fakeline::Reset();
        /* No configuration file anywhere: every setting at its default. */
        char tmpl[] = "/tmp/padlink-conn-XXXXXX";
        // mkdtemp writes the final name into tmpl, which is local, so the path is copied into dir_
        // for TearDown.
        dir_ = mkdtemp(tmpl);
        setenv("PADLINK_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        // The result is ignored because many tests have already closed the connection or never
        // opened it.
        PP_iClose();
        // Works only while the folder is empty, so a test that writes a file there must remove it.
        rmdir(dir_.c_str());
        unsetenv("PADLINK_CONFIG_DIR");
    }
    std::string dir_;
};

TEST_F(ConnectionTest, GreetingKeepsTheIdentificationText)
{
    fakeline::AckAll({{"87", "87PADSIM 1.0"}});
    ASSERT_EQ(0, PP_iOpen());
    std::vector<std::string> want = {"72", "87", "8A0"};
    EXPECT_EQ(want, fakeline::SentTexts());
    EXPECT_STREQ("PADSIM 1.0", PP_pszIdentification());
    EXPECT_EQ("19200,e,7,1", fakeline::LastModeText());

    // A second open is refused with -5 and must leave the working connection alone, so the line
    // has still been opened only once.
    EXPECT_EQ(-5, PP_iOpen());
    EXPECT_EQ(1, fakeline::OpenCount());
    EXPECT_EQ(0, PP_iClose());
    EXPECT_EQ(-6, PP_iClose());
    // The text stays readable after the connection is closed.
    EXPECT_STREQ("PADSIM 1.0", PP_pszIdentification());
}

TEST_F(ConnectionTest, IdentificationAnswers)
{
    struct Case {
        std::string answer;
        int result;
        std::string ident;
    };
    // The first two characters are dropped without being compared with 87, so 12345678 leaves
    // 345678. Exactly two characters give an empty text, while a single one is too short and fails
    // with -14.
    for (const Case &c : {Case{"12345678", 0, "345678"}, Case{"87", 0, ""}, Case{"8", -14, ""},
                          Case{"87" + std::string(25, 'x'), 0, std::string(25, 'x')}}) {
        fakeline::Reset();
        fakeline::AckAll({{"87", c.answer}});
        EXPECT_EQ(c.result, PP_iOpen()) << c.answer;
        EXPECT_EQ(c.ident, PP_pszIdentification()) << c.answer;
        /* A failed greeting leaves the connection closed. */
        EXPECT_EQ(c.result == 0 ? 0 : -6, PP_iClose()) << c.answer;
    }
}

TEST_F(ConnectionTest, SwitchedOffPinPadGivesLinkFailure)
{
    // Nothing is set up to answer, so the open has to give up by itself; the time is measured on
    // the fake line's own clock.
    uint32_t start = fakeline::Now();
    EXPECT_EQ(-11, PP_iOpen());
    uint32_t spent = fakeline::Now() - start;
    EXPECT_GE(spent, 2000u);
    EXPECT_LE(spent, 2500u);
    EXPECT_EQ(-6, PP_iClose());
}

TEST_F(ConnectionTest, PortThatFailsToOpen)
{
    // Both errors from the line reach the caller as the same -11, with nothing written.
    for (int failure : {-80, -8}) {
        fakeline::Reset();
        fakeline::FailNextOpen(failure);
        EXPECT_EQ(-11, PP_iOpen()) << failure;
        EXPECT_TRUE(fakeline::Writes().empty());
        EXPECT_EQ(-6, PP_iClose());
    }
}

TEST_F(ConnectionTest, ExportsNeedAnOpenConnection)
{
    EXPECT_EQ(-6, PP_iDisplay("x"));
    EXPECT_EQ(-6, PP_iWaitKey(0, nullptr));
    EXPECT_EQ(-6, PP_iMagCardWait(0, nullptr));
    char buf[8];
    EXPECT_EQ(-6, PP_iMagCardRead(1, sizeof buf, buf));
    EXPECT_EQ(-6, PP_iSCPower(0, 0));
    EXPECT_EQ(-6, PP_iRemoveCard(nullptr, 5));
    // The argument is checked before the connection: 31 is refused with -2 even while closed,
    // whereas 5 passes and gets the -6.
    EXPECT_EQ(-2, PP_iRemoveCard(nullptr, 31));
    EXPECT_TRUE(fakeline::Writes().empty());
}

template <typename T>
bool bSame(const T &a, const T &b)
{
    // Compares raw bytes, padding included, which is why the expected records are cleared with
    // memset before use.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/* The parts of the card transaction record, by value. */
struct CardTransactionParts {
    CardTexts texts;
    EmvKernelState emv;
    CandidateList candidates;
    PurseTransaction purse;
    SamState sam;
};

CardTransactionParts ReadParts()
{
    // Copies what the pointers lead to, so a later change to the transaction does not alter the
    // parts already read.
    return {*g_cardTransaction.texts, *g_cardTransaction.emv, *g_cardTransaction.candidates,
            *g_cardTransaction.purse, *g_cardTransaction.sam};
}

void FillParts(const CardTransactionParts &parts)
{
    std::memcpy(g_cardTransaction.texts, &parts.texts, sizeof parts.texts);
    std::memcpy(g_cardTransaction.emv, &parts.emv, sizeof parts.emv);
    std::memcpy(g_cardTransaction.candidates, &parts.candidates, sizeof parts.candidates);
    std::memcpy(g_cardTransaction.purse, &parts.purse, sizeof parts.purse);
    std::memcpy(g_cardTransaction.sam, &parts.sam, sizeof parts.sam);
}

TEST_F(ConnectionTest, CloseAndEveryGetCardEmptyTheCardTransaction)
{
    /* A new transaction: no byte of an earlier card, no SAM key file taken
     * as selected. */
    CardTransactionParts empty;
    std::memset(&empty, 0, sizeof empty);
    // The one field whose empty value is set apart from the zeros; 0 could be taken for a selected
    // profile.
    empty.purse.samProfileCache = PURSE_NO_SAM_PROFILE;
    /* A card's data in every part, as a transaction may leave them. */
    CardTransactionParts earlier;
    std::memset(&earlier, 0x5A, sizeof earlier);

    fakeline::AckAll({{"87", "87PADSIM 1.0"}});
    ASSERT_EQ(0, PP_iOpen());
    FillParts(earlier);
    EXPECT_EQ(0, PP_iClose());
    const CardTransactionParts closed = ReadParts();
    EXPECT_TRUE(bSame(empty.texts, closed.texts)) << "every byte wiped at close";
    EXPECT_TRUE(bSame(empty.emv, closed.emv));
    EXPECT_TRUE(bSame(empty.candidates, closed.candidates));
    EXPECT_TRUE(bSame(empty.purse, closed.purse));
    EXPECT_TRUE(bSame(empty.sam, closed.sam));

    // Filled again because the close has just emptied every part; otherwise the next checks would
    // pass without PP_iGetCard doing anything.
    FillParts(earlier);
    EXPECT_EQ(-6, PP_iGetCard(nullptr)); /* even a call that fails at once */
    const CardTransactionParts begun = ReadParts();
    EXPECT_TRUE(bSame(empty.emv, begun.emv));
    EXPECT_TRUE(bSame(empty.candidates, begun.candidates));
    EXPECT_TRUE(bSame(empty.purse, begun.purse));
    EXPECT_TRUE(bSame(empty.sam, begun.sam));
    EXPECT_TRUE(bSame(earlier.texts, begun.texts))
        << "the card texts stay until a card replaces them";
}

} // namespace
