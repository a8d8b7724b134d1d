/*
 * clock_win32.cpp - tick count, sleeping and the local calendar time on
 * Windows.
 */
#include <windows.h>

#include "platform/platform.h"

uint32_t ulPlatTicks(void)
{
    return GetTickCount();
}

void vPlatSleep(uint32_t ms)
{
    Sleep(ms);
}

/* Days from 1 January 1970 to the given date of the proleptic Gregorian
 * calendar (month 1 to 12). */
static int32_t lDaysFromEpoch(int32_t year, uint32_t month, uint32_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int32_t era = (year >= 0 ? year : year - 399) / 400;
    const uint32_t yearOfEra = static_cast<uint32_t>(year - era * 400);
    const uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int32_t>(dayOfEra) - 719468;
}

uint32_t ulPlatCalendarSeconds(void)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    const int32_t days = lDaysFromEpoch(now.wYear, now.wMonth, now.wDay);
    return static_cast<uint32_t>(days) * 86400u + now.wHour * 3600u + now.wMinute * 60u +
           now.wSecond;
}
