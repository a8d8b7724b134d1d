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

int iEmvFindObject(uint16_t tag, int length, const uint8_t *data, int *valueLength,
                   const uint8_t **value)
{
    int16_t sLength = 0;
    const uint8_t *pValue = nullptr;

    *valueLength = 0;
    *value = nullptr;
    if (iTlvFind(tag, 0, length, data, &sLength, &pValue) == 1) {
        *valueLength = sLength;
        *value = pValue;
        return 1;
    }
    return sLength < 0 ? PP_RC_CARD_REFUSED : 0;
}

/*
 * Finds a data object that must be present in one level of data: 0 with its
 * value, -188 when absent, -47 when the data cannot be walked.
 */
static int iFindRequired(uint16_t tag, int length, const uint8_t *data, int *valueLength,
                         const uint8_t **value)
{
    int iFound = iEmvFindObject(tag, length, data, valueLength, value);

    if (iFound < 0)
        return iFound;
    return iFound ? PP_RC_OK : PP_RC_EMV_TEMPLATE;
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
        int iResult =
            iFindRequired((uint16_t)templateTag, answerLength, answer, &dataLength, &data);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return iCopyOut(data, dataLength, max, outLength, out);
}

/*
 * Sends CLA INS P1 P2, Lc, the data (an optional prefix, then the body) and,
 * when the card runs T=1, a trailing Le of 0x00. The caller has checked
 * that prefix and body fit in one Lc byte.
 */
static int iExchangeWithData(const uint8_t header[4], const uint8_t *prefix, int prefixLength,
                             const uint8_t *body, int bodyLength, int *answerLength,
                             uint8_t *answer)
{
    uint8_t command[4 + 1 + 255 + 1];
    int commandLength;
    int isT1;
    int iResult = iCardIsT1(&isT1);

    if (iResult != PP_RC_OK)
        return iResult;
    memcpy(command, header, 4);
    command[4] = (uint8_t)(prefixLength + bodyLength);
    commandLength = 5;
    if (prefixLength > 0)
        memcpy(command + commandLength, prefix, (size_t)prefixLength);
    commandLength += prefixLength;
    if (bodyLength > 0)
        memcpy(command + commandLength, body, (size_t)bodyLength);
    commandLength += bodyLength;
    if (isT1)
        command[commandLength++] = 0x00;
    return iEmvExchange(commandLength, command, answerLength, answer);
}

/* A data object of a format 2 answer and the length it must have. */
enum { LENGTH_ANY = -1, LENGTH_WHOLE_ENTRIES = -4 /* not 0, a multiple of 4 */ };
typedef struct Format2Part {
    uint16_t tag;
    int length;
} Format2Part;

/*
 * Unwraps the answer of GET PROCESSING OPTIONS or GENERATE AC. Format 1:
 * tag 0x80 holds the output as one value. Format 2: template 0x77 holds the
 * parts as separate objects; they are checked and concatenated in the
 * given order, so that both formats give the same output.
 */
static int iDeliverFormats(int answerLength, const uint8_t *answer, const Format2Part *parts,
                           int partCount, int max, int *outLength, uint8_t *out)
{
    const uint8_t *value;
    int valueLength;
    const uint8_t *partValue[4];
    int partLength[4];
    int total = 0;
    int i;
    int iResult = iFindRequired(0x80, answerLength, answer, &valueLength, &value);

    if (iResult == PP_RC_OK)
        return iCopyOut(value, valueLength, max, outLength, out);
    if (iResult != PP_RC_EMV_TEMPLATE)
        return iResult;

    iResult = iFindRequired(0x77, answerLength, answer, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    for (i = 0; i < partCount; i++) {
        int n;
        iResult = iFindRequired(parts[i].tag, valueLength, value, &partLength[i], &partValue[i]);
        if (iResult != PP_RC_OK)
            return iResult;
        n = partLength[i];
        if (parts[i].length == LENGTH_WHOLE_ENTRIES
                ? (n == 0 || n % 4 != 0)
                : (parts[i].length >= 0 && n != parts[i].length))
            return PP_RC_EMV_TEMPLATE;
        total += n;
    }
    if (total > max)
        return PP_RC_TOO_LONG;
    total = 0;
    for (i = 0; i < partCount; i++) {
        if (partLength[i] > 0)
            memcpy(out + total, partValue[i], (size_t)partLength[i]);
        total += partLength[i];
    }
    *outLength = total;
    return PP_RC_OK;
}

int iEmvSelect(uint8_t p2, const uint8_t *name, int nameLength, int max, int fciSelector,
               int *outLength, uint8_t *out)
{
    const uint8_t header[4] = {0x00, 0xA4, 0x04, p2};
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;
    int iFinal = PP_RC_OK;

    if (outLength == nullptr || out == nullptr)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (nameLength < 0 || (nameLength > 0 && name == nullptr))
        return PP_RC_INVALID_ARG;
    if (nameLength > EMV_SELECT_NAME_MAX)
        return PP_RC_TOO_LONG;

    iResult = iExchangeWithData(header, nullptr, 0, name, nameLength, &answerLength, answer);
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

    if (outLength == nullptr || out == nullptr)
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
    /* AIP, then AFL entries of 4 bytes. */
    static const Format2Part s_parts[] = {{0x82, 2}, {0x94, LENGTH_WHOLE_ENTRIES}};
    const uint8_t header[4] = {0x80, 0xA8, 0x00, 0x00};
    uint8_t prefix[2];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    if (outLength == nullptr || out == nullptr)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (pdolLength < 0 || (pdolLength > 0 && pdolData == nullptr))
        return PP_RC_INVALID_ARG;
    if (pdolLength > EMV_PDOL_DATA_MAX || max < EMV_GPO_OUTPUT_MIN)
        return PP_RC_TOO_LONG;

    /* The PDOL data travel in a command template 0x83. */
    prefix[0] = 0x83;
    prefix[1] = (uint8_t)pdolLength;
    iResult = iExchangeWithData(header, prefix, 2, pdolData, pdolLength, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    return iDeliverFormats(answerLength, answer, s_parts, 2, max, outLength, out);
}

int iEmvGenerateAc(uint8_t p1, int dataLength, const uint8_t *data, int max, int *outLength,
                   uint8_t *out)
{
    /* Cryptogram information data, application transaction counter,
     * application cryptogram, issuer application data. */
    static const Format2Part s_parts[] = {
        {0x9F27, 1}, {0x9F36, 2}, {0x9F26, 8}, {0x9F10, LENGTH_ANY}};
    const uint8_t header[4] = {0x80, 0xAE, p1, 0x00};
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    if (outLength == nullptr || out == nullptr)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    if (dataLength < 0 || (dataLength > 0 && data == nullptr))
        return PP_RC_INVALID_ARG;
    if (dataLength > EMV_GENERATE_AC_DATA_MAX)
        return PP_RC_TOO_LONG;

    iResult = iExchangeWithData(header, nullptr, 0, data, dataLength, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    return iDeliverFormats(answerLength, answer, s_parts, 4, max, outLength, out);
}

int iEmvGetData(uint16_t tag, int max, int *outLength, uint8_t *out)
{
    uint8_t command[5];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    const uint8_t *value;
    int valueLength;
    int iResult;

    if (outLength == nullptr || out == nullptr)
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
