/*
 * debit.cpp - PP_iKCDebit, the debit of the purse the last PP_iGetCard
 * read: the checks of the request, the cardholder's confirmation, and the
 * debit of a purse card with its certificate, its log entry and the
 * transaction record. The EMV purse application's debit is in
 * emv_purse_debit.cpp.
 *
 * A debit whose answer is lost, or is not one that says the card's memory
 * is unchanged, may still have been carried out by the card; the card is
 * asked once more before the call answers, so that a caller who retries
 * after a failure does not debit the cardholder twice. The call works on
 * its own copy of the caller's request.
 */
#include "purse/purse.h"

#include <stdio.h>
#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "session/session.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "trace/trace.h"
#include "util/util.h"

#define EXPORT_NAME "PP_iKCDebit"
#define CONFIRM_SCREEN "VALOR A DEBITAR\r%-13.13sOK?"
#define PROCESSING_TEXT "  PROCESSANDO"
#define AMOUNT_TEXT_SIZE 17
#define DATE_TIME_DIGITS 14

#define OUTPUT_SIZE_BASIC 98
#define OUTPUT_SIZE_EXTENDED 100

#define SELECT_CURRENT 0x00F1
#define KEY_FILE_BYTE 0x20
#define KVP2_VALUE_FILE 0x5260
#define KVP2_KEY_BITMAP 0x1B
#define VALUE_FCI_TYPE 0xC4
#define VALUE_FCI_MIN 25 /* the fields read end with byte 24 */
#define DEBIT_BLOCK_SIZE 12
#define CERTIFICATE_SIZE 16
#define CERTIFICATE_FILE_BYTES 24
#define ENTRY_TYPE_DEBIT 3

/* ---- the transaction record --------------------------------------------- */

/* At most `count` digits of the text from position `from` as BCD, up to
 * the text's end, then `fill` nibbles. */
static void vPutDigits(uint8_t *out, int bytes, const char *text, int from, int count, uint8_t fill)
{
    const size_t length = strlen(text);
    size_t n = 0;

    if ((size_t)from < length)
        n = length - (size_t)from < (size_t)count ? length - (size_t)from : (size_t)count;
    vDigitsToBcd(out, text + (n > 0 ? from : 0), bytes, (int32_t)n, fill);
}

/* The purse card's transaction record (98 bytes, 100 extended). */
static void vWriteCardRecord(PurseTransaction *purse, const PurseDebitRecord *record,
                             uint16_t valueFile, uint32_t balanceAfter,
                             const uint8_t certificate[CERTIFICATE_SIZE])
{
    uint8_t *out = (uint8_t *)record->output;
    const char *dt = record->dateTime;
    const int extended = iKcbGetMode() != 0;
    const int r = extended ? 17 : 15;
    char hex[2 * CERTIFICATE_SIZE + 1];

    vNumToBcd(out, record->callerCode, 3);
    memcpy(out + 3, "1H", 2);
    vPutDigits(out + 5, 1, dt, 6, 2, 0);
    vPutDigits(out + 6, 1, dt, 4, 2, 0);
    vPutDigits(out + 7, 1, dt, 2, 2, 0);
    vPutDigits(out + 8, 3, dt, 8, 6, 0);
    vNumToBcd(out + 11, record->amount, 4);
    if (extended)
        vPutDigits(out + 15, 2, purse->state.amountFormat, 3, 3, 0x0B);
    out[r] = (uint8_t)purse->state.rangeKey;
    memcpy(out + r + 1, "000000", 6);
    vPutDigits(out + r + 7, 10, g_cardPan, 0, CARD_PAN_SIZE - 1, 0x0B);
    vPutDigits(out + r + 17, 2, g_cardExpiry, 0, 4, 0);
    vPutDigits(out + r + 19, 2, g_cardServiceCode, 0, 3, 0x0B);
    vPutDigits(out + r + 21, 1, purse->state.cardDate, 4, 2, 0);
    vPutDigits(out + r + 22, 1, purse->state.cardDate, 2, 2, 0);
    vPutDigits(out + r + 23, 1, purse->state.cardDate, 0, 2, 0);
    vNumToBcd(out + r + 24, purse->state.rangeCode, 2);
    vNumToBcd(out + r + 26, purse->state.nextTransactionNumber, 4);
    memset(out + r + 30, 0, 4);
    memcpy(out + r + 34, "0000", 4);
    snprintf(hex, sizeof hex, "%04X", (unsigned)valueFile);
    memcpy(out + r + 38, hex, 4);
    vNumToBcd(out + r + 42, balanceAfter, 4);
    vBinToHex(hex, certificate, CERTIFICATE_SIZE);
    memcpy(out + r + 46, hex, 2 * CERTIFICATE_SIZE);
    snprintf(hex, sizeof hex, "%04X", (unsigned)purse->state.cardStatusWord);
    memcpy(out + r + 78, hex, 4);
    out[r + 82] = '\r';
}

/* ---- the card's log ----------------------------------------------------- */

/* At most `size` bytes of a driver record, NUL-terminated in text. */
static int iReadRecordText(char kind, int16_t size, char *text)
{
    memset(text, 0, (size_t)size + 1);
    return iKcbReadParameter(kind, 0, size, text);
}

/* The digits text[from..from+count) as a number; what lies past the
 * text's end counts as 0. */
static uint32_t ulDigitsAt(const char *text, size_t size, size_t from, int count)
{
    if (strnlen(text, size) <= from)
        return 0;
    return ulDigitsToNum(text + from, count);
}

int iPurseWriteCardLog(PurseTransaction *purse, SamState *sam, uint8_t type, uint32_t amount,
                       uint16_t callerCode, const char *dateTime)
{
    char t[7], q[12], number[21];
    uint8_t entry[24];
    const uint16_t code = purse->product.productCode;
    const uint16_t logFile = (uint16_t)(code | 0x40);

    int iResult = iReadRecordText('T', 6, t);
    if (iResult == PP_RC_OK)
        iResult = iReadRecordText('?', 20, number);
    if (iResult != PP_RC_OK)
        return iResult;
    if (iReadRecordText('Q', 11, q) != PP_RC_OK)
        q[0] = '\0';

    iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, SELECT_CURRENT, logFile, nullptr, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iPurseSecureSetup(purse, sam, code, (uint8_t)(code >> 8), 2, PURSE_NO_CARD_KEY);
    if (iResult != PP_RC_OK)
        return iResult;

    const uint32_t balance = purse->state.balance;
    const uint32_t after = type == ENTRY_TYPE_DEBIT ? balance - amount : balance + amount;
    const uint32_t serial = ulDigitsAt(number, sizeof number, 3, 9);
    const uint64_t stamp = (uint64_t)(purse->state.rangeKey & 0x0F) << 44 |
                           (uint64_t)callerCode << 28 | (ulPackDateTime(dateTime) & 0x0FFFFFFF);
    entry[0] = (uint8_t)(purse->state.nextTransactionNumber >> 8);
    entry[1] = (uint8_t)purse->state.nextTransactionNumber;
    entry[2] = type;
    for (int i = 0; i < 3; i++) {
        entry[3 + i] = (uint8_t)(amount >> (16 - 8 * i));
        entry[6 + i] = (uint8_t)(after >> (16 - 8 * i));
    }
    for (int i = 0; i < 4; i++)
        entry[9 + i] = (uint8_t)(serial >> (24 - 8 * i));
    entry[13] = (uint8_t)ulDigitsAt(t, sizeof t, 3, 2);
    for (int i = 0; i < 6; i++)
        entry[14 + i] = (uint8_t)(stamp >> (40 - 8 * i));
    const size_t qLength = strnlen(q, sizeof q);
    for (int i = 0; i < 4; i++)
        entry[20 + i] = (uint8_t)(6 + (size_t)i < qLength ? q[6 + i] : ' ');

    return iPurseCardUpdateRecord(PURSE_CARD_SLOT, SAM_SLOT, sam->isoSam,
                                  (uint32_t)0xCA << 16 | logFile, 0, 2, (int)sizeof entry, entry);
}

/* ---- the purse card debit ----------------------------------------------- */

/* What the debit works on, taken from the card before the debit. */
typedef struct CardDebit {
    uint16_t valueFile;
    uint8_t profile, keyNumber, cardKey;
    uint8_t macParameter[2]; /* value file FCI bytes 1 and 2 */
    uint32_t cardBalance;
    int pinAsked;
} CardDebit;

static uint32_t ulBe24(const uint8_t *b)
{
    return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
}

/* Value file selection: its FCI, PP_RC_PURSE_FILES when it is missing or not one. */
static int iSelectValueFile(PurseTransaction *purse, uint16_t valueFile, uint8_t *fci)
{
    uint16_t fciLength = 0;

    int iResult =
        iPurseCardSelect(purse, PURSE_CARD_SLOT, SELECT_CURRENT, valueFile, &fciLength, fci);
    if (iResult == PURSE_RC_NOT_FOUND)
        return PP_RC_PURSE_FILES;
    if (iResult != PP_RC_OK)
        return iResult;
    if (fciLength < VALUE_FCI_MIN || fci[0] != VALUE_FCI_TYPE)
        return PP_RC_PURSE_FILES;
    return PP_RC_OK;
}

static int iPinPolicy(PurseTransaction *purse, uint32_t amount)
{
    const uint8_t rule = purse->product.pinRule & 0x03;
    return g_settings.kvp < 2 && g_settings.debPin && purse->state.cardPinFlag != 0 && rule != 0 &&
           (rule != 1 || amount >= purse->product.pinThreshold);
}

/* Steps before the card is asked for the PIN: the files, expiry, balance
 * and access conditions. */
static int iPrepareCardDebit(PurseTransaction *purse, const PurseDebitRecord *record, CardDebit *d)
{
    uint8_t fci[PURSE_FCI_SIZE];
    uint16_t fciLength = 0;
    char expiry[PURSE_DATE_SIZE];
    uint8_t bitmap = KVP2_KEY_BITMAP;
    const uint16_t code = purse->product.productCode;
    const int policy = iPinPolicy(purse, record->amount);
    int iResult;

    d->valueFile = (uint16_t)(code | (policy ? purse->product.pinDebitFileByte
                                             : purse->product.debitFileByte));
    d->keyNumber = policy ? 4 : 1;
    d->profile = (uint8_t)(code >> 8);
    if (g_settings.kvp >= 1) {
        d->profile = 0x62;
        d->keyNumber = 2;
    }
    if (g_settings.kvp == 2)
        d->valueFile = KVP2_VALUE_FILE;

    if (g_settings.kvp < 2) {
        iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, SELECT_CURRENT,
                                   (uint16_t)(code | KEY_FILE_BYTE), &fciLength, fci);
        if (iResult == PURSE_RC_NOT_FOUND)
            return PP_RC_PURSE_FILES;
        if (iResult != PP_RC_OK)
            return iResult;
        if (fciLength < 9)
            return PP_RC_PURSE_FILES;
        bitmap = fci[8];
    }
    iResult = iSelectValueFile(purse, d->valueFile, fci);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iPurseExpiryWord(fci + 20, expiry);
    if (iResult != PP_RC_OK)
        return iResult;
    if (g_settings.verifyExp &&
        iIsDateAfter(record->dateTime, "YYYYMMDD", expiry, "YYMMDD", purse->product.graceDays))
        return PP_RC_PURSE_EXPIRED;
    d->cardBalance = ulBe24(fci + 22);
    if (record->amount > d->cardBalance)
        return PP_RC_ABOVE_CARD_BALANCE;
    const uint8_t access = fci[11];
    if (((access >> 3) & 0x0F) != 0x02)
        return PP_RC_PURSE_FILES;
    d->pinAsked = policy || (access & 0x80) != 0;
    const uint8_t n = access & 0x07;
    d->cardKey = (bitmap >> n) & 0x01 ? n : PURSE_NO_CARD_KEY;
    d->macParameter[0] = fci[1];
    d->macParameter[1] = fci[2];
    return PP_RC_OK;
}

/*
 * After a debit command whose answer does not tell (lost, or not one that
 * says the card's memory is unchanged): the value file's balance tells
 * whether the card carried it out. 0 when it did, the failure when it did
 * not, and the failure with "debit outcome unknown" in the trace when the
 * card cannot tell.
 */
static int iSettleLostDebit(PurseTransaction *purse, int failure, const CardDebit *d,
                            uint32_t amount)
{
    uint8_t fci[PURSE_FCI_SIZE];

    if (iSelectValueFile(purse, d->valueFile, fci) == PP_RC_OK) {
        const uint32_t now = ulBe24(fci + 22);
        if (now == d->cardBalance - amount)
            return PP_RC_OK;
        if (now == d->cardBalance)
            return failure;
    }
    vTraceText("debit outcome unknown");
    return failure;
}

static int iSendDebit(PurseTransaction *purse, SamState *sam, const PurseDebitRecord *record,
                      const CardDebit *d)
{
    uint8_t block[DEBIT_BLOCK_SIZE];
    const uint32_t number = purse->state.nextTransactionNumber;
    const uint32_t macParameter =
        (uint32_t)VALUE_FCI_TYPE << 16 | (uint32_t)d->macParameter[0] << 8 | d->macParameter[1];

    memset(block, 0, sizeof block);
    block[0] = (uint8_t)(record->amount >> 16);
    block[1] = (uint8_t)(record->amount >> 8);
    block[2] = (uint8_t)record->amount;
    block[4] = (uint8_t)(number >> 16);
    block[5] = (uint8_t)(number >> 8);
    block[6] = (uint8_t)number;
    for (int i = 0; i < DEBIT_BLOCK_SIZE; i++)
        if (i != 3)
            block[3] ^= block[i];

    int outcome = PURSE_WRITE_UNCHANGED;
    int iResult = iPurseCardUpdateBinary(PURSE_CARD_SLOT, SAM_SLOT, sam->isoSam, macParameter, 0,
                                         DEBIT_BLOCK_SIZE, block, &outcome);
    if (outcome == PURSE_WRITE_OPEN)
        iResult = iSettleLostDebit(purse, iResult, d, record->amount);
    return iResult;
}

/* The card's certificate of the debit: 0, or the failure (then zeros). */
static int iReadCertificate(const char *dateTime, uint8_t certificate[CERTIFICATE_SIZE])
{
    uint8_t data[8];
    uint8_t file[CERTIFICATE_FILE_BYTES];

    memset(certificate, 0, CERTIFICATE_SIZE);
    vDigitsToBcd(data, dateTime + 2, 6, 12, 0);
    data[6] = data[7] = 0x00;
    int iResult = iPurseCardExternalAuth(PURSE_CARD_SLOT, data);
    if (iResult == PP_RC_OK)
        iResult = iPurseCardReadBinary(PURSE_CARD_SLOT, 0, sizeof file, file);
    if (iResult == PP_RC_OK)
        memcpy(certificate, file + 8, CERTIFICATE_SIZE);
    return iResult;
}

int iPurseCardDebit(PurseTransaction *purse, SamState *sam, PurseDebitRecord *record)
{
    CardDebit d;
    uint8_t certificate[CERTIFICATE_SIZE];

    purse->state.state = PURSE_NONE;
    memset(&d, 0, sizeof d);
    int iResult = iPrepareCardDebit(purse, record, &d);
    if (iResult != PP_RC_OK)
        return iResult;
    if (d.pinAsked) {
        iResult = iPurseVerifyPin(purse, record->timeout, record->abortCallback);
        if (iResult != PP_RC_OK) {
            if (iResult == PP_RC_PURSE_BLOCKED &&
                (purse->product.flags2 & PURSE_FLAG2_BLOCK_INVALIDATES))
                (void)iPurseInvalidate(purse, sam);
            return iResult;
        }
    }
    (void)PP_iDisplay(PROCESSING_TEXT);
    iResult = iPurseSecureSetup(purse, sam, purse->product.productCode, d.profile, d.keyNumber,
                                d.cardKey);
    if (iResult == PP_RC_OK)
        iResult = iSendDebit(purse, sam, record, &d);
    if (iResult != PP_RC_OK)
        return iResult;

    /* The debit is done: what follows cannot undo it. */
    if (iReadCertificate(record->dateTime, certificate) != PP_RC_OK) {
        record->logStatus = PP_LOG_NO_CERTIFICATE;
    } else {
        iResult = iPurseWriteCardLog(purse, sam, ENTRY_TYPE_DEBIT, record->amount,
                                     record->callerCode, record->dateTime);
        if (iResult == PP_RC_OK)
            record->logStatus = PP_LOG_WRITTEN;
        else if (iResult == PP_RC_READER_STATUS3 || iResult == PP_RC_CARD_ERROR)
            record->logStatus = PP_LOG_READER_FAILED;
        else
            record->logStatus = PP_LOG_FAILED;
    }
    purse->state.balance -= record->amount;
    vWriteCardRecord(purse, record, d.valueFile, purse->state.balance, certificate);
    if (purse->product.flags & PURSE_FLAG_RECEIPT)
        record->receiptFlag = 1;
    return PP_RC_OK;
}

/* ---- the export --------------------------------------------------------- */

/* 1 when the date-time is 14 digits. */
static int iDateTimeValid(const char *dateTime)
{
    if (dateTime == nullptr)
        return 0;
    for (int i = 0; i < DATE_TIME_DIGITS; i++)
        if (dateTime[i] < '0' || dateTime[i] > '9')
            return 0;
    return 1;
}

/* The cardholder confirms the amount with the confirm key: 0, or the key
 * result or failure that answered instead. */
static int iConfirmAmount(PurseTransaction *purse, const PurseDebitRecord *record)
{
    char amount[AMOUNT_TEXT_SIZE];
    char screen[sizeof CONFIRM_SCREEN + AMOUNT_TEXT_SIZE];

    while (PP_iWaitKey(0, nullptr) >= 0) {
    }
    vFormatPurseAmount(purse->state.amountFormat, 1, record->amount, AMOUNT_TEXT_SIZE, amount);
    snprintf(screen, sizeof screen, CONFIRM_SCREEN, amount);
    int iResult = PP_iDisplay(screen);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = PP_iWaitKey(record->timeout > 0 ? record->timeout : -1, record->abortCallback);
    if (iResult != PP_KEY_CONFIRM)
        (void)PP_iDisplay("");
    return iResult;
}

/* The checks made before anything reaches the card. */
static int iCheckDebit(PurseTransaction *purse, const PurseDebitRecord *record)
{
    if (purse->state.state == PURSE_NONE)
        return PP_RC_NO_PURSE;
    if (record->amount == 0 || !iDateTimeValid(record->dateTime))
        return PP_RC_INVALID_ARG;
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (purse->product.flags & PURSE_FLAG_NO_DEBIT)
        return PP_RC_PURSE_FLAGS;
    if (record->amount > purse->state.balance)
        return PP_RC_ABOVE_READ_BALANCE;
    return PP_RC_OK;
}

/* The caller's date-time text, at most its 14 characters, into the call's
 * own storage; null stays null. */
static const char *pszCopyDateTime(const char *dateTime, char copy[DATE_TIME_DIGITS + 1])
{
    if (dateTime == nullptr)
        return nullptr;
    const size_t n = strnlen(dateTime, DATE_TIME_DIGITS);
    memcpy(copy, dateTime, n);
    copy[n] = '\0';
    return copy;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCDebit(PurseDebitRecord *record)
{
    PurseTransaction *purse = &g_purseTransaction;
    SamState *sam = &g_samState;
    PurseDebitRecord request;
    char dateTime[DATE_TIME_DIGITS + 1];

    vSamForgetPower(sam);
    if (record == nullptr || record->tag != PP_PURSE_DEBIT_TAG || record->output == nullptr)
        return PP_RC_INVALID_ARG;
    /* The call works on its own copy of the request: what the caller's
     * record says later (an abort callback may change it while the
     * cardholder confirms or enters the PIN) changes nothing, so the amount
     * shown is the amount debited. */
    request = *record;
    request.dateTime = pszCopyDateTime(record->dateTime, dateTime);
    memset(request.output, ' ', iKcbGetMode() != 0 ? OUTPUT_SIZE_EXTENDED : OUTPUT_SIZE_BASIC);
    request.receiptFlag = record->receiptFlag = 0;
    request.logStatus = record->logStatus = PP_LOG_WRITTEN;

    int iResult = iCheckDebit(purse, &request);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    if (g_settings.debConf) {
        iResult = iConfirmAmount(purse, &request);
        if (iResult != PP_KEY_CONFIRM)
            return (ResultCode)iResult;
    }

    vTraceBegin(EXPORT_NAME);
    iResult = purse->state.state == PURSE_ON_CARD ? iPurseCardDebit(purse, sam, &request)
                                                  : iEmvPurseDebit(purse, sam, &request);
    if (iResult == PP_RC_OK) {
        if (purse->product.flags & PURSE_FLAG_RECEIPT)
            request.receiptFlag = 1;
        if ((purse->product.flags & PURSE_FLAG_BALANCE_HIDDEN) == 0)
            (void)iPurseShowBalance(purse);
        else
            (void)PP_iDisplay("");
    } else {
        (void)PP_iDisplay("");
    }
    record->receiptFlag = request.receiptFlag;
    record->logStatus = request.logStatus;
    (void)iSamPower(sam, SAM_POWER_OFF);
    vTraceEnd(EXPORT_NAME, iResult);
    return (ResultCode)iResult;
}
