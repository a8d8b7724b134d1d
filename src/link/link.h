/*
 * link.h - the PIN-pad link: the byte transport (COM port or external
 * serial driver), the STX/ETX/LRC frame protocol with acknowledgements,
 * the key-wait state that survives other commands, and the hex4 encoding
 * of card data inside frames.
 */
#ifndef PADLINK_LINK_H
#define PADLINK_LINK_H

#include <stdint.h>

#include "config/config.h"
#include "platform/platform.h"
#include "padlink.h"

#define LINK_STX 0x02
#define LINK_ETX 0x03
#define LINK_ACK 0x06
#define LINK_NAK 0x15

/* iFrameRead / iFrameReceive flags. */
enum {
    FRAME_ACCEPT_ANY = 1, /* accept any frame but a key status frame */
    FRAME_ACK_ENDS = 2,   /* ACK or NAK while waiting for STX ends with PP_RC_ACK_BYTE */
    FRAME_ACCEPT_KEY = 4  /* accept a key status frame while a key wait is pending */
};

/* KeyWaitState: 0 idle, 1 a key wait pending in the PIN pad, other: the
 * key code captured. */
enum { KEYWAIT_IDLE = 0, KEYWAIT_PENDING = 1 };
extern uint8_t g_keyWaitState;

/* The PIN pad's commands that a pending key wait depends on, told to the
 * link by the device layer: the code of its key status frames, the
 * command that ends it (the link's resynchronisation), and the commands
 * that leave it pending. Any other command ends a pending wait first. */
#define KEYWAIT_KEEPERS 2
typedef struct KeyWaitCodes {
    const char *keyStatus;
    const char *resync;
    const char *keepers[KEYWAIT_KEEPERS];
} KeyWaitCodes;
/* The link takes the codes (kept, not copied) and no key wait is pending. */
void vLinkTakeKeyWaitCodes(const KeyWaitCodes *codes);

/* ---- transport ---------------------------------------------------------- */

/* Opens the line the settings name: the external driver when their hwLib
 * is set, else their COM port (or device), at their speed. On failure the
 * reason (when not null) says why in a few words. */
int iPortOpen(const Settings *settings, uint16_t lineSettings, PlatReason *reason);
int iPortClose(void);
int iPortWrite(const uint8_t *bytes, uint32_t length);
/* 0 with one byte, PP_RC_BYTE_TIMEOUT when none arrived within timeoutMs. */
int iPortReadByte(uint32_t timeoutMs, uint8_t *byte);
int iPortPurge(void);
/* Mode text for the line settings ("19200,e,7,1"): 0, or PP_RC_OUT_OF_RANGE for a bad field. */
int iBuildModeText(uint32_t speed, uint16_t lineSettings, char *out, int size);

/* ---- frames ------------------------------------------------------------- */

/* buffer[1..n-1] holds the command text; the buffer has room for n+2 bytes. */
int iFrameSend(int n, uint8_t *buffer);
int iFrameRead(int flags, int seconds, int bufferSize, int *length, uint8_t *buffer,
               PP_AbortCallback abortCallback);
int iFrameReceive(int flags, int seconds, int bufferSize, int *length, uint8_t *buffer,
                  PP_AbortCallback abortCallback);
/* Sends the resynchronisation command; PP_RC_INVALID_ARG before the codes are told. */
int iLinkResync(void);

/* Convenience for senders: frames the NUL-free text of `textLength` bytes
 * and sends it (the text is copied into a local frame buffer). */
int iSendCommand(const char *text, int textLength);

/* LRC: exclusive-or of the bytes. */
uint8_t ucLrc(const uint8_t *bytes, int count);

/* ---- hex4 --------------------------------------------------------------- */

/* Each byte becomes four characters: its two uppercase hex digits, each
 * written as the two hex digits of its ASCII code. */
void vBinToHex4(char *out, const uint8_t *bytes, int32_t byteCount);
/* Four characters back to one byte; no validation. */
void vHex4ToBin(uint8_t *out, const char *text, int32_t byteCount);

#endif
