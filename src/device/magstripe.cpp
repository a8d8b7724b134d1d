/*
 * magstripe.cpp - the magnetic stripe reader: PP_iMagCardWait polls the
 * PIN pad ("83") every half second until a card is swiped and keeps the
 * texts of tracks 1 and 2 as the PIN pad sent them; PP_iMagCardRead hands
 * one of them to the caller. The "83" poll leaves a pending key wait alone.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "platform/platform.h"
#include "util/util.h"

enum {
    MAG_ANSWER_BUFFER = 160,
    MAG_POLL_MS = 500,
    MAG_EMPTY_STATUS = 0x40,
    MAG_FIELD_SEPARATOR = 0x1C,
    MAG_SHORT_ANSWER = 5
};

static char s_track1[TRACK1_SIZE];
static char s_track2[TRACK2_SIZE];

void vMagClear(void)
{
    /* Wiped whole: no track data stays behind the first NUL. */
    vWipe(s_track1, sizeof s_track1);
    vWipe(s_track2, sizeof s_track2);
}

int iMagAnswerIsEmpty(const char *text, int textLength)
{
    if (textLength > MAG_SHORT_ANSWER)
        return 0;
    return (textLength >= 3 && (unsigned char)text[2] == MAG_EMPTY_STATUS) ||
           (textLength >= 5 && (unsigned char)text[4] == MAG_EMPTY_STATUS);
}

/* Copies characters from text[*at] up to the separator or the end of the
 * answer, at most max of them, and leaves *at on the separator (or the
 * end): an overlong track does not shift the next one. */
static void vCopyTrack(const char *text, int textLength, int *at, char *out, int max)
{
    int n = 0;
    while (*at < textLength && (unsigned char)text[*at] != MAG_FIELD_SEPARATOR) {
        if (n < max)
            out[n++] = text[*at];
        (*at)++;
    }
    out[n] = '\0';
}

void vMagSplitAnswer(const char *text, int textLength, char track1[TRACK1_SIZE],
                     char track2[TRACK2_SIZE])
{
    int at = 3; /* after "84" and the track-1 status */
    vCopyTrack(text, textLength, &at, track1, TRACK1_SIZE - 1);
    at += 2; /* the separator and the track-2 status */
    vCopyTrack(text, textLength, &at, track2, TRACK2_SIZE - 1);
}

static int iSendPoll(void)
{
    return iSendText("83");
}

extern "C" PP_API ResultCode PP_STDCALL PP_iMagCardWait(int16_t seconds,
                                                        PP_AbortCallback abortCallback)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    vMagClear();
    int polls = seconds * 2; /* negative: never runs out */

    int iResult = iSendPoll();
    if (iResult != 0)
        return (ResultCode)iResult;
    for (;;) {
        uint8_t buffer[MAG_ANSWER_BUFFER];
        const char *text;
        int textLength;
        iResult =
            iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
        if (iResult != 0)
            return (ResultCode)iResult;
        if (textLength < 2 || text[0] != '8' || text[1] != '4')
            return PP_RC_BAD_ANSWER;

        if (!iMagAnswerIsEmpty(text, textLength)) {
            vMagSplitAnswer(text, textLength, s_track1, s_track2);
            return 0;
        }
        if (abortCallback != 0 && abortCallback() != 0)
            return PP_RC_CANCELLED;
        if (polls == 0)
            return PP_RC_TIMEOUT;
        if (polls > 0)
            polls--;
        vPlatSleep(MAG_POLL_MS);
        iResult = iSendPoll();
        if (iResult != 0)
            return (ResultCode)iResult;
    }
}

extern "C" PP_API ResultCode PP_STDCALL PP_iMagCardRead(int16_t track, int16_t size, char *buffer)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (size <= 0 || buffer == 0)
        return PP_RC_INVALID_ARG;
    const char *stored;
    if (track == 1) {
        stored = s_track1;
    } else if (track == 2) {
        stored = s_track2;
    } else {
        return PP_RC_INVALID_ARG;
    }
    if (stored[0] == '\0')
        return PP_RC_NO_MAG_DATA;
    size_t n = strlen(stored);
    if (n > (size_t)(size - 1))
        n = (size_t)(size - 1);
    memcpy(buffer, stored, n);
    buffer[n] = '\0';
    return 0;
}
