/*
 * test_purse_card_status.cpp - the mapping of a purse card answer to a
 * result code: the answer length against the expected data, then every
 * listed status word, its neighbours and words that are not listed; and
 * what an answer to a debit says of the card's memory, for both purse
 * kinds.
 */
#include <gtest/gtest.h>

#include <vector>

#include "purse/purse_card.h"
#include "test_bytes.h"

namespace
{

struct StatusCase {
    uint8_t sw1;
    uint8_t sw2;
    int expected;
};

/* The status bytes alone, with no data expected. */
int StatusOf(uint8_t sw1, uint8_t sw2)
{
    const uint8_t answer[2] = {sw1, sw2};
    return iPurseCardStatus(0, 2, answer);
}

TEST(PurseCardStatus, MapsEveryStatusWord)
{
    const StatusCase cases[] = {
        {0x90, 0x00, 0},    {0x90, 0x01, 0},    {0x90, 0xFF, 0},    {0x61, 0x00, 0},
        {0x61, 0x1E, 0},    {0x62, 0x00, -152}, {0x62, 0x82, -162}, {0x62, 0x84, -158},
        {0x62, 0x87, -163}, {0x62, 0x81, -155}, {0x62, 0x83, -155}, {0x62, 0x85, -155},
        {0x62, 0x86, -155}, {0x62, 0x88, -155}, {0x62, 0xFF, -155}, {0x63, 0x00, -157},
        {0x63, 0xC2, -156}, {0x63, 0xC0, -156}, {0x63, 0x01, -156}, {0x63, 0xFF, -156},
        {0x64, 0x81, -160}, {0x64, 0x82, -151}, {0x64, 0x00, -152}, {0x64, 0x80, -152},
        {0x64, 0x83, -152}, {0x65, 0x00, -153}, {0x65, 0x81, -153}, {0x65, 0xFF, -153},
        {0x66, 0x00, -161}, {0x66, 0x81, -161}, {0x66, 0x82, -161}, {0x66, 0x01, -152},
        {0x66, 0x80, -152}, {0x66, 0x83, -152}, {0x67, 0x00, -150}, {0x67, 0x12, -150},
        {0x69, 0x00, -150}, {0x69, 0x81, -150}, {0x69, 0x82, -164}, {0x69, 0x83, -164},
        {0x69, 0x84, -164}, {0x69, 0x85, -164}, {0x69, 0x86, -151}, {0x69, 0x01, -155},
        {0x69, 0x80, -155}, {0x69, 0x87, -155}, {0x69, 0x88, -155}, {0x6A, 0x82, -159},
        {0x6A, 0x83, -159}, {0x6A, 0x88, -159}, {0x6A, 0x00, -150}, {0x6A, 0x80, -150},
        {0x6A, 0x84, -150}, {0x6A, 0x86, -150}, {0x6A, 0x87, -150}, {0x6A, 0x89, -150},
        {0x6A, 0x81, -155}, {0x6A, 0x85, -155}, {0x6A, 0x8A, -155}, {0x6A, 0x01, -155},
        {0x6D, 0x00, -150}, {0x6D, 0x55, -150}, {0x6E, 0x00, -155}, {0x6B, 0x00, -155},
        {0x6C, 0x08, -155}, {0x6F, 0x00, -155}, {0x68, 0x00, -155}, {0x91, 0x00, -155},
        {0x60, 0x00, -155}, {0x96, 0x02, -155}, {0x00, 0x00, -155}, {0xFF, 0xFF, -155},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(c.expected, StatusOf(c.sw1, c.sw2))
            << std::hex << int(c.sw1) << " " << int(c.sw2);
}

struct LengthCase {
    int expectedLength;
    std::vector<uint8_t> answer;
    int expected;
};

/* The status bytes are the last two of the answer, whatever its length. */
TEST(PurseCardStatus, AnswerIsTheExpectedDataOrTheStatusAlone)
{
    const LengthCase cases[] = {
        {8, {0x90, 0x00}, 0},
        {8, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}, 0},
        {8, {1, 2, 3, 0x90, 0x00}, -154},
        {8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x90, 0x00}, -154},
        {8, {1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}, -154},
        {0, {0x90, 0x00}, 0},
        {0, {0x12, 0x90, 0x00}, -154},
        {0, {0x90}, -154},
        {0, {}, -154},
        {3, {0xAA, 0xBB, 0xCC, 0x6A, 0x82}, -159},
        {3, {0x6A, 0x82}, -159},
        {3, {0xAA, 0xBB, 0x6A, 0x82}, -154},
        /* A status that looks like success in the data is not read. */
        {2, {0x90, 0x00, 0x63, 0x00}, -157},
    };
    for (const LengthCase &c : cases) {
        const uint8_t none[1] = {0};
        const uint8_t *bytes = c.answer.empty() ? none : c.answer.data();
        EXPECT_EQ(c.expected,
                  iPurseCardStatus(c.expectedLength, static_cast<int>(c.answer.size()), bytes))
            << "expected " << c.expectedLength << ", " << c.answer.size() << " bytes";
    }
}

struct WriteCase {
    const char *answer; /* hex */
    int purseCard;      /* iPurseCardWriteOutcome */
    int emvPurse;       /* iEmvPurseUpdateOutcome */
};

const int kDone = PURSE_WRITE_DONE;
const int kUnchanged = PURSE_WRITE_UNCHANGED;
const int kOpen = PURSE_WRITE_OPEN;

/* Only a whole status answer of a class that leaves the memory as it was
 * is a refusal; whatever else comes back may have been carried out. */
TEST(PurseWriteOutcome, OnlyAStatusThatLeavesTheMemoryIsARefusal)
{
    const WriteCase cases[] = {
        {"9000", kDone, kDone},
        {"9001", kDone, kDone},
        {"6100", kDone, kDone},
        {"610A", kDone, kDone},
        /* Data before a success: the purse card's debit has none. */
        {"002A11223344556677889000", kOpen, kDone},
        {"AA9000", kOpen, kDone},
        {"9000AA", kOpen, kOpen},
        {"90", kOpen, kOpen},
        {"", kOpen, kOpen},
        /* ISO/IEC 7816-4: memory unchanged, or the command not processed. */
        {"6200", kUnchanged, kUnchanged},
        {"6283", kUnchanged, kUnchanged},
        {"6284", kUnchanged, kUnchanged},
        {"6400", kUnchanged, kUnchanged},
        {"6481", kUnchanged, kUnchanged},
        {"6700", kUnchanged, kUnchanged},
        {"6800", kUnchanged, kUnchanged},
        {"6882", kUnchanged, kUnchanged},
        {"6982", kUnchanged, kUnchanged},
        {"6985", kUnchanged, kUnchanged},
        {"6A80", kUnchanged, kUnchanged},
        {"6A82", kUnchanged, kUnchanged},
        {"6B00", kUnchanged, kUnchanged},
        {"6D00", kUnchanged, kUnchanged},
        {"6E00", kUnchanged, kUnchanged},
        /* A refusal with data is no answer the card gives. */
        {"AA6A80", kOpen, kOpen},
        {"AABB6982", kOpen, kOpen},
        /* Memory changed (63, 65), and no class that says it is not. */
        {"6300", kOpen, kOpen},
        {"63C2", kOpen, kOpen},
        {"6500", kOpen, kOpen},
        {"6581", kOpen, kOpen},
        {"6600", kOpen, kOpen},
        {"6C08", kOpen, kOpen},
        {"6F00", kOpen, kOpen},
        {"6000", kOpen, kOpen},
        {"9100", kOpen, kOpen},
        {"0000", kOpen, kOpen},
        {"FFFF", kOpen, kOpen},
        /* The EMV purse's own refusals of the update. */
        {"9602", kOpen, kUnchanged},
        {"9603", kOpen, kUnchanged},
        {"9601", kOpen, kOpen},
        {"9604", kOpen, kOpen},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.answer);
        const testbytes::Bytes answer = testbytes::H(c.answer);
        const uint8_t none[1] = {0};
        const uint8_t *bytes = answer.empty() ? none : answer.data();
        const int length = static_cast<int>(answer.size());
        EXPECT_EQ(c.purseCard, iPurseCardWriteOutcome(length, bytes)) << "purse card";
        EXPECT_EQ(c.emvPurse, iEmvPurseUpdateOutcome(length, bytes)) << "EMV purse";
    }
}

} // namespace
