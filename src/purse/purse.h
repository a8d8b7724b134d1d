/*
 * purse.h - the stored-value purse: the state of the purse read by the
 * last PP_iGetCard, its recognition and reading on a purse card, and the
 * balance shown to the cardholder.
 */
#ifndef PADLINK_PURSE_H
#define PADLINK_PURSE_H

#include <stdint.h>

#include "config/config.h"
#include "padlink.h"
#include "purse/params.h"
#include "sam/sam.h"

/* States of PurseState.state. */
enum { PURSE_NONE = 0, PURSE_ON_CARD = 1, PURSE_ON_EMV = 2 };

/* Room of the texts kept in PurseState. */
#define PURSE_DATE_SIZE 7   /* "YYMMDD" */
#define PURSE_TRACK_SIZE 80 /* the identification file's track text */

/* The purse read by the last PP_iGetCard. The product it belongs to is
 * the product of the same PurseTransaction. */
typedef struct PurseState {
    uint16_t state;                 /* PURSE_... */
    uint32_t balance;               /* smallest currency unit */
    uint32_t nextTransactionNumber; /* the purse file's last one, plus 1 */
    uint16_t cardPinFlag;           /* 0 or 2: a debit asks for the PIN */
    uint8_t pinControl;             /* the PIN pad's control byte for the card's VERIFY */
    char cardDate[PURSE_DATE_SIZE]; /* from the identification file */
    uint16_t cardStatusWord;        /* historical bytes 4 and 5 */
    char rangeKey;                  /* the card range the card matched */
    uint16_t rangeCode;
    int16_t logCursor;                        /* -1 after a recognition */
    char amountFormat[PURSE_FORMAT_SIZE + 1]; /* the raw 'O' record */
} PurseState;

/* The proprietary SAM's profile cache when no key file is selected. */
#define PURSE_NO_SAM_PROFILE 0xFF

/* The purse part of one card transaction: what the purse exports after
 * PP_iGetCard work on. */
typedef struct PurseTransaction {
    PurseState state;
    PurseProduct product;    /* the product the purse belongs to */
    uint8_t samProfileCache; /* the proprietary SAM's profile whose key file is selected */
    uint8_t cardDepth;       /* the purse card's directory depth (purse_card.h) */
} PurseTransaction;

/* The connection's purse part: the card transaction's record points at
 * it, the purse exports hand it down, with the SAM state where they need
 * the SAM. */
extern PurseTransaction g_purseTransaction;

/* Empties the purse state: no purse until a card is read again. */
void vPurseStateClear(PurseTransaction *purse);
/* Empties the whole purse part: no purse, no product, no SAM key file
 * selected, the card at its root directory. */
void vPurseTransactionClear(PurseTransaction *purse);

/* Recognition of a purse card in slot 0: PP_RC_NOT_PURSE when the card is not one;
 * else 0 with the record's outputs written, or a failure. */
int iPurseRecognize(PurseTransaction *purse, SamState *sam, GetCardRecord *record);

/* Reads the identification file, authenticates the card with the SAM and
 * reads the application directory: up to 6 entries (0 ends them) and the
 * track text (with its end sentinel, without '%'). */
#define PURSE_DIRECTORY_ENTRIES 6
int iPurseCardIdentify(PurseTransaction *purse, SamState *sam,
                       uint32_t entries[PURSE_DIRECTORY_ENTRIES], char track[PURSE_TRACK_SIZE]);

/* One card application of a directory of card applications. */
#define PURSE_APP_RECORD_SIZE 16
#define PURSE_APP_RECORDS 5
int iPurseReadAppDirectory(PurseTransaction *purse, uint16_t code,
                           uint8_t records[PURSE_APP_RECORDS][PURSE_APP_RECORD_SIZE]);

/* Reads the purse file of the purse's product after the cardholder chose it:
 * balance, next transaction number and the purse expiry "YYMMDD". */
int iPurseReadBalance(PurseTransaction *purse, char expiry[PURSE_DATE_SIZE]);

/* A purse expiry word (year in bits 15-9, month 8-5, day 4-0, high byte
 * first) as "YYMMDD": 0, or PP_RC_PURSE_FILES when it holds no date of a two-digit
 * year (the purse file is not as expected). */
int iPurseExpiryWord(const uint8_t word[2], char expiry[PURSE_DATE_SIZE]);

/* Shows "SALDO DISPONIVEL" with the balance in the amount format; the
 * display's result. */
int iPurseShowBalance(PurseTransaction *purse);

/* ---- secured writes, debit, log and invalidation ------------------------ */

#define PURSE_NO_CARD_KEY 0xFF
/* Prepares the SAM for the MAC of the next secured purse card command. */
int iPurseSecureSetup(PurseTransaction *purse, SamState *sam, uint16_t fileId, uint8_t profile,
                      uint8_t keyNumber, uint8_t cardKey);
/* Invalidates the purse of a purse card (nothing for an EMV purse). */
int iPurseInvalidate(PurseTransaction *purse, SamState *sam);

/* The 28-bit packed date and time of "YYYYMMDDhhmmss". */
uint32_t ulPackDateTime(const char *dateTime);
/* Debit of the purse on a purse card or of the EMV purse application; the
 * record has passed the checks of PP_iKCDebit. */
int iPurseCardDebit(PurseTransaction *purse, SamState *sam, PurseDebitRecord *record);
int iEmvPurseDebit(PurseTransaction *purse, SamState *sam, PurseDebitRecord *record);
/* Appends an entry of the given type to the purse card's log. */
int iPurseWriteCardLog(PurseTransaction *purse, SamState *sam, uint8_t type, uint32_t amount,
                       uint16_t callerCode, const char *dateTime);

/* ---- purse application on EMV cards ------------------------------------- */

/* Appends to a card's working application table, in the driver's extended
 * mode and when the record's family takes purses, a row for each product
 * of type 1 whose currency is the amount format's, with its position in
 * the key list as the row's kind (while the table has room): 0 or the
 * driver's failure. */
int iPurseAppendEmvRows(PurseTransaction *purse, const GetCardRecord *record, AppTable *table);
/* The product of a chosen purse row's kind becomes the current one: 0, PP_RC_TOO_LONG
 * no such product, or the driver's failure. */
int iPurseTakeEmvProduct(PurseTransaction *purse, uint8_t kind);
/* Opens the purse application aid chosen in the application selection. */
int iEmvPurseOpen(PurseTransaction *purse, SamState *sam, GetCardRecord *record, const uint8_t *aid,
                  int16_t aidLength);
/* Prepares the SAM: mode 0 to authenticate the application, 2 to debit. */
int iEmvPurseSamSetup(SamState *sam, int mode);

/* The cardholder's PIN on the purse card, typed on the PIN pad until the
 * card accepts it (0), blocks it (PP_RC_PURSE_BLOCKED), or the PIN pad or card fails. */
int iPurseVerifyPin(PurseTransaction *purse, int16_t seconds, PP_AbortCallback abortCallback);

#endif
