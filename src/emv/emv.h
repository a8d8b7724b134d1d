/*
 * emv.h - the EMV card command layer on slot 0 and the EMV data store.
 */
#ifndef PADLINK_EMV_H
#define PADLINK_EMV_H

#include <stdint.h>

#define EMV_ANSWER_SIZE 272   /* 270 bytes of answer, with room to spare */

/* ---- command layer ------------------------------------------------------ */

int iEmvStatusResult(uint8_t sw1, uint8_t sw2);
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
int iEmvStoreAdd(uint16_t tag, int16_t length, const uint8_t *value, uint8_t **stored);
int iEmvStoreGet(uint16_t tag, int16_t *length, const uint8_t **value);

#endif
