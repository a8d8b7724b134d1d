/*
 * recognize.cpp - the purse state of the last card, and the recognition of
 * a purse card in slot 0: its historical bytes and card status word, its
 * identification, the purse products and card applications it offers, the
 * cardholder's choice, and the reading of the chosen purse or card
 * application into the caller's record.
 */
#include "purse/purse.h"

#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "device/device.h"
#include "emv/emv.h"
#include "padlink.h"
#include "platform/platform.h"
#include "purse/driver.h"
#include "purse/purse_card.h"
#include "util/util.h"

#define HISTORICAL_ROOM 32
#define HISTORICAL_MIN 6

#define DIRECTORY_TYPE_APPS 9
#define MENU_ITEMS_MAX (1 + PURSE_APP_RECORDS)
#define MENU_PURSE_ID 0xFF
#define MENU_PURSE_PRIORITY 256
#define MENU_PURSE_LABEL 14
#define APP_LABEL_SIZE 10

#define APP_CODE_CREDIT 0x1010
#define APP_CODE_DEBIT 0x2010
#define FAMILY_ANY 0
#define FAMILY_CREDIT 1
#define FAMILY_DEBIT 2
#define FAMILY_PURSE 3

#define APP_FCI_HEADER 19 /* FCI byte 4 counts the data and these bytes */
#define APP_PIN_PAUSE_MS 1000

PurseTransaction g_purseTransaction = {{}, {}, PURSE_NO_SAM_PROFILE, 0};

void vPurseStateClear(PurseTransaction *purse)
{
    vWipe(&purse->state, sizeof purse->state); /* state 0, and the card's data gone */
}

void vPurseTransactionClear(PurseTransaction *purse)
{
    vWipe(purse, sizeof *purse);
    purse->samProfileCache = PURSE_NO_SAM_PROFILE;
}

/* What the recognition found on the card and offers the cardholder. */
typedef struct Offer {
    uint32_t entries[PURSE_DIRECTORY_ENTRIES];
    char track[PURSE_TRACK_SIZE];
    uint8_t apps[PURSE_APP_RECORDS][PURSE_APP_RECORD_SIZE];
    MenuItem items[MENU_ITEMS_MAX];
    int16_t count;
    int expired;
} Offer;

static uint16_t uiEntryCode(uint32_t entry)
{
    return (uint16_t)(entry >> 8);
}

/* Purse cards: at least 6 historical bytes, the low half of byte 0 is 1,
 * byte 3 is 3 and bit 0 of byte 4 is clear. */
static int iIsPurseCard(const uint8_t *historical, uint16_t count)
{
    return count >= HISTORICAL_MIN && (historical[0] & 0x0F) == 0x01 && historical[3] == 0x03 &&
           (historical[4] & 0x01) == 0;
}

/* The card status word of the answer to reset: 0 when the card can be used. */
static int iCardStatusResult(uint16_t word)
{
    if ((word & 0x02FF) == 0x0200)
        return PP_RC_PURSE_BLOCKED;
    if ((word >> 12) != 0x9)
        return word == 0x6284 ? PP_RC_CARD_BLOCKED : PP_RC_CARD_REFUSED;
    return PP_RC_OK;
}

static void vAddItem(Offer *offer, const char *label, int labelLength, uint8_t identifier,
                     uint16_t priority)
{
    MenuItem *item = &offer->items[offer->count++];
    memset(item, 0, sizeof *item);
    memcpy(item->label, label, (size_t)labelLength);
    item->label[labelLength] = '\0';
    item->identifier = identifier;
    item->priority = priority;
}

/* 1 when the product is on the card and may be offered. */
static int iProductOnCard(const PurseProduct *product, const Offer *offer)
{
    if (product->pinRule & 0x04)
        return 0;
    for (int i = 0; i < PURSE_DIRECTORY_ENTRIES && offer->entries[i] != 0; i++)
        if (uiEntryCode(offer->entries[i]) == product->productCode)
            return 1;
    return 0;
}

/* The first purse product of the driver's list that the card holds gives
 * the purse item; the product becomes the current one. */
static int iOfferPurse(PurseTransaction *purse, Offer *offer, int rangeMatched, const char *date)
{
    char keys[PURSE_KEY_LIST_SIZE];
    char record[PURSE_PRODUCT_SIZE];
    const int extended = iKcbGetMode() != 0;

    memset(keys, 0, sizeof keys);
    if (iKcbReadParameter('L', 0, PURSE_KEY_LIST_SIZE, keys) != 0 || !rangeMatched)
        return PP_RC_OK;
    memset(purse->state.amountFormat, 0, sizeof purse->state.amountFormat);
    int iResult = iKcbReadParameter('O', 0, PURSE_FORMAT_SIZE, purse->state.amountFormat);
    if (iResult != 0)
        return iResult;
    for (int i = 3; i < PURSE_KEY_LIST_SIZE && keys[i] != '\0'; i++) {
        PurseProduct product;
        memset(&product, 0, sizeof product);
        memset(record, 0, sizeof record);
        if (iKcbReadParameter('N', keys[i], PURSE_PRODUCT_SIZE, record) != 0 ||
            iParsePurseProduct(record, &product) != 0)
            continue;
        if (product.kind != PURSE_PRODUCT_CARD)
            continue;
        if (extended && product.currencyCode != uiPurseFormatCurrency(purse->state.amountFormat))
            continue;
        if (g_settings.verifyExp && date != nullptr &&
            iIsDateAfter(date, "YYYYMMDD", g_cardExpiry, "YYMM", product.graceDays))
            continue;
        if (!iProductOnCard(&product, offer))
            continue;
        purse->product = product;
        vAddItem(offer, product.label, MENU_PURSE_LABEL, MENU_PURSE_ID, MENU_PURSE_PRIORITY);
        return PP_RC_OK;
    }
    return PP_RC_OK;
}

static int iAppWanted(uint16_t family, const uint8_t *app)
{
    const uint16_t code = (uint16_t)(app[0] << 8 | app[1]);
    if (family == FAMILY_CREDIT)
        return code == APP_CODE_CREDIT;
    if (family == FAMILY_DEBIT)
        return code == APP_CODE_DEBIT;
    return 1;
}

/* The card applications of the first directory of them that can be read;
 * the failure of the others is kept for when nothing is offered. */
static int iOfferApps(PurseTransaction *purse, Offer *offer, uint16_t family)
{
    int failure = PP_RC_OK;

    for (int i = 0; i < PURSE_DIRECTORY_ENTRIES && offer->entries[i] != 0; i++) {
        if ((offer->entries[i] & 0xFF) != DIRECTORY_TYPE_APPS)
            continue;
        int iResult = iPurseReadAppDirectory(purse, uiEntryCode(offer->entries[i]), offer->apps);
        if (iResult != PP_RC_OK) {
            failure = iResult;
            continue;
        }
        for (int n = 0; n < PURSE_APP_RECORDS && offer->apps[n][15] != 0; n++) {
            const uint8_t *app = offer->apps[n];
            if (iAppWanted(family, app))
                vAddItem(offer, (const char *)app + 5, APP_LABEL_SIZE, (uint8_t)n, app[15]);
        }
        return PP_RC_OK;
    }
    return failure;
}

static void vCopyText(char *output, const char *text)
{
    if (output != nullptr)
        strcpy(output, text);
}

/* The chosen purse is read and becomes the purse of the purse calls. */
static int iTakePurse(PurseTransaction *purse, GetCardRecord *record, const Offer *offer,
                      const char *date)
{
    char expiry[PURSE_DATE_SIZE];

    int iResult = iPurseReadBalance(purse, expiry);
    if (iResult != PP_RC_OK)
        return iResult;
    if (g_settings.verifyExp && date != nullptr &&
        iIsDateAfter(date, "YYYYMMDD", expiry, "YYMMDD", purse->product.graceDays))
        return PP_RC_PURSE_EXPIRED;
    record->cardKind = PP_CARD_PURSE;
    record->family = FAMILY_PURSE;
    record->appCode = purse->product.productCode;
    vCopyText(record->name, g_cardholderName);
    vCopyText(record->pan, g_cardPan);
    vCopyText(record->track1, offer->track);
    purse->state.state = PURSE_ON_CARD;
    purse->state.logCursor = -1;
    return PP_RC_OK;
}

/* The chosen card application: its file, its PIN when it asks for one,
 * and its card data, handed out as those of a chip card. */
static int iTakeApp(PurseTransaction *purse, GetCardRecord *record, const uint8_t *app)
{
    uint8_t fci[PURSE_FCI_SIZE];
    uint16_t fciLength = 0;
    const uint16_t code = (uint16_t)(app[0] << 8 | app[1]);

    record->appCode = code;
    record->appByte = app[2];
    record->cvmFlags |= PP_CVM_PURSE_APP;
    record->cardKind = PP_CARD_PURSE_APP;
    if (code == APP_CODE_CREDIT)
        record->family = FAMILY_CREDIT;
    else if (code == APP_CODE_DEBIT)
        record->family = FAMILY_DEBIT;

    int iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, 0x00F1, (uint16_t)(app[3] << 8 | app[4]),
                                   &fciLength, fci);
    if (iResult == PURSE_RC_NOT_FOUND)
        return PP_RC_PURSE_APP_MISSING;
    if (iResult != PP_RC_OK)
        return iResult;
    if (fciLength < 9 || fci[4] < APP_FCI_HEADER)
        return PP_RC_PURSE_APP_MISSING;
    if (fci[8] & 0x80) {
        vPlatSleep(APP_PIN_PAUSE_MS);
        iResult = iPurseVerifyPin(purse, record->timeout, record->abortCallback);
        if (iResult != PP_RC_OK)
            return iResult;
        record->cvmFlags |= PP_CVM_OFFLINE_PIN;
    }
    const uint16_t count = (uint16_t)(fci[4] - APP_FCI_HEADER);
    vEmvStoreClear();
    iResult = iPurseCardReadBinary(PURSE_CARD_SLOT, 0, count, g_emvStore.bytes);
    if (iResult != PP_RC_OK) {
        vEmvStoreClear();
        return iResult;
    }
    g_emvStore.length = (int16_t)count;
    vCopyText(record->pan, g_cardPan);
    return iReturnCardData(record, 0, 1);
}

int iPurseRecognize(PurseTransaction *purse, SamState *sam, GetCardRecord *record)
{
    uint8_t historical[HISTORICAL_ROOM] = {0};
    uint16_t count = 0;
    uint8_t chosen = 0;
    Offer offer;
    int rangeMatched = 1;

    purse->cardDepth = 0;
    int iResult = PP_iSCGetCapabilities(PURSE_CARD_SLOT, PP_CAP_HISTORICAL, &count, historical);
    if (iResult != PP_RC_OK)
        return iResult;
    if (count > sizeof historical)
        count = sizeof historical;
    if (!iIsPurseCard(historical, count))
        return PP_RC_NOT_PURSE;
    purse->state.cardStatusWord = (uint16_t)(historical[4] << 8 | historical[5]);
    iResult = iCardStatusResult(purse->state.cardStatusWord);
    if (iResult != PP_RC_OK)
        return iResult;

    memset(&offer, 0, sizeof offer);
    iResult = iPurseCardIdentify(purse, sam, offer.entries, offer.track);
    if (iResult != PP_RC_OK)
        return iResult;
    vStripTrackSentinels(offer.track);
    if (!iParseTrack1(offer.track, g_cardPan, CARD_PAN_SIZE - 1, g_cardholderName, CARD_NAME_SIZE,
                      g_cardExpiry, g_cardServiceCode))
        return PP_RC_CARD_DATA;

    if (iKcbGetMode() == 0)
        rangeMatched = iMatchCardRange(g_cardPan, g_cardServiceCode, 0, &purse->state.rangeKey,
                                       &purse->state.rangeCode);
    const char *date = pszRecordDate(record);
    offer.expired = g_settings.verifyExp && date != nullptr &&
                    iIsDateAfter(date, "YYYYMMDD", g_cardExpiry, "YYMM", 0);

    if (record->family == FAMILY_PURSE || record->family == FAMILY_ANY) {
        iResult = iOfferPurse(purse, &offer, rangeMatched, date);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    int appFailure = PP_RC_OK;
    if (record->family != FAMILY_PURSE && !offer.expired)
        appFailure = iOfferApps(purse, &offer, record->family);
    if (offer.count == 0) {
        if (offer.expired)
            return PP_RC_CARD_EXPIRED;
        return appFailure != PP_RC_OK ? appFailure : PP_RC_NO_APPLICATION;
    }

    iResult =
        iMenuSelect(offer.items, offer.count, record->timeout, record->abortCallback, &chosen);
    if (iResult != PP_RC_OK)
        return iResult;
    if (chosen == MENU_PURSE_ID)
        return iTakePurse(purse, record, &offer, date);
    if (chosen >= PURSE_APP_RECORDS)
        return PP_RC_NO_APPLICATION;
    return iTakeApp(purse, record, offer.apps[chosen]);
}
