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
    uint8_t pinControl;   /* the PIN pad's control byte for the card's VERIFY */
} PurseState;

extern PurseState g_purseState;

/* Recognition of a purse card in slot 0: -45 when the card is not one. */
int iPurseRecognize(GetCardRecord *record);

/* The cardholder's PIN on the purse card, typed on the PIN pad until the
 * card accepts it (0), blocks it (-41), or the PIN pad or card fails. */
int iPurseVerifyPin(int16_t seconds, PP_AbortCallback abortCallback);

#endif
