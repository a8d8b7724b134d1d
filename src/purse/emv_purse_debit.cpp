/*
 * emv_purse_debit.cpp - the debit of the purse application on EMV cards:
 * the card's balance and expiry read again, the offline PIN when the
 * product asks for it, the SAM prepared, and one secured UPDATE RECORD
 * that debits the purse and logs the transaction; the 77-byte transaction
 * record for the caller. A debit whose answer was lost, or is not one
 * that says the card left its memory unchanged, is settled by the card's
 * counter before the call returns.
 */
#include "purse/emv_purse.h"

#include <string.h>

#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "trace/trace.h"
#include "util/util.h"

#define PURSE_ANSWER_MAX 64
#define SFI_ISO_SAM 3
#define SFI_PROPRIETARY_SAM 5
#define COUNTER_MASK 0xFFFFFFu
#define COUNTER_FORWARD 0x800000u
#define HEX_FIELD_SIZE 16
#define DATE_TIME_SIZE 14 /* "YYYYMMDDhhmmss" */

/* ---- the debit data and the record -------------------------------------- */

static void vPutNumber(uint8_t *out, uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        out[i] = (uint8_t)value;
        value >>= 8;
    }
}

void vEmvPurseDebitData(uint32_t amount, uint16_t transactionCounter, uint32_t balanceAfter,
                        const char serial[PURSE_SERIAL_SIZE], uint16_t callerCode,
                        const char *dateTime, uint8_t out[EMV_PURSE_DEBIT_DATA_SIZE])
{
    memset(out, 0, EMV_PURSE_DEBIT_DATA_SIZE);
    vPutNumber(out, amount, 4);
    vPutNumber(out + 4, transactionCounter, 2);
    out[12] = 0x08;
    vPutNumber(out + 13, transactionCounter, 2);
    out[15] = 0x03;
    vPutNumber(out + 16, amount, 4);
    vPutNumber(out + 20, balanceAfter, 4);
    /* 15 digits from position 3 of the 20-byte record buffer. */
    vDigitsToBcd(out + 24, serial + 3, 8, 15, 0x0F);
    const uint64_t stamp =
        (uint64_t)(callerCode & 0x0FFF) << 28 | (ulPackDateTime(dateTime) & 0x0FFFFFFF);
    for (int i = 0; i < 5; i++)
        out[32 + i] = (uint8_t)(stamp >> (32 - 8 * i));
}

int iEmvPurseRecord(const EmvPurseRecordData *data, uint8_t out[EMV_PURSE_RECORD_SIZE])
{
    static const int s_stampPositions[6] = {6, 4, 2, 8, 10, 12};
    uint8_t counter[2];
    int at = 0;

    vNumToBcd(out, data->callerCode, 3);
    out[3] = '4';
    out[4] = 'H';
    for (int i = 0; i < 6; i++)
        vDigitsToBcd(out + 5 + i, data->dateTime + s_stampPositions[i], 1, 2, 0);
    vNumToBcd(out + 11, data->amount, 5);
    vDigitsToBcd(out + 16, data->amountFormat + 3, 2, 3, 0x0B);
    memcpy(out + 18, data->purseId, EMV_PURSE_ID_SIZE);
    memcpy(out + 28, data->expiry, EMV_PURSE_DATE_SIZE);
    at = 31;
    if (data->effective != nullptr) {
        memcpy(out + at, data->effective, EMV_PURSE_DATE_SIZE);
        at += EMV_PURSE_DATE_SIZE;
    }
    vNumToBcd(out + at, data->rangeCode, 2);
    at += 2;
    vNumToBcd(out + at, data->transactionCounter, 3);
    at += 3;
    vNumToBcd(out + at, data->balanceAfter, 5);
    at += 5;
    vPutNumber(counter, data->transactionCounter, 2);
    memset(out + at, '0', 2 * HEX_FIELD_SIZE);
    vBinToHex((char *)out + at, counter, 2);
    at += HEX_FIELD_SIZE;
    if (data->certificate != nullptr)
        vBinToHex((char *)out + at, data->certificate, EMV_PURSE_CERTIFICATE_SIZE);
    at += HEX_FIELD_SIZE;
    out[at++] = '\r';
    return at;
}

/* ---- the debit ---------------------------------------------------------- */

/* The card's balance and expiry, read afresh: 0, PP_RC_CARD_DATA when either is
 * missing or malformed, or a failure of the card. */
static int iReadCardPurse(SamState *sam, uint32_t *balance, char expiry[PURSE_DATE_SIZE])
{
    uint8_t answer[PURSE_ANSWER_MAX];
    uint16_t length = 0;
    const uint8_t *e5 = nullptr, *value = nullptr;
    int e5Length = 0, valueLength = 0;

    int iResult =
        iEmvPurseGetData(sam->isoSam ? 0x0118 : 0x0128, (int)sizeof answer, &length, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iEmvFindObject(0xE5, length, answer, &e5Length, &e5);
    if (iResult < 0)
        return iResult;
    if (iResult == 0)
        return PP_RC_CARD_DATA;
    iResult = iEmvFindObject(0xC4, e5Length, e5, &valueLength, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 || valueLength < 1 || valueLength > 4)
        return PP_RC_CARD_DATA;
    *balance = 0;
    for (int i = 0; i < valueLength; i++)
        *balance = *balance << 8 | value[i];
    iResult = iEmvFindObject(0x5F24, e5Length, e5, &valueLength, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 || valueLength != EMV_PURSE_DATE_SIZE || !iPurseBcdDate(value, expiry))
        return PP_RC_CARD_DATA;
    return PP_RC_OK;
}

/* Whether the product asks for the PIN for this amount. */
static int iPinAsked(PurseTransaction *purse, uint32_t amount)
{
    const int rule = purse->product.pinRule & 0x03;
    if (!g_settings.debPin)
        return 0;
    return rule == 3 || (rule == 1 && amount >= purse->product.pinThreshold);
}

/* After an update whose answer was lost or does not tell: 0 when the
 * card's counter moved on from the one read before (the debit was
 * applied), else the failure. */
static int iSettleLostUpdate(int failure, uint32_t counter)
{
    uint32_t now = 0;
    if (iEmvPurseReadCounter(&now) != PP_RC_OK) {
        vTraceText("debit outcome unknown");
        return failure;
    }
    const uint32_t step = (now - counter) & COUNTER_MASK;
    return step != 0 && step < COUNTER_FORWARD ? PP_RC_OK : failure;
}

/* The 77-byte record (74 without the effective date) into the output. */
static void vWriteRecord(PurseTransaction *purse, const PurseDebitRecord *record,
                         const uint8_t *purseId, const uint8_t *expiry, uint16_t transactionCounter,
                         uint32_t balanceAfter, const uint8_t *certificate)
{
    const uint8_t *effective = nullptr;
    int16_t length = 0;
    uint8_t out[EMV_PURSE_RECORD_SIZE];
    EmvPurseRecordData data;

    if (!iEmvStoreGet(0x5F25, &length, &effective) || length != EMV_PURSE_DATE_SIZE)
        effective = nullptr;
    data.callerCode = record->callerCode;
    data.dateTime = record->dateTime;
    data.amount = record->amount;
    data.amountFormat = purse->state.amountFormat;
    data.purseId = purseId;
    data.expiry = expiry;
    data.effective = effective;
    data.rangeCode = purse->state.rangeCode;
    data.transactionCounter = transactionCounter;
    data.balanceAfter = balanceAfter;
    data.certificate = certificate;
    const int n = iEmvPurseRecord(&data, out);
    memcpy(record->output, out, (size_t)n);
}

/* A stored object of exactly the given length; null otherwise. */
static const uint8_t *pStored(uint16_t tag, int16_t size)
{
    const uint8_t *value = nullptr;
    int16_t length = 0;
    if (!iEmvStoreGet(tag, &length, &value) || length != size)
        return nullptr;
    return value;
}

int iEmvPurseDebit(PurseTransaction *purse, SamState *sam, PurseDebitRecord *record)
{
    char serial[PURSE_SERIAL_SIZE];
    char expiry[PURSE_DATE_SIZE];
    uint8_t data[EMV_PURSE_DEBIT_DATA_SIZE];
    uint8_t certificate[EMV_PURSE_CERTIFICATE_SIZE];
    uint16_t certified = 0;
    uint32_t balance = 0;
    uint32_t counter = 0;

    purse->state.state = PURSE_NONE;
    if (record == nullptr || record->dateTime == nullptr || record->output == nullptr ||
        strnlen(record->dateTime, DATE_TIME_SIZE) < DATE_TIME_SIZE)
        return PP_RC_INVALID_ARG;
    const uint8_t *purseId = pStored(0xDF5D, EMV_PURSE_ID_SIZE);
    const uint8_t *storedExpiry = pStored(0x5F24, EMV_PURSE_DATE_SIZE);
    const uint8_t *purseCounter = pStored(0x5F32, 2);
    if (purseId == nullptr || storedExpiry == nullptr || purseCounter == nullptr)
        return PP_RC_CARD_DATA;

    memset(serial, 0, sizeof serial);
    int iResult = iKcbReadParameter('?', 0, PURSE_SERIAL_SIZE, serial);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iReadCardPurse(sam, &balance, expiry);
    if (iResult != PP_RC_OK)
        return iResult;
    if (record->amount > balance)
        return PP_RC_ABOVE_CARD_BALANCE;
    if (g_settings.verifyExp &&
        iIsDateAfter(record->dateTime, "YYYYMMDD", expiry, "YYMMDD", purse->product.graceDays))
        return PP_RC_PURSE_EXPIRED;
    if (iPinAsked(purse, record->amount)) {
        iResult = iOfflinePinVerification(0, record->timeout, record->abortCallback);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    iResult = iEmvPurseSamSetup(sam, 2);
    if (iResult == PP_RC_OK)
        iResult = iEmvPurseReadCounter(&counter);
    if (iResult != PP_RC_OK)
        return iResult;

    const uint16_t transactionCounter = (uint16_t)((purseCounter[0] << 8 | purseCounter[1]) + 1);
    const uint32_t balanceAfter = balance - record->amount;
    vEmvPurseDebitData(record->amount, transactionCounter, balanceAfter, serial, record->callerCode,
                       record->dateTime, data);
    memset(certificate, 0, sizeof certificate);
    int outcome = PURSE_WRITE_UNCHANGED;
    iResult = iEmvPurseUpdateRecord(sam->isoSam, sam->isoSam ? SFI_ISO_SAM : SFI_PROPRIETARY_SAM,
                                    (counter + 1) & COUNTER_MASK, (int)sizeof data, data,
                                    &certified, certificate, &outcome);
    if (outcome == PURSE_WRITE_OPEN) {
        certified = 0;
        iResult = iSettleLostUpdate(iResult, counter);
    }
    if (iResult != PP_RC_OK)
        return iResult;
    if (!certified)
        record->logStatus = PP_LOG_NO_CERTIFICATE;

    purse->state.balance = balanceAfter;
    vWriteRecord(purse, record, purseId, storedExpiry, transactionCounter, balanceAfter,
                 certified ? certificate : nullptr);
    return PP_RC_OK;
}
