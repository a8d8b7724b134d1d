/*
 * frame.cpp - the frame protocol to the PIN pad.
 *
 * Commands and answers travel as STX, text, ETX, LRC (the exclusive-or of
 * the text and ETX). The PIN pad acknowledges each command frame with ACK,
 * or refuses a damaged one with NAK; the library checks each answer frame
 * and asks for a repetition with NAK when it is damaged. Key status frames
 * of a key wait pending in the PIN pad may arrive at any time and are
 * captured into g_keyWaitState instead of being taken as an answer; the
 * device layer tells the link their code and the commands around them.
 */
#include "link/link.h"

#include <string.h>

#include "platform/platform.h"

uint8_t g_keyWaitState;
static const KeyWaitCodes *s_keyWaitCodes;

namespace
{

const int kSliceMs = 200;   /* read slice while waiting for STX */
const int kByteMs = 1000;   /* time-out for each further byte */
const int kMaxNoise = 1500; /* noise bytes tolerated before STX */
const int kAttempts = 3;    /* bad frames before giving up */
const uint32_t kNakPauseMs = 250;
const int kMaxWrites = 3;    /* writes of a refused command frame */
const int kKeyFrameTail = 6; /* after STX and the code: the key in hex4 and 2 more */

/* Waits for STX within the shared slice budget. 0, or the failure. */
int iWaitForStx(int flags, int *budget, uint8_t *buffer, PP_AbortCallback abortCallback)
{
    int noise = 0;
    for (;;) {
        if (abortCallback && abortCallback() != 0)
            return PP_RC_CANCELLED;
        int iResult = iPortReadByte(kSliceMs, &buffer[0]);
        if (iResult == PP_RC_BYTE_TIMEOUT) {
            if (*budget <= 1)
                return PP_RC_TIMEOUT;
            --*budget;
            continue;
        }
        if (iResult != 0)
            return PP_RC_LINK;
        if (buffer[0] == LINK_STX)
            return 0;
        if ((flags & FRAME_ACK_ENDS) && (buffer[0] == LINK_ACK || buffer[0] == LINK_NAK))
            return PP_RC_ACK_BYTE;
        if (++noise > kMaxNoise)
            return PP_RC_FRAME;
    }
}

/* Drops the rest of a frame that did not fit: up to its ETX and LRC, while
 * bytes keep coming, at most kMaxNoise of them. Left on the line, its
 * bytes would be read as the start of the next answer (an LRC that happens
 * to be STX opens a frame that never ends) and break the next command. */
void vSkipRestOfFrame(uint8_t last)
{
    for (int n = 0; n < kMaxNoise; ++n) {
        uint8_t byte;
        if (iPortReadByte(kByteMs, &byte) != 0)
            return;
        if (last == LINK_ETX)
            return; /* that was the LRC */
        last = byte;
    }
}

/* Collects the frame after STX: 0 good (length set), 1 bad, PP_RC_BAD_ANSWER too long. */
int iCollectFrame(int bufferSize, int *length, uint8_t *buffer)
{
    for (int i = 1;;) {
        if (iPortReadByte(kByteMs, &buffer[i]) != 0)
            return 1;
        if (buffer[i - 1] == LINK_ETX) {
            if (buffer[i] != ucLrc(&buffer[1], i - 1))
                return 1;
            *length = i - 1;
            return 0;
        }
        if (++i >= bufferSize) {
            vSkipRestOfFrame(buffer[i - 1]);
            return PP_RC_BAD_ANSWER;
        }
    }
}

int iIsKeyFrame(int length, const uint8_t *buffer)
{
    if (s_keyWaitCodes == nullptr)
        return 0;
    const int codeLength = (int)strlen(s_keyWaitCodes->keyStatus);
    return length == 1 + codeLength + kKeyFrameTail &&
           memcmp(&buffer[1], s_keyWaitCodes->keyStatus, (size_t)codeLength) == 0;
}

/* A command that a pending key wait survives. */
int iKeepsKeyWait(int n, const uint8_t *buffer)
{
    for (const char *code : s_keyWaitCodes->keepers) {
        const size_t codeLength = strlen(code);
        if ((size_t)n > codeLength && memcmp(&buffer[1], code, codeLength) == 0)
            return 1;
    }
    return 0;
}

} // namespace

uint8_t ucLrc(const uint8_t *bytes, int count)
{
    uint8_t lrc = 0;
    for (int i = 0; i < count; ++i)
        lrc ^= bytes[i];
    return lrc;
}

int iFrameRead(int flags, int seconds, int bufferSize, int *length, uint8_t *buffer,
               PP_AbortCallback abortCallback)
{
    if (seconds < 0 || bufferSize < 4)
        return PP_RC_TOO_LONG;
    int budget = seconds * (1000 / kSliceMs);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int iResult = iWaitForStx(flags, &budget, buffer, abortCallback);
        if (iResult != 0)
            return iResult;
        iResult = iCollectFrame(bufferSize, length, buffer);
        if (iResult <= 0)
            return iResult;
        vPlatSleep(kNakPauseMs);
        static const uint8_t kNak = LINK_NAK;
        if (iPortPurge() != 0 || iPortWrite(&kNak, 1) != 0)
            return PP_RC_LINK;
    }
    return PP_RC_FRAME;
}

int iFrameReceive(int flags, int seconds, int bufferSize, int *length, uint8_t *buffer,
                  PP_AbortCallback abortCallback)
{
    if (bufferSize < 15)
        return PP_RC_TOO_LONG;
    for (;;) {
        int iResult = iFrameRead(flags, seconds, bufferSize, length, buffer, abortCallback);
        if (iResult != 0)
            return iResult;
        if (iIsKeyFrame(*length, buffer)) {
            if (g_keyWaitState != KEYWAIT_PENDING)
                continue;
            const size_t key = 1 + strlen(s_keyWaitCodes->keyStatus); /* after STX and the code */
            vHex4ToBin(&g_keyWaitState, reinterpret_cast<const char *>(&buffer[key]), 1);
            if (flags & FRAME_ACCEPT_KEY)
                return 0;
            continue;
        }
        if (flags & FRAME_ACCEPT_ANY)
            return 0;
    }
}

int iFrameSend(int n, uint8_t *buffer)
{
    if (g_keyWaitState == KEYWAIT_PENDING && s_keyWaitCodes != nullptr && n >= 3 &&
        !iKeepsKeyWait(n, buffer)) {
        g_keyWaitState = KEYWAIT_IDLE;
        int iResult = iLinkResync();
        if (iResult != 0)
            return iResult;
    }
    buffer[0] = LINK_STX;
    buffer[n] = LINK_ETX;
    buffer[n + 1] = ucLrc(&buffer[1], n);

    /* A NAK means the PIN pad refused a damaged frame without acting on it,
     * so the frame is written again. Silence ends the command at once: the
     * frame may have been acted on with its ACK lost, and writing it again
     * could make the PIN pad act twice. */
    for (int write = 1;; ++write) {
        if (iPortWrite(buffer, (uint32_t)n + 2) != 0)
            return PP_RC_LINK;
        uint8_t scratch[20];
        int length = 0;
        int iResult = iFrameReceive(FRAME_ACK_ENDS, 2, sizeof scratch, &length, scratch, nullptr);
        if (iResult != PP_RC_ACK_BYTE)
            return PP_RC_LINK;
        if (scratch[0] == LINK_ACK)
            return 0;
        if (write == kMaxWrites)
            return PP_RC_FRAME;
        vPlatSleep(kNakPauseMs);
    }
}

void vLinkTakeKeyWaitCodes(const KeyWaitCodes *codes)
{
    s_keyWaitCodes = codes;
    g_keyWaitState = KEYWAIT_IDLE;
}

int iLinkResync(void)
{
    if (s_keyWaitCodes == nullptr)
        return PP_RC_INVALID_ARG;
    return iSendCommand(s_keyWaitCodes->resync, (int)strlen(s_keyWaitCodes->resync));
}

int iSendCommand(const char *text, int textLength)
{
    uint8_t frame[1200];
    if (textLength < 1 || textLength + 3 > (int)sizeof frame)
        return PP_RC_TOO_LONG;
    memcpy(&frame[1], text, (size_t)textLength);
    return iFrameSend(textLength + 1, frame);
}
