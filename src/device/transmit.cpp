/*
 * transmit.cpp - PP_iSCTransmit: one command-response exchange (APDU) with
 * the card in a slot, through the PIN pad. The protocol kept from the
 * slot's last power-on picks the form: "FF" L "5"/"6" for protocol 0,
 * "FF" L "03" and the ISO/IEC 7816-4 case for the others. Card data travel
 * in hex4 both ways; the trace of the customer card's answers is masked.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "trace/trace.h"

enum {
    EXCHANGE_ANSWER_BUFFER = 1100,
    APDU_HEADER = 4,
    /* 4 characters, status group, 4 characters (protocol 0: unused;
     * others: the response length), response groups, 2 characters. */
    EXCHANGE_ANSWER_FIXED = 14,
    EXCHANGE_STATUS_END = 8,
    RESPONSE_AT = 12
};

char cExchangeCase(int protocol, const uint8_t *command, int length)
{
    if (protocol == 0)
        return (length == 5 && command[4] != 0) ? '6' : '5';
    if (length == 4)
        return '1';
    if (length == 5)
        return '2';
    return command[4] == length - 5 ? '3' : '4';
}

int iBuildExchangeCommand(char letter, int protocol, const uint8_t *command, int length, char *out)
{
    int n = 0;
    out[n++] = 'F';
    out[n++] = 'F';
    out[n++] = letter;
    if (protocol != 0) {
        out[n++] = '0';
        out[n++] = '3';
    }
    out[n++] = cExchangeCase(protocol, command, length);
    vBinToHex4(out + n, command, length);
    return n + 4 * length;
}

int iDecodeExchangeAnswer(int protocol, const char *text, int textLength, uint8_t *response,
                          int *responseLength)
{
    /* The reader's status decides first; the response fields only count
     * when it reports success. */
    if (textLength < EXCHANGE_STATUS_END)
        return PP_RC_BAD_ANSWER;
    uint8_t status;
    vHex4ToBin(&status, text + 4, 1);
    int rc = iSlotStatus(status);
    if (rc != 0)
        return rc;
    if (textLength < EXCHANGE_ANSWER_FIXED)
        return PP_RC_BAD_ANSWER;
    int present = (textLength - EXCHANGE_ANSWER_FIXED) / 4;
    int count = present;
    if (protocol != 0) {
        uint8_t announced;
        vHex4ToBin(&announced, text + 8, 1);
        if (announced > present)
            return PP_RC_BAD_ANSWER;
        count = announced;
    }
    if (count > RESPONSE_MAX)
        return PP_RC_BAD_ANSWER;
    vHex4ToBin(response, text + RESPONSE_AT, count);
    *responseLength = count;
    return 0;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iSCTransmit(int16_t slot, uint16_t commandLength,
                                                       const uint8_t *command,
                                                       uint16_t *responseLength, uint8_t *response)
{
    /* Every failure leaves an empty response: a stale length cannot point
     * the caller at bytes of an earlier answer. */
    if (responseLength != 0)
        *responseLength = 0;
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    char letter;
    if (iSlotLetter(slot, &letter) != 0)
        return PP_RC_INVALID_ARG;
    int protocol = g_slotTable[slot].protocol;
    if (protocol == 0) {
        if (commandLength < APDU_HEADER)
            return PP_RC_INVALID_ARG;
        if (commandLength > APDU_MAX)
            return PP_RC_TOO_LONG;
    } else {
        if (commandLength > APDU_MAX)
            return PP_RC_TOO_LONG;
        if (commandLength < APDU_HEADER)
            return PP_RC_INVALID_ARG;
    }
    if (command == 0 || responseLength == 0 || response == 0)
        return PP_RC_INVALID_ARG;

    uint8_t frame[FRAME_ROOM(EXCHANGE_COMMAND_MAX)];
    int length = iBuildExchangeCommand(letter, protocol, command, commandLength, FRAME_TEXT(frame));
    int rc = iSendFrame(frame, length);
    if (rc != 0)
        return (ResultCode)rc;

    uint8_t buffer[EXCHANGE_ANSWER_BUFFER];
    const char *text;
    int textLength;
    rc = iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
    if (rc != 0)
        return (ResultCode)rc;
    uint8_t received[RESPONSE_MAX];
    int count = 0;
    rc = iDecodeExchangeAnswer(protocol, text, textLength, received, &count);
    if (rc != 0)
        return (ResultCode)rc;

    /* Traced before the response is stored: the caller may pass one
     * buffer for both command and response. */
    vTraceText("EXCHANGE");
    vTraceNumber(slot);
    vTraceHex("Cmd", command, commandLength);
    if (slot == 0) {
        vTraceHexMasked("Rsp", received, count); /* payment card data */
    } else {
        vTraceHex("Rsp", received, count);
    }
    memcpy(response, received, (size_t)count);
    *responseLength = (uint16_t)count;
    return 0;
}
