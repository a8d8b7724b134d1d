/*
 * slots.cpp - the two smart-card slots: the slot table with the historical
 * bytes and protocol of each slot's last answer to reset, the reader letter
 * of each slot ('A' for the customer card, 'A' plus [PINPAD] SAM for the
 * SAM), and the one mapping of the reader status byte to a result.
 */
#include <string.h>

#include "config/config.h"
#include "device/device.h"

SlotEntry g_slotTable[SLOT_COUNT];

void vSlotTableClear(void)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        g_slotTable[i].count = 0;
        g_slotTable[i].protocol = 0;
    }
}

int iSlotLetter(int slot, char *letter)
{
    if (slot == 0) {
        *letter = 'A';
    } else if (slot == 1) {
        *letter = (char)('A' + g_settings.sam);
    } else {
        return PP_RC_INVALID_ARG;
    }
    return 0;
}

int iSlotStatus(uint8_t status)
{
    switch (status & 0x0F) {
    case 0:
    case 1:
        return 0;
    case 2:
        return PP_RC_CARD_ERROR;
    case 3:
        return PP_RC_READER_STATUS3;
    case 4:
        return PP_RC_READER_STATUS4;
    default:
        return PP_RC_READER_STATUS;
    }
}
