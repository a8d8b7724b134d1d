/*
 * sam.h - the security module (SAM) in slot 1: power-up and identification
 * of its kind, the two transports and every command of the proprietary SAM
 * (class 0x01) and of the ISO SAM (class 0x00).
 */
#ifndef PADLINK_SAM_H
#define PADLINK_SAM_H

#include <stdint.h>

#define SAM_SLOT 1
#define SAM_ANSWER_SIZE 272 /* 270 bytes of answer, with room to spare */

typedef struct SamState {
    uint16_t powered; /* powered and identified */
    uint16_t isoSam;  /* 1 ISO SAM, 0 proprietary SAM */
    uint8_t samId[2]; /* first two bytes of 0xDF50 (ISO SAM), else 0x00 0x00 */
} SamState;

/* The connection's SAM state: the card transaction's record points at it,
 * and its users are handed it. */
extern SamState g_samState;

/* The SAM is taken as unpowered: its next use powers it up and identifies
 * it afresh. */
void vSamForgetPower(SamState *sam);

/* on: power-up and identification into *sam; off: power-down when powered
 * (always 0). */
int iSamPower(SamState *sam, int on);
enum { SAM_POWER_OFF = 0, SAM_POWER_ON = 1 }; /* iSamPower's on */

/* Transport A (proprietary SAM): 0 when the answer is exactly
 * expectedLength data bytes and a status beginning 0x90 (the data go to
 * answer, which holds expectedLength + 2 bytes); PP_RC_SAM_REFUSED on 0x6A 0x80; PP_RC_SAM_FAILURE
 * otherwise or on a reader failure PP_RC_READER_STATUS3, PP_RC_READER_STATUS4, PP_RC_CARD_ERROR;
 * other failures as they are. */
int iSamExchange(int slot, int commandLength, const uint8_t *command, int expectedLength,
                 uint8_t *answer);
/* Transport B (ISO SAM, slot 1): the 0x6C and 0x61 rules; on entry
 * *answerLength is the size of the answer buffer, on return the count of
 * data bytes without the status. 0, PP_RC_SAM_REFUSED on 0x63 xx, PP_RC_SAM_FAILURE otherwise. */
int iSamIsoExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer);

/* Proprietary SAM commands (transport A). */
int iSamSelectFile(int slot, uint8_t p1, uint16_t fileId, int readLength, uint8_t *out);
int iSamLoadBlock(int slot, const uint8_t block[8]);
int iSamDeriveKey(int slot, uint8_t p1, uint8_t p2);
int iSamVerifyCryptogram(int slot, uint8_t p2, const uint8_t *data, int dataLength,
                         const uint8_t cryptogram[8]);
int iSamComputeMac(int slot, uint8_t p2, int dataLength, const uint8_t *data, uint8_t mac[8]);
int iSamReadBinary(int slot, uint16_t offset, int length, uint8_t *out);

/* ISO SAM commands (transport B, slot 1). */
int iSamIsoSelect(int kind, const uint8_t *name, int nameLength, int max, int fciSelector,
                  int *outLength, uint8_t *out);
int iSamIsoSetSecurityEnv(uint8_t p2, int dataLength, const uint8_t *data);
int iSamIsoGetChallenge(uint8_t out[8]);
int iSamIsoExternalAuth(const uint8_t *data, int dataLength, const uint8_t cryptogram[8]);
int iSamIsoComputeChecksum(int dataLength, const uint8_t *data, uint8_t out[8]);

#endif
