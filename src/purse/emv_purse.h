/*
 * emv_purse.h - the inside of the purse application on EMV cards: the
 * check of its dates, and the pure builders of the debit
 * data and of the transaction record that the debit hands to the caller.
 */
#ifndef PADLINK_EMV_PURSE_H
#define PADLINK_EMV_PURSE_H

#include <stdint.h>

#include "purse/purse.h"

/* Sizes of the purse data objects and of what the debit builds. */
#define EMV_PURSE_ID_SIZE 10 /* 0xDF5D */
#define EMV_PURSE_DATE_SIZE 3
#define EMV_PURSE_CERTIFICATE_SIZE 8
#define EMV_PURSE_DEBIT_DATA_SIZE 37
#define EMV_PURSE_RECORD_SIZE 77

/* A 3-byte BCD date YYMMDD as text: 1 when its nibbles are digits, the
 * month 1 to 12 and the day 1 to 31; else 0 and out is empty. */
int iPurseBcdDate(const uint8_t bcd[EMV_PURSE_DATE_SIZE], char out[PURSE_DATE_SIZE]);

/* GET DATA of the card's 24-bit counter: 0, or PP_RC_CARD_REFUSED on a card status or
 * an answer of another length than 3 bytes. */
int iEmvPurseReadCounter(uint32_t *counter);

/* The 37 bytes the card is sent to debit amount: the transaction counter
 * (0x5F32 + 1), the balance after the debit, digits 3 to 17 of the '?'
 * record text (PURSE_SERIAL_SIZE bytes), the caller code and the
 * date-time "YYYYMMDDhhmmss". */
#define PURSE_SERIAL_SIZE 20
void vEmvPurseDebitData(uint32_t amount, uint16_t transactionCounter, uint32_t balanceAfter,
                        const char serial[PURSE_SERIAL_SIZE], uint16_t callerCode,
                        const char *dateTime, uint8_t out[EMV_PURSE_DEBIT_DATA_SIZE]);

/* What the transaction record of an EMV purse debit shows. */
typedef struct EmvPurseRecordData {
    uint16_t callerCode;
    const char *dateTime; /* "YYYYMMDDhhmmss" */
    uint32_t amount;
    const char *amountFormat; /* the raw 'O' record */
    const uint8_t *purseId;   /* EMV_PURSE_ID_SIZE bytes */
    const uint8_t *expiry;    /* EMV_PURSE_DATE_SIZE bytes, as the card gave them */
    const uint8_t *effective; /* the same, or null when the card gave none */
    uint16_t rangeCode;
    uint16_t transactionCounter;
    uint32_t balanceAfter;
    const uint8_t *certificate; /* EMV_PURSE_CERTIFICATE_SIZE bytes, or null */
} EmvPurseRecordData;

/* Writes the record into out (EMV_PURSE_RECORD_SIZE bytes of room) and
 * returns its length: 77, or 74 without the effective date. */
int iEmvPurseRecord(const EmvPurseRecordData *data, uint8_t out[EMV_PURSE_RECORD_SIZE]);

#endif
