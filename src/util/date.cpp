/*
 * date.cpp - card and terminal dates as seconds since 1 January 1970
 * 00:00, without time zone, in unsigned 32-bit arithmetic (exact for the
 * years 1970 to 2099). DATE_INVALID marks a field that is out of range.
 */
#include "util/util.h"

#include <stddef.h>
#include <stdio.h>

#define SECONDS_PER_DAY 86400u

/* A field value is capped here so that a long run of one format letter
 * cannot overflow; any capped value is out of range anyway. */
#define FIELD_CAP 100000

// February stands here with 28 days; code that uses the table must handle leap years itself.
static const int s_monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static int iMonthLastDay(int month, int year)
{
    if (month == 2) {
        // From 1970 to 2099 every year divisible by 4 is a leap year, 2000 included, so no century
        // rule is needed.
        return (year % 4 == 0) ? 29 : 28;
    }
    if (month >= 1 && month <= 12) {
        return s_monthDays[month - 1];
    }
    return 30;
}

// Adds up whole days and then the time of day. For 1 March 2024: 31 + 29 days of earlier months,
// 54 * 365 for the years and 13 leap days make 19783 days, or 1709251200 seconds. The fields are
// not checked here.
uint32_t ulDateFieldsToSeconds(int yearOffset, int month, int day, int hour, int minute, int second)
{
    const int year = 1970 + yearOffset;
    int64_t days = (int64_t)day - 1;
    for (int m = 1; m < month && m <= 12; m++) {
        days += (m == 2) ? ((year % 4 == 0) ? 29 : 28) : s_monthDays[m - 1];
    }
    /* Leap years from 1970 up to the year before: 1972, 1976, ... */
    int64_t leapDays = 0;
    if (yearOffset > 0) {
        const int64_t lastYear = (int64_t)year - 1;
        // Counts only leap years already over; the current year's 29 February comes from the month
        // loop. For 2024 this is 505 - 492 = 13, for 1972 it is 0.
        leapDays = lastYear / 4 - 1969 / 4;
    }
    const int64_t total = days * SECONDS_PER_DAY + (int64_t)hour * 3600 + (int64_t)minute * 60 +
                          second + (int64_t)yearOffset * 365 * SECONDS_PER_DAY +
                          leapDays * SECONDS_PER_DAY;
    /* Wraps modulo 2^32 outside the exact range, as 32-bit arithmetic does. */
    return (uint32_t)(uint64_t)total;
}

uint32_t ulDateToSeconds(const char *text, const char *format, int endOfPeriod)
{
    int year = 0, yearDigits = 0;
    // -1 means the format has no such field, which keeps it apart from a real 0: a month of 00 is
    // refused, a missing one gets a default.
    int month = -1, day = -1, hour = -1, minute = -1, second = -1;

    if (text == nullptr || format == nullptr) {
        return DATE_INVALID;
    }
    for (int i = 0; format[i] != '\0'; i++) {
        const char c = text[i];
        // The NUL of a text shorter than the format also fails this test, so reading stops there.
        // Characters after the format's end are ignored.
        if (c < '0' || c > '9') {
            return DATE_INVALID;
        }
        const int digit = c - '0';
        int *field = nullptr;
        switch (format[i]) {
        case 'Y':
            field = &year;
            yearDigits++;
            break;
        case 'M':
            field = &month;
            break;
        case 'D':
            field = &day;
            break;
        case 'h':
            field = &hour;
            break;
        case 'm':
            field = &minute;
            break;
        case 's':
            field = &second;
            break;
        default:
            break; /* the digit is consumed unused */
        }
        if (field != nullptr) {
            const int sofar = (*field < 0) ? 0 : *field;
            *field = (sofar >= FIELD_CAP) ? FIELD_CAP : sofar * 10 + digit;
        }
    }

    if ((day >= 0 && (day < 1 || day > 31)) || (month >= 0 && (month < 1 || month > 12)) ||
        (hour >= 0 && hour > 23) || (minute >= 0 && minute > 59) || (second >= 0 && second > 59)) {
        return DATE_INVALID;
    }

    // Two-digit years 00 to 49 become 2000 to 2049 and 70 to 99 become 1970 to 1999. For 50 to 69
    // the result is 0, not DATE_INVALID, which is kept for bad characters and fields out of range.
    if (yearDigits == 2) {
        if (year <= 49) {
            year += 2000;
        } else if (year >= 70) {
            year += 1900;
        } else {
            return 0;
        }
    } else if (yearDigits == 4) {
        if (year < 1970) {
            return 0;
        }
    } else {
        return 0;
    }

    if (day < 0) {
        // Needs the full year, so it must follow the century step: "2402" as YYMM with endOfPeriod
        // gives 29 February 2024.
        day = endOfPeriod ? iMonthLastDay(month, year) : 1;
    }
    if (month < 0) {
        month = endOfPeriod ? 12 : 1;
    }
    return ulDateFieldsToSeconds(year - 1970, month, day, hour < 0 ? 0 : hour,
                                 minute < 0 ? 0 : minute, second < 0 ? 0 : second);
}

// Date A is taken at the start of its period and B at the end, plus the grace days. A of 240301
// (YYMMDD) is after B of 2402 (YYMM) with no grace; with graceDays 1 both are equal and the result
// is 0.
int iIsDateAfter(const char *dateA, const char *formatA, const char *dateB, const char *formatB,
                 int graceDays)
{
    const uint32_t a = ulDateToSeconds(dateA, formatA, 0);
    const uint32_t b = ulDateToSeconds(dateB, formatB, 1) + (uint32_t)graceDays * SECONDS_PER_DAY;
    return a > b ? 1 : 0;
}

void vSecondsToDateText(uint32_t seconds, char *out, uint32_t size)
{
    if (out == nullptr || size == 0) {
        return;
    }
    uint32_t days = seconds / SECONDS_PER_DAY;
    const uint32_t rest = seconds % SECONDS_PER_DAY;
    int year = 1970;
    // Takes off whole years, then whole months, until the rest is a zero-based day of the month.
    // 19783 days lose 19723 up to 2024, then 31 and 29, leaving 0 in March: the 1st.
    for (;;) {
        const uint32_t yearDays = (year % 4 == 0) ? 366u : 365u;
        if (days < yearDays) {
            break;
        }
        days -= yearDays;
        year++;
    }
    int month = 1;
    while (month < 12 && days >= (uint32_t)iMonthLastDay(month, year)) {
        days -= (uint32_t)iMonthLastDay(month, year);
        month++;
    }
    // The full text takes 20 bytes with its NUL; a smaller size cuts it but still ends it.
    snprintf(out, size, "%04d-%02d-%02d %02u:%02u:%02u", year, month, (int)days + 1,
             (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
}
