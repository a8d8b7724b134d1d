/*
 * test_purse_datetime.cpp - the 28-bit packed date and time of the purse
 * log entries and the EMV purse's debit data. Expected values are worked
 * out field by field: day << 23, month << 19, year << 12, hour << 7, minute.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "purse/purse.h"

namespace
{

TEST(PurseDateTime, PacksFieldsAndRefusesShortTexts)
{
    struct {
        const char *text;
        uint32_t expected;
    } cases[] = {
        /* 31 << 23 + 12 << 19 + 24 << 12 + 23 << 7 + 59 */
        {"20241231235959", 266439611u},
        /* 2 << 23 + 1 << 19 + 5 << 12 + 3 << 7 + 4: the seconds do not count */
        {"20050102030400", 17322372u},
        {"20050102030459", 17322372u},
        /* the century is not packed */
        {"19050102030400", 17322372u},
        {"20000101000000", (1u << 23) + (1u << 19)},
        /* a pair that is not two digits packs as 0 */
        {"20050102x30400", 17322372u - 3u * 128u},
        {"200501020304", 17322372u},
        {"20050102030", 0u},
        {"", 0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        /* An exact-size copy, so that a read past the NUL is seen. */
        const size_t size = strlen(c.text) + 1;
        std::unique_ptr<char[]> copy(new char[size]);
        memcpy(copy.get(), c.text, size);
        EXPECT_EQ(c.expected, ulPackDateTime(copy.get()));
    }
    EXPECT_EQ(0u, ulPackDateTime(nullptr));
}

} // namespace
