/*
 * sam.cpp - the security module in slot 1: its state, power-up with the
 * identification of its kind, and the two transports that carry its
 * commands.
 *
 * The transports go through the card channel and are the only place where
 * the SAM's status bytes are turned into result codes, through a status
 * table for each kind: transport A for the proprietary SAM (class 0x01,
 * the answer length is known in advance), transport B for the ISO SAM
 * (class 0x00, with the channel's T=0 re-send and GET RESPONSE rules).
 */
#include "sam/sam.h"

#include <string.h>

#include "card/channel.h"
#include "device/device.h"
#include "padlink.h"
#include "util/util.h"

/* Answer to reset of an ISO SAM: 15 historical bytes, the last three
 * 0x83 0x9n 0x00. */
#define SAM_ISO_HISTORICAL_COUNT 15
/* Room for the historical bytes the slot table keeps. */
#define SAM_HISTORICAL_BUFFER 32
/* The FCI template's contents asked for at identification. */
#define SAM_FCI_MAX 64
#define SAM_SELECT_BY_KIND 4
#define SAM_TAG_FCI_PROPRIETARY 0xA5
#define SAM_TAG_IDENTIFIER 0xDF50

/* The proprietary SAM's status words: 0x90 with any second byte, and
 * 6A80 (refused, on an answer of the status alone); any other is a
 * failure. */
static const CardStatusRow s_samStatus[] = {
    {0x90, 0x00, 1, PP_RC_OK},
    {0x6A, 0x80, 0, PP_RC_SAM_REFUSED},
};

/* The ISO SAM's: 0x90 any, 0x63 any (verification refused); any other is
 * a failure. */
static const CardStatusRow s_samIsoStatus[] = {
    {0x90, 0x00, 1, PP_RC_OK},
    {0x63, 0x00, 1, PP_RC_SAM_REFUSED},
};

SamState g_samState = {};

int iSamExchange(int slot, int commandLength, const uint8_t *command, int expectedLength,
                 uint8_t *answer)
{
    uint8_t raw[CARD_ANSWER_MAX];
    int rawLength = 0;

    if (command == nullptr || commandLength < 0 || expectedLength < 0 ||
        expectedLength > CARD_ANSWER_MAX - 2 || (expectedLength > 0 && answer == nullptr))
        return PP_RC_INVALID_ARG;

    int iResult = iCardTransmit(slot, command, commandLength, 0, raw, &rawLength);
    if (iResult == PP_RC_READER_STATUS3 || iResult == PP_RC_READER_STATUS4 ||
        iResult == PP_RC_CARD_ERROR || iResult == CARD_RC_ANSWER_TOO_LONG)
        return PP_RC_SAM_FAILURE;
    if (iResult != PP_RC_OK)
        return iResult;
    if (rawLength < 2)
        return PP_RC_SAM_FAILURE;

    iResult = iCardStatusResult(s_samStatus, CARD_STATUS_ROWS(s_samStatus), raw[rawLength - 2],
                                raw[rawLength - 1], PP_RC_SAM_FAILURE);
    if (iResult == PP_RC_SAM_REFUSED)
        return rawLength == 2 ? PP_RC_SAM_REFUSED : PP_RC_SAM_FAILURE;
    if (iResult != PP_RC_OK || rawLength != expectedLength + 2)
        return PP_RC_SAM_FAILURE;
    if (answer != nullptr)
        memcpy(answer, raw, (size_t)rawLength);
    return PP_RC_OK;
}

int iSamIsoExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer)
{
    uint8_t raw[CARD_ANSWER_MAX];
    int rawLength = 0;

    if (answerLength == nullptr)
        return PP_RC_INVALID_ARG;
    int capacity = *answerLength;
    *answerLength = 0;
    if (command == nullptr || answer == nullptr || commandLength < 1)
        return PP_RC_INVALID_ARG;

    if (iCardTransmit(SAM_SLOT, command, commandLength, CARD_T0_RULES, raw, &rawLength) != PP_RC_OK)
        return PP_RC_SAM_FAILURE;
    if (rawLength < 2)
        return PP_RC_SAM_FAILURE;
    int iResult = iCardStatusResult(s_samIsoStatus, CARD_STATUS_ROWS(s_samIsoStatus),
                                    raw[rawLength - 2], raw[rawLength - 1], PP_RC_SAM_FAILURE);
    if (iResult != PP_RC_OK)
        return iResult;
    if (rawLength > capacity)
        return PP_RC_SAM_FAILURE;
    memcpy(answer, raw, (size_t)rawLength);
    *answerLength = rawLength - 2;
    return PP_RC_OK;
}

/* Identifies an ISO SAM from the FCI of its selected file: samId becomes
 * the first two bytes of 0xDF50 in the FCI proprietary template. */
static int iSamIsoIdentify(SamState *sam)
{
    uint8_t fci[SAM_FCI_MAX];
    int fciLength = 0;
    const uint8_t *proprietary = nullptr;
    const uint8_t *identifier = nullptr;
    int16_t sLength = 0;
    int iResult;

    iResult = iSamIsoSelect(SAM_SELECT_BY_KIND, nullptr, 0, (int)sizeof(fci), 1, &fciLength, fci);
    if (iResult != PP_RC_OK)
        return iResult;
    if (iTlvFind(SAM_TAG_FCI_PROPRIETARY, 0, fciLength, fci, &sLength, &proprietary) != 1)
        return PP_RC_SAM_FAILURE;
    if (iTlvFind(SAM_TAG_IDENTIFIER, 0, sLength, proprietary, &sLength, &identifier) != 1 ||
        sLength < 2)
        return PP_RC_SAM_FAILURE;
    sam->samId[0] = identifier[0];
    sam->samId[1] = identifier[1];
    return PP_RC_OK;
}

/* Tells the kind of the freshly powered SAM from its historical bytes and
 * identifies an ISO SAM. */
static int iSamIdentify(SamState *sam)
{
    uint8_t historical[SAM_HISTORICAL_BUFFER];
    uint16_t usCount = 0;
    int iResult;

    iResult = PP_iSCGetCapabilities(SAM_SLOT, PP_CAP_HISTORICAL, &usCount, historical);
    if (iResult != PP_RC_OK)
        return iResult;
    if (usCount != SAM_ISO_HISTORICAL_COUNT)
        return PP_RC_OK;

    sam->isoSam = 1;
    if (historical[12] != 0x83 || (historical[13] & 0xF0) != 0x90 || historical[14] != 0x00)
        return PP_RC_SAM_FAILURE;
    return iSamIsoIdentify(sam);
}

/* Forgets the SAM: unpowered, proprietary, no identifier. */
static void vSamForget(SamState *sam)
{
    sam->powered = 0;
    sam->isoSam = 0;
    sam->samId[0] = 0x00;
    sam->samId[1] = 0x00;
}

void vSamForgetPower(SamState *sam)
{
    sam->powered = 0;
}

int iSamPower(SamState *sam, int on)
{
    int iResult;

    if (!on) {
        if (sam->powered) {
            (void)PP_iSCPower(SAM_SLOT, SC_POWER_OFF);
            sam->powered = 0;
        }
        return PP_RC_OK;
    }

    if (sam->powered)
        return PP_RC_OK;
    if (PP_iSCPower(SAM_SLOT, SC_POWER_ON) != PP_RC_OK)
        return PP_RC_SAM_FAILURE;
    vSamForget(sam);
    sam->powered = 1;

    /* A SAM that could not be identified is powered off again, so that the
     * next power-up starts afresh instead of trusting it. */
    iResult = iSamIdentify(sam);
    if (iResult != PP_RC_OK) {
        (void)PP_iSCPower(SAM_SLOT, SC_POWER_OFF);
        vSamForget(sam);
    }
    return iResult;
}
