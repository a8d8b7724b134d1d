/*
 * pinpad_reader.cpp - the library's default card reader: the PIN pad's
 * reader, reached through PP_iSCTransmit. A build without the device
 * layer leaves this file out and names its own default reader.
 */
#include "card/channel.h"

#include "padlink.h"

static int iPinpadTransmit(void *context, int slot, const uint8_t *command, int commandLength,
                           uint8_t *answer, int *answerLength)
{
    uint16_t usLength = 0;

    (void)context;
    /* PP_iSCTransmit fills at most CARD_ANSWER_MAX bytes. */
    if (*answerLength < CARD_ANSWER_MAX)
        return PP_RC_INVALID_ARG;
    int iResult =
        PP_iSCTransmit((int16_t)slot, (uint16_t)commandLength, command, &usLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    *answerLength = usLength;
    return PP_RC_OK;
}

static const CardReader s_pinpadReader = {nullptr, iPinpadTransmit};

const CardReader *pCardDefaultReader(void)
{
    return &s_pinpadReader;
}
