/*
 * capabilities.cpp - PP_iSCGetCapabilities: card presence and activity
 * asked of the PIN pad ("97" for slot 0, "FF" L "7" for slot 1), and the
 * historical bytes and protocol kept from the slot's last power-on.
 */
#include <string.h>

#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"
#include "util/util.h"

// Answers one capability query per call, either from g_slotTable without an exchange or by asking
// the PIN pad for a status byte. iAskSlotStatus sends the command that fits the slot, and
// iDecodeStatusAnswer reduces both answer forms to that byte, whose low half decides the result. A
// negative result also clears the slot's stored count and protocol, which later table queries then
// report.
enum { STATUS_ANSWER_BUFFER = 20, SLOT0_STATUS_ANSWER = 4, SLOT1_STATUS_ANSWER = 10 };

int iDecodeStatusAnswer(int slot, char letter, const char *text, int textLength, uint8_t *status)
{
    if (slot == 0) {
        uint16_t value = 0;
        // The length is compared first, so a short answer is refused before its characters are
        // read.
        if (textLength != SLOT0_STATUS_ANSWER || text[0] != '9' || text[1] != '8' ||
            iHexToWord(text + 2, 2, &value) != 1) {
            return PP_RC_BAD_ANSWER;
        }
        *status = (uint8_t)value;
        return 0;
    }
    if (textLength != SLOT1_STATUS_ANSWER || text[0] != 'F' || text[1] != 'F' ||
        text[2] != letter || text[3] != '7') {
        return PP_RC_BAD_ANSWER;
    }
    vHex4ToBin(status, text + 4, 1);
    return 0;
}

/* Asks the reader of the slot for its status byte. */
static int iAskSlotStatus(int slot, char letter, uint8_t *status)
{
    // The zeros end the text for strlen in iSendText; slot 1 fills four places, so the fifth must
    // stay zero.
    char command[5] = {'9', '7', '\0', '\0', '\0'};
    if (slot != 0) {
        command[0] = 'F';
        command[1] = 'F';
        command[2] = letter;
        command[3] = '7';
    }
    int iResult = iSendText(command);
    if (iResult != 0)
        return iResult;
    uint8_t buffer[STATUS_ANSWER_BUFFER];
    const char *text;
    int textLength;
    iResult =
        iReceiveAnswer(FRAME_ACCEPT_ANY, 2, buffer, (int)sizeof buffer, 0, &text, &textLength);
    if (iResult != 0)
        return iResult;
    return iDecodeStatusAnswer(slot, letter, text, textLength, status);
}

extern "C" PP_API ResultCode PP_STDCALL PP_iSCGetCapabilities(int16_t slot, int16_t tag,
                                                              uint16_t *length, uint8_t *value)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    char letter;
    if (iSlotLetter(slot, &letter) != 0)
        return PP_RC_INVALID_ARG;
    if (tag < PP_CAP_PRESENCE || tag > PP_CAP_PROTOCOL)
        return PP_RC_INVALID_ARG;
    if (tag == PP_CAP_RESERVED)
        return PP_RC_OUT_OF_RANGE;
    if (length == 0 || value == 0)
        return PP_RC_INVALID_ARG;
    SlotEntry *entry = &g_slotTable[slot];

    if (tag == PP_CAP_HISTORICAL) {
        // length is only written, never read as a capacity: value needs room for the whole stored
        // count, at most 15 bytes from iParseAtr.
        memcpy(value, entry->historical, entry->count);
        *length = entry->count;
        return 0;
    }
    if (tag == PP_CAP_PROTOCOL) {
        value[0] = entry->protocol;
        *length = 1;
        return 0;
    }

    uint8_t status = 0;
    int iResult = iAskSlotStatus(slot, letter, &status);
    if (iResult != 0)
        return (ResultCode)iResult;
    int low = status & 0x0F;
    // A low half of 4 counts as present but not active: status 0x04 gives 2 for PP_CAP_PRESENCE
    // and 0 for the activity query.
    int found = tag == PP_CAP_PRESENCE ? (low == 0 || low == 4) : (low == 0);
    if (!found) {
        entry->count = 0;
        entry->protocol = 0;
    }
    value[0] = (uint8_t)(found ? (tag == PP_CAP_PRESENCE ? 2 : 1) : 0);
    *length = 1;
    return 0;
}
