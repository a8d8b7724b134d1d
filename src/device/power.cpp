/*
 * power.cpp - PP_iSCPower: power a slot's card off ("FF" L "3") and, unless
 * only off was asked, on again ("FF" L "1"), keeping the historical bytes
 * and protocol of its answer to reset in the slot table.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "platform/platform.h"
#include "trace/trace.h"

// Runs a card slot through a power cycle and records what later exchanges need. PP_iSCPower clears
// the slot's entry, sends the off step and pauses, then sends the on step unless only off was
// asked. The answer passes through iDecodePowerOnAnswer and iParseAtr before the entry is filled.
// PP_iSCTransmit later reads the stored protocol to choose its command form.
enum { POWER_ANSWER_BUFFER = 150, POWER_OFF_ANSWER = 4, POWER_OFF_PAUSE_MS = 250 };

int iDecodePowerOnAnswer(const char *text, int textLength, uint8_t *atr, int *atrLength)
{
    /* 4 characters, hex4 groups, 2 characters; at least status and N. */
    if (textLength < 6 || (textLength - 6) % 4 != 0)
        return PP_RC_BAD_ANSWER;
    // With 22 characters there are 4 groups: status, N and two ATR bytes, so N must be 2.
    int groups = (textLength - 6) / 4;
    if (groups < 2 || groups - 2 > ATR_MAX)
        return PP_RC_BAD_ANSWER;
    uint8_t head[2];
    vHex4ToBin(head, text + 4, 2);
    int iResult = iSlotStatus(head[0]);
    if (iResult != 0)
        return iResult;
    if (head[1] != groups - 2)
        return PP_RC_BAD_ANSWER;
    vHex4ToBin(atr, text + 12, groups - 2);
    *atrLength = groups - 2;
    return 0;
}

/* Sends a power command and receives its answer. */
static int iPowerExchange(char letter, char step, uint8_t *buffer, const char **text,
                          int *textLength)
{
    char command[5] = {'F', 'F', letter, step, '\0'};
    int iResult = iSendText(command);
    if (iResult != 0)
        return iResult;
    // The size is passed as a constant because buffer is only a pointer here, so callers must
    // supply POWER_ANSWER_BUFFER bytes.
    return iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, POWER_ANSWER_BUFFER, 0, text, textLength);
}

extern "C" PP_API ResultCode PP_STDCALL PP_iSCPower(int16_t slot, int16_t mode)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    char letter;
    if (iSlotLetter(slot, &letter) != 0)
        return PP_RC_INVALID_ARG;
    SlotEntry *entry = &g_slotTable[slot];
    entry->powerCommands++;
    // Cleared before anything is sent, so a failure at any later step leaves no data from the
    // previous card.
    entry->count = 0;
    entry->protocol = 0;

    uint8_t buffer[POWER_ANSWER_BUFFER];
    const char *text;
    int textLength;
    int iResult = iPowerExchange(letter, '3', buffer, &text, &textLength);
    if (iResult != 0)
        return (ResultCode)iResult;
    // Only the length of the power-off answer is checked; its content is not examined.
    if (textLength != POWER_OFF_ANSWER)
        return PP_RC_BAD_ANSWER;
    vPlatSleep(POWER_OFF_PAUSE_MS);

    if (mode == SC_POWER_OFF)
        return 0;
    if (mode != 0 && mode != 1)
        return PP_RC_INVALID_ARG;

    iResult = iPowerExchange(letter, '1', buffer, &text, &textLength);
    if (iResult != 0)
        return (ResultCode)iResult;
    uint8_t atr[ATR_MAX];
    int atrLength = 0;
    iResult = iDecodePowerOnAnswer(text, textLength, atr, &atrLength);
    if (iResult != 0)
        return (ResultCode)iResult;

    // Parsed into locals first, so a rejected ATR leaves the entry cleared.
    uint8_t historical[sizeof entry->historical];
    uint16_t count = 0;
    uint8_t protocol = 0;
    if (iParseAtr(atr, atrLength, historical, &count, &protocol) != 0) {
        return PP_RC_CARD_ERROR;
    }
    memcpy(entry->historical, historical, count);
    entry->count = count;
    entry->protocol = protocol;

    vTraceText("POWER ON");
    vTraceHex("ATR", atr, atrLength);
    return 0;
}
