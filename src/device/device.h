/*
 * device.h - the PIN pad's device services below the exports: selection
 * menu, card slots and their answers to reset, and the PIN pad's own
 * offline PIN verification.
 */
#ifndef PADLINK_DEVICE_H
#define PADLINK_DEVICE_H

#include <stdint.h>
#include "padlink.h"

/* Modes of PP_iSCPower: power off, then on (0 does the same); power off. */
enum { SC_POWER_ON = 1, SC_POWER_OFF = 2 };

/* ---- display and keys --------------------------------------------------- */

typedef struct MenuItem { /* 20 bytes, caller's array */
    char label[17];
    uint8_t identifier;
    uint16_t priority; /* smaller first; 65535: not offered */
} MenuItem;

int iMenuSelect(MenuItem *items, int16_t count, int16_t seconds, PP_AbortCallback abortCallback,
                uint8_t *identifier);

/* Key result of a PIN-pad key code. */
int iKeyResult(uint8_t keyCode);
/* Tells the link the key wait's codes, with no key wait pending (PP_iOpen). */
void vKeyWaitOpen(void);

/* ---- magnetic stripe ---------------------------------------------------- */

/* Empties both track buffers (PP_iOpen). */
void vMagClear(void);

/* ---- smart-card slots --------------------------------------------------- */

#define SLOT_COUNT 2
typedef struct SlotEntry {
    uint8_t historical[32];
    uint16_t count;   /* 0 when off, absent or not powered */
    uint8_t protocol; /* low half of the last TDi, 0 for T=0 */
    /* PP_iSCPower calls on the slot while the library is loaded: a new
     * count means the card's session of before has ended. */
    uint32_t powerCommands;
} SlotEntry;

extern SlotEntry g_slotTable[SLOT_COUNT];

/* Clears the stored counts and protocols of both slots (PP_iOpen); the
 * power command counts go on. */
void vSlotTableClear(void);
int iSlotLetter(int slot, char *letter);
int iSlotStatus(uint8_t status);
/* 0 with the historical bytes (at most 15) and the protocol, else -1. */
int iParseAtr(const uint8_t *atr, int length, uint8_t *historical, uint16_t *historicalCount,
              uint8_t *protocol);

/* Offline PIN verification run by the PIN pad: 0 with the card's status
 * words in sw[0..1], or a failure. */
int iPinpadVerifyPin(int slot, const char *prompt, int16_t seconds, const uint8_t header[4],
                     uint8_t control, PP_AbortCallback abortCallback, uint8_t sw[2]);

#endif
