/*
 * purse.h - the stored-value purse: the state of the purse read by the
 * last PP_iGetCard, and its recognition on a chip card.
 */
#ifndef PADLINK_PURSE_H
#define PADLINK_PURSE_H

#include <stdint.h>

#include "padlink.h"

/* States of PurseState.state. */
enum { PURSE_NONE = 0, PURSE_ON_CARD = 1, PURSE_ON_EMV = 2 };

typedef struct PurseState {
    uint16_t state;       /* PURSE_... */
    uint16_t cardPinFlag; /* 0 or 2: a debit asks for the PIN */
} PurseState;

extern PurseState g_purseState;

/* Recognition of a purse card in slot 0: -45 when the card is not one. */
int iPurseRecognize(GetCardRecord *record);

#endif
