/*
 * scripted_reader.cpp - the scripted PIN pad of the card flow fuzz
 * targets: the card reader they install on the card channel, and
 * stand-ins for the device exports, the menu, the PIN pad's VERIFY, the
 * key waits and the clock, answering from the fuzzer's input.
 */
#include "scripted_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "card/channel.h"
#include "device/device.h"
#include "session/session.h"
#include "padlink.h"
#include "platform/platform.h"

FuzzReader g_fuzzReader;

/* The slots' state, which the device layer keeps in the library. */
SlotEntry g_slotTable[SLOT_COUNT];

/* The card reader of the script: every command on either slot gets the
 * next answer. */
static int iFuzzTransmit(void *context, int slot, const uint8_t *command, int commandLength,
                         uint8_t *answer, int *answerLength)
{
    const uint8_t *next;
    int length;

    (void)context;
    if (slot < 0 || slot > 1 || commandLength < 4 || command == nullptr || answer == nullptr)
        return PP_RC_INVALID_ARG;
    if (!iFuzzNextAnswer(&next, &length))
        return PP_RC_CARD_ERROR;
    if (length > *answerLength)
        return PP_RC_INVALID_ARG;
    memcpy(answer, next, (size_t)length);
    *answerLength = length;
    return 0;
}

static const CardReader s_fuzzCardReader = {nullptr, iFuzzTransmit};

/* This build has no PIN pad: no card answers until a target starts its
 * script. */
const CardReader *pCardDefaultReader(void)
{
    return nullptr;
}

void vFuzzReaderStart(const uint8_t *data, size_t size)
{
    memset(&g_fuzzReader, 0, sizeof g_fuzzReader);
    g_fuzzReader.data = data;
    g_fuzzReader.size = size;
    vCardReaderUse(&s_fuzzCardReader);
}

int iFuzzNextAnswer(const uint8_t **answer, int *length)
{
    FuzzReader *r = &g_fuzzReader;
    if (r->at >= r->size)
        return 0;
    int n = r->data[r->at++];
    if ((size_t)n > r->size - r->at)
        n = (int)(r->size - r->at);
    *answer = r->data + r->at;
    *length = n;
    r->at += (size_t)n;
    return 1;
}

void vFuzzTakeCardHistorical(void)
{
    const uint8_t *answer;
    int length;
    if (!iFuzzNextAnswer(&answer, &length))
        return;
    if (length > (int)sizeof g_fuzzReader.cardHistorical)
        length = (int)sizeof g_fuzzReader.cardHistorical;
    memcpy(g_fuzzReader.cardHistorical, answer, (size_t)length);
    g_fuzzReader.cardHistoricalCount = (uint8_t)length;
}

/* ---- stand-ins for the platform and the device exports ------------------ */

/* Pauses after wrong-PIN screens cost nothing here. */
void vPlatSleep(uint32_t) {}

uint32_t ulPlatTicks(void)
{
    return 0;
}

uint32_t ulPlatCalendarSeconds(void)
{
    return 0;
}

int iConnectionIsOpen(void)
{
    return 1;
}

extern "C" ResultCode PP_STDCALL PP_iDisplay(const char *)
{
    return 0;
}

/* A wait of 0 seconds finds no key; any longer wait gets the confirm key. */
extern "C" ResultCode PP_STDCALL PP_iWaitKey(int16_t seconds, PP_AbortCallback)
{
    if (seconds == 0)
        return PP_RC_TIMEOUT;
    return PP_KEY_CONFIRM;
}

extern "C" ResultCode PP_STDCALL PP_iMagCardWait(int16_t, PP_AbortCallback)
{
    return PP_RC_TIMEOUT;
}

extern "C" ResultCode PP_STDCALL PP_iMagCardRead(int16_t, int16_t, char *)
{
    return PP_RC_NO_MAG_DATA;
}

extern "C" ResultCode PP_STDCALL PP_iSCPower(int16_t slot, int16_t mode)
{
    (void)mode;
    return slot == 0 || slot == 1 ? 0 : PP_RC_INVALID_ARG;
}

extern "C" ResultCode PP_STDCALL PP_iSCGetCapabilities(int16_t slot, int16_t tag, uint16_t *length,
                                                       uint8_t *value)
{
    if (tag == PP_CAP_PROTOCOL) {
        value[0] = slot == 0 && g_fuzzReader.cardT1 ? 1 : 0;
        *length = 1;
        return 0;
    }
    if (tag == PP_CAP_HISTORICAL && slot == 0) {
        memcpy(value, g_fuzzReader.cardHistorical, g_fuzzReader.cardHistoricalCount);
        *length = g_fuzzReader.cardHistoricalCount;
        return 0;
    }
    if ((tag == PP_CAP_PRESENCE || tag == PP_CAP_ACTIVITY) && slot == 0) {
        value[0] = g_fuzzReader.cardGone ? 0 : 1;
        *length = 1;
        return 0;
    }
    if (tag == PP_CAP_HISTORICAL) {
        static const uint8_t iso[15] = {0x80, 0x31, 0x80, 0x65, 0xB0, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x83, 0x91, 0x00};
        int count = g_fuzzReader.isoSam ? 15 : 12;
        memcpy(value, iso, (size_t)count);
        *length = (uint16_t)count;
        return 0;
    }
    *length = 0;
    return 0;
}

int iMenuSelect(MenuItem *items, int16_t count, int16_t, PP_AbortCallback, uint8_t *identifier)
{
    if (items == NULL || count <= 0 || identifier == NULL)
        return PP_RC_INVALID_ARG;
    *identifier = items[g_fuzzReader.menuPick % count].identifier;
    return 0;
}

extern "C" ResultCode PP_STDCALL PP_iRemoveCard(const char *, int16_t)
{
    return 0;
}

/* The PIN pad's VERIFY: the card's status word is the next answer. */
int iPinpadVerifyPin(int slot, const char *, int16_t, const uint8_t header[4], uint8_t,
                     PP_AbortCallback, uint8_t sw[2])
{
    const uint8_t *answer;
    int length;

    if (slot != 0 || header == NULL)
        return PP_RC_INVALID_ARG;
    if (!iFuzzNextAnswer(&answer, &length))
        return PP_RC_CANCELLED;
    sw[0] = length > 0 ? answer[0] : 0x6F;
    sw[1] = length > 1 ? answer[1] : 0x00;
    return 0;
}
