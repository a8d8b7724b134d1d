/*
 * acquire.h - card acquisition: the caller's card request record and the
 * library-wide card texts that the purse exports read after PP_iGetCard.
 */
#ifndef PADLINK_ACQUIRE_H
#define PADLINK_ACQUIRE_H

#include <stdint.h>

#include "padlink.h"

/* Card texts, NUL-terminated, kept until the next card replaces them. */
#define CARD_PAN_SIZE 21
#define CARD_NAME_SIZE 31
#define CARD_SERVICE_CODE_SIZE 4
#define CARD_EXPIRY_SIZE 5
extern char g_cardPan[CARD_PAN_SIZE];                  /* up to 20 digits */
extern char g_cardholderName[CARD_NAME_SIZE];          /* up to 30 characters */
extern char g_cardServiceCode[CARD_SERVICE_CODE_SIZE]; /* 3 digits */
extern char g_cardExpiry[CARD_EXPIRY_SIZE];            /* "YYMM" or empty */
/* Wipes the four card texts (all their bytes, not just the first). */
void vCardTextsWipe(void);

/* Empties the text outputs of a current-layout record (a NUL in the first
 * byte of each non-null one, never the date) and zeroes cardKind,
 * cvmFlags, appCode and appByte; family is left alone. */
void vEmptyCardOutputs(GetCardRecord *record);

/* The record's transaction date "YYYYMMDD", or null when it has none (a
 * null pointer, or a text whose first eight characters are "00000000"). */
const char *pszRecordDate(const GetCardRecord *record);

/* ---- BIN table ---------------------------------------------------------- */

/* One row: low and high bound (six digits as packed BCD) and rule flags. */
typedef struct BinRow {
    uint8_t low[3];
    uint8_t high[3];
    uint8_t flags;
} BinRow;

#define BIN_ROWS_MAX 20
typedef struct BinTable {
    BinRow rows[BIN_ROWS_MAX];
    int16_t count; /* -1 until a load has succeeded */
} BinTable;

extern BinTable g_binTable;

/* Rule flags of a row. */
enum { BIN_CHIP_ALWAYS = 0x01, BIN_CHIP_IF_BRZ = 0x02, BIN_CHIP_BY_SERVICE_CODE = 0x04 };

/* 1 when the table is ready (loaded now or before, or the built-in row),
 * 0 when the named file is unusable (retried at the next call). */
int iBinTableLoad(void);
/* Flags of the first row matching the PAN's first six digits, else 0. */
int iBinLookup(const char *pan);
uint16_t uiBinCrc(const uint8_t *bytes, int32_t count);

/* ---- card acquisition --------------------------------------------------- */

/* Internal results of the wait and the chip path. */
enum { ACQUIRE_CHIP_CARD = -10000 };

/* 1 when "PAN=YYMMSSS..." is well formed (PAN and service code written when
 * their buffers are given), else 0. */
int iParseTrack2(const char *track2, char *pan, int panSize, char *serviceCode);
/* 0 a swipe was accepted and written; -10000 a chip card is in the reader;
 * or a failure. */
int iWaitForCard(GetCardRecord *record);
/* The chip path: 0, -90 (swipe instead: wait again) or a failure. */
int iChipCardAcquire(GetCardRecord *record);

#endif
