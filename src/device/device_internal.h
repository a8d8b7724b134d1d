/*
 * device_internal.h - pieces shared by the device services: the common
 * send/receive steps, the prompt splitting used by both PIN entries, and the
 * pure builders and decoders of the PIN-pad command and answer texts (kept
 * apart from the exchanges so that they can be checked on their own).
 */
#ifndef PADLINK_DEVICE_INTERNAL_H
#define PADLINK_DEVICE_INTERNAL_H

#include <stdint.h>
#include "padlink.h"
#include "device/device.h"

/* ---- sending and receiving ---------------------------------------------- */

/* A frame buffer holds STX at [0], the text from [1] and room for ETX and
 * LRC after it. FRAME_TEXT(frame) is where a command text is built. */
#define FRAME_TEXT(frame) ((char *)(frame) + 1)
#define FRAME_ROOM(textMax) ((textMax) + 3)

/* Sends the textLength characters built at FRAME_TEXT(frame). */
int iSendFrame(uint8_t *frame, int textLength);
/* Sends a NUL-terminated command text. */
int iSendText(const char *text);
/* Receives one answer; on success *text points at its first character
 * inside buffer and *textLength is its length. */
int iReceiveAnswer(int flags, int seconds, uint8_t *buffer, int bufferSize,
                   PP_AbortCallback abortCallback, const char **text, int *textLength);

/* ---- display ------------------------------------------------------------ */

#define DISPLAY_COMMAND_MAX 72
/* Builds "850", 0x0C and the converted text; returns the command length. */
int iBuildDisplayCommand(const char *text, char *out);

/* ---- prompts of the PIN entries ----------------------------------------- */

#define PROMPT_LINE 16
/* First prompt line: the characters up to the first one outside 0x20 to
 * 0x7F, at most 16, copied to line (NUL-terminated); *rest is set past the
 * character that ended the line unless that was the NUL. Returns the line
 * length. A null prompt counts as empty. */
int iPromptFirstLine(const char *prompt, char line[PROMPT_LINE + 1], const char **rest);
/* Second prompt line: exactly 16 characters from rest, a blank for each
 * character outside 0x20 to 0x7F (the line does not advance there). */
void vPromptSecondLine(const char *rest, char line[PROMPT_LINE]);
/* Shows the first line ("850", 0x0C, the line unconverted); *rest as above. */
int iShowPromptFirstLine(const char *prompt, const char **rest);

/* ---- keys and menu ------------------------------------------------------ */

/* Display order of the items: the indexes of the items with a priority
 * below 65535, smallest first, ties by index; their priorities become
 * 65535. Returns the number ordered. order needs count entries. */
int iMenuOrder(MenuItem *items, int count, int16_t *order);
#define MENU_SCREEN_SIZE 40
/* The selection screen of the item at position of count. */
void vMenuScreen(const char *label, int position, int count, char out[MENU_SCREEN_SIZE]);

/* ---- PIN entry ---------------------------------------------------------- */

/* Copies a record in either layout to the aligned form. */
void vPinRequestNormalise(const void *request, PinRequest *out);
#define PIN_COMMAND_MAX (2 + 2 + PROMPT_LINE + 19)
/* "A1", key index, working key: returns the length (20 for a full key). */
int iBuildWorkingKeyCommand(int keyIndex, const char *workingKey, char *out);
/* "A3", key index, second line, PAN: the length, or PP_RC_INVALID_ARG for a PAN shorter
 * than 8 characters. */
int iBuildPinCommand(int keyIndex, const char *rest, const char *pan, char *out);

/* ---- magnetic stripe ---------------------------------------------------- */

#define TRACK1_SIZE 80
#define TRACK2_SIZE 40
/* 1 when a stripe poll answer says that no card has been swiped yet. */
int iMagAnswerIsEmpty(const char *text, int textLength);
/* Splits a stripe answer ("84", status 1, track 1, 0x1C, status 2, track 2)
 * into the two NUL-terminated track texts. */
void vMagSplitAnswer(const char *text, int textLength, char track1[TRACK1_SIZE],
                     char track2[TRACK2_SIZE]);

/* ---- smart-card readers ------------------------------------------------- */

#define ATR_MAX 33
/* Power-on answer: 4 characters, then hex4 groups of the reader status, the
 * length N and N bytes of the answer to reset, then 2 characters. Returns
 * 0 with the answer to reset, PP_RC_BAD_ANSWER for a malformed answer, or the failure of
 * the reader status. atr needs ATR_MAX bytes. */
int iDecodePowerOnAnswer(const char *text, int textLength, uint8_t *atr, int *atrLength);

/* Slot status answers of "97" (slot 0) and "FF" L "7" (slot 1): 0 with the
 * status byte, or PP_RC_BAD_ANSWER. */
int iDecodeStatusAnswer(int slot, char letter, const char *text, int textLength, uint8_t *status);

#define APDU_MAX 273
#define RESPONSE_MAX ((int)PP_SC_RESPONSE_MAX)
#define EXCHANGE_COMMAND_MAX (6 + 4 * APDU_MAX)
/* Case character of an exchange; the command has 4 to 273 bytes. */
char cExchangeCase(int protocol, const uint8_t *command, int length);
/* Builds the exchange command text; returns its length. */
int iBuildExchangeCommand(char letter, int protocol, const uint8_t *command, int length, char *out);
/* Exchange answer of either form: 0 with the response (at most 270 bytes),
 * PP_RC_BAD_ANSWER for a malformed answer, or the failure of the reader status. */
int iDecodeExchangeAnswer(int protocol, const char *text, int textLength, uint8_t *response,
                          int *responseLength);

/* Offline PIN entry command "FF84" and the hex digits of "040C" and the
 * second line (44 characters). */
#define VERIFY_ENTRY_COMMAND_LENGTH 44
void vBuildVerifyEntryCommand(const char *rest, char out[VERIFY_ENTRY_COMMAND_LENGTH]);
/* "FFAA", the header in hex4 and the control byte as two hex digits. */
#define VERIFY_COMMAND_LENGTH 22
void vBuildVerifyCommand(const uint8_t header[4], uint8_t control, char out[VERIFY_COMMAND_LENGTH]);

#endif
