/*
 * random_win32.cpp - bytes from the system's random number generator on
 * Windows (RtlGenRandom of advapi32, present since Windows XP, so the DLL
 * needs no newer system library).
 */
#include <windows.h>

#include <string.h>

#include "platform/platform.h"

/* RtlGenRandom is exported by advapi32 under this name. */
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

/* Largest request handed to the system in one call. */
#define RANDOM_CHUNK 0x10000u

int iPlatRandom(uint8_t *out, uint32_t length)
{
    uint32_t done = 0;

    if (out == nullptr)
        return length == 0 ? 0 : -2;
    while (done < length) {
        uint32_t chunk = length - done < RANDOM_CHUNK ? length - done : RANDOM_CHUNK;
        if (!SystemFunction036(out + done, (ULONG)chunk)) {
            memset(out, 0, length);
            return -2;
        }
        done += chunk;
    }
    return 0;
}
