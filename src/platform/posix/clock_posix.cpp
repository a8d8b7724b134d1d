/*
 * clock_posix.cpp - milliseconds from the monotonic clock, sleeping, and the
 * local calendar time on POSIX systems.
 */
#include "platform/platform.h"

#include <errno.h>
#include <time.h>

uint32_t ulPlatTicks(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void vPlatSleep(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t ulPlatCalendarSeconds(void)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return (uint32_t)(now + local.tm_gmtoff);
}
