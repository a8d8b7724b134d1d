/*
 * params.h - the purse parameter records of the driver: the purse product
 * and its parser, card ranges and their matching against a card, and the
 * amount text built from the amount format record. A record points to a
 * buffer of its kind's read size; its text ends at the first NUL inside
 * that buffer or at the buffer's end, and nothing past either is read.
 */
#ifndef PADLINK_PURSE_PARAMS_H
#define PADLINK_PURSE_PARAMS_H

#include <stdint.h>

/* Buffer sizes the records are read with (text and its NUL). */
#define PURSE_KEY_LIST_SIZE 20
#define PURSE_FORMAT_SIZE 15
#define PURSE_PRODUCT_SIZE 70
#define PURSE_RANGE_SIZE 255

/* PurseProduct.kind. */
enum { PURSE_PRODUCT_CARD = 0, PURSE_PRODUCT_EMV = 1 };

/* Flags of a purse product (PurseProduct.flags). */
enum {
    PURSE_FLAG_NO_DEBIT = 0x01,           /* PP_iKCDebit refused */
    PURSE_FLAG_NO_BALANCE_DISPLAY = 0x08, /* PP_iKCShowBalance refused */
    PURSE_FLAG_NO_LOG = 0x10,             /* PP_iKCReadLog refused */
    PURSE_FLAG_CALLER_TEXT = 0x20,        /* PP_iKCCheckPurse shows the caller's text */
    PURSE_FLAG_RECEIPT = 0x80,            /* a debit sets the caller's receipt flag */
    /* Either one: the balance is not shown by itself after a card or a debit. */
    PURSE_FLAG_BALANCE_HIDDEN = PURSE_FLAG_NO_BALANCE_DISPLAY | PURSE_FLAG_CALLER_TEXT
};
/* Flags of a purse product (PurseProduct.flags2). */
enum {
    PURSE_FLAG2_BLOCK_INVALIDATES = 0x01, /* a PIN blocked in a debit invalidates the purse */
    PURSE_FLAG2_BLACKLIST = 0x02          /* PP_iKCBlackList invalidates the purse */
};

typedef struct PurseProduct {
    uint8_t kind;          /* PURSE_PRODUCT_... */
    uint16_t productCode;  /* kind 0: directory code, base of the file ids */
    uint8_t aid[7];        /* kind 1 */
    uint16_t currencyCode; /* extended layouts only */
    uint8_t debitFileByte;
    uint8_t pinDebitFileByte;
    char label[17];  /* 16 characters and a NUL */
    uint8_t flags;   /* PURSE_FLAG_... */
    uint8_t flags2;  /* PURSE_FLAG2_... */
    uint8_t pinRule; /* bits 0-1 PIN policy, 0x04 not on purse cards */
    uint32_t pinThreshold;
    uint16_t graceDays;
} PurseProduct;

#define CARD_RANGE_SERVICE_CODES 10
#define CARD_RANGE_PREFIXES 30

/* One parsed card range. Unused patterns are all NUL. */
typedef struct CardRange {
    uint16_t currencyCode; /* extended layout only, else 0 */
    uint16_t rangeCode;
    char serviceCodes[CARD_RANGE_SERVICE_CODES][3]; /* 'X' matches anything */
    uint16_t serviceCodeCount;
    uint16_t panLengthA; /* both 0: any PAN length */
    uint16_t panLengthB;
    char prefixes[CARD_RANGE_PREFIXES][6];
    uint16_t prefixCount;
} CardRange;

/* Parses an 'N' record in the layout of the given mode (0 basic, else
 * extended): 0, PP_RC_PARAM_RECORD_TYPE (count or type) or PP_RC_PARAM_RECORD (bad character).
 * product may be null; else it gets the kind and the fields read before a failure. */
int iParsePurseProductIn(const char *record, int mode, PurseProduct *product);
/* The same in the driver's current mode. */
int iParsePurseProduct(const char *record, PurseProduct *product);

/* Parses a 'W' record in the layout of the given mode: 0, PP_RC_PARAM_RECORD_TYPE (count out
 * of bounds) or PP_RC_PARAM_RECORD (malformed). range may be null; else it is zeroed
 * first. */
int iParseCardRangeIn(const char *record, int mode, CardRange *range);
/* The same in the driver's current mode. */
int iParseCardRange(const char *record, CardRange *range);

/* 1 when the card matches the range: PAN length, currency (mode non-zero
 * and currency non-zero), service code (when not null) and PAN prefix. */
int iCardRangeMatches(const CardRange *range, int mode, const char *pan, const char *serviceCode,
                      uint16_t currency);
/* Searches the driver's card ranges in key list order: 1 on the first
 * match, with its key and range code in the outputs (each may be null);
 * 0 when none matches or the records cannot be read. */
int iMatchCardRange(const char *pan, const char *serviceCode, uint16_t currency, char *key,
                    uint16_t *rangeCode);

/* The currency number of an amount format record (positions 3 to 5);
 * 0xFFFF, which no product has, when they are not three digits. */
uint16_t uiPurseFormatCurrency(const char *format);

/* Amount text by the 'O' record format, with the currency symbol when
 * withSymbol is set; out holds length bytes with the NUL. */
void vFormatPurseAmount(const char *format, int withSymbol, uint32_t amount, int32_t length,
                        char *out);

#endif
