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

/* Smart-card capability tags of PP_iSCGetCapabilities. */
enum {
    PP_CAP_PRESENCE = 0x300,
    PP_CAP_ACTIVITY = 0x301,
    PP_CAP_HISTORICAL = 0x302,
    PP_CAP_RESERVED = 0x303,
    PP_CAP_PROTOCOL = 0x304
};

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
PP_API ResultCode PP_STDCALL PP_iSCGetCapabilities(int16_t slot, int16_t tag, uint16_t *length,
                                                   uint8_t *value);
PP_API ResultCode PP_STDCALL PP_iSCTransmit(int16_t slot, uint16_t commandLength,
                                            const uint8_t *command, uint16_t *responseLength,
                                            uint8_t *response);
PP_API ResultCode PP_STDCALL PP_iRemoveCard(const char *message, int16_t seconds);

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
    PP_OFF_PinRequestPacked_pinBlock = 26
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
#endif

#endif /* PADLINK_H */
