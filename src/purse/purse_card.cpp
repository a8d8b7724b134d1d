/*
 * purse_card.cpp - the plain commands of the purse cards (class 0xA0), the
 * one exchange they share, the one place where a purse card's status
 * bytes become a result code, and the one reading of what an answer to a
 * write says of the card's memory (for both purse kinds).
 *
 * The purse cards are sent their commands through the card channel
 * without the T=0 re-sending of the EMV cards: an answer 0x61 xx counts as
 * success, and the commands that want the held-back data fetch it with
 * their own GET RESPONSE. Every answer length comes from the card and is
 * checked before any byte of the answer is used.
 */
#include "purse/purse_card.h"

#include <string.h>

#include "card/channel.h"
#include "padlink.h"
#include "purse/purse.h"

#define PURSE_CLA 0xA0
#define PURSE_HEADER 5 /* class, instruction, P1, P2, length */

#define PURSE_CHALLENGE_SIZE 8
#define PURSE_CRYPTOGRAM_SIZE 8
#define PURSE_READ_PIECE 96
#define PURSE_TAG_RESPONSE 0x85

/* P1 P2 of SELECT: into a subdirectory (two kinds), back to the parent. */
#define PURSE_SELECT_CHILD 0x01F1
#define PURSE_SELECT_CHILD2 0x02F1
#define PURSE_SELECT_PARENT 0x0300

/* The purse card's status words; any other is PURSE_RC_OTHER. */
static const CardStatusRow s_purseStatus[] = {
    {0x90, 0x00, 1, PP_RC_OK},
    {0x61, 0x00, 1, PP_RC_OK},
    {0x62, 0x00, 0, PURSE_RC_STATE},
    {0x62, 0x82, 0, PURSE_RC_END_REACHED},
    {0x62, 0x84, 0, PURSE_RC_INVALIDATED},
    {0x62, 0x87, 0, PURSE_RC_6287},
    {0x63, 0x00, 0, PURSE_RC_PIN_BLOCKED},
    {0x63, 0x00, 1, PURSE_RC_WRONG_PIN},
    {0x64, 0x81, 0, PURSE_RC_6481},
    {0x64, 0x82, 0, PURSE_RC_NOT_ALLOWED},
    {0x64, 0x00, 1, PURSE_RC_STATE},
    {0x65, 0x00, 1, PURSE_RC_MEMORY},
    {0x66, 0x00, 0, PURSE_RC_66},
    {0x66, 0x81, 0, PURSE_RC_66},
    {0x66, 0x82, 0, PURSE_RC_66},
    {0x66, 0x00, 1, PURSE_RC_STATE},
    {0x67, 0x00, 1, PURSE_RC_COMMAND},
    {0x6D, 0x00, 1, PURSE_RC_COMMAND},
    {0x69, 0x00, 0, PURSE_RC_COMMAND},
    {0x69, 0x81, 0, PURSE_RC_COMMAND},
    {0x69, 0x82, 0, PURSE_RC_SECURITY},
    {0x69, 0x83, 0, PURSE_RC_SECURITY},
    {0x69, 0x84, 0, PURSE_RC_SECURITY},
    {0x69, 0x85, 0, PURSE_RC_SECURITY},
    {0x69, 0x86, 0, PURSE_RC_NOT_ALLOWED},
    {0x6A, 0x82, 0, PURSE_RC_NOT_FOUND},
    {0x6A, 0x83, 0, PURSE_RC_NOT_FOUND},
    {0x6A, 0x88, 0, PURSE_RC_NOT_FOUND},
    {0x6A, 0x00, 0, PURSE_RC_COMMAND},
    {0x6A, 0x80, 0, PURSE_RC_COMMAND},
    {0x6A, 0x84, 0, PURSE_RC_COMMAND},
    {0x6A, 0x86, 0, PURSE_RC_COMMAND},
    {0x6A, 0x87, 0, PURSE_RC_COMMAND},
    {0x6A, 0x89, 0, PURSE_RC_COMMAND},
};

/* What the status of a write says of the card's memory, for both purse
 * kinds: done on success, unchanged on the statuses of a command the card
 * refused before writing (62, 64, 67 to 6B, 6D, 6E); any other leaves it
 * open. */
static const CardStatusRow s_writeOutcome[] = {
    {0x90, 0x00, 1, PURSE_WRITE_DONE},      {0x61, 0x00, 1, PURSE_WRITE_DONE},
    {0x62, 0x00, 1, PURSE_WRITE_UNCHANGED}, {0x64, 0x00, 1, PURSE_WRITE_UNCHANGED},
    {0x67, 0x00, 1, PURSE_WRITE_UNCHANGED}, {0x68, 0x00, 1, PURSE_WRITE_UNCHANGED},
    {0x69, 0x00, 1, PURSE_WRITE_UNCHANGED}, {0x6A, 0x00, 1, PURSE_WRITE_UNCHANGED},
    {0x6B, 0x00, 1, PURSE_WRITE_UNCHANGED}, {0x6D, 0x00, 1, PURSE_WRITE_UNCHANGED},
    {0x6E, 0x00, 1, PURSE_WRITE_UNCHANGED},
};

int iPurseCardStatus(int expectedLength, int answerLength, const uint8_t *answer)
{
    if (answer == nullptr || expectedLength < 0)
        return PP_RC_INVALID_ARG;
    if (answerLength != expectedLength + 2 && answerLength != 2)
        return PURSE_RC_ANSWER_LENGTH;
    return iCardStatusResult(s_purseStatus, CARD_STATUS_ROWS(s_purseStatus),
                             answer[answerLength - 2], answer[answerLength - 1], PURSE_RC_OTHER);
}

int iPurseWriteStatusOutcome(uint8_t sw1, uint8_t sw2)
{
    return iCardStatusResult(s_writeOutcome, CARD_STATUS_ROWS(s_writeOutcome), sw1, sw2,
                             PURSE_WRITE_OPEN);
}

int iPurseCardWriteOutcome(int answerLength, const uint8_t *answer)
{
    if (answer == nullptr || answerLength != 2)
        return PURSE_WRITE_OPEN;
    return iPurseWriteStatusOutcome(answer[0], answer[1]);
}

/* Fills the five header bytes of a purse card command. */
static void vPurseHeader(uint8_t *command, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t length)
{
    command[0] = PURSE_CLA;
    command[1] = ins;
    command[2] = p1;
    command[3] = p2;
    command[4] = length;
}

int iPurseCardTransmit(int slot, int commandLength, const uint8_t *command, uint8_t *raw,
                       int *rawLength)
{
    int iResult = iCardTransmit(slot, command, commandLength, 0, raw, rawLength);
    return iResult == CARD_RC_ANSWER_TOO_LONG ? PURSE_RC_ANSWER_LENGTH : iResult;
}

/*
 * Sends one command and maps the answer's status for expectedLength data
 * bytes. answer holds PURSE_ANSWER_SIZE bytes; *answerLength becomes the
 * raw length with the status bytes (2 for a status-only answer).
 */
static int iPurseCardExchange(int slot, int commandLength, const uint8_t *command,
                              int expectedLength, uint8_t *answer, int *answerLength)
{
    int iResult = iPurseCardTransmit(slot, commandLength, command, answer, answerLength);
    if (iResult != PP_RC_OK)
        return iResult;
    return iPurseCardStatus(expectedLength, *answerLength, answer);
}

/* A command whose answer must carry exactly length data bytes, copied to
 * out: a status-only answer, even a successful one, gives PURSE_RC_ANSWER_LENGTH. */
static int iPurseCardRead(int slot, const uint8_t command[PURSE_HEADER], int length, uint8_t *out)
{
    uint8_t answer[PURSE_ANSWER_SIZE];
    int answerLength = 0;
    int iResult;

    iResult = iPurseCardExchange(slot, PURSE_HEADER, command, length, answer, &answerLength);
    if (iResult != PP_RC_OK)
        return iResult;
    if (answerLength != length + 2)
        return PURSE_RC_ANSWER_LENGTH;
    memcpy(out, answer, (size_t)length);
    return PP_RC_OK;
}

/* A command whose answer is its status alone. */
static int iPurseCardStatusOnly(int slot, int commandLength, const uint8_t *command, uint8_t *sw2)
{
    uint8_t answer[PURSE_ANSWER_SIZE];
    int answerLength = 0;
    int iResult;

    iResult = iPurseCardExchange(slot, commandLength, command, 0, answer, &answerLength);
    if (iResult == PP_RC_OK && sw2 != nullptr)
        *sw2 = answer[answerLength - 1];
    return iResult;
}

int iPurseCardGetResponse(int slot, uint8_t le, uint8_t *out)
{
    uint8_t command[PURSE_HEADER];
    uint8_t answer[PURSE_ANSWER_SIZE];
    int answerLength = 0;
    int iResult;

    if (out == nullptr)
        return PP_RC_INVALID_ARG;
    /* Too short for the tag and its length byte. */
    if (le < 2)
        return PURSE_RC_ANSWER_LENGTH;
    vPurseHeader(command, 0xC0, 0x00, 0x00, le);
    iResult = iPurseCardExchange(slot, PURSE_HEADER, command, le, answer, &answerLength);
    if (iResult != PP_RC_OK)
        return iResult;
    if (answerLength != le + 2 || answer[0] != PURSE_TAG_RESPONSE || answer[1] != le - 2)
        return PURSE_RC_ANSWER_LENGTH;
    memcpy(out, answer + 2, (size_t)(le - 2));
    return PP_RC_OK;
}

/* Keeps the directory depth in step after a successful SELECT; it stays
 * within 0 to 255. */
static void vPurseTrackDepth(PurseTransaction *purse, uint16_t p1p2)
{
    if ((p1p2 == PURSE_SELECT_CHILD || p1p2 == PURSE_SELECT_CHILD2) && purse->cardDepth < 0xFF)
        purse->cardDepth++;
    else if (p1p2 == PURSE_SELECT_PARENT && purse->cardDepth > 0)
        purse->cardDepth--;
}

int iPurseCardSelect(PurseTransaction *purse, int slot, uint16_t p1p2, uint16_t fileId,
                     uint16_t *fciLength, uint8_t *fci)
{
    uint8_t command[PURSE_HEADER + 2];
    int commandLength = PURSE_HEADER;
    uint8_t sw2 = 0;
    int iResult;

    if (fciLength != nullptr)
        *fciLength = 0;
    if (p1p2 == PURSE_SELECT_PARENT) {
        vPurseHeader(command, 0xA4, 0x03, 0x00, 0x00);
    } else {
        vPurseHeader(command, 0xA4, (uint8_t)(p1p2 >> 8), (uint8_t)p1p2, 0x02);
        command[5] = (uint8_t)(fileId >> 8);
        command[6] = (uint8_t)fileId;
        commandLength += 2;
    }
    iResult = iPurseCardStatusOnly(slot, commandLength, command, &sw2);
    if (iResult != PP_RC_OK)
        return iResult;
    vPurseTrackDepth(purse, p1p2);
    if (fciLength == nullptr || fci == nullptr)
        return PP_RC_OK;

    /* The card announces in SW2 the length of the FCI it holds back. */
    iResult = iPurseCardGetResponse(slot, sw2, fci);
    if (iResult == PP_RC_OK)
        *fciLength = (uint16_t)(sw2 - 2);
    return iResult;
}

int iPurseCardReadBinary(int slot, uint16_t offset, uint16_t count, uint8_t *out)
{
    uint8_t command[PURSE_HEADER];
    uint32_t done = 0;

    if (count > 0 && out == nullptr)
        return PP_RC_INVALID_ARG;
    while (done < count) {
        uint32_t at = (uint32_t)offset + done;
        uint32_t n = count - done;
        int iResult;

        if (n > PURSE_READ_PIECE)
            n = PURSE_READ_PIECE;
        vPurseHeader(command, 0xB0, (uint8_t)(at >> 8), (uint8_t)at, (uint8_t)n);
        iResult = iPurseCardRead(slot, command, (int)n, out + done);
        if (iResult != PP_RC_OK)
            return iResult;
        done += n;
    }
    return PP_RC_OK;
}

int iPurseCardReadRecord(int slot, uint8_t p1, uint8_t p2, uint8_t le, uint8_t *out)
{
    uint8_t command[PURSE_HEADER];

    if (out == nullptr)
        return PP_RC_INVALID_ARG;
    vPurseHeader(command, 0xB2, p1, p2, le);
    return iPurseCardRead(slot, command, le, out);
}

int iPurseCardInternalAuth(int slot, uint8_t p2, const uint8_t challenge[8], uint16_t value,
                           uint8_t out[8])
{
    uint8_t command[PURSE_HEADER + PURSE_CHALLENGE_SIZE + 2];
    uint8_t response[2 + PURSE_CRYPTOGRAM_SIZE];
    int iResult;

    if (challenge == nullptr || out == nullptr)
        return PP_RC_INVALID_ARG;
    vPurseHeader(command, 0x88, 0x00, p2, PURSE_CHALLENGE_SIZE + 2);
    memcpy(command + PURSE_HEADER, challenge, PURSE_CHALLENGE_SIZE);
    command[PURSE_HEADER + PURSE_CHALLENGE_SIZE] = (uint8_t)(value >> 8);
    command[PURSE_HEADER + PURSE_CHALLENGE_SIZE + 1] = (uint8_t)value;
    iResult = iPurseCardStatusOnly(slot, (int)sizeof(command), command, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iPurseCardGetResponse(slot, (uint8_t)sizeof(response), response);
    if (iResult == PP_RC_OK)
        memcpy(out, response, PURSE_CRYPTOGRAM_SIZE);
    return iResult;
}

int iPurseCardExternalAuth(int slot, const uint8_t data[8])
{
    uint8_t command[PURSE_HEADER + PURSE_CRYPTOGRAM_SIZE];

    if (data == nullptr)
        return PP_RC_INVALID_ARG;
    vPurseHeader(command, 0x86, 0x00, 0x00, PURSE_CRYPTOGRAM_SIZE);
    memcpy(command + PURSE_HEADER, data, PURSE_CRYPTOGRAM_SIZE);
    return iPurseCardStatusOnly(slot, (int)sizeof(command), command, nullptr);
}

int iPurseCardGetChallenge(int slot, uint8_t out[8])
{
    uint8_t command[PURSE_HEADER];

    if (out == nullptr)
        return PP_RC_INVALID_ARG;
    vPurseHeader(command, 0x84, 0x00, 0x00, PURSE_CHALLENGE_SIZE);
    return iPurseCardRead(slot, command, PURSE_CHALLENGE_SIZE, out);
}

int iPurseCardSetKey(int slot, uint8_t keyNumber)
{
    uint8_t command[PURSE_HEADER];

    vPurseHeader(command, 0xE6, 0x00, keyNumber, 0x00);
    return iPurseCardStatusOnly(slot, PURSE_HEADER, command, nullptr);
}
