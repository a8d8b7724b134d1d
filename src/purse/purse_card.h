/*
 * purse_card.h - the command set of the purse cards (class 0xA0) with the
 * one mapping of their status bytes, the directory depth kept by SELECT,
 * the secured commands whose MAC the SAM computes, and the commands of the
 * purse application on EMV cards.
 */
#ifndef PADLINK_PURSE_CARD_H
#define PADLINK_PURSE_CARD_H

#include <stdint.h>

#define PURSE_CARD_SLOT 0
#define PURSE_ANSWER_SIZE 272 /* 270 bytes of answer, with room to spare */
/* The most FCI a SELECT hands out: a GET RESPONSE length of 255, less the
 * 0x85 tag and its length byte. */
#define PURSE_FCI_SIZE 253
/* The most data a secured purse card command carries. */
#define PURSE_SECURED_DATA_MAX 24
/* The most data of the EMV purse application's UPDATE RECORD. */
#define EMV_PURSE_UPDATE_DATA_MAX 40

/* Result codes of purse card statuses (-150 to -164). */
enum {
    PURSE_RC_COMMAND = -150,       /* wrong length, parameters or command */
    PURSE_RC_NOT_ALLOWED = -151,   /* 64 82, 69 86 */
    PURSE_RC_STATE = -152,         /* 62 00, other 64 xx and 66 xx */
    PURSE_RC_MEMORY = -153,        /* 65 xx */
    PURSE_RC_ANSWER_LENGTH = -154, /* answer of the wrong length or layout */
    PURSE_RC_OTHER = -155,         /* any status not listed */
    PURSE_RC_WRONG_PIN = -156,     /* 63 xx but 63 00 */
    PURSE_RC_PIN_BLOCKED = -157,   /* 63 00 */
    PURSE_RC_INVALIDATED = -158,   /* 62 84: selected file invalidated */
    PURSE_RC_NOT_FOUND = -159,     /* 6A 82, 6A 83, 6A 88 */
    PURSE_RC_6481 = -160,
    PURSE_RC_66 = -161,          /* 66 00, 66 81, 66 82 */
    PURSE_RC_END_REACHED = -162, /* 62 82 */
    PURSE_RC_6287 = -163,
    PURSE_RC_SECURITY = -164 /* 69 82 to 69 85 */
};

/* The purse card's SELECT keeps the depth of its current directory in the
 * purse part's cardDepth (purse.h); the recognition sets it to 0 before
 * its first SELECT. */
typedef struct PurseTransaction PurseTransaction;

/* Sends one command to the purse card in slot through the card channel,
 * without the T=0 rules: 0 and its raw answer (status bytes included) in
 * raw of PURSE_ANSWER_SIZE bytes, PURSE_RC_ANSWER_LENGTH for an answer longer than a
 * reader's, or the reader's failure. */
int iPurseCardTransmit(int slot, int commandLength, const uint8_t *command, uint8_t *raw,
                       int *rawLength);

/* The one mapping of a purse card answer (answerLength bytes with the two
 * status bytes at the end) to a result code: PURSE_RC_ANSWER_LENGTH unless the answer is
 * expectedLength + 2 or 2 bytes long, then 0 or PURSE_RC_COMMAND to PURSE_RC_SECURITY by SW1 SW2.
 */
int iPurseCardStatus(int expectedLength, int answerLength, const uint8_t *answer);

/* What the answer to a command that writes to the card says of the card's
 * memory: it took the write, it was left as it was (the card refused, or
 * nothing was sent), or the answer cannot tell (the card must be asked). */
enum { PURSE_WRITE_DONE, PURSE_WRITE_UNCHANGED, PURSE_WRITE_OPEN };

/* The outcome that the status SW1 SW2 of a write tells: done for 90 xx and
 * 61 xx, unchanged when SW1 belongs to a class that ISO/IEC 7816-4 gives a
 * card that left its memory unchanged (62, 64, 67, 68, 69, 6A, 6B, 6D,
 * 6E), open for any other. */
int iPurseWriteStatusOutcome(uint8_t sw1, uint8_t sw2);
/* The outcome of a purse card's raw answer (status bytes included) to a
 * write that answers with its status alone: the outcome of its status, and
 * open for an answer that is not exactly two bytes. */
int iPurseCardWriteOutcome(int answerLength, const uint8_t *answer);
/* The outcome of the EMV purse application's raw answer to its UPDATE
 * RECORD: done for SW1 90 or 61 (with or without data), unchanged for the
 * status alone of the classes above or 96 02 / 96 03, open for anything
 * else (another status, a refusal with data, fewer than two bytes). */
int iEmvPurseUpdateOutcome(int answerLength, const uint8_t *answer);

/* ---- plain purse card commands ------------------------------------------ */

/* GET RESPONSE of Le bytes: template 0x85 of Le - 2 bytes, whose value
 * (Le - 2 bytes) goes to out. Le below 2: PURSE_RC_ANSWER_LENGTH, nothing sent. */
int iPurseCardGetResponse(int slot, uint8_t le, uint8_t *out);
/* SELECT; P1 P2 0x0300 goes to the parent directory (the identifier is not
 * sent). With both FCI outputs given, the FCI (at most PURSE_FCI_SIZE
 * bytes) is fetched with GET RESPONSE. */
int iPurseCardSelect(PurseTransaction *purse, int slot, uint16_t p1p2, uint16_t fileId,
                     uint16_t *fciLength, uint8_t *fci);
/* count bytes from offset in pieces of at most 96; out holds count bytes. */
int iPurseCardReadBinary(int slot, uint16_t offset, uint16_t count, uint8_t *out);
/* READ RECORD of Le bytes into out. */
int iPurseCardReadRecord(int slot, uint8_t p1, uint8_t p2, uint8_t le, uint8_t *out);
/* INTERNAL AUTHENTICATE with the challenge and value; the card's 8-byte
 * cryptogram goes to out. */
int iPurseCardInternalAuth(int slot, uint8_t p2, const uint8_t challenge[8], uint16_t value,
                           uint8_t out[8]);
int iPurseCardExternalAuth(int slot, const uint8_t data[8]);
int iPurseCardGetChallenge(int slot, uint8_t out[8]);
int iPurseCardSetKey(int slot, uint8_t keyNumber);

/* ---- secured purse card commands ---------------------------------------- */

/* Sends a plain command of commandLength bytes (header, Lc, at most 24 data
 * bytes) secured by the MAC of the SAM over it and the 24-bit counter; the
 * ISO SAM's checksum when isoSam is set, else the proprietary SAM's MAC on
 * samSlot. On entry *answerLength is the size of answer, on return the
 * length of the raw answer with its status bytes, which are not mapped. */
int iPurseCardSecuredSend(int cardSlot, int samSlot, int isoSam, uint32_t counter,
                          int commandLength, const uint8_t *command, int *answerLength,
                          uint8_t *answer);
/* outcome (may be null) becomes one of PURSE_WRITE_...: unchanged when the
 * command was refused or never sent, open when it may have reached the
 * card without an answer that tells. */
int iPurseCardUpdateBinary(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint16_t offset,
                           int dataLength, const uint8_t *data, int *outcome);
int iPurseCardUpdateRecord(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint8_t p1,
                           uint8_t p2, int dataLength, const uint8_t *data);
/* A secured command without data: A0 INS 00 00 00. */
int iPurseCardSecuredCommand(int cardSlot, int samSlot, int isoSam, uint32_t counter, uint8_t ins);

/* ---- purse application on EMV cards (slot 0) ---------------------------- */

/* GET DATA: the whole answer data, at most max bytes (else PP_RC_TOO_LONG). */
int iEmvPurseGetData(uint16_t p1p2, int max, uint16_t *outLength, uint8_t *out);
/* INTERNAL AUTHENTICATE with 8 or 11 data bytes: the value of tag 0x80
 * (exactly 8 bytes) goes to out. */
int iEmvPurseInternalAuth(uint8_t p2, const uint8_t *data, int dataLength, uint8_t out[8]);
/* UPDATE RECORD of the purse record in file sfi, secured by the SAM's MAC;
 * when the card answers with 10 data bytes and out is given, bytes 2 to 9
 * go to out and *flag becomes 1. *outcome becomes one of PURSE_WRITE_...
 * as for iPurseCardUpdateBinary. flag, out and outcome may be null. */
int iEmvPurseUpdateRecord(int isoSam, uint8_t sfi, uint32_t counter, int dataLength,
                          const uint8_t *data, uint16_t *flag, uint8_t out[8], int *outcome);

#endif
