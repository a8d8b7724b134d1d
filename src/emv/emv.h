/*
 * emv.h - the EMV card command layer on slot 0 and the EMV data store.
 */
#ifndef PADLINK_EMV_H
#define PADLINK_EMV_H

#include <stdint.h>

#define EMV_ANSWER_SIZE 272 /* 270 bytes of answer, with room to spare */

/* ---- command layer ------------------------------------------------------ */

/* The one mapping of a card's status bytes SW1 SW2 to a result code. */
int iEmvStatusResult(uint8_t sw1, uint8_t sw2);
/* One exchange with the card in slot 0, with the T=0 rules (0x6C: the
 * command again with SW2 as its Le, in place when it has an Le, else in a
 * copy with the Le appended; 0x61: one GET RESPONSE). On entry *answerLength
 * is the size of the answer buffer (give EMV_ANSWER_SIZE: a larger answer
 * gives -7); on return it counts the answer data, without the two status
 * bytes that still follow them in the buffer. */
int iEmvExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer);
int iEmvSelect(uint8_t p2, const uint8_t *name, int nameLength, int max, int fciSelector,
               int *outLength, uint8_t *out);
int iEmvReadRecord(uint8_t sfi, uint8_t record, int max, int templateSelector, int *outLength,
                   uint8_t *out);
int iEmvGetProcessingOptions(int pdolLength, const uint8_t *pdolData, int max, int *outLength,
                             uint8_t *out);
int iEmvGenerateAc(uint8_t p1, int dataLength, const uint8_t *data, int max, int *outLength,
                   uint8_t *out);
int iEmvGetData(uint16_t tag, int max, int *outLength, uint8_t *out);

/* ---- data store --------------------------------------------------------- */

#define EMV_STORE_SIZE 1000
typedef struct EmvDataStore {
    uint8_t bytes[EMV_STORE_SIZE];
    int16_t length;
} EmvDataStore;

extern EmvDataStore g_emvStore;

void vEmvStoreClear(void);
/* 0 stored (*stored, when given, points at the stored value); -48 tag
 * already stored, or contents that cannot be walked to their end; -7 length
 * outside 0 to 255 or no room; -2 a tag the lookup could not read back. */
int iEmvStoreAdd(uint16_t tag, int16_t length, const uint8_t *value, uint8_t **stored);
int iEmvStoreGet(uint16_t tag, int16_t *length, const uint8_t **value);

#endif
