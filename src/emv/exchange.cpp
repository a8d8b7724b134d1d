/*
 * exchange.cpp - one command-response exchange with the card in slot 0.
 *
 * Hides the two quirks of the T=0 transmission protocol (a card that asks
 * for the command again with the right Le, and a card that holds its answer
 * until asked with GET RESPONSE) and turns the card's two status bytes into
 * a result code. This file holds the library's only status-word mapping for
 * EMV cards.
 */
#include "emv/emv.h"

#include <string.h>

#include "padlink.h"

/* The most the reader delivers in one answer, and the longest command it
 * takes. */
#define EMV_READER_ANSWER_MAX 270
#define EMV_READER_COMMAND_MAX 273

int iEmvIsCardStatus(int result)
{
    return result <= PP_RC_EMV_STATUS && result >= PP_RC_EMV_6283;
}

int iEmvStatusResult(uint8_t sw1, uint8_t sw2)
{
    switch (sw1) {
    case 0x90:
        return PP_RC_OK;
    case 0x62:
        return sw2 == 0x83 ? PP_RC_EMV_6283 : PP_RC_EMV_STATUS;
    case 0x63:
        return PP_RC_EMV_63XX;
    case 0x69:
        if (sw2 == 0x83)
            return PP_RC_EMV_6983;
        if (sw2 == 0x84)
            return PP_RC_EMV_6984;
        if (sw2 == 0x85)
            return PP_RC_EMV_6985;
        return PP_RC_EMV_STATUS;
    case 0x6A:
        if (sw2 == 0x81)
            return PP_RC_EMV_6A81;
        if (sw2 == 0x83)
            return PP_RC_EMV_6A83;
        return PP_RC_EMV_6AXX;
    default:
        return PP_RC_EMV_STATUS;
    }
}

/*
 * 1 when the last byte of the command is its Le. A bare header (4 bytes)
 * and a command that ends with its Lc data have none.
 */
static int iCommandHasLe(int commandLength, const uint8_t *command)
{
    if (commandLength <= 4)
        return 0;
    if (commandLength == 5)
        return 1;
    return commandLength != 5 + command[4];
}

/* Sends one command to slot 0 and receives the raw answer, status bytes
 * included. raw holds EMV_ANSWER_SIZE bytes. */
static int iTransmit(int commandLength, const uint8_t *command, uint8_t *raw, int *rawLength)
{
    uint16_t usLength = 0;
    int iResult;

    *rawLength = 0;
    if (commandLength < 4)
        return PP_RC_INVALID_ARG;
    if (commandLength > EMV_READER_COMMAND_MAX)
        return PP_RC_TOO_LONG;
    iResult = PP_iSCTransmit(0, (uint16_t)commandLength, command, &usLength, raw);
    if (iResult != PP_RC_OK)
        return iResult;
    if (usLength > EMV_READER_ANSWER_MAX)
        return PP_RC_BAD_ANSWER;
    *rawLength = usLength;
    return PP_RC_OK;
}

int iEmvExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer)
{
    uint8_t raw[EMV_ANSWER_SIZE];
    int rawLength = 0;
    int capacity;
    int iResult;

    if (answerLength == NULL)
        return PP_RC_INVALID_ARG;
    capacity = *answerLength;
    *answerLength = 0;
    if (command == NULL || answer == NULL)
        return PP_RC_INVALID_ARG;

    iResult = iTransmit(commandLength, command, raw, &rawLength);
    if (iResult != PP_RC_OK)
        return iResult;

    /* Wrong length: the card names the Le it wants; send the command again
     * with that Le. A command without an Le gets it appended in a copy, so
     * nothing is written past the caller's command. */
    if (rawLength == 2 && raw[0] == 0x6C) {
        uint8_t sw2 = raw[1];
        if (iCommandHasLe(commandLength, command)) {
            command[commandLength - 1] = sw2;
            iResult = iTransmit(commandLength, command, raw, &rawLength);
        } else {
            uint8_t withLe[EMV_READER_COMMAND_MAX + 1];
            if (commandLength + 1 > (int)sizeof(withLe))
                return PP_RC_TOO_LONG;
            memcpy(withLe, command, (size_t)commandLength);
            withLe[commandLength] = sw2;
            iResult = iTransmit(commandLength + 1, withLe, raw, &rawLength);
        }
        if (iResult != PP_RC_OK)
            return iResult;
    }

    /* Answer held back: one GET RESPONSE, whose answer is final. */
    if (rawLength == 2 && raw[0] == 0x61) {
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, raw[1]};
        iResult = iTransmit((int)sizeof(getResponse), getResponse, raw, &rawLength);
        if (iResult != PP_RC_OK)
            return iResult;
    }

    if (rawLength < 2)
        return PP_RC_CARD_ERROR;
    if (rawLength > capacity)
        return PP_RC_TOO_LONG;
    memcpy(answer, raw, (size_t)rawLength);
    *answerLength = rawLength - 2;
    return iEmvStatusResult(raw[rawLength - 2], raw[rawLength - 1]);
}
