/*
 * pin.cpp - PP_iGetPIN: online PIN entry. The PIN pad takes the PIN, forms
 * and encrypts the PIN block under the working key ("A1") and hands back
 * the encrypted block ("A3"); the library only carries the values. The
 * caller's record comes in the aligned layout or the older packed one.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "util/util.h"

enum {
    PIN_ANSWER_BUFFER = 45,
    WORKING_KEY_ANSWER = 18,
    WORKING_KEY_LENGTH = 16,
    PAN_MIN = 8,
    PAN_MAX = 19,
    PIN_BLOCK_LENGTH = 16,
    PIN_WAIT_FOREVER = 32767,
    KEY_INDEX_MAX = 15
};

void vPinRequestNormalise(const void *request, PinRequest *out)
{
    uint16_t size;
    memcpy(&size, request, sizeof size);
    if (size != PP_PIN_REQUEST_PACKED_SIZE) {
        memcpy(out, request, sizeof *out);
        return;
    }
    PinRequestPacked packed;
    memcpy(&packed, request, sizeof packed);
    memset(out, 0, sizeof *out);
    out->size = packed.size;
    out->timeoutSeconds = packed.timeoutSeconds;
    out->prompt = packed.prompt;
    out->abortCallback = packed.abortCallback;
    out->pan = packed.pan;
    out->reserved = packed.reserved;
    out->keyIndex = packed.keyIndex;
    out->workingKey = packed.workingKey;
    out->pinBlock = packed.pinBlock;
}

/* "A1" or "A3" and the key index as two hexadecimal digits. */
static int iPinCommandHead(char letter3, int keyIndex, char *out)
{
    uint8_t index = (uint8_t)keyIndex;
    out[0] = 'A';
    out[1] = letter3;
    vBinToHex(out + 2, &index, 1);
    return 4;
}

int iBuildWorkingKeyCommand(int keyIndex, const char *workingKey, char *out)
{
    int length = iPinCommandHead('1', keyIndex, out);
    for (int i = 0; i < WORKING_KEY_LENGTH && workingKey[i] != '\0'; i++) {
        out[length++] = workingKey[i];
    }
    return length;
}

int iBuildPinCommand(int keyIndex, const char *rest, const char *pan, char *out)
{
    int length = iPinCommandHead('3', keyIndex, out);
    vPromptSecondLine(rest, out + length);
    length += PROMPT_LINE;
    int digits = 0;
    while (pan != 0 && digits < PAN_MAX && pan[digits] != '\0') {
        out[length++] = pan[digits++];
    }
    if (digits < PAN_MIN)
        return PP_RC_INVALID_ARG;
    return length;
}

/* Working key to the PIN pad; its answer is only checked for length. */
static int iSendWorkingKey(const PinRequest *request)
{
    uint8_t frame[FRAME_ROOM(4 + WORKING_KEY_LENGTH)];
    int length = iBuildWorkingKeyCommand(request->keyIndex, request->workingKey, FRAME_TEXT(frame));
    int iResult = iSendFrame(frame, length);
    if (iResult != 0)
        return iResult;

    uint8_t buffer[PIN_ANSWER_BUFFER];
    const char *text;
    int textLength;
    iResult =
        iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
    if (iResult == PP_RC_TIMEOUT)
        return PP_RC_PIN_KEY_TIMEOUT;
    if (iResult != 0)
        return iResult;
    return textLength == WORKING_KEY_ANSWER ? 0 : PP_RC_BAD_ANSWER;
}

/* 1 when the 16 characters are all '0': no PIN was given. */
static int iPinBlockEmpty(const char *block)
{
    for (int i = 0; i < PIN_BLOCK_LENGTH; i++) {
        if (block[i] != '0')
            return 0;
    }
    return 1;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iGetPIN(void *pinRequest)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (pinRequest == 0)
        return PP_RC_INVALID_ARG;
    PinRequest request;
    vPinRequestNormalise(pinRequest, &request);
    if (request.keyIndex < 0)
        return PP_RC_INVALID_ARG;
    if (request.keyIndex > KEY_INDEX_MAX)
        return PP_RC_OUT_OF_RANGE;
    if (request.workingKey == 0 || request.pinBlock == 0)
        return PP_RC_INVALID_ARG;
    int seconds = request.timeoutSeconds <= 0 ? (int)PIN_WAIT_FOREVER : request.timeoutSeconds;

    int iResult = iSendWorkingKey(&request);
    if (iResult != 0)
        return (ResultCode)iResult;

    /* The PIN pad asks for a repetition with a short answer ending in '0'
     * or with an all-'0' block; each round shows the prompt again. */
    for (;;) {
        const char *rest;
        iResult = iShowPromptFirstLine(request.prompt, &rest);
        if (iResult != 0)
            return (ResultCode)iResult;

        uint8_t frame[FRAME_ROOM(PIN_COMMAND_MAX)];
        int length = iBuildPinCommand(request.keyIndex, rest, request.pan, FRAME_TEXT(frame));
        if (length < 0)
            return (ResultCode)length;
        iResult = iSendFrame(frame, length);
        if (iResult != 0)
            return (ResultCode)iResult;

        uint8_t buffer[PIN_ANSWER_BUFFER];
        const char *text;
        int textLength;
        iResult = iReceiveAnswer(FRAME_ACCEPT_ANY, seconds, buffer, (int)sizeof buffer,
                                 request.abortCallback, &text, &textLength);
        if (iResult == PP_RC_TIMEOUT || iResult == PP_RC_CANCELLED) {
            (void)iLinkResync(); /* ends the entry in the PIN pad */
            return (ResultCode)iResult;
        }
        if (iResult != 0)
            return (ResultCode)iResult;

        if (textLength == 3) {
            if (text[2] == '0')
                continue;
            return PP_RC_CANCELLED;
        }
        if (textLength < 3 + PIN_BLOCK_LENGTH)
            return PP_RC_CANCELLED;
        if (iPinBlockEmpty(text + 3))
            continue;
        memcpy(request.pinBlock, text + 3, PIN_BLOCK_LENGTH);
        return 0;
    }
}
