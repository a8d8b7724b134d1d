/*
 * channel.cpp - the card channel (channel.h): the reader in use, one
 * exchange with the T=0 rules, and the lookup in a card family's status
 * table. The default reader comes from pinpad_reader.cpp.
 */
#include "card/channel.h"

#include <string.h>

#include "padlink.h"

#define APDU_HEADER 4

/* The reader named with vCardReaderUse, or null for the default. */
static const CardReader *s_reader = nullptr;

const CardReader *pCardReader(void)
{
    return s_reader != nullptr ? s_reader : pCardDefaultReader();
}

void vCardReaderUse(const CardReader *reader)
{
    s_reader = reader;
}

/* One command, one answer, through the current reader. */
static int iExchangeOnce(int slot, const uint8_t *command, int commandLength,
                         uint8_t raw[CARD_ANSWER_MAX], int *rawLength)
{
    int length = CARD_ANSWER_MAX;

    *rawLength = 0;
    const CardReader *reader = pCardReader();
    /* A build without a reader answers like a slot without a card. */
    if (reader == nullptr)
        return PP_RC_CARD_ERROR;
    int iResult = reader->transmit(reader->context, slot, command, commandLength, raw, &length);
    if (iResult != PP_RC_OK)
        return iResult;
    if (length < 0 || length > CARD_ANSWER_MAX)
        return CARD_RC_ANSWER_TOO_LONG;
    *rawLength = length;
    return PP_RC_OK;
}

/* 1 when the last byte of the command is its Le. A bare header (4 bytes)
 * and a command that ends with its Lc data have none. */
static int iCommandHasLe(const uint8_t *command, int commandLength)
{
    if (commandLength <= APDU_HEADER)
        return 0;
    if (commandLength == APDU_HEADER + 1)
        return 1;
    return commandLength != APDU_HEADER + 1 + command[APDU_HEADER];
}

int iCardTransmit(int slot, const uint8_t *command, int commandLength, int rules,
                  uint8_t raw[CARD_ANSWER_MAX], int *rawLength)
{
    *rawLength = 0;
    if (command == nullptr || commandLength < APDU_HEADER)
        return PP_RC_INVALID_ARG;
    if (commandLength > CARD_COMMAND_MAX)
        return PP_RC_TOO_LONG;
    int iResult = iExchangeOnce(slot, command, commandLength, raw, rawLength);
    if (iResult != PP_RC_OK || !(rules & CARD_T0_RULES))
        return iResult;

    /* Wrong length: the card names the Le it wants; the command goes again
     * with that Le, in a copy, appended when the command has none. */
    if (*rawLength == 2 && raw[0] == 0x6C) {
        uint8_t again[CARD_COMMAND_MAX + 1];
        int length = commandLength;
        memcpy(again, command, (size_t)commandLength);
        if (iCommandHasLe(command, commandLength))
            again[length - 1] = raw[1];
        else if (length < (int)sizeof again)
            again[length++] = raw[1];
        else
            return PP_RC_TOO_LONG;
        iResult = iExchangeOnce(slot, again, length, raw, rawLength);
        if (iResult != PP_RC_OK)
            return iResult;
    }

    /* Answer held back: one GET RESPONSE, whose answer is final. */
    if (*rawLength == 2 && raw[0] == 0x61) {
        const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, raw[1]};
        iResult = iExchangeOnce(slot, getResponse, (int)sizeof getResponse, raw, rawLength);
    }
    return iResult;
}

int iCardStatusResult(const CardStatusRow *rows, int count, uint8_t sw1, uint8_t sw2, int otherwise)
{
    for (int i = 0; i < count; i++) {
        if (rows[i].sw1 == sw1 && (rows[i].anySw2 || rows[i].sw2 == sw2))
            return rows[i].result;
    }
    return otherwise;
}
