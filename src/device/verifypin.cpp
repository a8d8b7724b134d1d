/*
 * verifypin.cpp - iPinpadVerifyPin: offline PIN verification run by the PIN
 * pad. The cardholder enters the PIN on the PIN pad ("FF84"); on confirm
 * the PIN pad itself sends the VERIFY command with the given header to the
 * card ("FFAA") and reports the card's status words.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "util/util.h"

enum {
    VERIFY_ANSWER_BUFFER = 60,
    VERIFY_WAIT_FOREVER = 32767,
    KEY_ANSWER_MIN = 8,     /* 4 characters and the key code group */
    STATUS_ANSWER_MIN = 8,  /* 4 characters and the status group */
    VERIFY_ANSWER_MIN = 20, /* then 4 more and two status word groups */
    KEY_CONFIRM = 0x3F
};

void vBuildVerifyEntryCommand(const char *rest, char out[VERIFY_ENTRY_COMMAND_LENGTH])
{
    char entry[4 + PROMPT_LINE];
    memcpy(entry, "040C", 4);
    vPromptSecondLine(rest, entry + 4);
    memcpy(out, "FF84", 4);
    vBinToHex(out + 4, (const uint8_t *)entry, (int32_t)sizeof entry);
}

void vBuildVerifyCommand(const uint8_t header[4], uint8_t control, char out[VERIFY_COMMAND_LENGTH])
{
    memcpy(out, "FFAA", 4);
    vBinToHex4(out + 4, header, 4);
    vBinToHex(out + 20, &control, 1);
}

int iPinpadVerifyPin(int slot, const char *prompt, int16_t seconds, const uint8_t header[4],
                     uint8_t control, PP_AbortCallback abortCallback, uint8_t sw[2])
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (slot != 0)
        return PP_RC_OUT_OF_RANGE;
    if (header == 0 || sw == 0)
        return PP_RC_INVALID_ARG;
    int wait = seconds <= 0 ? (int)VERIFY_WAIT_FOREVER : seconds;

    const char *rest;
    int iResult = iShowPromptFirstLine(prompt, &rest);
    if (iResult != 0)
        return iResult;

    uint8_t frame[FRAME_ROOM(VERIFY_ENTRY_COMMAND_LENGTH)];
    vBuildVerifyEntryCommand(rest, FRAME_TEXT(frame));
    iResult = iSendFrame(frame, VERIFY_ENTRY_COMMAND_LENGTH);
    if (iResult != 0)
        return iResult;

    uint8_t buffer[VERIFY_ANSWER_BUFFER];
    const char *text;
    int textLength;
    iResult = iReceiveAnswer(FRAME_ACCEPT_ANY, wait, buffer, (int)sizeof buffer, abortCallback,
                             &text, &textLength);
    if (iResult == PP_RC_TIMEOUT || iResult == PP_RC_CANCELLED) {
        (void)iLinkResync(); /* ends the entry in the PIN pad */
    }
    if (iResult != 0)
        return iResult;
    if (textLength < KEY_ANSWER_MIN)
        return PP_RC_BAD_ANSWER;
    uint8_t key;
    vHex4ToBin(&key, text + 4, 1);
    if (key != KEY_CONFIRM)
        return PP_RC_CANCELLED;

    vBuildVerifyCommand(header, control, FRAME_TEXT(frame));
    iResult = iSendFrame(frame, VERIFY_COMMAND_LENGTH);
    if (iResult != 0)
        return iResult;
    iResult =
        iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
    if (iResult != 0)
        return iResult;
    /* The reader's status decides first; the status words only count
     * when it reports success. */
    if (textLength < STATUS_ANSWER_MIN)
        return PP_RC_BAD_ANSWER;
    uint8_t status;
    vHex4ToBin(&status, text + 4, 1);
    iResult = iSlotStatus(status);
    if (iResult != 0)
        return iResult;
    if (textLength < VERIFY_ANSWER_MIN)
        return PP_RC_BAD_ANSWER;
    vHex4ToBin(sw, text + 12, 2);
    return 0;
}
