/*
 * card.h - the card texts that one PP_iGetCard reads and the purse exports
 * read after it, and the helpers of the caller's card request record:
 * what the card layers above share about the card in hand.
 */
#ifndef PADLINK_CARD_H
#define PADLINK_CARD_H

#include <stdint.h>

#include "padlink.h"

/* Card texts, NUL-terminated, kept until the next PP_iGetCard empties them. */
#define CARD_PAN_SIZE 21
#define CARD_NAME_SIZE 31
#define CARD_SERVICE_CODE_SIZE 4
#define CARD_EXPIRY_SIZE 5
typedef struct CardTexts {
    char pan[CARD_PAN_SIZE];                  /* up to 20 digits */
    char holderName[CARD_NAME_SIZE];          /* up to 30 characters */
    char serviceCode[CARD_SERVICE_CODE_SIZE]; /* 3 digits */
    char expiry[CARD_EXPIRY_SIZE];            /* "YYMM" or empty */
} CardTexts;

/* The connection's card texts (the card transaction's record points at
 * them), and their fields under the names the card layers use. */
extern CardTexts g_cardTexts;
extern char (&g_cardPan)[CARD_PAN_SIZE];
extern char (&g_cardholderName)[CARD_NAME_SIZE];
extern char (&g_cardServiceCode)[CARD_SERVICE_CODE_SIZE];
extern char (&g_cardExpiry)[CARD_EXPIRY_SIZE];

/* Empties the text outputs of a current-layout record (a NUL in the first
 * byte of each non-null one, never the date) and zeroes cardKind,
 * cvmFlags, appCode and appByte; family is left alone. */
void vEmptyCardOutputs(GetCardRecord *record);

/* The record's transaction date "YYYYMMDD", or null when it has none (a
 * null pointer, or a text whose first eight characters are "00000000"). */
const char *pszRecordDate(const GetCardRecord *record);

#endif
