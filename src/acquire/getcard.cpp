/*
 * getcard.cpp - PP_iGetCard: waits until a card is swiped or inserted and
 * hands back what it read in the caller's card request record. A swipe is
 * parsed and checked against the BIN table, which may refuse the stripe
 * and ask for the chip; an inserted card is offered to the purse
 * recognition first and otherwise goes through application selection and
 * the EMV flow. The older packed record layout and the sale layout are
 * served through a working copy in the current layout; the sale's amounts
 * and type go to the EMV flow with the card transaction.
 */
#include "acquire/acquire.h"
#include "acquire/transaction.h"
#include "card/card.h"

#include <string.h>

#include "device/device.h"
#include "emv/emv.h"
#include "session/session.h"
#include "platform/platform.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "trace/trace.h"
#include "util/util.h"

#define PROMPT_TEXT "    Insira ou\r passe o cartao"
#define CHIP_TEXT "Cartao com chip\rInsira o cartao"
#define PROCESSING_TEXT "  PROCESSANDO"
#define EXPORT_NAME "PP_iGetCard"

/* Working texts of one swipe, with their NULs, as the stripe reads them. */
#define SWIPE_TRACK1_SIZE 81
#define SWIPE_TRACK2_SIZE 41
/* Caller's buffers, as the record promises them. */
#define OUT_TRACK1_SIZE 80
#define OUT_TRACK2_SIZE 40
#define OUT_PAN_SIZE 21
#define OUT_NAME_SIZE 31
/* The PAN a swipe may give: up to 19 digits. */
#define SWIPE_PAN_SIZE 20

#define DATE_DIGITS 8 /* "YYYYMMDD" */
#define TIME_DIGITS 6 /* "hhmmss" after the date of a sale record */
#define EXPIRY_DIGITS 4
#define SERVICE_CODE_DIGITS 3
#define FAMILY_MAX 3
#define FAMILY_PURSE 3
#define CHIP_SLOT 0
#define CAPABILITY_ROOM 32

static int iIsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* 1 when text[0..count) are all digits (the NUL is not one). */
static int iDigitsAt(const char *text, int count)
{
    for (int i = 0; i < count; i++) {
        if (!iIsDigit(text[i]))
            return 0;
    }
    return 1;
}

int iParseTrack2(const char *track2, char *pan, int panSize, char *serviceCode)
{
    int digits = 0;

    if (track2 == nullptr)
        return 0;
    while (track2[digits] != '=') {
        if (!iIsDigit(track2[digits]))
            return 0;
        digits++;
        if (pan != nullptr && digits > panSize - 1)
            return 0;
    }
    if (pan != nullptr && panSize < 1)
        return 0;
    const char *rest = track2 + digits + 1;
    if (!iDigitsAt(rest, EXPIRY_DIGITS) || !iDigitsAt(rest + EXPIRY_DIGITS, SERVICE_CODE_DIGITS))
        return 0;
    if (pan != nullptr) {
        memcpy(pan, track2, (size_t)digits);
        pan[digits] = '\0';
    }
    if (serviceCode != nullptr) {
        memcpy(serviceCode, rest + EXPIRY_DIGITS, SERVICE_CODE_DIGITS);
        serviceCode[SERVICE_CODE_DIGITS] = '\0';
    }
    return 1;
}

/* Copies text into a caller's buffer of size bytes (when there is one),
 * cut to what the buffer holds. */
static void vPutText(char *out, const char *text, size_t size)
{
    if (out == nullptr)
        return;
    size_t n = strlen(text);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

/* A swipe made, or a cancel key pressed, before the call is thrown away. */
static int iDrainInputs(void)
{
    int rc;

    while ((rc = PP_iMagCardWait(0, nullptr)) == PP_RC_OK)
        ;
    if (rc != PP_RC_TIMEOUT)
        return rc;
    while ((rc = PP_iWaitKey(0, nullptr)) >= 0 || rc == PP_RC_CANCELLED)
        ;
    return rc == PP_RC_TIMEOUT ? PP_RC_OK : rc;
}

/* The wait's end in calendar seconds; only used when timeout is above 0. */
static uint32_t ulDeadline(const GetCardRecord *record)
{
    return record->timeout > 0 ? ulPlatCalendarSeconds() + (uint32_t)record->timeout : 0;
}

/* 1 when the text ends with suffix. */
static int iEndsWith(const char *text, const char *suffix)
{
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

/*
 * Splits a swipe into the card texts: PAN and service code from track 2,
 * else from track 1; the name from track 1. A text that cannot be parsed
 * is left empty.
 */
static void vSplitSwipe(CardTexts *texts, const char *track1, const char *track2)
{
    if (!iParseTrack2(track2, texts->pan, SWIPE_PAN_SIZE, texts->serviceCode)) {
        texts->pan[0] = '\0';
        texts->serviceCode[0] = '\0';
    }
    char *pan = texts->pan[0] == '\0' ? texts->pan : nullptr;
    char *serviceCode = texts->serviceCode[0] == '\0' ? texts->serviceCode : nullptr;
    if (!iParseTrack1(track1, pan, SWIPE_PAN_SIZE, texts->holderName, CARD_NAME_SIZE, nullptr,
                      serviceCode)) {
        texts->holderName[0] = '\0';
        if (pan != nullptr)
            pan[0] = '\0';
        if (serviceCode != nullptr)
            serviceCode[0] = '\0';
    }
}

/*
 * The BIN table's chip rules for the swiped card: 1 when the stripe must
 * not be used, 0 when it may, -21 when the rule needs a track 1 that the
 * swipe has not. Purse-only requests and swipes without a PAN skip them.
 */
static int iStripeRefused(const GetCardRecord *record, const CardTexts *texts, const char *track1)
{
    if (record->family == FAMILY_PURSE || texts->pan[0] == '\0')
        return 0;
    int flags = iBinLookup(texts->pan);
    if (flags & BIN_CHIP_ALWAYS)
        return 1;
    if (flags & BIN_CHIP_IF_BRZ) {
        if (track1[0] == '\0')
            return PP_RC_NO_MAG_DATA;
        if (iEndsWith(track1, "BRZ"))
            return 1;
    }
    if ((flags & BIN_CHIP_BY_SERVICE_CODE) &&
        (texts->serviceCode[0] == '2' || texts->serviceCode[0] == '6'))
        return 1;
    return 0;
}

/* The card texts and tracks of an accepted swipe into the record. */
static void vPutSwipe(GetCardRecord *record, const CardTexts *texts, const char *track1,
                      const char *track2)
{
    vPutText(record->pan, texts->pan, OUT_PAN_SIZE);
    vPutText(record->name, texts->holderName, OUT_NAME_SIZE);
    vPutText(record->track1, track1, OUT_TRACK1_SIZE);
    vPutText(record->track2, track2, OUT_TRACK2_SIZE);
    record->cardKind = PP_CARD_STRIPE;
}

/* What one round of the polling loop saw, kept apart from its result code
 * so that a failure of a query (a lost answer gives -3 too) can never pass
 * for "nothing yet". */
typedef enum PollOutcome {
    POLL_NOTHING, /* no key, swipe or card: the deadline decides */
    POLL_KEY,     /* a key other than cancel: ignored, polled again at once */
    POLL_SWIPE,   /* a swipe is waiting to be read */
    POLL_CHIP     /* a chip card is in the reader */
} PollOutcome;

/* One round of the polling loop: 0 with *outcome set, or a failure (the
 * cancel key and the abort callback give -4). */
static int iPollOnce(const GetCardRecord *record, PollOutcome *outcome)
{
    *outcome = POLL_NOTHING;
    int rc = PP_iWaitKey(0, nullptr);
    if (rc == PP_RC_CANCELLED)
        return PP_RC_CANCELLED;
    if (rc >= 0) {
        *outcome = POLL_KEY;
        return PP_RC_OK;
    }
    if (rc != PP_RC_TIMEOUT)
        return rc;

    rc = PP_iMagCardWait(1, record->abortCallback);
    if (rc == PP_RC_OK) {
        *outcome = POLL_SWIPE;
        return PP_RC_OK;
    }
    if (rc != PP_RC_TIMEOUT)
        return rc;

    /* Any failure of the presence query ends the wait, its -3 included:
     * a reader that stops answering is reported, not polled for ever. */
    uint8_t presence[CAPABILITY_ROOM] = {0};
    uint16_t length = 0;
    rc = PP_iSCGetCapabilities(CHIP_SLOT, PP_CAP_PRESENCE, &length, presence);
    if (rc != PP_RC_OK)
        return rc;
    if (length > 0 && presence[0] != 0) {
        *outcome = POLL_CHIP;
        return PP_RC_OK;
    }

    if (record->abortCallback != nullptr && record->abortCallback() != 0)
        return PP_RC_CANCELLED;
    return PP_RC_OK;
}

int iWaitForCard(GetCardRecord *record)
{
    CardTexts *texts = &g_cardTransaction.texts;

    if (record == nullptr || record->tag != PP_GET_CARD_TAG)
        return PP_RC_INVALID_ARG;
    vEmptyCardOutputs(record);
    if (record->family > FAMILY_MAX)
        return PP_RC_INVALID_ARG;
    int rc = iDrainInputs();
    if (rc != PP_RC_OK)
        return rc;
    rc = PP_iDisplay(PROMPT_TEXT);
    if (rc != PP_RC_OK)
        return rc;

    uint32_t deadline = ulDeadline(record);
    for (;;) {
        PollOutcome outcome;
        rc = iPollOnce(record, &outcome);
        if (rc != PP_RC_OK)
            return rc;
        if (outcome == POLL_CHIP)
            return ACQUIRE_CHIP_CARD;
        if (outcome == POLL_KEY)
            continue;
        if (outcome == POLL_NOTHING) {
            if (record->timeout > 0 && ulPlatCalendarSeconds() >= deadline)
                return PP_RC_TIMEOUT;
            continue;
        }

        char track1[SWIPE_TRACK1_SIZE];
        char track2[SWIPE_TRACK2_SIZE];
        if (PP_iMagCardRead(2, (int16_t)sizeof track2, track2) != PP_RC_OK)
            track2[0] = '\0';
        if (PP_iMagCardRead(1, (int16_t)sizeof track1, track1) != PP_RC_OK)
            track1[0] = '\0';
        if (track1[0] == '\0' && track2[0] == '\0')
            return PP_RC_NO_MAG_DATA;
        vSplitSwipe(texts, track1, track2);

        rc = iStripeRefused(record, texts, track1);
        if (rc < 0)
            return rc;
        if (rc == 0) {
            vPutSwipe(record, texts, track1, track2);
            return PP_RC_OK;
        }
        (void)PP_iDisplay(CHIP_TEXT);
        deadline = ulDeadline(record);
    }
}

int iChipCardAcquire(GetCardRecord *record)
{
    vPurseStateClear();
    vSamForgetPower(); /* the SAM is identified afresh for this card */

    int rc = PP_iDisplay(PROCESSING_TEXT);
    if (rc != PP_RC_OK)
        return rc;
    rc = PP_iSCPower(CHIP_SLOT, SC_POWER_ON);
    if (rc != PP_RC_OK) {
        (void)PP_iDisplay("");
        return rc;
    }
    rc = iPurseRecognize(record);
    if (rc == PP_RC_NOT_PURSE)
        rc = iEmvProcessCard(record);
    (void)iSamPower(SAM_POWER_OFF);
    if (rc == PP_RC_OK && record->cardKind == PP_CARD_PURSE &&
        (g_purseProduct.flags & PURSE_FLAG_BALANCE_HIDDEN) == 0)
        (void)iPurseShowBalance();
    else
        (void)PP_iDisplay("");
    return rc;
}

/* The working record in the current layout for a caller's packed one. */
static void vUnpackRecord(const GetCardRecordPacked *packed, GetCardRecord *work)
{
    memset(work, 0, sizeof *work);
    work->tag = PP_GET_CARD_TAG;
    work->timeout = packed->timeout;
    work->abortCallback = packed->abortCallback;
    work->family = packed->family;
    work->date = packed->date;
    work->track1 = packed->track1;
    work->track2 = packed->track2;
    work->pan = packed->pan;
    work->name = packed->name;
    work->track1Discretionary = packed->track1Discretionary;
}

static void vPackResults(const GetCardRecord *work, GetCardRecordPacked *packed)
{
    packed->cardKind = work->cardKind;
    packed->cvmFlags = work->cvmFlags;
    packed->appCode = work->appCode;
    packed->appByte = work->appByte;
}

/* The working record in the current layout for a caller's sale record;
 * date points at the 8-character date its text begins with. */
static void vSaleWorkRecord(const GetCardSaleRecord *sale, const char *date, GetCardRecord *work)
{
    memset(work, 0, sizeof *work);
    work->tag = PP_GET_CARD_TAG;
    work->timeout = sale->timeout;
    work->abortCallback = sale->abortCallback;
    work->family = sale->family;
    work->date = date;
    work->track1 = sale->track1;
    work->track2 = sale->track2;
    work->pan = sale->pan;
    work->name = sale->name;
    work->track1Discretionary = sale->track1Discretionary;
}

static void vSaleResults(const GetCardRecord *work, GetCardSaleRecord *sale)
{
    sale->family = work->family;
    sale->cardKind = work->cardKind;
    sale->cvmFlags = work->cvmFlags;
    sale->appCode = work->appCode;
    sale->appByte = work->appByte;
}

/* 1 when text starts with a time of day "hhmmss". */
static int iIsTimeOfDay(const char *text)
{
    uint32_t hours = 0;
    uint32_t minutes = 0;
    uint32_t seconds = 0;

    if (!iDigitsAt(text, TIME_DIGITS))
        return 0;
    (void)iDigitsToNum(text, 2, &hours);
    (void)iDigitsToNum(text + 2, 2, &minutes);
    (void)iDigitsToNum(text + 4, 2, &seconds);
    return hours < 24 && minutes < 60 && seconds < 60;
}

/*
 * The terms of a sale record into terms, and its date's first eight
 * characters into date (empty without a date): 0, or -2 for a type other
 * than goods, cashback and refund, an other amount above the amount, or a
 * date text that goes on after its eight characters with anything but a
 * time "hhmmss".
 */
static int iTakeSaleTerms(const GetCardSaleRecord *sale, EmvSaleTerms *terms,
                          char date[DATE_DIGITS + 1])
{
    memset(terms, 0, sizeof *terms);
    date[0] = '\0';
    if (sale->transactionType != PP_TRANSACTION_GOODS &&
        sale->transactionType != PP_TRANSACTION_CASHBACK &&
        sale->transactionType != PP_TRANSACTION_REFUND)
        return PP_RC_INVALID_ARG;
    if (sale->otherAmount > sale->amount)
        return PP_RC_INVALID_ARG;
    if (sale->date != nullptr) {
        size_t n = strnlen(sale->date, DATE_DIGITS);
        size_t rest = n == DATE_DIGITS ? strnlen(sale->date + DATE_DIGITS, TIME_DIGITS + 1) : 0;
        if (rest != 0 && (rest != TIME_DIGITS || !iIsTimeOfDay(sale->date + DATE_DIGITS)))
            return PP_RC_INVALID_ARG;
        memcpy(date, sale->date, n);
        date[n] = '\0';
        if (rest == TIME_DIGITS) {
            memcpy(terms->time, sale->date + DATE_DIGITS, TIME_DIGITS);
            terms->time[TIME_DIGITS] = '\0';
        }
    }
    terms->amount = sale->amount;
    terms->otherAmount = sale->otherAmount;
    terms->transactionType = sale->transactionType;
    terms->present = 1;
    return PP_RC_OK;
}

static int iAcquire(GetCardRecord *record)
{
    for (;;) {
        int rc = iWaitForCard(record);
        if (rc != ACQUIRE_CHIP_CARD) {
            (void)PP_iDisplay("");
            return rc;
        }
        rc = iChipCardAcquire(record);
        if (rc != PP_RC_SWIPE_INSTEAD)
            return rc;
    }
}

/*
 * The record may be the current layout or the older packed one, told
 * apart by its tag; a record with any other tag is answered -2 and not
 * written.
 */
extern "C" PP_API ResultCode PP_STDCALL PP_iGetCard(void *record)
{
    GetCardRecord copy;
    GetCardRecordPacked *packed = nullptr;
    GetCardSaleRecord *sale = nullptr;
    char saleDate[DATE_DIGITS + 1];
    GetCardRecord *work;
    uint16_t tag;

    /* Nothing of an earlier card's transaction survives a new request,
     * whatever it ends in: no purse to debit, no EMV data or candidates. */
    vCardTransactionBegin(&g_cardTransaction);
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (!iBinTableLoad())
        return PP_RC_BIN_TABLE;
    if (record == nullptr)
        return PP_RC_INVALID_ARG;
    memcpy(&tag, record, sizeof tag);
    if (tag == PP_GET_CARD_PACKED_TAG) {
        packed = (GetCardRecordPacked *)record;
        vUnpackRecord(packed, &copy);
        work = &copy;
    } else if (tag == PP_GET_CARD_SALE_TAG) {
        sale = (GetCardSaleRecord *)record;
        work = &copy;
    } else {
        work = (GetCardRecord *)record;
    }

    vTraceBegin(EXPORT_NAME);
    int rc = PP_RC_OK;
    if (sale != nullptr) {
        /* Terms the card must not see are refused before anything is
         * written. */
        rc = iTakeSaleTerms(sale, &g_emvSale, saleDate);
        vSaleWorkRecord(sale, saleDate[0] != '\0' ? saleDate : nullptr, &copy);
    }
    if (rc != PP_RC_OK) {
        /* -2, nothing written */
    } else if (work->tag == PP_GET_CARD_TAG) {
        /* A date of "00000000" counts as none for the whole call. */
        const char *date = work->date;
        work->date = pszRecordDate(work);
        if (work->date == nullptr)
            g_emvSale.time[0] = '\0'; /* no time without its date */
        rc = iAcquire(work);
        if (rc != PP_RC_OK)
            vEmptyCardOutputs(work);
        /* The online exports work on a card this call read to its end: an
         * approval request, or the card's decline. */
        if (rc != PP_RC_OK && rc != PP_RC_DECLINED)
            g_emvPhase = EMV_PHASE_NONE;
        work->date = date;
        if (packed != nullptr)
            vPackResults(work, packed);
        if (sale != nullptr)
            vSaleResults(work, sale);
    } else {
        rc = iAcquire(work); /* -2 from the wait, nothing written */
    }
    vTraceEnd(EXPORT_NAME, rc);
    return (ResultCode)rc;
}
