/*
 * random_posix.cpp - bytes from the kernel's random source (getrandom) on
 * POSIX systems.
 */
#include "platform/platform.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

int iPlatRandom(uint8_t *out, uint32_t length)
{
    uint32_t done = 0;

    if (out == nullptr)
        return length == 0 ? 0 : -2;
    while (done < length) {
        ssize_t got = getrandom(out + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            memset(out, 0, length);
            return -2;
        }
        done += (uint32_t)got;
    }
    return 0;
}
