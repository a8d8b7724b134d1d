/*
 * test_purse_params.cpp - the purse product and card-range parsers in the
 * basic and extended layouts, the match of a card against one range, and
 * the amount text. Records are handed over in heap buffers of their exact
 * size, so that the sanitizer sees any read past a record.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "guarded_text.h"
#include "padlink.h"
#include "purse/params.h"

namespace
{

/* The text with its NUL in a buffer of exactly that size; withNul false
 * leaves the NUL out (a record that fills its buffer). */
std::unique_ptr<char[]> ExactCopy(const std::string &text, bool withNul = true)
{
    // A buffer of exactly the text's size puts the first byte past the record outside the
    // allocation, so a parser that reads one byte too many is caught at once. The caller's
    // temporary lives until the end of the full expression, so ExactCopy(x).get() is valid during
    // the call it is passed to but must not be kept.
    const size_t size = text.size() + (withNul ? 1 : 0);
    // An empty text without NUL would ask for zero bytes; one byte is taken instead.
    std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
    memcpy(copy.get(), text.data(), text.size());
    // The NUL goes into the extra byte counted in size above. Without withNul that byte does not
    // exist, and writing it would itself overrun the buffer.
    if (withNul)
        copy[text.size()] = '\0';
    return copy;
}

/* ---- purse product records ---------------------------------------------- */

const std::string kLabel = "CARTEIRA DEMO   ";

/* Body of a purse card product; currency is inserted after flags2 in the
 * extended layout. */
std::string CardBody(const std::string &currency)
{
    // The pieces add up to 57 characters without a currency and 60 with the three digits of one.
    // The headers below and the offsets used with Patch depend on these widths, so a piece may
    // change its value but not its length.
    return "1A2B"
           "C3"
           "01"
           "02"
           "zz" +
           kLabel +
           "81"
           "zz"
           "3" +
           currency +
           "05"
           " 5000"
           "0F"
           "12345"
           "zzzzzzz"
           "030";
}

// After "NN" come two count digits. The basic count covers the body alone: 57. In the extended
// layout a type digit follows the count and is included in it, so the card product has 1 + 60 = 61
// with type '0', and the EMV product has 1 + 62 = 63 with type '1'.
const std::string kBasic = "NN57" + CardBody("");
const std::string kExtCard = "NN610" + CardBody("986");
// This layout has a 14-digit AID where the card product has its product code, debit file bytes and
// the fields around them; from the label on, the order is the same as in the extended card body.
const std::string kExtEmv = "NN631"
                            "A0000001234567" +
                            kLabel +
                            "81"
                            "zz"
                            "3"
                            "986"
                            "07"
                            "00100"
                            "0F"
                            "12345"
                            "zzzzzzz"
                            "005";

/* The product with guard bytes after it, all set to a filler first. */
struct GuardedProduct {
    PurseProduct product;
    // A byte array needs no alignment padding before it, so a write just past the product lands
    // here.
    unsigned char guard[16];
};

GuardedProduct Filled()
{
    GuardedProduct g;
    // Filling the product as well as the guard lets a test tell a field the parser left alone,
    // which still reads 0xA5 or 0xA5A5, from one it set to zero.
    memset(&g, 0xA5, sizeof g);
    return g;
}

bool GuardIntact(const GuardedProduct &g)
{
    for (unsigned char b : g.guard) {
        if (b != 0xA5)
            return false;
    }
    return true;
}

TEST(ParsePurseProduct, FieldsOfEachLayout)
{
    GuardedProduct g = Filled();
    // ASSERT rather than EXPECT, because the field checks below would only compare filler if the
    // parse had failed.
    ASSERT_EQ(0, iParsePurseProductIn(ExactCopy(kBasic).get(), 0, &g.product));
    EXPECT_EQ(PURSE_PRODUCT_CARD, g.product.kind);
    EXPECT_EQ(0x1A2B, g.product.productCode);
    EXPECT_EQ(0x01, g.product.debitFileByte);
    EXPECT_EQ(0x02, g.product.pinDebitFileByte);
    // The record has 16 label characters and no NUL among them, so the parser has to add the
    // terminator. Trailing blanks are part of the label and are kept.
    EXPECT_EQ(kLabel, std::string(g.product.label));
    EXPECT_EQ('\0', g.product.label[16]);
    EXPECT_EQ(0x81, g.product.flags);
    EXPECT_EQ(0x03, g.product.flags2);
    EXPECT_EQ(0x05, g.product.pinRule);
    EXPECT_EQ(5000u, g.product.pinThreshold); /* leading blank allowed */
    EXPECT_EQ(30, g.product.graceDays);
    EXPECT_EQ(0xA5A5, g.product.currencyCode); /* basic layout: left as it was */
    EXPECT_EQ(0xA5, g.product.aid[0]);
    EXPECT_TRUE(GuardIntact(g));

    g = Filled();
    ASSERT_EQ(0, iParsePurseProductIn(ExactCopy(kExtCard).get(), 1, &g.product));
    EXPECT_EQ(PURSE_PRODUCT_CARD, g.product.kind);
    EXPECT_EQ(0x1A2B, g.product.productCode);
    // Currency digits are read as decimal, giving 986, while the product code beside them is read
    // as hex, giving 0x1A2B.
    EXPECT_EQ(986, g.product.currencyCode);
    EXPECT_EQ(0x05, g.product.pinRule);
    EXPECT_EQ(30, g.product.graceDays);
    EXPECT_TRUE(GuardIntact(g));

    g = Filled();
    ASSERT_EQ(0, iParsePurseProductIn(ExactCopy(kExtEmv).get(), 1, &g.product));
    EXPECT_EQ(PURSE_PRODUCT_EMV, g.product.kind);
    // The 14 hex digits of the record pack into seven bytes, two digits each: "A0" gives 0xA0,
    // "67" gives 0x67.
    const uint8_t aid[7] = {0xA0, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67};
    EXPECT_EQ(0, memcmp(aid, g.product.aid, 7));
    EXPECT_EQ(0xA5A5, g.product.productCode); /* not in this layout */
    EXPECT_EQ(kLabel, std::string(g.product.label));
    EXPECT_EQ(986, g.product.currencyCode);
    EXPECT_EQ(0x07, g.product.pinRule);
    EXPECT_EQ(100u, g.product.pinThreshold);
    EXPECT_EQ(5, g.product.graceDays);
    EXPECT_TRUE(GuardIntact(g));

    /* Validation only. */
    EXPECT_EQ(0, iParsePurseProductIn(ExactCopy(kBasic).get(), 0, nullptr));
}

/* Replaces the characters at pos of a record. */
std::string Patch(std::string record, size_t pos, const std::string &with)
{
    // The replaced stretch is as long as the new text, so the record keeps its length and later
    // fields keep their offsets. That way a case breaks one field and not the count.
    return record.replace(pos, with.size(), with);
}

TEST(ParsePurseProduct, RefusedRecords)
{
    struct Case {
        const char *name;
        std::string record;
        int mode;
        int result;
    };
    // Two results are told apart: RECORD_TYPE when a readable count or type does not suit the
    // mode, RECORD when a character is wrong. Offsets count from the start of the record. In
    // kBasic the product code is at 4, the label at 16, the flags at 32, the threshold at 39 and
    // the grace days at 58. The type digit moves the extended card fields up by one, so its
    // currency is at 38, right after flags2 at 37.
    const Case cases[] = {
        {"BasicInExtendedMode", kBasic, 1, PP_RC_PARAM_RECORD_TYPE},
        {"ExtendedCardInBasicMode", kExtCard, 0, PP_RC_PARAM_RECORD_TYPE},
        {"ExtendedEmvInBasicMode", kExtEmv, 0, PP_RC_PARAM_RECORD_TYPE},
        {"TypeTwo", Patch(kExtCard, 4, "2"), 1, PP_RC_PARAM_RECORD_TYPE},
        {"TypeOneWithCardCount", Patch(kExtCard, 4, "1"), 1, PP_RC_PARAM_RECORD_TYPE},
        {"CountOff", Patch(kBasic, 2, "58"), 0, PP_RC_PARAM_RECORD_TYPE},
        {"NotN", Patch(kBasic, 0, "W"), 0, PP_RC_PARAM_RECORD},
        {"CountNotDecimal", Patch(kBasic, 2, "5x"), 0, PP_RC_PARAM_RECORD},
        {"LowerCaseProductCode", Patch(kBasic, 4, "1a2b"), 0, PP_RC_PARAM_RECORD},
        {"BadValidatedHex", Patch(kBasic, 8, "G0"), 0, PP_RC_PARAM_RECORD},
        {"BadDebitFileByte", Patch(kBasic, 10, "0-"), 0, PP_RC_PARAM_RECORD},
        {"BadFlags", Patch(kBasic, 32, "8g"), 0, PP_RC_PARAM_RECORD},
        {"BadFlags2", Patch(kBasic, 36, "x"), 0, PP_RC_PARAM_RECORD},
        {"BadCurrency", Patch(kExtCard, 38, "98A"), 1, PP_RC_PARAM_RECORD},
        {"BadThreshold", Patch(kBasic, 39, "50.00"), 0, PP_RC_PARAM_RECORD},
        {"BadValidatedDecimal", Patch(kBasic, 46, "1234x"), 0, PP_RC_PARAM_RECORD},
        {"BadGraceDays", Patch(kBasic, 58, "03-"), 0, PP_RC_PARAM_RECORD},
        {"BadEmvFlags", Patch(kExtEmv, 35, "G1"), 1, PP_RC_PARAM_RECORD},
        {"Empty", "", 0, PP_RC_PARAM_RECORD},
        {"HeaderOnlyExtended", "NN61", 1, PP_RC_PARAM_RECORD_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuardedProduct g = Filled();
        EXPECT_EQ(c.result, iParsePurseProductIn(ExactCopy(c.record).get(), c.mode, &g.product));
        // A refused record must not cause a write past the product either, so the guard is checked
        // whatever the result.
        EXPECT_TRUE(GuardIntact(g));
    }
    /* The AID of a type '1' product is not validated. */
    EXPECT_EQ(0, iParsePurseProductIn(ExactCopy(Patch(kExtEmv, 5, "a0??")).get(), 1, nullptr));
}

TEST(ParsePurseProduct, KeepsTheFieldsReadBeforeAFailure)
{
    GuardedProduct g = Filled();
    // Offset 32 holds the flags, which come after the label. The product code and label are
    // therefore already stored when the parser stops, while the flags and what follows them keep
    // the filler. A caller must not take a product as untouched just because the call failed.
    EXPECT_EQ(PP_RC_PARAM_RECORD,
              iParsePurseProductIn(ExactCopy(Patch(kBasic, 32, "8g")).get(), 0, &g.product));
    EXPECT_EQ(PURSE_PRODUCT_CARD, g.product.kind);
    EXPECT_EQ(0x1A2B, g.product.productCode);
    EXPECT_EQ(kLabel, std::string(g.product.label));
    EXPECT_EQ(0xA5, g.product.flags);
    EXPECT_EQ(0xA5A5u, g.product.graceDays);

    /* A wrong count or type leaves the product alone. */
    g = Filled();
    // In extended mode the count 57 is refused before anything is stored, so even kind still holds
    // the filler.
    EXPECT_EQ(PP_RC_PARAM_RECORD_TYPE,
              iParsePurseProductIn(ExactCopy(kBasic).get(), 1, &g.product));
    EXPECT_EQ(0xA5, g.product.kind);
}

TEST(ParsePurseProduct, CutAndOverlongRecords)
{
    /* Every cut of each layout fails. */
    struct Layout {
        std::string record;
        int mode;
    };
    for (const Layout &l : {Layout{kBasic, 0}, Layout{kExtCard, 1}, Layout{kExtEmv, 1}}) {
        // The loop stops one short of the full size, since the uncut record is valid. Each cut
        // ends in a NUL at the end of its buffer, so the parser has to stop there instead of
        // reading on for the fields it still expects.
        for (size_t n = 0; n < l.record.size(); n++) {
            SCOPED_TRACE("mode " + std::to_string(l.mode) + " cut at " + std::to_string(n));
            GuardedProduct g = Filled();
            EXPECT_NE(0, iParsePurseProductIn(ExactCopy(l.record.substr(0, n)).get(), l.mode,
                                              &g.product));
            EXPECT_TRUE(GuardIntact(g));
        }
    }
    /* A record that fills the whole 70-byte buffer with no NUL is read up
     * to the buffer's end only; what follows the last field is ignored. */
    const std::string full = kBasic + std::string(PURSE_PRODUCT_SIZE - kBasic.size(), '#');
    GuardedProduct g = Filled();
    EXPECT_EQ(0, iParsePurseProductIn(ExactCopy(full, false).get(), 0, &g.product));
    EXPECT_EQ(30, g.product.graceDays);
    // The leading "NN" is accepted, but the count that follows is "NN" too and not decimal, so the
    // result is RECORD and not RECORD_TYPE.
    const std::string junk(PURSE_PRODUCT_SIZE, 'N');
    EXPECT_EQ(PP_RC_PARAM_RECORD, iParsePurseProductIn(ExactCopy(junk, false).get(), 0, nullptr));
}

/* ---- card-range records ------------------------------------------------- */

struct RangeSpec {
    // The defaults leave both pattern lists empty; Sample() fills them in. Changing one member and
    // building the record again gives a count that still fits, so the case fails for the intended
    // field.
    std::string first = "0";
    std::string currency = "986"; /* extended layout only */
    std::string rangeCode = "01";
    std::vector<std::string> serviceCodes;
    std::string lengths = "1619";
    std::vector<std::string> prefixes;
};

/* A 'W' record whose count describes it. */
std::string RangeRecord(const RangeSpec &s, int mode)
{
    // The fixed fields, with the 'L' and the two lengths, take 37 characters in the basic layout
    // and 40 with the currency. Each service code adds 3 and each prefix 6, so the sample has 37 +
    // 2 * 3 + 2 * 6 = 55.
    std::string body = "0" + s.first +
                       "1A2B"
                       "0001" +
                       (mode ? s.currency : "") +
                       "00000"
                       "0000000"
                       "00000000" +
                       s.rangeCode;
    for (const std::string &p : s.serviceCodes)
        body += p;
    body += "L" + s.lengths;
    for (const std::string &p : s.prefixes)
        body += p;
    char count[8];
    // The count covers the body only, not the 'W' or its own three digits, and is zero-padded: 55
    // becomes "055".
    snprintf(count, sizeof count, "%03u", (unsigned)body.size());
    return "W" + std::string(count) + body;
}

RangeSpec Sample()
{
    RangeSpec s;
    s.serviceCodes = {"2XX", "6XX"};
    s.prefixes = {"990012", "9901XX"};
    return s;
}

TEST(ParseCardRange, FieldsOfEachLayout)
{
    /* The driver's sample range, as written in its records file. */
    const std::string sample = "W055001A2B000100000000000000000000012XX6XXL16199900129901XX";
    // Comparing the builder with a literal record keeps the other cases honest: a slip in
    // RangeRecord shows up here and not as a puzzling parser failure.
    EXPECT_EQ(RangeRecord(Sample(), 0), sample);
    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        CardRange r;
        memset(&r, 0xA5, sizeof r);
        ASSERT_EQ(0, iParseCardRangeIn(ExactCopy(RangeRecord(Sample(), mode)).get(), mode, &r));
        // The basic layout has no currency, yet the field reads 0 and not the filler, because this
        // parser clears the whole range first. The product parser leaves such a field as it was.
        EXPECT_EQ(mode ? 986 : 0, r.currencyCode);
        EXPECT_EQ(1, r.rangeCode);
        EXPECT_EQ(2, r.serviceCodeCount);
        // The patterns are compared by explicit length, as three and six characters, so the test
        // does not count on a NUL after each one. The first unused entry starts with a zero byte.
        EXPECT_EQ("2XX", std::string(r.serviceCodes[0], 3));
        EXPECT_EQ("6XX", std::string(r.serviceCodes[1], 3));
        EXPECT_EQ('\0', r.serviceCodes[2][0]);
        EXPECT_EQ(16, r.panLengthA);
        EXPECT_EQ(19, r.panLengthB);
        EXPECT_EQ(2, r.prefixCount);
        EXPECT_EQ("990012", std::string(r.prefixes[0], 6));
        EXPECT_EQ("9901XX", std::string(r.prefixes[1], 6));
        EXPECT_EQ('\0', r.prefixes[2][0]);
    }

    /* The most patterns there may be, in the longest record allowed. */
    RangeSpec most = Sample();
    most.serviceCodes.assign(10, "1XX");
    most.prefixes.assign(30, "12345X");
    const std::string longest = RangeRecord(most, 1);
    // 40 fixed characters, 10 * 3 for the service codes and 30 * 6 for the prefixes make a body of
    // 250; the 'W' and three count digits bring it to 254.
    EXPECT_EQ(254u, longest.size());
    CardRange r;
    ASSERT_EQ(0, iParseCardRangeIn(ExactCopy(longest).get(), 1, &r));
    EXPECT_EQ(10, r.serviceCodeCount);
    EXPECT_EQ(30, r.prefixCount);
}

TEST(ParseCardRange, RefusedRecords)
{
    RangeSpec noCodes = Sample();
    noCodes.serviceCodes.clear();
    RangeSpec onePrefix = noCodes; /* count 43: below the least */
    onePrefix.prefixes = {"990012"};
    RangeSpec elevenCodes = Sample();
    elevenCodes.serviceCodes.assign(11, "2XX");
    RangeSpec manyPrefixes = Sample();
    // 31 prefixes with the two service codes give a count of 37 + 6 + 186 = 229, which is still an
    // allowed count. The refusal therefore has to come from the limit on prefixes.
    manyPrefixes.prefixes.assign(31, "990012");
    RangeSpec ragged = Sample();
    // The second prefix has five characters, so the last stretch of the body is not a whole
    // pattern. RangeRecord counts it correctly at 54, which leaves the odd length as the only
    // fault.
    ragged.prefixes = {"990012", "9901X"};
    RangeSpec blankFirst = Sample();
    blankFirst.first = " ";
    RangeSpec lowerFirst = Sample();
    lowerFirst.first = "a";
    RangeSpec badRangeCode = Sample();
    badRangeCode.rangeCode = "0A";
    RangeSpec badLength = Sample();
    badLength.lengths = "16x9";
    RangeSpec badCurrency = Sample();
    badCurrency.currency = "98-";

    const std::string sample0 = RangeRecord(Sample(), 0);
    struct Case {
        const char *name;
        std::string record;
        int mode;
        int result;
    };
    // The count is checked against the limits of the mode before it is compared with the body:
    // "W251" has only 250 characters behind it and still gives RECORD_TYPE. A count within the
    // limits that does not fit the body, such as 054 or 056 for 55 characters, gives RECORD. The
    // basic sample in extended mode passes the count check, but the three extra currency digits
    // shift the later fields, so that "XX" of the first service code falls where the range code
    // should be.
    const Case cases[] = {
        {"NoServiceCodes", RangeRecord(noCodes, 0), 0, 0},
        {"BlankFirstField", RangeRecord(blankFirst, 0), 0, 0},
        {"CountBelowBasic", RangeRecord(onePrefix, 0), 0, PP_RC_PARAM_RECORD_TYPE},
        {"CountBelowExtended", RangeRecord(onePrefix, 1), 1, PP_RC_PARAM_RECORD_TYPE},
        {"CountAboveBasic", "W248" + std::string(248, '0'), 0, PP_RC_PARAM_RECORD_TYPE},
        {"CountAboveExtended", "W251" + std::string(250, '0'), 1, PP_RC_PARAM_RECORD_TYPE},
        {"NotW", Patch(sample0, 0, "X"), 0, PP_RC_PARAM_RECORD},
        {"CountNotDecimal", Patch(sample0, 1, "05x"), 0, PP_RC_PARAM_RECORD},
        {"CountShort", Patch(sample0, 1, "054"), 0, PP_RC_PARAM_RECORD},
        {"CountLong", Patch(sample0, 1, "056"), 0, PP_RC_PARAM_RECORD},
        {"LowerCaseFirstField", RangeRecord(lowerFirst, 0), 0, PP_RC_PARAM_RECORD},
        {"LowerCaseHex", Patch(sample0, 6, "1a2b"), 0, PP_RC_PARAM_RECORD},
        {"BadDecimal", Patch(sample0, 20, "x"), 0, PP_RC_PARAM_RECORD},
        {"BadRangeCode", RangeRecord(badRangeCode, 0), 0, PP_RC_PARAM_RECORD},
        {"BadCurrency", RangeRecord(badCurrency, 1), 1, PP_RC_PARAM_RECORD},
        {"BadPanLength", RangeRecord(badLength, 0), 0, PP_RC_PARAM_RECORD},
        {"ElevenServiceCodes", RangeRecord(elevenCodes, 0), 0, PP_RC_PARAM_RECORD},
        {"ThirtyOnePrefixes", RangeRecord(manyPrefixes, 0), 0, PP_RC_PARAM_RECORD},
        {"CharactersLeftOver", RangeRecord(ragged, 0), 0, PP_RC_PARAM_RECORD},
        {"BasicInExtendedMode", sample0, 1, PP_RC_PARAM_RECORD},
        {"Empty", "", 0, PP_RC_PARAM_RECORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CardRange r;
        // The filler proves that the clearing is done by the parser, even for records refused at
        // their first character.
        memset(&r, 0xA5, sizeof r);
        EXPECT_EQ(c.result, iParseCardRangeIn(ExactCopy(c.record).get(), c.mode, &r));
        if (c.result != 0) {
            /* Zeroed first: the prefixes are never reached. */
            EXPECT_EQ(0, r.prefixCount);
            EXPECT_EQ(0, r.prefixes[CARD_RANGE_PREFIXES - 1][0]);
        }
    }
}

TEST(ParseCardRange, CutAndOverlongRecords)
{
    for (int mode : {0, 1}) {
        const std::string record = RangeRecord(Sample(), mode);
        for (size_t n = 0; n < record.size(); n++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " cut at " + std::to_string(n));
            EXPECT_NE(0, iParseCardRangeIn(ExactCopy(record.substr(0, n)).get(), mode, nullptr));
        }
        /* A valid record followed by more text up to the buffer's end. */
        const std::string full = record + std::string(PURSE_RANGE_SIZE - record.size(), '9');
        EXPECT_EQ(PP_RC_PARAM_RECORD,
                  iParseCardRangeIn(ExactCopy(full, false).get(), mode, nullptr));
    }
}

/* ---- matching one range ------------------------------------------------- */

CardRange Parsed(const RangeSpec &s, int mode)
{
    CardRange r;
    // EXPECT is needed here: ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_EQ(0, iParseCardRangeIn(ExactCopy(RangeRecord(s, mode)).get(), mode, &r));
    return r;
}

TEST(CardRangeMatches, PanServiceCodeAndCurrency)
{
    RangeSpec noCodes = Sample();
    noCodes.serviceCodes.clear();
    RangeSpec anyLength = Sample();
    // Both lengths zero means that a PAN of any length will do. With only one of them zero, as in
    // "0013" below, the other is still enforced and a 16-digit PAN is refused.
    anyLength.lengths = "0000";
    RangeSpec lengthB = Sample();
    lengthB.lengths = "0013";
    const CardRange sample0 = Parsed(Sample(), 0);
    const CardRange sample1 = Parsed(Sample(), 1);

    const std::string pan16 = "9900120000000001";
    struct Case {
        const char *name;
        const CardRange range;
        int mode;
        std::string pan;
        const char *serviceCode;
        uint16_t currency;
        int match;
    };
    // The two lengths are alternatives and not the ends of a span: with 16 and 19, a PAN of 17
    // digits is refused. An 'X' in a pattern takes any digit, so "9901XX" accepts 990199 but not
    // 990200. A service code that is given must match a pattern, so a range without patterns
    // refuses it; with nullptr the check is skipped. In extended mode currency 0 matches any
    // range, and in basic mode the currency is not looked at.
    const Case cases[] = {
        {"Sample", sample0, 0, pan16, "201", 0, 1},
        {"SecondServiceCode", sample0, 0, pan16, "601", 0, 1},
        {"NoServiceCodeGiven", sample0, 0, pan16, nullptr, 0, 1},
        {"ServiceCodeNotInRange", sample0, 0, pan16, "101", 0, 0},
        {"ShortServiceCode", sample0, 0, pan16, "2", 0, 0},
        {"LengthB", sample0, 0, "9900120000000000001", "201", 0, 1},
        {"OtherLength", sample0, 0, "99001200000000001", "201", 0, 0},
        {"WildcardPrefix", sample0, 0, "9901990000000001", "201", 0, 1},
        {"NoPrefix", sample0, 0, "9902000000000001", "201", 0, 0},
        {"NoServiceCodePatterns", Parsed(noCodes, 0), 0, pan16, "201", 0, 0},
        {"NoPatternsNoCodeGiven", Parsed(noCodes, 0), 0, pan16, nullptr, 0, 1},
        {"AnyLengthShort", Parsed(anyLength, 0), 0, "9900121", "201", 0, 1},
        {"AnyLengthLong", Parsed(anyLength, 0), 0, pan16 + "0000", "201", 0, 1},
        {"PanShorterThanPrefix", Parsed(anyLength, 0), 0, "99001", "201", 0, 0},
        {"OnlyLengthBSet", Parsed(lengthB, 0), 0, "9900120000001", "201", 0, 1},
        {"OnlyLengthBOther", Parsed(lengthB, 0), 0, pan16, "201", 0, 0},
        {"SameCurrency", sample1, 1, pan16, "201", 986, 1},
        {"OtherCurrency", sample1, 1, pan16, "201", 840, 0},
        {"AnyCurrency", sample1, 1, pan16, "201", 0, 1},
        {"CurrencyIgnoredInBasicMode", sample0, 0, pan16, "201", 840, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A three-digit service code is copied without its NUL, so reading a fourth character
        // would overrun the buffer. A shorter one keeps the NUL, which is what tells the matcher
        // to stop.
        EXPECT_EQ(c.match,
                  iCardRangeMatches(&c.range, c.mode, ExactCopy(c.pan).get(),
                                    c.serviceCode
                                        ? ExactCopy(c.serviceCode, strlen(c.serviceCode) < 3).get()
                                        : nullptr,
                                    c.currency));
    }
}

/* ---- amount text -------------------------------------------------------- */

TEST(FormatPurseAmount, Formats)
{
    // Counting from 0, the format has the number of decimal places at 6, the decimal separator at
    // 7, a four-character symbol at 8, the thousands separator at 12 and the symbol position at
    // 13: '1' before, '2' after, '0' none. Here 123456 with two places becomes 1.234,56.
    const std::string before = "O009862,R$  .1";
    const std::string after = "O009862,EUR .2";
    struct Case {
        const char *name;
        std::string format;
        int withSymbol;
        uint32_t amount;
        int32_t length;
        std::string text;
    };
    // The length includes the NUL, so a length of 8 leaves seven characters, "R$   1.", and a
    // length of 1 leaves an empty text. The symbol keeps its padding and is set off by one more
    // blank, hence three blanks after "R$". Small amounts are padded to one integer digit: 1 gives
    // 0,01. A format too short to hold the fields gives the bare digits.
    const Case cases[] = {
        {"ZeroTwoPlaces", before, 0, 0, 17, "0,00"},
        {"ZeroSymbolBefore", before, 1, 0, 17, "R$   0,00"},
        {"OneCent", before, 0, 1, 17, "0,01"},
        {"Thousands", before, 1, 123456789, 20, "R$   1.234.567,89"},
        {"ThreeIntegerDigits", before, 0, 99999, 17, "999,99"},
        {"FourIntegerDigits", before, 0, 100000, 17, "1.000,00"},
        {"Largest", before, 1, 4294967295u, 20, "R$   42.949.672,95"},
        {"SymbolAfter", after, 1, 123456, 17, "1.234,56 EUR "},
        {"SymbolAfterNotWanted", after, 0, 123456, 17, "1.234,56"},
        {"NoSymbolPosition", "O009862,R$  .0", 1, 5, 17, "0,05"},
        {"NoPlaces", "O009860,R$  .1", 1, 1234567, 17, "R$   1.234.567"},
        {"NinePlaces", "O009869.    ,0", 0, 4294967295u, 17, "4.294967295"},
        {"CutToLength", before, 1, 123456789, 8, "R$   1."},
        {"LengthOne", before, 1, 5, 1, ""},
        {"FormatShort", "O0", 1, 1234, 17, "1234"},
        {"FormatEmpty", "", 1, 1234, 17, "1234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is sized to the length passed to the formatter, so text or a NUL written
        // beyond that length shows up in the guard check.
        testbytes::GuardedText out((size_t)c.length);
        vFormatPurseAmount(ExactCopy(c.format).get(), c.withSymbol, c.amount, c.length, out.data());
        EXPECT_EQ(c.text, out.Text());
        EXPECT_TRUE(out.GuardIntact());
    }

    /* A format that fills its 15 bytes with no NUL, and no room at all. */
    testbytes::GuardedText out(17);
    // The text has 15 characters and no NUL; the last one, 'X', has no effect on the result.
    vFormatPurseAmount(ExactCopy("O009862,R$  .1X", false).get(), 1, 250, 17, out.data());
    EXPECT_EQ("R$   2,50", out.Text());
    testbytes::GuardedText none(0);
    // With length 0 there is no room even for the NUL, so nothing at all may be written.
    vFormatPurseAmount(before.c_str(), 1, 250, 0, none.data());
    EXPECT_TRUE(none.Untouched());
}

} // namespace
