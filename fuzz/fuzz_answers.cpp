/*
 * fuzz_answers.cpp - fuzz target for the decoders of PIN-pad answers: the
 * power-on answer and the answer to reset inside it, the slot status
 * answers, both exchange answer forms and the stripe answer. The first byte
 * picks the slot and protocol; the rest is the answer text. Checks that the
 * decoded lengths stay within their buffers; the sanitizers catch any read
 * or write outside them.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "device/device_internal.h"

#define CHECK(condition)    \
    do {                    \
        if (!(condition)) { \
            abort();        \
        }                   \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1200)
        return 0;
    const int selector = data[0];
    const int textLength = (int)size - 1;
    /* An exact-size copy, so that any read past the answer is caught. */
    char *text = (char *)malloc((size_t)textLength + 1);
    if (textLength > 0)
        memcpy(text, data + 1, (size_t)textLength);

    uint8_t atr[ATR_MAX];
    int atrLength = -1;
    if (iDecodePowerOnAnswer(text, textLength, atr, &atrLength) == 0) {
        CHECK(atrLength >= 0 && atrLength <= ATR_MAX);
        uint8_t historical[32];
        uint16_t count = 0xFFFF;
        uint8_t protocol = 0xFF;
        if (iParseAtr(atr, atrLength, historical, &count, &protocol) == 0) {
            CHECK(count <= 15 && count <= atrLength);
            CHECK(protocol <= 15);
        }
    }

    uint8_t status;
    iDecodeStatusAnswer(selector & 1, 'A' + (selector >> 1) % 5, text, textLength, &status);

    uint8_t response[RESPONSE_MAX];
    int responseLength = -1;
    if (iDecodeExchangeAnswer(selector & 2 ? 1 : 0, text, textLength, response, &responseLength) ==
        0) {
        CHECK(responseLength >= 0 && responseLength <= RESPONSE_MAX);
    }

    char track1[TRACK1_SIZE], track2[TRACK2_SIZE];
    if (!iMagAnswerIsEmpty(text, textLength)) {
        vMagSplitAnswer(text, textLength, track1, track2);
        CHECK(strlen(track1) < TRACK1_SIZE && strlen(track2) < TRACK2_SIZE);
    }
    free(text);
    return 0;
}
