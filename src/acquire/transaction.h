/*
 * transaction.h - the state of one card transaction: what one PP_iGetCard
 * reads of the card in hand, and what the purse exports after it work on.
 * Each layer keeps the storage of its own part, so that no layer below the
 * acquisition needs it at link time; the record gathers them. The
 * connection holds one; each PP_iGetCard empties it first (but for the
 * card texts, which the card steps replace), PP_iClose wipes it.
 */
#ifndef PADLINK_ACQUIRE_TRANSACTION_H
#define PADLINK_ACQUIRE_TRANSACTION_H

#include "card/card.h"
#include "emv/emv.h"
#include "purse/purse.h"
#include "sam/sam.h"

typedef struct CardTransaction {
    CardTexts *texts;          /* PAN, name, service code and expiry of the card */
    EmvKernelState *emv;       /* EMV data store, flow values, static data */
    CandidateList *candidates; /* the application selection's candidates */
    PurseTransaction *purse;   /* purse state and product, SAM profile, card depth */
    SamState *sam;             /* the SAM's power and kind */
} CardTransaction;

/* The connection's card transaction. */
extern CardTransaction g_cardTransaction;

/* The start of a PP_iGetCard: no EMV data, candidate, purse or SAM state
 * of an earlier card is left. The card texts stay until the card steps
 * replace them: a swipe fills all but the expiry, which keeps an earlier
 * chip card's. */
void vCardTransactionBegin(CardTransaction *transaction);
/* Wipes every byte of each part: nothing of a card outlives the
 * connection. */
void vCardTransactionWipe(CardTransaction *transaction);

#endif
