/*
 * test_purse_ranges.cpp - the card-range search over the records of the
 * substitute purse driver, in the key list's order and the driver's mode,
 * and the record parsers following that mode.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "padlink.h"
#include "purse_driver_fixture.h"
#include "purse/driver.h"
#include "purse/params.h"

namespace
{

/* A card-range record text: range code, service code patterns, the two
 * PAN lengths and the prefixes; currency in the extended layout only. */
std::string Range(int mode, const std::string &rangeCode, const std::string &serviceCodes,
                  const std::string &lengths, const std::string &prefixes,
                  const std::string &currency = "986")
{
    const std::string body = "00"
                             "1A2B"
                             "0001" +
                             (mode ? currency : "") +
                             "00000"
                             "0000000"
                             "00000000" +
                             rangeCode + serviceCodes + "L" + lengths + prefixes;
    char count[8];
    snprintf(count, sizeof count, "%03u", (unsigned)body.size());
    return "W" + std::string(count) + body;
}

class PurseRangesTest : public PurseDriverFixture
{
  protected:
    void Records(const std::string &text) const { WriteRecords(text); }
};

const std::string kPan = "9900120000000001";

TEST_F(PurseRangesTest, FirstMatchingRangeInKeyOrder)
{
    /* The list's keys are 0 to 5 ("44" is no key). Key 0 has no record, 1 is malformed, 2 has other
     * prefixes, 3 and 4 both match this card: the search ends at 3. */
    Records("@MODE=0\n"
            "XX44012345\n"
            "W1W999garbage\n"
            "W2" +
            Range(0, "02", "2XX", "1619", "990099") +
            "\n"
            "W3" +
            Range(0, "07", "2XX6XX", "1619", "5555559900XX") +
            "\n"
            "W4" +
            Range(0, "08", "", "0000", "990012111111") +
            "\n"
            "W5" +
            Range(0, "09", "1XX", "0000", "XXXXXX") + "\n");
    struct Case {
        const char *name;
        std::string pan;
        const char *serviceCode;
        int match;
        char key;
        uint16_t rangeCode;
    };
    const Case cases[] = {
        {"ThirdKey", kPan, "201", 1, '3', 7},
        /* Keys start after the two characters that are no keys. */
        {"ThirdKeyNoServiceCode", kPan, nullptr, 1, '3', 7},
        {"SecondKey", "9900990000000001", "201", 1, '2', 2},
        /* Range 4 has no service code patterns: only without a code. */
        {"NoServiceCodeGiven", "9900120000000", nullptr, 1, '4', 8},
        {"LastKeyAnyPan", "1234567", "101", 1, '5', 9},
        {"NoneMatches", "1234567", "201", 0, '?', 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char key = '?';
        uint16_t rangeCode = 0xFFFF;
        EXPECT_EQ(c.match, iMatchCardRange(c.pan.c_str(), c.serviceCode, 0, &key, &rangeCode));
        EXPECT_EQ(c.key, key);
        EXPECT_EQ(c.rangeCode, rangeCode);
    }
    /* The outputs are optional. */
    EXPECT_EQ(1, iMatchCardRange(kPan.c_str(), "201", 0, nullptr, nullptr));
}

TEST_F(PurseRangesTest, ExtendedModeAndCurrency)
{
    /* Key 1 is a basic-layout range, refused in this mode. */
    Records("@MODE=1\n"
            "XX00123\n"
            "W1" +
            Range(0, "01", "2XX", "1619", "990012") +
            "\n"
            "W2" +
            Range(1, "02", "2XX", "1619", "990012", "840") +
            "\n"
            "W3" +
            Range(1, "03", "2XX", "1619", "990012", "986") + "\n");
    struct Case {
        uint16_t currency;
        char key;
    };
    for (const Case &c : {Case{0, '2'}, Case{840, '2'}, Case{986, '3'}, Case{978, '?'}}) {
        SCOPED_TRACE("currency " + std::to_string(c.currency));
        char key = '?';
        EXPECT_EQ(c.key != '?' ? 1 : 0,
                  iMatchCardRange(kPan.c_str(), "201", c.currency, &key, nullptr));
        EXPECT_EQ(c.key, key);
    }
}

TEST_F(PurseRangesTest, NoKeyListNoKeysOrNoDriver)
{
    const std::string range = "W1" + Range(0, "01", "", "0000", "XXXXXX111111") + "\n";
    struct Case {
        const char *name;
        std::string records;
        bool driver;
    };
    const Case cases[] = {
        {"NoKeyList", "@MODE=0\n" + range, true},
        {"EmptyKeyList", "@MODE=0\nXX00\n" + range, true},
        {"NoDriver", "@MODE=0\nXX001\n" + range, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vKcbUnload();
        if (!c.driver)
            WriteFile(DRIVER_CONFIG_FILE, "[KCB]\nDriver32=\n");
        Records(c.records);
        char key = '?';
        EXPECT_EQ(0, iMatchCardRange(kPan.c_str(), nullptr, 0, &key, nullptr));
        EXPECT_EQ('?', key);
    }
    /* The same records with a key list do match. */
    vKcbUnload();
    WriteFile(DRIVER_CONFIG_FILE,
              "[KCB]\nDriver32=" + std::string(PADLINK_TEST_DRIVERS_DIR) + "/libkcbdrv.so\n");
    Records("@MODE=0\nXX001\n" + range);
    EXPECT_EQ(1, iMatchCardRange(kPan.c_str(), nullptr, 0, nullptr, nullptr));
}

TEST_F(PurseRangesTest, ParsersFollowTheDriversMode)
{
    const std::string head = "1A2B00010200CARTEIRA DEMO   80001";
    const std::string tail = "0105000000000000000000030";
    const std::string basic = "N057" + head + tail;
    const std::string extended = "N0610" + head + "986" + tail;
    const std::string range0 = Range(0, "01", "2XX", "1619", "990012");
    /* Ten service code patterns: read in the basic layout, its currency
     * makes an eleventh. */
    std::string codes;
    for (int i = 0; i < 10; i++)
        codes += "2XX";
    const std::string range1 = Range(1, "01", codes, "1619", "990012");
    struct Case {
        const char *mode;
        int basicResult, extendedResult, range0Result, range1Result;
    };
    const Case cases[] = {
        {"0", 0, PP_RC_PARAM_RECORD_TYPE, 0, PP_RC_PARAM_RECORD},
        {"1", PP_RC_PARAM_RECORD_TYPE, 0, PP_RC_PARAM_RECORD_TYPE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode);
        Records(std::string("@MODE=") + c.mode + "\nNA" + basic + "\nNB" + extended + "\nW1" +
                range0 + "\nW2" + range1 + "\n");
        char record[PURSE_RANGE_SIZE];
        PurseProduct product;
        CardRange range;
        ASSERT_EQ(0, iKcbReadParameter('N', 'A', PURSE_PRODUCT_SIZE, record));
        EXPECT_EQ(c.basicResult, iParsePurseProduct(record, &product));
        ASSERT_EQ(0, iKcbReadParameter('N', 'B', PURSE_PRODUCT_SIZE, record));
        EXPECT_EQ(c.extendedResult, iParsePurseProduct(record, &product));
        ASSERT_EQ(0, iKcbReadParameter('W', '1', PURSE_RANGE_SIZE, record));
        EXPECT_EQ(c.range0Result, iParseCardRange(record, &range));
        ASSERT_EQ(0, iKcbReadParameter('W', '2', PURSE_RANGE_SIZE, record));
        EXPECT_EQ(c.range1Result, iParseCardRange(record, &range));
        if (c.range1Result == 0) {
            EXPECT_EQ(986, range.currencyCode);
        }
    }
}

} // namespace
