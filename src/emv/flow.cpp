/*
 * flow.cpp - the card-side EMV sequence of PP_iGetCard: the terminal data
 * objects, reading the application data, the transaction area, static data
 * authentication, the processing restrictions, cardholder verification and
 * then terminal action analysis, which ends with the card data output.
 *
 * The terms of a sale (amounts, type, time) are stored with the terminal
 * objects only when the caller gave a sale record, so that the card's
 * DOLs see them; for the other layouts the exchanges stay as they were.
 *
 * Restriction findings only set TVR bits for terminal action analysis to
 * judge; malformed card data end the flow with -48.
 */
#include "emv/emv.h"

#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "padlink.h"
#include "platform/platform.h"
#include "trace/trace.h"
#include "util/util.h"

#define UNPREDICTABLE_NUMBER_LENGTH 4
#define AID_MIN_LENGTH 5   /* the RID */
#define DATE_TEXT_LENGTH 8 /* "YYYYMMDD" */
#define TIME_TEXT_LENGTH 6 /* "hhmmss" */
#define AMOUNT_LENGTH 6    /* n12 */
#define TIME_LENGTH 3      /* n6 */

/* Bits of TVR byte 2. */
#define TVR_VERSIONS_DIFFER 0x80
#define TVR_EXPIRED 0x40
#define TVR_NOT_EFFECTIVE 0x20
#define TVR_SERVICE_NOT_ALLOWED 0x10

/* Bits of Application Usage Control byte 1. */
#define AUC_DOMESTIC_GOODS 0x20
#define AUC_INTERNATIONAL_GOODS 0x10
#define AUC_DOMESTIC_SERVICES 0x08
#define AUC_INTERNATIONAL_SERVICES 0x04
#define AUC_NOT_ATM 0x01

static const uint8_t s_zeros[5] = {0, 0, 0, 0, 0};
static const uint8_t s_currencyCode[2] = {0x09, 0x86};
static const uint8_t s_currencyExponent[1] = {0x02};
static const uint8_t s_capabilities[3] = {0xE0, 0xE0, 0x80};
static const uint8_t s_additionalCapabilities[5] = {0x60, 0x00, 0xB0, 0xF0, 0x00};
static const uint8_t s_terminalType[1] = {0x21};

/* The terms of a sale: amount and other amount (n12), transaction type,
 * and the time (n6) when the caller gave one. */
static void vStoreSaleTerms(const EmvSaleTerms *sale)
{
    uint8_t amount[AMOUNT_LENGTH];
    uint8_t time[TIME_LENGTH];

    vNumToBcd(amount, sale->amount, AMOUNT_LENGTH);
    (void)iEmvStoreAdd(0x9F02, AMOUNT_LENGTH, amount, nullptr);
    vNumToBcd(amount, sale->otherAmount, AMOUNT_LENGTH);
    (void)iEmvStoreAdd(0x9F03, AMOUNT_LENGTH, amount, nullptr);
    (void)iEmvStoreAdd(0x9C, 1, &sale->transactionType, nullptr);
    if (strnlen(sale->time, TIME_TEXT_LENGTH) == TIME_TEXT_LENGTH) {
        vDigitsToBcd(time, sale->time, TIME_LENGTH, TIME_TEXT_LENGTH, 0x0F);
        (void)iEmvStoreAdd(0x9F21, TIME_LENGTH, time, nullptr);
    }
}

/*
 * Stores the terminal's data objects, in this order, after the store has
 * been emptied: TVR, TSI and AIP (with the pointers the kernel changes
 * them through), the terminal's codes and capabilities, the transaction
 * date when there is one, the terms of a sale record, and the
 * unpredictable number.
 */
static void vStoreTerminalObjects(const char *date,
                                  const uint8_t unpredictable[UNPREDICTABLE_NUMBER_LENGTH])
{
    uint8_t transactionDate[3];

    g_emvFlow.tvr = nullptr;
    g_emvFlow.tsi = nullptr;
    g_emvFlow.aip = nullptr;
    /* An empty store holds all of these; the results need no check. */
    (void)iEmvStoreAdd(0x95, 5, s_zeros, &g_emvFlow.tvr);
    (void)iEmvStoreAdd(0x9B, 2, s_zeros, &g_emvFlow.tsi);
    (void)iEmvStoreAdd(0x82, 2, s_zeros, &g_emvFlow.aip);
    (void)iEmvStoreAdd(0x9F1A, 2, g_settings.countryCode, nullptr);
    (void)iEmvStoreAdd(0x5F2A, 2, s_currencyCode, nullptr);
    (void)iEmvStoreAdd(0x5F36, 1, s_currencyExponent, nullptr);
    (void)iEmvStoreAdd(0x9F09, 2, g_settings.appVersion, nullptr);
    (void)iEmvStoreAdd(0x9F33, 3, s_capabilities, nullptr);
    (void)iEmvStoreAdd(0x9F40, 5, s_additionalCapabilities, nullptr);
    (void)iEmvStoreAdd(0x9F35, 1, s_terminalType, nullptr);
    if (date != nullptr && strnlen(date, DATE_TEXT_LENGTH) == DATE_TEXT_LENGTH) {
        /* "YYYYMMDD": the characters from the third on as YYMMDD; a
         * shorter text has no date to give. */
        vDigitsToBcd(transactionDate, date + 2, 3, 6, 0x0F);
        (void)iEmvStoreAdd(0x9A, 3, transactionDate, nullptr);
    }
    if (g_emvSale.present)
        vStoreSaleTerms(&g_emvSale);
    (void)iEmvStoreAdd(0x9F37, UNPREDICTABLE_NUMBER_LENGTH, unpredictable, nullptr);
}

/* TransactionArea from the Issuer Country Code: 0 or -48 (not 2 bytes). */
static int iSetTransactionArea(void)
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;

    g_transactionArea = AREA_UNKNOWN;
    if (!iEmvStoreGet(0x5F28, &sLength, &value))
        return PP_RC_OK;
    if (sLength != 2)
        return PP_RC_CARD_DATA;
    g_transactionArea =
        memcmp(value, g_settings.countryCode, 2) == 0 ? AREA_DOMESTIC : AREA_INTERNATIONAL;
    return PP_RC_OK;
}

int iEmvTransactionFlow(GetCardRecord *record, const uint8_t *aid, int16_t aidLength)
{
    uint8_t unpredictable[UNPREDICTABLE_NUMBER_LENGTH];
    uint8_t cvmResults[3];
    const char *date;
    int iResult;

    if (record == nullptr || aid == nullptr)
        return PP_RC_INVALID_ARG;
    date = pszRecordDate(record);

    vEmvStoreClear();
    g_transactionArea = AREA_UNKNOWN;
    /* The card's session: a power command on its slot after this one ends
     * it, and with it any ARQC the card gives. */
    g_emvCardSession = g_slotTable[0].powerCommands;
    /* A fresh number for every transaction; without one the card's
     * cryptogram could be computed in advance, so the card gets nothing. */
    if (iPlatRandom(unpredictable, sizeof(unpredictable)) != 0)
        return PP_RC_INVALID_ARG;
    vStoreTerminalObjects(date, unpredictable);

    iResult = iReadApplicationData(aid, aidLength);
    if (iResult == PP_RC_NO_OWN_GPO)
        return iReturnCardData(record, 1, 1);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iSetTransactionArea();
    if (iResult != PP_RC_OK)
        return iResult;

    vTraceText("-- EMV: Offline Data Authentication");
    if (aidLength < AID_MIN_LENGTH)
        return PP_RC_CARD_DATA;
    iResult = iStaticDataAuth(aid, date);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iProcessingRestrictions(date);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iCardholderVerification(record, cvmResults);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iEmvStoreAdd(0x9F34, 3, cvmResults, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    vTraceHex("CVM Results", cvmResults, 3);
    return iTerminalActionAnalysis(record);
}

/* ---- processing restrictions -------------------------------------------- */

/*
 * A card date (3 bytes BCD YYMMDD) as text: 1 present and valid (text
 * filled), 0 absent, -48 not 3 bytes, a nibble that is not a digit, or a
 * field out of range.
 */
static int iCardDate(uint16_t tag, char text[7])
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;

    if (!iEmvStoreGet(tag, &sLength, &value))
        return 0;
    if (sLength != 3)
        return PP_RC_CARD_DATA;
    if (!iBcdToAscii(text, value, 6, BCD_BLANK_NON_DIGIT))
        return PP_RC_CARD_DATA;
    if (ulDateToSeconds(text, "YYMMDD", 0) == DATE_INVALID)
        return PP_RC_CARD_DATA;
    return 1;
}

static int iCheckApplicationVersion(void)
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;

    if (!iEmvStoreGet(0x9F08, &sLength, &value))
        return PP_RC_OK;
    if (sLength != 2)
        return PP_RC_CARD_DATA;
    if (memcmp(value, g_settings.appVersion, 2) != 0) {
        EMV_BYTE(g_emvFlow.tvr, 2) |= TVR_VERSIONS_DIFFER;
        vTraceText("*** ICC and terminal have different application versions");
    }
    return PP_RC_OK;
}

static int iCheckDates(const char *date)
{
    char text[7];
    int found;

    found = iCardDate(0x5F24, text);
    if (found < 0)
        return found;
    if (found && date != nullptr && iIsDateAfter(date, "YYYYMMDD", text, "YYMMDD", 0)) {
        EMV_BYTE(g_emvFlow.tvr, 2) |= TVR_EXPIRED;
        vTraceText("*** Expired application");
    }
    found = iCardDate(0x5F25, text);
    if (found < 0)
        return found;
    if (found && date != nullptr && iIsDateAfter(text, "YYMMDD", date, "YYYYMMDD", 0)) {
        EMV_BYTE(g_emvFlow.tvr, 2) |= TVR_NOT_EFFECTIVE;
        vTraceText("*** Application not effective");
    }
    return PP_RC_OK;
}

/* 1 when the first byte of the Application Usage Control allows the
 * service at this terminal in the transaction area. */
static int iUsageAllowed(uint8_t usage, uint8_t area)
{
    if (!(usage & AUC_NOT_ATM))
        return 0;
    if (area == AREA_DOMESTIC)
        return (usage & (AUC_DOMESTIC_GOODS | AUC_DOMESTIC_SERVICES)) != 0;
    if (area == AREA_INTERNATIONAL)
        return (usage & (AUC_INTERNATIONAL_GOODS | AUC_INTERNATIONAL_SERVICES)) != 0;
    return 1;
}

static int iCheckUsageControl(void)
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;

    if (!iEmvStoreGet(0x9F07, &sLength, &value))
        return PP_RC_OK;
    if (sLength != 2)
        return PP_RC_CARD_DATA;
    if (!iUsageAllowed(value[0], g_transactionArea)) {
        EMV_BYTE(g_emvFlow.tvr, 2) |= TVR_SERVICE_NOT_ALLOWED;
        vTraceText("*** Requested service not allowed for card product");
    }
    return PP_RC_OK;
}

int iProcessingRestrictions(const char *date)
{
    int iResult;

    vTraceText("-- EMV: Processing Restrictions");
    if (g_emvFlow.tvr == nullptr)
        return PP_RC_INVALID_ARG;
    iResult = iCheckApplicationVersion();
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iCheckDates(date);
    if (iResult != PP_RC_OK)
        return iResult;
    return iCheckUsageControl();
}
