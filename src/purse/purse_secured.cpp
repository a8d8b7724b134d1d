/*
 * purse_secured.cpp - the purse card commands that change data on the
 * card, secured by a MAC of the SAM in the second slot.
 *
 * The SAM computes its MAC over the command header, the plain length byte,
 * the 24-bit counter and the data, filled with 0x00 bytes to a multiple of
 * 8 less one block; the card receives that MAC input and the 8-byte MAC
 * behind the header with the secured length m.
 */
#include "purse/purse_card.h"

#include <string.h>

#include "padlink.h"
#include "sam/sam.h"

#define PURSE_CLA 0xA0
#define PURSE_HEADER 5
#define PURSE_MAC_SIZE 8
#define PURSE_COUNTER_SIZE 3

/* The longest secured layout: 24 data bytes give m = 40. */
#define PURSE_SECURED_M_MAX 40

/*
 * Builds the MAC input of a plain command of n bytes (header, Lc, data)
 * and the counter into input; returns m, the secured length byte.
 */
static int iPurseSecuredLayout(int n, const uint8_t *command, uint32_t counter, uint8_t *input)
{
    int m = (n + 11 + 7) / 8 * 8;

    memset(input, 0x00, (size_t)(m - PURSE_MAC_SIZE));
    memcpy(input, command, PURSE_HEADER);
    input[5] = (uint8_t)(counter >> 16);
    input[6] = (uint8_t)(counter >> 8);
    input[7] = (uint8_t)counter;
    if (n > PURSE_HEADER)
        memcpy(input + PURSE_HEADER + PURSE_COUNTER_SIZE, command + PURSE_HEADER,
               (size_t)(n - PURSE_HEADER));
    return m;
}

/*
 * The secured form of a plain command of commandLength bytes into sent
 * (PURSE_HEADER + PURSE_SECURED_M_MAX bytes): 0 and *sentLength, or the
 * failure of the arguments or of the SAM; nothing reaches the card here.
 */
static int iPurseSecure(int samSlot, int isoSam, uint32_t counter, int commandLength,
                        const uint8_t *command, uint8_t *sent, int *sentLength)
{
    int macInputLength;
    int m;
    int iResult;

    if (command == nullptr || commandLength < PURSE_HEADER)
        return PP_RC_INVALID_ARG;
    if (commandLength - PURSE_HEADER > PURSE_SECURED_DATA_MAX)
        return PURSE_RC_COMMAND;
    if (command[4] != commandLength - PURSE_HEADER)
        return PP_RC_INVALID_ARG;

    /* The MAC input lands behind the header and the length byte m. */
    m = iPurseSecuredLayout(commandLength, command, counter, sent + PURSE_HEADER);
    macInputLength = m - PURSE_MAC_SIZE;
    if (isoSam)
        iResult = iSamIsoComputeChecksum(macInputLength, sent + PURSE_HEADER,
                                         sent + PURSE_HEADER + macInputLength);
    else
        iResult = iSamComputeMac(samSlot, 0x00, macInputLength, sent + PURSE_HEADER,
                                 sent + PURSE_HEADER + macInputLength);
    if (iResult != PP_RC_OK)
        return iResult;
    memcpy(sent, command, 4);
    sent[4] = (uint8_t)m;
    *sentLength = m + PURSE_HEADER;
    return PP_RC_OK;
}

/* Sends the secured command and takes at most capacity bytes of its raw
 * answer. */
static int iPurseSendSecured(int cardSlot, const uint8_t *sent, int sentLength, int capacity,
                             uint8_t *answer, int *answerLength)
{
    uint8_t raw[PURSE_ANSWER_SIZE];
    int rawLength = 0;

    int iResult = iPurseCardTransmit(cardSlot, sentLength, sent, raw, &rawLength);
    if (iResult != PP_RC_OK)
        return iResult;
    if (rawLength > capacity)
        return PURSE_RC_ANSWER_LENGTH;
    memcpy(answer, raw, (size_t)rawLength);
    *answerLength = rawLength;
    return PP_RC_OK;
}

int iPurseCardSecuredSend(int cardSlot, int samSlot, int isoSam, uint32_t counter,
                          int commandLength, const uint8_t *command, int *answerLength,
                          uint8_t *answer)
{
    uint8_t sent[PURSE_HEADER + PURSE_SECURED_M_MAX];
    int sentLength = 0;
    int capacity;

    if (answerLength == nullptr)
        return PP_RC_INVALID_ARG;
    capacity = *answerLength;
    *answerLength = 0;
    if (answer == nullptr)
        return PP_RC_INVALID_ARG;
    int iResult = iPurseSecure(samSlot, isoSam, counter, commandLength, command, sent, &sentLength);
    if (iResult != PP_RC_OK)
        return iResult;
    return iPurseSendSecured(cardSlot, sent, sentLength, capacity, answer, answerLength);
}

/* Secures and sends A0 INS P1 P2 with dataLength data bytes; the answer
 * must be a status alone. *outcome, when given, says what the card's
 * memory did. */
static int iPurseCardSecured(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint8_t ins,
                             uint8_t p1, uint8_t p2, int dataLength, const uint8_t *data,
                             int *outcome)
{
    uint8_t command[PURSE_HEADER + PURSE_SECURED_DATA_MAX];
    uint8_t sent[PURSE_HEADER + PURSE_SECURED_M_MAX];
    uint8_t answer[PURSE_ANSWER_SIZE];
    int sentLength = 0;
    int answerLength = 0;
    int unused;
    int iResult;

    if (outcome == nullptr)
        outcome = &unused;
    *outcome = PURSE_WRITE_UNCHANGED;
    if (dataLength < 0 || (dataLength > 0 && data == nullptr))
        return PP_RC_INVALID_ARG;
    if (dataLength > PURSE_SECURED_DATA_MAX)
        return PURSE_RC_COMMAND;
    command[0] = PURSE_CLA;
    command[1] = ins;
    command[2] = p1;
    command[3] = p2;
    command[4] = (uint8_t)dataLength;
    if (dataLength > 0)
        memcpy(command + PURSE_HEADER, data, (size_t)dataLength);
    iResult = iPurseSecure(samSlot, isoSam, counter, PURSE_HEADER + dataLength, command, sent,
                           &sentLength);
    if (iResult != PP_RC_OK)
        return iResult;

    /* From here on the command may have reached the card. */
    *outcome = PURSE_WRITE_OPEN;
    iResult =
        iPurseSendSecured(cardSlot, sent, sentLength, (int)sizeof answer, answer, &answerLength);
    if (iResult != PP_RC_OK)
        return iResult;
    *outcome = iPurseCardWriteOutcome(answerLength, answer);
    return iPurseCardStatus(0, answerLength, answer);
}

int iPurseCardUpdateBinary(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint16_t offset,
                           int dataLength, const uint8_t *data, int *outcome)
{
    return iPurseCardSecured(cardSlot, samSlot, isoSam, counter, 0xD6, (uint8_t)(offset >> 8),
                             (uint8_t)offset, dataLength, data, outcome);
}

int iPurseCardUpdateRecord(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint8_t p1,
                           uint8_t p2, int dataLength, const uint8_t *data)
{
    return iPurseCardSecured(cardSlot, samSlot, isoSam, counter, 0xDC, p1, p2, dataLength, data,
                             nullptr);
}

int iPurseCardSecuredCommand(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint8_t ins)
{
    return iPurseCardSecured(cardSlot, samSlot, isoSam, counter, ins, 0x00, 0x00, 0, nullptr,
                             nullptr);
}
