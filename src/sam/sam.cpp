/*
 * sam.cpp - the security module in slot 1: its state, power-up with the
 * identification of its kind, and the two transports that carry its
 * commands.
 *
 * The transports are the only place where the SAM's status bytes are
 * turned into result codes: transport A for the proprietary SAM (class
 * 0x01, the answer length is known in advance), transport B for the ISO SAM
 * (class 0x00, with the T=0 re-send and GET RESPONSE rules).
 */
#include "sam/sam.h"

#include <string.h>

#include "padlink.h"
#include "util/util.h"

/* The most the reader delivers in one answer. */
#define SAM_READER_ANSWER_MAX 270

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

SamState g_samState;

/* Sends one command and receives the raw answer, status bytes included;
 * raw holds SAM_ANSWER_SIZE bytes. */
static int iSamTransmit(int slot, int commandLength, const uint8_t *command, uint8_t *raw,
                        int *rawLength)
{
    uint16_t usLength = 0;
    int iResult;

    *rawLength = 0;
    iResult = PP_iSCTransmit((int16_t)slot, (uint16_t)commandLength, command, &usLength, raw);
    if (iResult != PP_RC_OK)
        return iResult;
    if (usLength > SAM_READER_ANSWER_MAX)
        return PP_RC_SAM_FAILURE;
    *rawLength = usLength;
    return PP_RC_OK;
}

int iSamExchange(int slot, int commandLength, const uint8_t *command, int expectedLength,
                 uint8_t *answer)
{
    uint8_t raw[SAM_ANSWER_SIZE];
    int rawLength = 0;
    int iResult;

    if (command == NULL || commandLength < 0 || expectedLength < 0 ||
        expectedLength > SAM_READER_ANSWER_MAX - 2 || (expectedLength > 0 && answer == NULL))
        return PP_RC_INVALID_ARG;

    iResult = iSamTransmit(slot, commandLength, command, raw, &rawLength);
    if (iResult == PP_RC_READER_STATUS3 || iResult == PP_RC_READER_STATUS4 ||
        iResult == PP_RC_CARD_ERROR)
        return PP_RC_SAM_FAILURE;
    if (iResult != PP_RC_OK)
        return iResult;

    if (rawLength == 2 && raw[0] == 0x6A && raw[1] == 0x80)
        return PP_RC_SAM_REFUSED;
    /* Only the first status byte counts: 0x90 with any second byte. */
    if (rawLength != expectedLength + 2 || raw[expectedLength] != 0x90)
        return PP_RC_SAM_FAILURE;
    if (answer != NULL)
        memcpy(answer, raw, (size_t)rawLength);
    return PP_RC_OK;
}

/* Result of the ISO SAM's status: 0x90 any, 0x63 any (verification
 * refused), everything else a failure. */
static int iSamIsoStatusResult(uint8_t sw1)
{
    if (sw1 == 0x90)
        return PP_RC_OK;
    if (sw1 == 0x63)
        return PP_RC_SAM_REFUSED;
    return PP_RC_SAM_FAILURE;
}

int iSamIsoExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer)
{
    uint8_t raw[SAM_ANSWER_SIZE];
    int rawLength = 0;
    int capacity;
    int iResult;

    if (answerLength == NULL)
        return PP_RC_INVALID_ARG;
    capacity = *answerLength;
    *answerLength = 0;
    if (command == NULL || answer == NULL || commandLength < 1)
        return PP_RC_INVALID_ARG;

    if (iSamTransmit(SAM_SLOT, commandLength, command, raw, &rawLength) != PP_RC_OK)
        return PP_RC_SAM_FAILURE;

    /* Wrong length: the SAM names the length it wants in place of the
     * command's last byte. */
    if (rawLength == 2 && raw[0] == 0x6C) {
        command[commandLength - 1] = raw[1];
        if (iSamTransmit(SAM_SLOT, commandLength, command, raw, &rawLength) != PP_RC_OK)
            return PP_RC_SAM_FAILURE;
    }

    /* Answer held back: one GET RESPONSE, whose answer is final. */
    if (rawLength == 2 && raw[0] == 0x61) {
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, raw[1]};
        if (iSamTransmit(SAM_SLOT, (int)sizeof(getResponse), getResponse, raw, &rawLength) !=
            PP_RC_OK)
            return PP_RC_SAM_FAILURE;
    }

    if (rawLength < 2)
        return PP_RC_SAM_FAILURE;
    iResult = iSamIsoStatusResult(raw[rawLength - 2]);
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
static int iSamIsoIdentify(void)
{
    uint8_t fci[SAM_FCI_MAX];
    int fciLength = 0;
    const uint8_t *proprietary = NULL;
    const uint8_t *identifier = NULL;
    int16_t sLength = 0;
    int iResult;

    iResult = iSamIsoSelect(SAM_SELECT_BY_KIND, NULL, 0, (int)sizeof(fci), 1, &fciLength, fci);
    if (iResult != PP_RC_OK)
        return iResult;
    if (iTlvFind(SAM_TAG_FCI_PROPRIETARY, 0, fciLength, fci, &sLength, &proprietary) != 1)
        return PP_RC_SAM_FAILURE;
    if (iTlvFind(SAM_TAG_IDENTIFIER, 0, sLength, proprietary, &sLength, &identifier) != 1 ||
        sLength < 2)
        return PP_RC_SAM_FAILURE;
    g_samState.samId[0] = identifier[0];
    g_samState.samId[1] = identifier[1];
    return PP_RC_OK;
}

/* Tells the kind of the freshly powered SAM from its historical bytes and
 * identifies an ISO SAM. */
static int iSamIdentify(void)
{
    uint8_t historical[SAM_HISTORICAL_BUFFER];
    uint16_t usCount = 0;
    int iResult;

    iResult = PP_iSCGetCapabilities(SAM_SLOT, PP_CAP_HISTORICAL, &usCount, historical);
    if (iResult != PP_RC_OK)
        return iResult;
    if (usCount != SAM_ISO_HISTORICAL_COUNT)
        return PP_RC_OK;

    g_samState.isoSam = 1;
    if (historical[12] != 0x83 || (historical[13] & 0xF0) != 0x90 || historical[14] != 0x00)
        return PP_RC_SAM_FAILURE;
    return iSamIsoIdentify();
}

/* Forgets the SAM: unpowered, proprietary, no identifier. */
static void vSamForget(void)
{
    g_samState.powered = 0;
    g_samState.isoSam = 0;
    g_samState.samId[0] = 0x00;
    g_samState.samId[1] = 0x00;
}

int iSamPower(int on)
{
    int iResult;

    if (!on) {
        if (g_samState.powered) {
            (void)PP_iSCPower(SAM_SLOT, 2);
            g_samState.powered = 0;
        }
        return PP_RC_OK;
    }

    if (g_samState.powered)
        return PP_RC_OK;
    if (PP_iSCPower(SAM_SLOT, 1) != PP_RC_OK)
        return PP_RC_SAM_FAILURE;
    vSamForget();
    g_samState.powered = 1;

    /* A SAM that could not be identified is powered off again, so that the
     * next power-up starts afresh instead of trusting it. */
    iResult = iSamIdentify();
    if (iResult != PP_RC_OK) {
        (void)PP_iSCPower(SAM_SLOT, 2);
        vSamForget();
    }
    return iResult;
}
