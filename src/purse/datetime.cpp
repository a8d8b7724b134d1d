/*
 * datetime.cpp - the 28-bit packed date and time that the purse log
 * entries and the debit data of the EMV purse carry: day, month, the
 * year's last two digits, hour and minute in fields of 5, 4, 7, 5 and 7
 * bits, from a "YYYYMMDDhhmmss" text.
 */
#include "purse/purse.h"

#include <stddef.h>

#include "util/util.h"

#define PACKED_MASK 0x0FFFFFFFu

/* The number of two digits at a position; 0 when either is no digit. */
static uint32_t ulPair(const char *text, int position)
{
    uint32_t value = 0;
    if (!iDigitsToNum(text + position, 2, &value))
        return 0;
    return value;
}

uint32_t ulPackDateTime(const char *dateTime)
{
    if (dateTime == nullptr)
        return 0;
    /* A text cut before the minutes packs to nothing. */
    for (int i = 0; i < 12; i++)
        if (dateTime[i] == '\0')
            return 0;
    const uint32_t year = ulPair(dateTime, 2);
    const uint32_t month = ulPair(dateTime, 4);
    const uint32_t day = ulPair(dateTime, 6);
    const uint32_t hour = ulPair(dateTime, 8);
    const uint32_t minute = ulPair(dateTime, 10);
    return (day << 23 | month << 19 | year << 12 | hour << 7 | minute) & PACKED_MASK;
}
