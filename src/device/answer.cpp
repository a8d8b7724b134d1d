/*
 * answer.cpp - the send and receive steps every device service repeats:
 * a command text built in place in a frame buffer, and an answer frame
 * handed back as a text pointer and length.
 */
#include <string.h>

#include "device/device_internal.h"
#include "link/link.h"

int iSendFrame(uint8_t *frame, int textLength)
{
    return iFrameSend(textLength + 1, frame);
}

int iSendText(const char *text)
{
    return iSendCommand(text, (int)strlen(text));
}

int iReceiveAnswer(int flags, int seconds, uint8_t *buffer, int bufferSize,
                   PP_AbortCallback abortCallback, const char **text, int *textLength)
{
    int length = 0;
    int iResult = iFrameReceive(flags, seconds, bufferSize, &length, buffer, abortCallback);
    if (iResult != 0)
        return iResult;
    /* The link puts the ETX at [length]; the text is [1..length-1]. */
    if (length < 1 || length >= bufferSize)
        return PP_RC_BAD_ANSWER;
    *text = (const char *)buffer + 1;
    *textLength = length - 1;
    return 0;
}
