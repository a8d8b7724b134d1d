/*
 * test_date.cpp - card and terminal dates in seconds since 1970. The
 * expected numbers are calendar dates in UTC worked out independently.
 */
#include <gtest/gtest.h>

#include "util/util.h"

namespace
{

TEST(DateToSeconds, FormatsFieldsAndPeriods)
{
    struct {
        const char *text, *format;
        int end;
        uint32_t expected;
    } cases[] = {
        {"0312", "YYMM", 1, 1072828800u}, /* 31 Dec 2003 */
        {"0312", "YYMM", 0, 1070236800u}, /* 1 Dec 2003 */
        {"0402", "YYMM", 1, 1078012800u}, /* 29 Feb 2004 */
        {"0302", "YYMM", 1, 1046390400u}, /* 28 Feb 2003 */
        {"20040101", "YYYYMMDD", 0, 1072915200u},
        {"20040101", "YYYYMMDD", 1, 1072915200u}, /* a day has no later end */
        {"0304", "MMYY", 1, 1080691200u},         /* 31 Mar 2004 */
        {"040231", "YYMMDD", 0, 1078185600u},     /* day not checked against the month */
        {"041206", "YYXXMM", 0, 1086048000u},     /* other letters eat a digit */
        {"04", "YY", 1, 1104364800u},             /* 30 Dec: day 30 without a month */
        {"04", "YY", 0, 1072915200u},
        {"491231", "YYMMDD", 0, 2524521600u}, /* 49 is 2049 */
        {"991231", "YYMMDD", 0, 946598400u},  /* 99 is 1999 */
        {"700101", "YYMMDD", 0, 0u},
        {"20040101235959", "YYYYMMDDhhmmss", 0, 1073001599u},
        {"550101", "YYMMDD", 0, 0u}, /* 50 to 69: no year */
        {"690101", "YYMMDD", 0, 0u},
        {"19691231", "YYYYMMDD", 0, 0u},
        {"4", "Y", 0, 0u}, /* one year digit */
        {"123", "YYY", 0, 0u},
        {"0101", "MMDD", 0, 0u},               /* no year digits */
        {"031301", "YYMMDD", 0, DATE_INVALID}, /* month 13 */
        {"030001", "YYMMDD", 0, DATE_INVALID}, /* month 0 */
        {"030132", "YYMMDD", 0, DATE_INVALID}, /* day 32 */
        {"030100", "YYMMDD", 0, DATE_INVALID}, /* day 0 */
        {"551301", "YYMMDD", 0, DATE_INVALID}, /* range check comes before the year */
        {"2004010124", "YYYYMMDDhh", 0, DATE_INVALID},
        {"200401012360", "YYYYMMDDhhmm", 0, DATE_INVALID},
        {"20040101235960", "YYYYMMDDhhmmss", 0, DATE_INVALID},
        {"03A2", "YYMM", 1, DATE_INVALID},   /* not a digit */
        {"03", "YYMM", 1, DATE_INVALID},     /* text shorter than the format */
        {"04-06", "YY-MM", 0, DATE_INVALID}, /* every position must be a digit */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, ulDateToSeconds(c.text, c.format, c.end))
            << c.text << " as " << c.format << (c.end ? " (end)" : "");
    }
}

TEST(DateFieldsToSeconds, Calendar)
{
    struct {
        int yearOffset, month, day, hour, minute, second;
        uint32_t expected;
    } cases[] = {
        {0, 1, 1, 0, 0, 0, 0u},
        {30, 2, 29, 0, 0, 0, 951782400u}, /* 29 Feb 2000 */
        {34, 3, 1, 0, 0, 0, 1078099200u}, /* after a leap February */
        {33, 3, 1, 0, 0, 0, 1046476800u},
        {129, 12, 31, 23, 59, 59, 4102444799u}, /* last second of 2099 */
        {2, 12, 31, 0, 0, 0, 94608000u},        /* 1972 is a leap year */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected,
                  ulDateFieldsToSeconds(c.yearOffset, c.month, c.day, c.hour, c.minute, c.second))
            << 1970 + c.yearOffset << "-" << c.month << "-" << c.day;
    }
}

TEST(IsDateAfter, StartAgainstEndWithGrace)
{
    struct {
        const char *a, *formatA, *b, *formatB;
        int grace;
        int expected;
    } cases[] = {
        {"20040101", "YYYYMMDD", "0312", "YYMM", 0, 1},
        {"20031231", "YYYYMMDD", "0312", "YYMM", 0, 0}, /* same day is not after */
        {"20040105", "YYYYMMDD", "0312", "YYMM", 5, 0},
        {"20040106", "YYYYMMDD", "0312", "YYMM", 5, 1},
        {"200401", "YYYYMM", "0312", "YYMM", 0, 1}, /* first day of the month */
        {"200312", "YYYYMM", "0312", "YYMM", 0, 0},
        {"20040101", "YYYYMMDD", "1203", "MMYY", 0, 1},
        {"20031231", "YYYYMMDD", "1203", "MMYY", 0, 0},
        {"2004AB01", "YYYYMMDD", "0312", "YYMM", 0, 1}, /* invalid A is the largest date */
        /* b plus the grace wraps modulo 2^32 and ends below a. */
        {"20040101", "YYYYMMDD", "0312", "YYMM", 40000, 1},
        {"20040101", "YYYYMMDD", "0312", "YYMM", 30000, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, iIsDateAfter(c.a, c.formatA, c.b, c.formatB, c.grace))
            << c.a << " after " << c.b << " + " << c.grace;
    }
}

} // namespace

TEST(SecondsToDateText, CalendarAndClock)
{
    struct Case {
        uint32_t seconds;
        const char *want;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {ulDateFieldsToSeconds(2024 - 1970, 2, 29, 23, 59, 59), "2024-02-29 23:59:59"},
        {ulDateFieldsToSeconds(2024 - 1970, 3, 1, 0, 0, 0), "2024-03-01 00:00:00"},
        {ulDateFieldsToSeconds(2023 - 1970, 12, 31, 12, 5, 9), "2023-12-31 12:05:09"},
        {ulDateFieldsToSeconds(2026 - 1970, 12, 25, 16, 11, 1), "2026-12-25 16:11:01"},
        {ulDateFieldsToSeconds(2099 - 1970, 12, 31, 23, 59, 59), "2099-12-31 23:59:59"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        char out[20];
        vSecondsToDateText(c.seconds, out, sizeof out);
        EXPECT_STREQ(c.want, out);
    }
    char shortBuffer[11];
    vSecondsToDateText(0, shortBuffer, sizeof shortBuffer);
    EXPECT_STREQ("1970-01-01", shortBuffer);
}
