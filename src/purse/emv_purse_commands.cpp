/*
 * emv_purse_commands.cpp - the commands of the purse application on EMV
 * cards in slot 0: GET DATA and INTERNAL AUTHENTICATE through the EMV
 * exchange with its T=0 rules and status mapping, and the purse record's
 * UPDATE RECORD secured by the SAM's MAC, which has statuses of its own,
 * with the reading of what its answer says of the card's memory.
 */
#include "purse/purse_card.h"

#include <string.h>

#include "card/channel.h"
#include "emv/emv.h"
#include "padlink.h"
#include "sam/sam.h"
#include "util/util.h"

#define EMV_PURSE_HEADER 5
#define EMV_PURSE_MAC_SIZE 8
#define EMV_PURSE_COUNTER_SIZE 3
#define EMV_PURSE_AUTH_OUTPUT 8
#define EMV_PURSE_AUTH_ANSWER_MIN 10
#define EMV_PURSE_UPDATE_ANSWER_DATA 10
/* The MAC input with its fill: 48 bytes and a whole block of fill. */
#define EMV_PURSE_MAC_INPUT_MAX 56

int iEmvPurseGetData(uint16_t p1p2, int max, uint16_t *outLength, uint8_t *out)
{
    uint8_t command[EMV_PURSE_HEADER] = {0x00, 0xCA, (uint8_t)(p1p2 >> 8), (uint8_t)p1p2, 0x00};
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int iResult;

    if (outLength == nullptr || max < 0 || (max > 0 && out == nullptr))
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    iResult = iEmvExchange((int)sizeof(command), command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    if (answerLength > max)
        return PP_RC_TOO_LONG;
    if (answerLength > 0)
        memcpy(out, answer, (size_t)answerLength);
    *outLength = (uint16_t)answerLength;
    return PP_RC_OK;
}

int iEmvPurseInternalAuth(uint8_t p2, const uint8_t *data, int dataLength, uint8_t out[8])
{
    uint8_t command[EMV_PURSE_HEADER + 11];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof(answer);
    int16_t sValueLength = 0;
    const uint8_t *value = nullptr;
    int iResult;

    if (data == nullptr || out == nullptr)
        return PP_RC_INVALID_ARG;
    if (dataLength != 8 && dataLength != 11)
        return PP_RC_TOO_LONG;
    command[0] = 0x00;
    command[1] = 0x88;
    command[2] = 0x00;
    command[3] = p2;
    command[4] = (uint8_t)dataLength;
    memcpy(command + EMV_PURSE_HEADER, data, (size_t)dataLength);
    iResult = iEmvExchange(EMV_PURSE_HEADER + dataLength, command, &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    if (answerLength < EMV_PURSE_AUTH_ANSWER_MIN ||
        iTlvFind(0x80, 0, answerLength, answer, &sValueLength, &value) != 1 ||
        sValueLength != EMV_PURSE_AUTH_OUTPUT)
        return PP_RC_CARD_REFUSED;
    memcpy(out, value, EMV_PURSE_AUTH_OUTPUT);
    return PP_RC_OK;
}

/* Sends a command to slot 0 as it is, without the T=0 rules, and receives
 * the raw answer (status bytes included) into raw of EMV_ANSWER_SIZE
 * bytes; an answer longer than a reader's is PP_RC_CARD_ERROR. */
static int iEmvPurseTransmit(int commandLength, const uint8_t *command, uint8_t *raw,
                             int *rawLength)
{
    int iResult = iCardTransmit(0, command, commandLength, 0, raw, rawLength);
    return iResult == CARD_RC_ANSWER_TOO_LONG ? PP_RC_CARD_ERROR : iResult;
}

/* The SAM's MAC over the L + 8 bytes of input: the ISO SAM's checksum over
 * them as they are, the proprietary SAM's MAC over them filled with 0x80
 * and 0x00 bytes to a multiple of 8. input has room for the fill. */
static int iEmvPurseMac(int isoSam, uint8_t *input, int length, uint8_t mac[8])
{
    if (isoSam)
        return iSamIsoComputeChecksum(length, input, mac);
    input[length++] = 0x80;
    while (length % 8 != 0)
        input[length++] = 0x00;
    return iSamComputeMac(SAM_SLOT, 0x00, length, input, mac);
}

/* The statuses of the update that the purse application has of its own:
 * the amount above the card's balance, and a debit that does not fit the
 * balance the terminal read; the card's balance is left as it was. */
static const CardStatusRow s_updateStatus[] = {
    {0x96, 0x02, 0, PP_RC_ABOVE_CARD_BALANCE},
    {0x96, 0x03, 0, PP_RC_ABOVE_READ_BALANCE},
};
static const CardStatusRow s_updateOutcome[] = {
    {0x96, 0x02, 0, PURSE_WRITE_UNCHANGED},
    {0x96, 0x03, 0, PURSE_WRITE_UNCHANGED},
};

int iEmvPurseUpdateOutcome(int answerLength, const uint8_t *answer)
{
    if (answer == nullptr || answerLength < 2)
        return PURSE_WRITE_OPEN;
    const uint8_t sw1 = answer[answerLength - 2];
    const uint8_t sw2 = answer[answerLength - 1];
    const int outcome = iCardStatusResult(s_updateOutcome, CARD_STATUS_ROWS(s_updateOutcome), sw1,
                                          sw2, iPurseWriteStatusOutcome(sw1, sw2));
    /* Only success tells anything when the status comes with data. */
    if (answerLength != 2 && outcome != PURSE_WRITE_DONE)
        return PURSE_WRITE_OPEN;
    return outcome;
}

/* The result of an update the card did not carry out, or whose answer
 * does not tell: its own statuses above, PP_RC_CARD_ERROR no status bytes, any other
 * status PP_RC_CARD_REFUSED. */
static int iEmvPurseUpdateFailure(const uint8_t *raw, int rawLength)
{
    if (rawLength < 2)
        return PP_RC_CARD_ERROR;
    return iCardStatusResult(s_updateStatus, CARD_STATUS_ROWS(s_updateStatus), raw[rawLength - 2],
                             raw[rawLength - 1], PP_RC_CARD_REFUSED);
}

/* The certificate of an answer of exactly 10 data bytes and a status of
 * 0x61 or 0x90: its bytes 2 to 9 go to out and *flag becomes 1. */
static void vTakeCertificate(const uint8_t *raw, int rawLength, uint16_t *flag, uint8_t *out)
{
    const uint8_t sw1 = rawLength >= 2 ? raw[rawLength - 2] : 0;
    if (rawLength != EMV_PURSE_UPDATE_ANSWER_DATA + 2 || (sw1 != 0x61 && sw1 != 0x90) ||
        out == nullptr)
        return;
    memcpy(out, raw + 2, EMV_PURSE_MAC_SIZE);
    if (flag != nullptr)
        *flag = 1;
}

int iEmvPurseUpdateRecord(int isoSam, uint8_t sfi, uint32_t counter, int dataLength,
                          const uint8_t *data, uint16_t *flag, uint8_t out[8], int *outcome)
{
    uint8_t input[EMV_PURSE_MAC_INPUT_MAX];
    uint8_t command[EMV_PURSE_HEADER + EMV_PURSE_UPDATE_DATA_MAX + EMV_PURSE_MAC_SIZE];
    uint8_t raw[EMV_ANSWER_SIZE];
    uint8_t mac[EMV_PURSE_MAC_SIZE];
    int rawLength = 0;
    int unused;
    int at;
    int iResult;

    if (outcome == nullptr)
        outcome = &unused;
    *outcome = PURSE_WRITE_UNCHANGED;
    if (dataLength > EMV_PURSE_UPDATE_DATA_MAX)
        return PP_RC_TOO_LONG;
    if (dataLength < 0 || (dataLength > 0 && data == nullptr) || sfi > 31)
        return PP_RC_INVALID_ARG;
    if (flag != nullptr)
        *flag = 0;

    input[0] = 0xA4;
    input[1] = 0xDC;
    input[2] = 0x00;
    input[3] = (uint8_t)(sfi * 8 + 3);
    input[4] = (uint8_t)(dataLength + EMV_PURSE_MAC_SIZE);
    input[5] = (uint8_t)(counter >> 16);
    input[6] = (uint8_t)(counter >> 8);
    input[7] = (uint8_t)counter;
    if (dataLength > 0)
        memcpy(input + 8, data, (size_t)dataLength);
    /* The card's command begins with the same five bytes. */
    memcpy(command, input, EMV_PURSE_HEADER);
    iResult = iEmvPurseMac(isoSam, input, dataLength + 8, mac);
    if (iResult != PP_RC_OK)
        return iResult;

    /* The card gets the data and the MAC, not the counter. */
    at = EMV_PURSE_HEADER;
    if (dataLength > 0)
        memcpy(command + at, data, (size_t)dataLength);
    at += dataLength;
    memcpy(command + at, mac, EMV_PURSE_MAC_SIZE);
    at += EMV_PURSE_MAC_SIZE;
    /* From here on the update may have reached the card. */
    *outcome = PURSE_WRITE_OPEN;
    iResult = iEmvPurseTransmit(at, command, raw, &rawLength);
    if (iResult != PP_RC_OK)
        return iResult;

    *outcome = iEmvPurseUpdateOutcome(rawLength, raw);
    if (*outcome != PURSE_WRITE_DONE)
        return iEmvPurseUpdateFailure(raw, rawLength);
    /* From here on the update is done. A held-back answer is fetched only
     * for a caller who wants the certificate, and whatever that fetch
     * gives only decides whether there is one. */
    if (rawLength == 2 && raw[0] == 0x61 && flag != nullptr && out != nullptr) {
        uint8_t getResponse[EMV_PURSE_HEADER] = {0x00, 0xC0, 0x00, 0x00, raw[1]};
        if (iEmvPurseTransmit((int)sizeof(getResponse), getResponse, raw, &rawLength) != PP_RC_OK)
            return PP_RC_OK;
    }
    vTakeCertificate(raw, rawLength, flag, out);
    return PP_RC_OK;
}
