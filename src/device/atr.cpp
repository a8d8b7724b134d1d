/*
 * atr.cpp - iParseAtr: the historical bytes and the protocol of an answer
 * to reset. The interface bytes are walked as ISO/IEC 7816-3 lays them out:
 * the high half of T0 and of each TDi announces TAi+1, TBi+1, TCi+1 and
 * TDi+1; the protocol is the low half of the last TDi. Every announced byte
 * and the historical bytes must lie inside the answer.
 */
#include <string.h>

#include "device/device.h"

int iParseAtr(const uint8_t *atr, int length, uint8_t *historical, uint16_t *historicalCount,
              uint8_t *protocol)
{
    if (atr == 0 || length < 2)
        return -1;
    if (atr[0] != 0x3B && atr[0] != 0x3F)
        return -1;
    int count = atr[1] & 0x0F;
    uint8_t indicator = atr[1];
    uint8_t lastProtocol = 0;
    int at = 2;
    for (;;) {
        /* TA, TB, TC of this group. */
        for (uint8_t bit = 0x10; bit <= 0x40; bit = (uint8_t)(bit << 1)) {
            if (indicator & bit) {
                if (at >= length)
                    return -1;
                at++;
            }
        }
        if (!(indicator & 0x80))
            break;
        if (at >= length)
            return -1;
        indicator = atr[at++];
        lastProtocol = indicator & 0x0F;
    }
    if (count > length - at)
        return -1;
    memcpy(historical, atr + at, (size_t)count);
    *historicalCount = (uint16_t)count;
    *protocol = lastProtocol;
    return 0;
}
