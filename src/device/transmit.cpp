/*
 * transmit.cpp - PP_iSCTransmit: one command-response exchange (APDU) with
 * the card in a slot, through the PIN pad. The protocol kept from the
 * slot's last power-on picks the form: "FF" L "5"/"6" for protocol 0,
 * "FF" L "03" and the ISO/IEC 7816-4 case for the others. Card data travel
 * in hex4 both ways. vTraceExchange decides what of an exchange the trace
 * may show.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "trace/trace.h"

enum {
    EXCHANGE_ANSWER_BUFFER = 1100,
    APDU_HEADER = 4,
    APDU_INS = 1,
    APDU_LC = 4,
    INS_SELECT = 0xA4,
    STATUS_WORDS = 2,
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
    int iResult = iSlotStatus(status);
    if (iResult != 0)
        return iResult;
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

/*
 * The trace of one exchange. The command header (CLA INS P1 P2, and the
 * length byte Lc or Le) and the answer's status words are always shown.
 * Command data are shown only for SELECT to the customer card: a file or
 * application identifier. All other command data are hidden, since they
 * may carry card data that cannot be masked field by field (DOL data with
 * the track 2 equivalent, PAN or name; SAM blocks built from the PAN or
 * the track text). The customer card's answer data are BER-TLV, shown
 * with the card data objects masked; a SAM's answer data are hidden.
 * Hidden bytes are written as "**" each, so their count still shows.
 */
static void vTraceExchange(int slot, const uint8_t *command, int commandLength,
                           const uint8_t *response, int responseLength)
{
    int dataLength = 0;
    if (commandLength > APDU_LC + 1) {
        dataLength = commandLength - (APDU_LC + 1);
        if (command[APDU_LC] != 0 && command[APDU_LC] + APDU_LC + 2 == commandLength)
            dataLength = command[APDU_LC]; /* a trailing Le */
    }
    const int cardSelect = slot == 0 && command[APDU_INS] == INS_SELECT;
    vTraceText("EXCHANGE");
    vTraceNumber(slot);
    vTraceHexParts("Cmd", command, commandLength, APDU_LC + 1, dataLength,
                   cardSelect ? TRACE_DATA_CLEAR : TRACE_DATA_HIDDEN);
    const int answerData =
        responseLength >= STATUS_WORDS ? responseLength - STATUS_WORDS : responseLength;
    vTraceHexParts("Rsp", response, responseLength, 0, answerData,
                   slot == 0 ? TRACE_DATA_MASKED : TRACE_DATA_HIDDEN);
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
    int iResult = iSendFrame(frame, length);
    if (iResult != 0)
        return (ResultCode)iResult;

    uint8_t buffer[EXCHANGE_ANSWER_BUFFER];
    const char *text;
    int textLength;
    iResult =
        iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
    if (iResult != 0)
        return (ResultCode)iResult;
    uint8_t received[RESPONSE_MAX];
    int count = 0;
    iResult = iDecodeExchangeAnswer(protocol, text, textLength, received, &count);
    if (iResult != 0)
        return (ResultCode)iResult;

    /* Traced before the response is stored: the caller may pass one
     * buffer for both command and response. */
    vTraceExchange(slot, command, commandLength, received, count);
    memcpy(response, received, (size_t)count);
    *responseLength = (uint16_t)count;
    return 0;
}
