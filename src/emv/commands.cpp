/*
 * commands.cpp - the five EMV card commands of the kernel: SELECT, READ
 * RECORD, GET PROCESSING OPTIONS, GENERATE AC and GET DATA.
 *
 * Each builds its command, runs it through iEmvExchange, unwraps the
 * template of the answer with the one BER-TLV search and copies only the
 * data the caller needs into the caller's buffer. Every length in an answer
 * comes from the card and is checked before it is used.
 */
#include "emv/emv.h"

#include <string.h>

#include "padlink.h"
#include "util/util.h"

/* Limits of the data the commands carry. */
#define EMV_SELECT_NAME_MAX 255
#define EMV_PDOL_DATA_MAX 60
#define EMV_GPO_OUTPUT_MIN 6
#define EMV_GENERATE_AC_DATA_MAX 123

/*
 * Asks the reader for the protocol of slot 0: *isT1 becomes 1 when the
 * answer is the single byte 1, else 0 (T=0).
 */
static int iCardIsT1(int *isT1)
{
    uint8_t value[32];
    uint16_t usLength = 0;
    int iResult;

    *isT1 = 0;
    memset(value, 0, sizeof(value));
    iResult = PP_iSCGetCapabilities(0, PP_CAP_PROTOCOL, &usLength, value);
    if (iResult != PP_RC_OK)
        return iResult;
    *isT1 = (usLength == 1 && value[0] == 1);
    return PP_RC_OK;
}

/*
 * Finds a data object that must be present in one level of data: 0 with its
 * value, -188 when absent, -47 when the data cannot be walked.
 */
static int iFindRequired(uint16_t tag, int length, const uint8_t *data, int *valueLength,
                         const uint8_t **value)
{
    int16_t sLength = 0;
    const uint8_t *pValue = NULL;

    *valueLength = 0;
    *value = NULL;
    if (iTlvFind(tag, 0, length, data, &sLength, &pValue) == 1) {
        *valueLength = sLength;
        *value = pValue;
        return PP_RC_OK;
    }
    return sLength < 0 ? PP_RC_CARD_REFUSED : PP_RC_EMV_TEMPLATE;
}

/* Copies length bytes to the caller's buffer of max bytes. */
static int iCopyOut(const uint8_t *data, int length, int max, int *outLength, uint8_t *out)
{
    if (length > max)
        return PP_RC_TOO_LONG;
    if (length > 0)
        memcpy(out, data, (size_t)length);
    *outLength = length;
    return PP_RC_OK;
}

/* Hands out either the value of a template of the answer or the whole
 * answer data. */
static int iDeliver(int templateTag, int answerLength, const uint8_t *answer, int max,
                    int *outLength, uint8_t *out)
{
    const uint8_t *data = answer;
    int dataLength = answerLength;

    if (templateTag != 0) {
        int iResult = iFindRequired((uint16_t)templateTag, answerLength, answer, &dataLength,
                                    &data);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return iCopyOut(data, dataLength, max, outLength, out);
}

int iEmvSelect(uint8_t p2, const uint8_t *name, int nameLength, int max, int fciSelector,
               int *outLength, uint8_t *out)
{
    uint8_t command[5 + EMV_SELECT_NAME_MAX + 1];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int commandLength;
    int isT1;
    int iResult;
    int iFinal = PP_RC_OK;

    if (outLength == NULL || out == NULL)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (nameLength < 0 || (nameLength > 0 && name == NULL))
        return PP_RC_INVALID_ARG;
    if (nameLength > EMV_SELECT_NAME_MAX)
        return PP_RC_TOO_LONG;

    iResult = iCardIsT1(&isT1);
    if (iResult != PP_RC_OK)
        return iResult;

    command[0] = 0x00;
    command[1] = 0xA4;
    command[2] = 0x04;
    command[3] = p2;
    command[4] = (uint8_t)nameLength;
    if (nameLength > 0)
        memcpy(command + 5, name, (size_t)nameLength);
    commandLength = 5 + nameLength;
    if (isT1)
        command[commandLength++] = 0x00;

    iResult = iEmvExchange(commandLength, command, &answerLength, answer);
    if (iResult == PP_RC_EMV_6A81)
        return p2 == 0x00 ? PP_RC_CARD_BLOCKED : PP_RC_EMV_6A81;
    if (iResult == PP_RC_EMV_6283) {
        /* Selected file invalidated: fetch the FCI and deliver it, but let
         * the caller know. */
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
        answerLength = (int)sizeof(answer);
        iResult = iEmvExchange((int)sizeof(getResponse), getResponse, &answerLength, answer);
        if (iResult != PP_RC_OK)
            return iResult;
        iFinal = PP_RC_EMV_6283;
    } else if (iResult != PP_RC_OK) {
        return iResult;
    }

    iResult = iDeliver(fciSelector ? 0x6F : 0, answerLength, answer, max, outLength, out);
    return iResult != PP_RC_OK ? iResult : iFinal;
}

int iEmvReadRecord(uint8_t sfi, uint8_t record, int max, int templateSelector, int *outLength,
                   uint8_t *out)
{
    uint8_t command[5];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    if (outLength == NULL || out == NULL)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    /* The SFI fills the high five bits of P2. */
    if (sfi > 31)
        return PP_RC_INVALID_ARG;

    command[0] = 0x00;
    command[1] = 0xB2;
    command[2] = record;
    command[3] = (uint8_t)(sfi * 8 + 4);
    command[4] = 0x00;
    iResult = iEmvExchange((int)sizeof(command), command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    return iDeliver(templateSelector ? 0x70 : 0, answerLength, answer, max, outLength, out);
}

int iEmvGetProcessingOptions(int pdolLength, const uint8_t *pdolData, int max, int *outLength,
                             uint8_t *out)
{
    uint8_t command[7 + EMV_PDOL_DATA_MAX + 1];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int commandLength;
    int isT1;
    int iResult;
    const uint8_t *value;
    int valueLength;
    const uint8_t *aip;
    int aipLength;
    const uint8_t *afl;
    int aflLength;

    if (outLength == NULL || out == NULL)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (pdolLength < 0 || (pdolLength > 0 && pdolData == NULL))
        return PP_RC_INVALID_ARG;
    if (pdolLength > EMV_PDOL_DATA_MAX || max < EMV_GPO_OUTPUT_MIN)
        return PP_RC_TOO_LONG;

    iResult = iCardIsT1(&isT1);
    if (iResult != PP_RC_OK)
        return iResult;

    command[0] = 0x80;
    command[1] = 0xA8;
    command[2] = 0x00;
    command[3] = 0x00;
    command[4] = (uint8_t)(pdolLength + 2);
    command[5] = 0x83;
    command[6] = (uint8_t)pdolLength;
    if (pdolLength > 0)
        memcpy(command + 7, pdolData, (size_t)pdolLength);
    commandLength = 7 + pdolLength;
    if (isT1)
        command[commandLength++] = 0x00;

    iResult = iEmvExchange(commandLength, command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;

    /* Format 1: AIP and AFL as one primitive value. */
    iResult = iFindRequired(0x80, answerLength, answer, &valueLength, &value);
    if (iResult == PP_RC_OK)
        return iCopyOut(value, valueLength, max, outLength, out);
    if (iResult != PP_RC_EMV_TEMPLATE)
        return iResult;

    /* Format 2: template 0x77 with AIP (0x82) and AFL (0x94). */
    iResult = iFindRequired(0x77, answerLength, answer, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iFindRequired(0x82, valueLength, value, &aipLength, &aip);
    if (iResult != PP_RC_OK)
        return iResult;
    if (aipLength != 2)
        return PP_RC_EMV_TEMPLATE;
    iResult = iFindRequired(0x94, valueLength, value, &aflLength, &afl);
    if (iResult != PP_RC_OK)
        return iResult;
    if (aflLength == 0 || aflLength % 4 != 0)
        return PP_RC_EMV_TEMPLATE;
    if (aflLength + 2 > max)
        return PP_RC_TOO_LONG;
    memcpy(out, aip, 2);
    memcpy(out + 2, afl, (size_t)aflLength);
    *outLength = aflLength + 2;
    return PP_RC_OK;
}

int iEmvGenerateAc(uint8_t p1, int dataLength, const uint8_t *data, int max, int *outLength,
                   uint8_t *out)
{
    /* The data objects of a format 2 answer, in output order, with their
     * required lengths (-1: any). */
    static const struct {
        uint16_t tag;
        int length;
    } s_format2[] = {
        {0x9F27, 1}, /* cryptogram information data */
        {0x9F36, 2}, /* application transaction counter */
        {0x9F26, 8}, /* application cryptogram */
        {0x9F10, -1} /* issuer application data */
    };
    enum { FORMAT2_COUNT = sizeof(s_format2) / sizeof(s_format2[0]) };
    uint8_t command[5 + EMV_GENERATE_AC_DATA_MAX + 1];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int commandLength;
    int isT1;
    int iResult;
    const uint8_t *value;
    int valueLength;
    const uint8_t *parts[FORMAT2_COUNT];
    int partLengths[FORMAT2_COUNT];
    int total = 0;
    int i;

    if (outLength == NULL || out == NULL)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (dataLength < 0 || (dataLength > 0 && data == NULL))
        return PP_RC_INVALID_ARG;
    if (dataLength > EMV_GENERATE_AC_DATA_MAX)
        return PP_RC_TOO_LONG;

    iResult = iCardIsT1(&isT1);
    if (iResult != PP_RC_OK)
        return iResult;

    command[0] = 0x80;
    command[1] = 0xAE;
    command[2] = p1;
    command[3] = 0x00;
    command[4] = (uint8_t)dataLength;
    if (dataLength > 0)
        memcpy(command + 5, data, (size_t)dataLength);
    commandLength = 5 + dataLength;
    if (isT1)
        command[commandLength++] = 0x00;

    iResult = iEmvExchange(commandLength, command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;

    /* Format 1: CID, ATC, cryptogram and issuer data as one value. */
    iResult = iFindRequired(0x80, answerLength, answer, &valueLength, &value);
    if (iResult == PP_RC_OK)
        return iCopyOut(value, valueLength, max, outLength, out);
    if (iResult != PP_RC_EMV_TEMPLATE)
        return iResult;

    /* Format 2: the same values as separate objects in template 0x77. */
    iResult = iFindRequired(0x77, answerLength, answer, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    for (i = 0; i < FORMAT2_COUNT; i++) {
        iResult = iFindRequired(s_format2[i].tag, valueLength, value, &partLengths[i], &parts[i]);
        if (iResult != PP_RC_OK)
            return iResult;
        if (s_format2[i].length >= 0 && partLengths[i] != s_format2[i].length)
            return PP_RC_EMV_TEMPLATE;
        total += partLengths[i];
    }
    if (total > max)
        return PP_RC_TOO_LONG;
    total = 0;
    for (i = 0; i < FORMAT2_COUNT; i++) {
        if (partLengths[i] > 0)
            memcpy(out + total, parts[i], (size_t)partLengths[i]);
        total += partLengths[i];
    }
    *outLength = total;
    return PP_RC_OK;
}

int iEmvGetData(uint16_t tag, int max, int *outLength, uint8_t *out)
{
    uint8_t command[5];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    const uint8_t *value;
    int valueLength;
    int iResult;

    if (outLength == NULL || out == NULL)
        return PP_RC_INVALID_ARG;
    *outLength = 0;

    command[0] = 0x80;
    command[1] = 0xCA;
    command[2] = (uint8_t)(tag >> 8);
    command[3] = (uint8_t)(tag & 0xFF);
    command[4] = 0x00;
    iResult = iEmvExchange((int)sizeof(command), command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iFindRequired(tag, answerLength, answer, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    return iCopyOut(value, valueLength, max, outLength, out);
}
