/*
 * exchange.cpp - one command-response exchange with the card in slot 0.
 *
 * The card channel applies the two T=0 rules (a card that asks for the
 * command again with the right Le, and a card that holds its answer until
 * asked with GET RESPONSE); this file turns the card's two status bytes
 * into a result code through the EMV card's status table, the library's
 * only status-word mapping for EMV cards.
 */
#include "emv/emv.h"

#include <string.h>

#include "card/channel.h"
#include "padlink.h"

int iEmvIsCardStatus(int result)
{
    return result <= PP_RC_EMV_STATUS && result >= PP_RC_EMV_6283;
}

/* The EMV card's status words; any other is -180. */
static const CardStatusRow s_emvStatus[] = {
    {0x90, 0x00, 1, PP_RC_OK},       {0x62, 0x83, 0, PP_RC_EMV_6283},
    {0x63, 0x00, 1, PP_RC_EMV_63XX}, {0x69, 0x83, 0, PP_RC_EMV_6983},
    {0x69, 0x84, 0, PP_RC_EMV_6984}, {0x69, 0x85, 0, PP_RC_EMV_6985},
    {0x6A, 0x81, 0, PP_RC_EMV_6A81}, {0x6A, 0x83, 0, PP_RC_EMV_6A83},
    {0x6A, 0x00, 1, PP_RC_EMV_6AXX},
};

int iEmvStatusResult(uint8_t sw1, uint8_t sw2)
{
    return iCardStatusResult(s_emvStatus, CARD_STATUS_ROWS(s_emvStatus), sw1, sw2,
                             PP_RC_EMV_STATUS);
}

int iEmvExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer)
{
    uint8_t raw[CARD_ANSWER_MAX];
    int rawLength = 0;

    if (answerLength == nullptr)
        return PP_RC_INVALID_ARG;
    int capacity = *answerLength;
    *answerLength = 0;
    if (command == nullptr || answer == nullptr)
        return PP_RC_INVALID_ARG;

    int iResult = iCardTransmit(0, command, commandLength, CARD_T0_RULES, raw, &rawLength);
    if (iResult == CARD_RC_ANSWER_TOO_LONG)
        return PP_RC_BAD_ANSWER;
    if (iResult != PP_RC_OK)
        return iResult;
    if (rawLength < 2)
        return PP_RC_CARD_ERROR;
    if (rawLength > capacity)
        return PP_RC_TOO_LONG;
    memcpy(answer, raw, (size_t)rawLength);
    *answerLength = rawLength - 2;
    return iEmvStatusResult(raw[rawLength - 2], raw[rawLength - 1]);
}
