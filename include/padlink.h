/*
 * padlink.h - the exported interface of the padlink PIN-pad library.
 *
 * A point-of-sale application loads padlink (padlink.dll on 32-bit Windows,
 * libpadlink.so on Linux) and calls these functions, one at a time, to drive
 * one PIN pad on a serial line. Every function but PP_pszIdentification
 * returns a ResultCode: 0 for success, a negative value for a failure, and
 * for PP_iWaitKey a small positive key result.
 *
 * On 32-bit Windows the functions use the stdcall convention, are exported
 * under undecorated names at fixed ordinals, and the records below have
 * exactly the layouts that callers build; the static assertions at the end
 * hold those layouts. A 64-bit build keeps the same fields with natural
 * alignment.
 */
#ifndef PADLINK_H
#define PADLINK_H

#include <stdint.h>

#if defined(_WIN32)
#define PP_STDCALL __stdcall
#if defined(PADLINK_BUILD)
#define PP_API __declspec(dllexport)
#else
#define PP_API __declspec(dllimport)
#endif
#else
#define PP_STDCALL
#if defined(PADLINK_BUILD)
#define PP_API __attribute__((visibility("default")))
#else
#define PP_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t ResultCode;

/* Abort callback: called during waits; a non-zero return ends the wait
 * with PP_RC_CANCELLED. A null pointer means no callback. */
typedef int16_t(PP_STDCALL *PP_AbortCallback)(void);

/* Result codes. */
enum {
    PP_RC_OK = 0,
    PP_RC_NO_PURSE = -1, /* no purse read, or used up by a debit */
    PP_RC_INVALID_ARG = -2,
    PP_RC_TIMEOUT = -3,
    PP_RC_CANCELLED = -4,
    PP_RC_ALREADY_OPEN = -5,
    PP_RC_NOT_OPEN = -6,
    PP_RC_TOO_LONG = -7,
    PP_RC_OUT_OF_RANGE = -8,
    PP_RC_BIN_TABLE = -10,
    PP_RC_LINK = -11,
    PP_RC_FRAME = -12,
    PP_RC_READER_STATUS = -13, /* reader status 5 to 15 */
    PP_RC_BAD_ANSWER = -14,
    PP_RC_NO_MAG_DATA = -21,
    PP_RC_PIN_KEY_TIMEOUT = -25,
    PP_RC_READER_STATUS3 = -32,
    PP_RC_READER_STATUS4 = -33,
    PP_RC_CARD_ERROR = -34, /* reader status 2, bad ATR, no status bytes */
    PP_RC_PURSE_APP_MISSING = -40,
    PP_RC_PURSE_BLOCKED = -41,
    PP_RC_SAM_REFUSED = -42,
    PP_RC_PURSE_ID_MISSING = -43,
    PP_RC_CARD_EXPIRED = -44,
    PP_RC_NOT_PURSE = -45,
    PP_RC_CARD_BLOCKED = -46,
    PP_RC_CARD_REFUSED = -47,
    PP_RC_CARD_DATA = -48,
    PP_RC_NO_APPLICATION = -49,
    PP_RC_NO_CARD_RANGE = -50,
    PP_RC_DECLINED = -51,
    PP_RC_PURSE_NOT_EFFECTIVE = -52,
    PP_RC_NO_CHIP_TRANSACTION = -53, /* no EMV transaction in the state the call needs */
    PP_RC_HOST_DATA = -54,           /* issuer data malformed or over its limits */
    PP_RC_SAM_FAILURE = -60,
    PP_RC_PORT_OPEN = -80,    /* inside the link only */
    PP_RC_BYTE_TIMEOUT = -81, /* inside the link only */
    PP_RC_PORT_WRITE = -84,   /* inside the link only */
    PP_RC_SWIPE_INSTEAD = -90,
    PP_RC_NO_MORE_LOG = -100,
    PP_RC_PURSE_CURRENCY = -105,
    PP_RC_PURSE_FLAGS = -106,
    PP_RC_ABOVE_READ_BALANCE = -108,
    PP_RC_ABOVE_CARD_BALANCE = -109,
    PP_RC_PURSE_EXPIRED = -110,
    PP_RC_PURSE_FILES = -111,
    PP_RC_PURSE_STATUS_FIRST = -150, /* -150 to -164: purse card status bytes */
    PP_RC_PURSE_WRONG_PIN = -156,
    PP_RC_PURSE_PIN_BLOCKED = -157,
    PP_RC_PURSE_STATUS_LAST = -164,
    PP_RC_EMV_STATUS = -180, /* 62xx, 69xx, any unlisted status */
    PP_RC_EMV_63XX = -181,
    PP_RC_EMV_6983 = -182,
    PP_RC_EMV_6984 = -183,
    PP_RC_EMV_6985 = -184,
    PP_RC_EMV_6A81 = -185,
    PP_RC_EMV_6AXX = -186,
    PP_RC_EMV_6A83 = -187,
    PP_RC_EMV_TEMPLATE = -188,
    PP_RC_EMV_6283 = -189,
    PP_RC_PARAM_RECORD_TYPE = -202,
    PP_RC_PARAM_RECORD = -203,
    PP_RC_DRIVER_LOAD = -211,
    PP_RC_DRIVER_FUNCTION = -212,
    PP_RC_NO_OWN_GPO = -9999,
    PP_RC_ACK_BYTE = -10000 /* inside the link only */
};

/* Key results of PP_iWaitKey. */
enum {
    PP_KEY_CONFIRM = 0, /* key code 0x3F */
    PP_KEY_PREV = 1,    /* 0x3A */
    PP_KEY_2C = 2,      /* 0x2C */
    PP_KEY_NEXT = 3,    /* 0xFF */
    PP_KEY_3E = 8,      /* 0x3E */
    PP_KEY_OTHER = 48   /* any other key but cancel (0x3D, PP_RC_CANCELLED) */
};

/* PIN request, aligned layout: any size value other than 30 (normally 32). */
typedef struct PinRequest {
    uint16_t size;                  /* 0 */
    int16_t timeoutSeconds;         /* 2: 0 or less means 32767 */
    const char *prompt;             /* 4: line 1, one separator, line 2 */
    PP_AbortCallback abortCallback; /* 8 */
    const char *pan;                /* 12: 8 to 19 digits */
    uint32_t reserved;              /* 16: not read */
    int16_t keyIndex;               /* 20: master key index 0 to 15 */
    const char *workingKey;         /* 24: 16 characters */
    char *pinBlock;                 /* 28: out, 16 characters */
} PinRequest;

#define PP_PIN_REQUEST_PACKED_SIZE 30

/* PIN request, older packed layout: size field 30, no gaps. */
#pragma pack(push, 1)
typedef struct PinRequestPacked {
    uint16_t size;                  /* 0: 30 */
    const char *prompt;             /* 2 */
    int16_t timeoutSeconds;         /* 6 */
    PP_AbortCallback abortCallback; /* 8 */
    const char *pan;                /* 12 */
    uint32_t reserved;              /* 16 */
    int16_t keyIndex;               /* 20 */
    const char *workingKey;         /* 22 */
    char *pinBlock;                 /* 26 */
} PinRequestPacked;
#pragma pack(pop)

/* Card request record of PP_iGetCard, current layout: tag 44. Every text
 * pointer may be null (that output is not produced); texts are
 * NUL-terminated and the buffers at least as long as noted. */
#define PP_GET_CARD_TAG 44
typedef struct GetCardRecord {
    uint16_t tag;                   /* 0x00: 44 */
    int16_t timeout;                /* 0x02: seconds; 0 or less: no limit */
    PP_AbortCallback abortCallback; /* 0x04 */
    uint16_t family;                /* 0x08: in 0 any, 1 credit, 2 debit, 3 purse; out */
    /* 0x0A: 2 bytes of alignment, not read or written */
    const char *date;          /* 0x0C: "YYYYMMDD", or null ("00000000" counts as null) */
    char *track1;              /* 0x10: 80 bytes */
    char *track2;              /* 0x14: 40 bytes */
    char *pan;                 /* 0x18: 21 bytes */
    char *name;                /* 0x1C: 31 bytes */
    char *track1Discretionary; /* 0x20: 61 bytes */
    uint16_t cardKind;         /* 0x24: 1 stripe, 2 purse card application, 3 EMV, 4 purse */
    uint16_t cvmFlags;         /* 0x26: PP_CVM_... */
    uint16_t appCode;          /* 0x28 */
    uint8_t appByte;           /* 0x2A */
    /* 0x2B: 1 byte of alignment, not read or written */
} GetCardRecord;

/* Card request record, older packed layout: tag 41, no gaps. */
#define PP_GET_CARD_PACKED_TAG 41
#pragma pack(push, 1)
typedef struct GetCardRecordPacked {
    uint16_t tag;                   /* 0x00: 41 */
    int16_t timeout;                /* 0x02 */
    PP_AbortCallback abortCallback; /* 0x04 */
    uint16_t family;                /* 0x08: input only */
    const char *date;               /* 0x0A */
    char *track1;                   /* 0x0E */
    char *track2;                   /* 0x12 */
    char *pan;                      /* 0x16 */
    char *name;                     /* 0x1A */
    char *track1Discretionary;      /* 0x1E */
    uint16_t cardKind;              /* 0x22 */
    uint16_t cvmFlags;              /* 0x24 */
    uint16_t appCode;               /* 0x26 */
    uint8_t appByte;                /* 0x28 */
} GetCardRecordPacked;
#pragma pack(pop)

/* Card request record with the terms of a sale: tag 56. The fields up to
 * appByte are those of the tag 44 layout and are used in the same way;
 * date may also be "YYYYMMDDhhmmss", whose time the card then sees. An
 * EMV card's cryptogram covers the amounts and the transaction type. */
#define PP_GET_CARD_SALE_TAG 56
typedef struct GetCardSaleRecord {
    uint16_t tag;                   /* 0x00: 56 */
    int16_t timeout;                /* 0x02 */
    PP_AbortCallback abortCallback; /* 0x04 */
    uint16_t family;                /* 0x08: in and out */
    /* 0x0A: 2 bytes of alignment, not read or written */
    const char *date;          /* 0x0C: "YYYYMMDD", "YYYYMMDDhhmmss" or null */
    char *track1;              /* 0x10 */
    char *track2;              /* 0x14 */
    char *pan;                 /* 0x18 */
    char *name;                /* 0x1C */
    char *track1Discretionary; /* 0x20 */
    uint16_t cardKind;         /* 0x24: out */
    uint16_t cvmFlags;         /* 0x26: out */
    uint16_t appCode;          /* 0x28: out */
    uint8_t appByte;           /* 0x2A: out */
    /* 0x2B: 1 byte of alignment, not read or written */
    uint32_t amount;         /* 0x2C: amount authorised, currency's minor unit */
    uint32_t otherAmount;    /* 0x30: cashback, included in amount */
    uint8_t transactionType; /* 0x34: PP_TRANSACTION_... */
    /* 0x35: 3 bytes of alignment, not read or written */
} GetCardSaleRecord;

/* GetCardSaleRecord.transactionType; any other value is refused with -2. */
enum { PP_TRANSACTION_GOODS = 0x00, PP_TRANSACTION_CASHBACK = 0x09, PP_TRANSACTION_REFUND = 0x20 };

/* Completion record of PP_iFinishChip: tag 48. */
#define PP_CHIP_COMPLETION_TAG 48
#define PP_ISSUER_AUTH_MAX 16
typedef struct ChipCompletionRecord {
    uint16_t tag;         /* 0x00: 48 */
    uint16_t hostOutcome; /* 0x02: PP_HOST_... */
    /* 0x04: the authorisation response code (8A) from the host; ignored
     * with PP_HOST_NO_ANSWER, when the terminal uses "Z3". */
    char responseCode[2];
    uint16_t issuerAuthLength;              /* 0x06: 0 to PP_ISSUER_AUTH_MAX */
    uint8_t issuerAuth[PP_ISSUER_AUTH_MAX]; /* 0x08: issuer authentication data (91) */
    const uint8_t *scripts;                 /* 0x18: templates 71 and 72, or null */
    uint16_t scriptsLength;                 /* 0x1C */
    uint16_t cryptogramType;                /* 0x1E: out, the CID (9F27) */
    uint8_t cryptogram[8];                  /* 0x20: out, the card's last AC (9F26) */
    uint8_t *scriptResults;                 /* 0x28: out, 9F5B's value, or null */
    uint16_t scriptResultsSize;             /* 0x2C: its buffer's size */
    uint16_t scriptResultsLength;           /* 0x2E: out */
} ChipCompletionRecord;

/* ChipCompletionRecord.hostOutcome. */
enum { PP_HOST_NO_ANSWER = 0, PP_HOST_APPROVED = 1, PP_HOST_DECLINED = 2 };

/* Purse debit record of PP_iKCDebit: tag 32, 28 bytes. */
#define PP_PURSE_DEBIT_TAG 32
typedef struct PurseDebitRecord {
    uint16_t tag;                   /* 0x00: 32 */
    int16_t timeout;                /* 0x02: seconds for the confirmation and the PIN */
    PP_AbortCallback abortCallback; /* 0x04 */
    uint32_t amount;                /* 0x08: smallest currency unit, not 0 */
    uint16_t callerCode;            /* 0x0C */
    /* 0x0E: 2 bytes of alignment, not read or written */
    const char *dateTime; /* 0x10: "YYYYMMDDhhmmss" */
    char *output;         /* 0x14: the transaction record, 98 bytes (100 extended) */
    uint16_t receiptFlag; /* 0x18: out */
    uint16_t logStatus;   /* 0x1A: out, PP_LOG_... */
} PurseDebitRecord;

/* PurseDebitRecord.logStatus. */
enum {
    PP_LOG_WRITTEN = 0,
    PP_LOG_READER_FAILED = 1, /* the log write failed with -32 or -34 */
    PP_LOG_FAILED = 2,
    PP_LOG_NO_CERTIFICATE = 3 /* no certificate, no log entry */
};

/* Card kinds and CVM flags of a card request record. */
enum { PP_CARD_STRIPE = 1, PP_CARD_PURSE_APP = 2, PP_CARD_EMV = 3, PP_CARD_PURSE = 4 };
enum {
    PP_CVM_OFFLINE_PIN = 0x0001,
    PP_CVM_PURSE_APP = 0x0002,
    PP_CVM_ONLINE_PIN = 0x0004,
    PP_CVM_SIGNATURE = 0x0008
};

/* Smart-card capability tags of PP_iSCGetCapabilities. */
enum {
    PP_CAP_PRESENCE = 0x300,
    PP_CAP_ACTIVITY = 0x301,
    PP_CAP_HISTORICAL = 0x302,
    PP_CAP_RESERVED = 0x303,
    PP_CAP_PROTOCOL = 0x304
};

/* Buffer sizes of the smart-card calls. PP_iSCTransmit's response buffer
 * must hold PP_SC_RESPONSE_MAX bytes, the largest answer it accepts (the
 * card's data with its two status bytes; a longer one gives -14). The value
 * buffer of PP_iSCGetCapabilities must hold PP_SC_CAPABILITY_MAX bytes: the
 * historical bytes (0x302) are at most 15, the other tags give 1 byte. */
enum { PP_SC_RESPONSE_MAX = 270, PP_SC_CAPABILITY_MAX = 15 };

/* Connection (ordinals 1 to 3). */
PP_API ResultCode PP_STDCALL PP_iOpen(void);
PP_API ResultCode PP_STDCALL PP_iClose(void);
PP_API const char *PP_STDCALL PP_pszIdentification(void);

/* Display, PIN, keys, stripe and smart-card readers (ordinals 10 to 20). */
PP_API ResultCode PP_STDCALL PP_iDisplay(const char *text);
PP_API ResultCode PP_STDCALL PP_iGetPIN(void *request);
PP_API ResultCode PP_STDCALL PP_iWaitKey(int16_t seconds, PP_AbortCallback abortCallback);
PP_API ResultCode PP_STDCALL PP_iMagCardWait(int16_t seconds, PP_AbortCallback abortCallback);
PP_API ResultCode PP_STDCALL PP_iMagCardRead(int16_t track, int16_t size, char *buffer);
PP_API ResultCode PP_STDCALL PP_iSCPower(int16_t slot, int16_t mode);
/* *length: the number of bytes written to value (a buffer of
 * PP_SC_CAPABILITY_MAX bytes). */
PP_API ResultCode PP_STDCALL PP_iSCGetCapabilities(int16_t slot, int16_t tag, uint16_t *length,
                                                   uint8_t *value);
/* Sends a command of 4 to 273 bytes to the card in the slot; the card's
 * answer, status bytes included, goes to response (a buffer of
 * PP_SC_RESPONSE_MAX bytes) and its length to *responseLength, which is 0
 * after any failure. */
PP_API ResultCode PP_STDCALL PP_iSCTransmit(int16_t slot, uint16_t commandLength,
                                            const uint8_t *command, uint16_t *responseLength,
                                            uint8_t *response);
PP_API ResultCode PP_STDCALL PP_iRemoveCard(const char *message, int16_t seconds);

/* Card acquisition (ordinal 12): waits for a swiped or inserted card. The
 * record is a GetCardRecord (tag 44) or a GetCardRecordPacked (tag 41),
 * told apart by its first field. */
PP_API ResultCode PP_STDCALL PP_iGetCard(void *record);

/* EMV online processing, after a PP_iGetCard that read an EMV card.
 * Ordinal 48: the data objects of the last EMV transaction as BER-TLV, in
 * the order of tags (BER-TLV tags concatenated; null or tagsLength 0: the
 * authorisation set of ISO 8583 field 55). Absent objects are left out;
 * only whole objects are written, and -7 with nothing written when buffer
 * is too small. Track data, the PAN and the cardholder name are never
 * given (-2). -53 before a first GENERATE AC of this card. */
PP_API ResultCode PP_STDCALL PP_iGetChipData(const uint8_t *tags, uint16_t tagsLength,
                                             uint8_t *buffer, uint16_t bufferSize,
                                             uint16_t *length);
/* Ordinal 49: completes the transaction whose ARQC the last PP_iGetCard
 * left outstanding, with the host's answer: issuer authentication, the
 * issuer scripts and the second GENERATE AC. 0 when the card gave a TC,
 * -51 for an AAC; -53 when no ARQC is outstanding or the card was removed
 * or powered again since (nothing sent); -54 for issuer data that are
 * malformed or too long (nothing sent): issuerAuth 8 to 16 bytes, scripts
 * at most 1024 bytes in at most 10 templates 71 and 72, each an optional
 * 9F18 of 4 bytes first and one or more 86 commands (short APDUs).
 * scriptResults, when given, must hold 5 bytes per script (else -2); -188
 * when the card's final answer is not a TC or AAC, or a TC for an AAC
 * asked. With PP_HOST_NO_ANSWER the issuer data are not used. A failure
 * after the first card command also ends the transaction: no second
 * call. */
PP_API ResultCode PP_STDCALL PP_iFinishChip(ChipCompletionRecord *record);

/* Purse queries on the purse the last PP_iGetCard read: -6 when the
 * connection is not open, -1 when there is no purse (none read, or used up
 * by a debit). Balances are in the smallest currency unit. */
/* Ordinal 40: shows the balance, or the caller's text when the product
 * keeps its balance off the PIN pad; the balance when the display took it. */
PP_API ResultCode PP_STDCALL PP_iKCCheckPurse(const char *text, uint32_t *balance);
/* Ordinal 43: shows the balance; -106 when the product forbids it. */
PP_API ResultCode PP_STDCALL PP_iKCShowBalance(void);
/* Ordinal 45: the card's PAN (20 bytes) and cardholder name (31 bytes). */
PP_API ResultCode PP_STDCALL PP_iKCGetCardInfo(char *pan, char *name);
/* Ordinal 46: the SAM's identification as 16 hexadecimal characters, no
 * terminator; -7 with an ISO SAM. Needs no card. */
PP_API ResultCode PP_STDCALL PP_iKCGetSamInfo(char *info);
/* Ordinal 47: the balance. */
PP_API ResultCode PP_STDCALL PP_iKCGetBalance(uint32_t *balance);
/* Ordinal 41: invalidates the purse when its product allows it; *flag 1
 * when the product leaves it to the caller, else 0. flag may be null. */
PP_API ResultCode PP_STDCALL PP_iKCBlackList(uint16_t *flag);
/* Ordinal 42: debits the purse; may return a key result (1, 2, 3, 8, 48)
 * when a key other than confirm answers the confirmation. A debit whose
 * answer was lost is settled with the card before this returns; after any
 * failure read the card again (PP_iGetCard) before a retry. */
PP_API ResultCode PP_STDCALL PP_iKCDebit(PurseDebitRecord *record);
/* Ordinal 44: the next entry of the card's log, newest first, as text in
 * 57 bytes (54 in the basic driver mode), no terminator; -100 at the end,
 * the next call starts again. */
PP_API ResultCode PP_STDCALL PP_iKCReadLog(char *entry);

#ifdef __cplusplus
}
#endif

/* The binary contract with 32-bit callers. */
#if defined(_WIN32) && !defined(_WIN64)
#ifdef __cplusplus
#include <cstddef>
#define PP_LAYOUT(c, m) static_assert(offsetof(c, m) == PP_OFF_##c##_##m, #c "." #m)
#define PP_SIZE(c, n) static_assert(sizeof(c) == (n), "sizeof " #c)
#else
#include <stddef.h>
#define PP_LAYOUT(c, m) _Static_assert(offsetof(c, m) == PP_OFF_##c##_##m, #c "." #m)
#define PP_SIZE(c, n) _Static_assert(sizeof(c) == (n), "sizeof " #c)
#endif
enum {
    PP_OFF_PinRequest_size = 0,
    PP_OFF_PinRequest_timeoutSeconds = 2,
    PP_OFF_PinRequest_prompt = 4,
    PP_OFF_PinRequest_abortCallback = 8,
    PP_OFF_PinRequest_pan = 12,
    PP_OFF_PinRequest_reserved = 16,
    PP_OFF_PinRequest_keyIndex = 20,
    PP_OFF_PinRequest_workingKey = 24,
    PP_OFF_PinRequest_pinBlock = 28,
    PP_OFF_PinRequestPacked_size = 0,
    PP_OFF_PinRequestPacked_prompt = 2,
    PP_OFF_PinRequestPacked_timeoutSeconds = 6,
    PP_OFF_PinRequestPacked_abortCallback = 8,
    PP_OFF_PinRequestPacked_pan = 12,
    PP_OFF_PinRequestPacked_reserved = 16,
    PP_OFF_PinRequestPacked_keyIndex = 20,
    PP_OFF_PinRequestPacked_workingKey = 22,
    PP_OFF_PinRequestPacked_pinBlock = 26,
    PP_OFF_GetCardRecord_tag = 0x00,
    PP_OFF_GetCardRecord_timeout = 0x02,
    PP_OFF_GetCardRecord_abortCallback = 0x04,
    PP_OFF_GetCardRecord_family = 0x08,
    PP_OFF_GetCardRecord_date = 0x0C,
    PP_OFF_GetCardRecord_track1 = 0x10,
    PP_OFF_GetCardRecord_track2 = 0x14,
    PP_OFF_GetCardRecord_pan = 0x18,
    PP_OFF_GetCardRecord_name = 0x1C,
    PP_OFF_GetCardRecord_track1Discretionary = 0x20,
    PP_OFF_GetCardRecord_cardKind = 0x24,
    PP_OFF_GetCardRecord_cvmFlags = 0x26,
    PP_OFF_GetCardRecord_appCode = 0x28,
    PP_OFF_GetCardRecord_appByte = 0x2A,
    PP_OFF_GetCardRecordPacked_tag = 0x00,
    PP_OFF_GetCardRecordPacked_timeout = 0x02,
    PP_OFF_GetCardRecordPacked_abortCallback = 0x04,
    PP_OFF_GetCardRecordPacked_family = 0x08,
    PP_OFF_GetCardRecordPacked_date = 0x0A,
    PP_OFF_GetCardRecordPacked_track1 = 0x0E,
    PP_OFF_GetCardRecordPacked_track2 = 0x12,
    PP_OFF_GetCardRecordPacked_pan = 0x16,
    PP_OFF_GetCardRecordPacked_name = 0x1A,
    PP_OFF_GetCardRecordPacked_track1Discretionary = 0x1E,
    PP_OFF_GetCardRecordPacked_cardKind = 0x22,
    PP_OFF_GetCardRecordPacked_cvmFlags = 0x24,
    PP_OFF_GetCardRecordPacked_appCode = 0x26,
    PP_OFF_GetCardRecordPacked_appByte = 0x28,
    PP_OFF_GetCardSaleRecord_tag = 0x00,
    PP_OFF_GetCardSaleRecord_timeout = 0x02,
    PP_OFF_GetCardSaleRecord_abortCallback = 0x04,
    PP_OFF_GetCardSaleRecord_family = 0x08,
    PP_OFF_GetCardSaleRecord_date = 0x0C,
    PP_OFF_GetCardSaleRecord_track1 = 0x10,
    PP_OFF_GetCardSaleRecord_track2 = 0x14,
    PP_OFF_GetCardSaleRecord_pan = 0x18,
    PP_OFF_GetCardSaleRecord_name = 0x1C,
    PP_OFF_GetCardSaleRecord_track1Discretionary = 0x20,
    PP_OFF_GetCardSaleRecord_cardKind = 0x24,
    PP_OFF_GetCardSaleRecord_cvmFlags = 0x26,
    PP_OFF_GetCardSaleRecord_appCode = 0x28,
    PP_OFF_GetCardSaleRecord_appByte = 0x2A,
    PP_OFF_GetCardSaleRecord_amount = 0x2C,
    PP_OFF_GetCardSaleRecord_otherAmount = 0x30,
    PP_OFF_GetCardSaleRecord_transactionType = 0x34,
    PP_OFF_ChipCompletionRecord_tag = 0x00,
    PP_OFF_ChipCompletionRecord_hostOutcome = 0x02,
    PP_OFF_ChipCompletionRecord_responseCode = 0x04,
    PP_OFF_ChipCompletionRecord_issuerAuthLength = 0x06,
    PP_OFF_ChipCompletionRecord_issuerAuth = 0x08,
    PP_OFF_ChipCompletionRecord_scripts = 0x18,
    PP_OFF_ChipCompletionRecord_scriptsLength = 0x1C,
    PP_OFF_ChipCompletionRecord_cryptogramType = 0x1E,
    PP_OFF_ChipCompletionRecord_cryptogram = 0x20,
    PP_OFF_ChipCompletionRecord_scriptResults = 0x28,
    PP_OFF_ChipCompletionRecord_scriptResultsSize = 0x2C,
    PP_OFF_ChipCompletionRecord_scriptResultsLength = 0x2E,
    PP_OFF_PurseDebitRecord_tag = 0x00,
    PP_OFF_PurseDebitRecord_timeout = 0x02,
    PP_OFF_PurseDebitRecord_abortCallback = 0x04,
    PP_OFF_PurseDebitRecord_amount = 0x08,
    PP_OFF_PurseDebitRecord_callerCode = 0x0C,
    PP_OFF_PurseDebitRecord_dateTime = 0x10,
    PP_OFF_PurseDebitRecord_output = 0x14,
    PP_OFF_PurseDebitRecord_receiptFlag = 0x18,
    PP_OFF_PurseDebitRecord_logStatus = 0x1A
};
PP_LAYOUT(PinRequest, size);
PP_LAYOUT(PinRequest, timeoutSeconds);
PP_LAYOUT(PinRequest, prompt);
PP_LAYOUT(PinRequest, abortCallback);
PP_LAYOUT(PinRequest, pan);
PP_LAYOUT(PinRequest, reserved);
PP_LAYOUT(PinRequest, keyIndex);
PP_LAYOUT(PinRequest, workingKey);
PP_LAYOUT(PinRequest, pinBlock);
PP_SIZE(PinRequest, 32);
PP_LAYOUT(PinRequestPacked, size);
PP_LAYOUT(PinRequestPacked, prompt);
PP_LAYOUT(PinRequestPacked, timeoutSeconds);
PP_LAYOUT(PinRequestPacked, abortCallback);
PP_LAYOUT(PinRequestPacked, pan);
PP_LAYOUT(PinRequestPacked, reserved);
PP_LAYOUT(PinRequestPacked, keyIndex);
PP_LAYOUT(PinRequestPacked, workingKey);
PP_LAYOUT(PinRequestPacked, pinBlock);
PP_SIZE(PinRequestPacked, 30);
PP_LAYOUT(GetCardRecord, tag);
PP_LAYOUT(GetCardRecord, timeout);
PP_LAYOUT(GetCardRecord, abortCallback);
PP_LAYOUT(GetCardRecord, family);
PP_LAYOUT(GetCardRecord, date);
PP_LAYOUT(GetCardRecord, track1);
PP_LAYOUT(GetCardRecord, track2);
PP_LAYOUT(GetCardRecord, pan);
PP_LAYOUT(GetCardRecord, name);
PP_LAYOUT(GetCardRecord, track1Discretionary);
PP_LAYOUT(GetCardRecord, cardKind);
PP_LAYOUT(GetCardRecord, cvmFlags);
PP_LAYOUT(GetCardRecord, appCode);
PP_LAYOUT(GetCardRecord, appByte);
PP_SIZE(GetCardRecord, 44);
PP_LAYOUT(GetCardRecordPacked, tag);
PP_LAYOUT(GetCardRecordPacked, timeout);
PP_LAYOUT(GetCardRecordPacked, abortCallback);
PP_LAYOUT(GetCardRecordPacked, family);
PP_LAYOUT(GetCardRecordPacked, date);
PP_LAYOUT(GetCardRecordPacked, track1);
PP_LAYOUT(GetCardRecordPacked, track2);
PP_LAYOUT(GetCardRecordPacked, pan);
PP_LAYOUT(GetCardRecordPacked, name);
PP_LAYOUT(GetCardRecordPacked, track1Discretionary);
PP_LAYOUT(GetCardRecordPacked, cardKind);
PP_LAYOUT(GetCardRecordPacked, cvmFlags);
PP_LAYOUT(GetCardRecordPacked, appCode);
PP_LAYOUT(GetCardRecordPacked, appByte);
PP_SIZE(GetCardRecordPacked, 41);
PP_LAYOUT(GetCardSaleRecord, tag);
PP_LAYOUT(GetCardSaleRecord, timeout);
PP_LAYOUT(GetCardSaleRecord, abortCallback);
PP_LAYOUT(GetCardSaleRecord, family);
PP_LAYOUT(GetCardSaleRecord, date);
PP_LAYOUT(GetCardSaleRecord, track1);
PP_LAYOUT(GetCardSaleRecord, track2);
PP_LAYOUT(GetCardSaleRecord, pan);
PP_LAYOUT(GetCardSaleRecord, name);
PP_LAYOUT(GetCardSaleRecord, track1Discretionary);
PP_LAYOUT(GetCardSaleRecord, cardKind);
PP_LAYOUT(GetCardSaleRecord, cvmFlags);
PP_LAYOUT(GetCardSaleRecord, appCode);
PP_LAYOUT(GetCardSaleRecord, appByte);
PP_LAYOUT(GetCardSaleRecord, amount);
PP_LAYOUT(GetCardSaleRecord, otherAmount);
PP_LAYOUT(GetCardSaleRecord, transactionType);
PP_SIZE(GetCardSaleRecord, 56);
PP_LAYOUT(ChipCompletionRecord, tag);
PP_LAYOUT(ChipCompletionRecord, hostOutcome);
PP_LAYOUT(ChipCompletionRecord, responseCode);
PP_LAYOUT(ChipCompletionRecord, issuerAuthLength);
PP_LAYOUT(ChipCompletionRecord, issuerAuth);
PP_LAYOUT(ChipCompletionRecord, scripts);
PP_LAYOUT(ChipCompletionRecord, scriptsLength);
PP_LAYOUT(ChipCompletionRecord, cryptogramType);
PP_LAYOUT(ChipCompletionRecord, cryptogram);
PP_LAYOUT(ChipCompletionRecord, scriptResults);
PP_LAYOUT(ChipCompletionRecord, scriptResultsSize);
PP_LAYOUT(ChipCompletionRecord, scriptResultsLength);
PP_SIZE(ChipCompletionRecord, 48);
PP_LAYOUT(PurseDebitRecord, tag);
PP_LAYOUT(PurseDebitRecord, timeout);
PP_LAYOUT(PurseDebitRecord, abortCallback);
PP_LAYOUT(PurseDebitRecord, amount);
PP_LAYOUT(PurseDebitRecord, callerCode);
PP_LAYOUT(PurseDebitRecord, dateTime);
PP_LAYOUT(PurseDebitRecord, output);
PP_LAYOUT(PurseDebitRecord, receiptFlag);
PP_LAYOUT(PurseDebitRecord, logStatus);
PP_SIZE(PurseDebitRecord, 28);
#endif

#endif /* PADLINK_H */
