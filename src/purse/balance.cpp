/*
 * balance.cpp - the purse file of the product the cardholder chose: its
 * currency, card range, expiry, next transaction number and balance; and
 * the balance as the cardholder sees it.
 */
#include "purse/purse.h"

#include <stdio.h>
#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse_card.h"
#include "util/util.h"

// Walks the card down to the chosen product's purse file, checks that file against the configured
// currency and card ranges, and leaves the results in the transaction state. The selection's FCI
// supplies currency, expiry and transaction number, while the balance is read from the file's
// content. The display function uses only that state, so it must be filled first; after a purse
// card debit it shows the reduced balance without another read.
#define SELECT_CURRENT 0x00F1
#define SELECT_ENTER_FIRST 0x01F1
#define SELECT_ENTER 0x02F1
#define SELECT_PARENT 0x0300

#define FILE_PURSES 0x5000
#define PURSE_FILE_OFFSET 0x30
#define PURSE_FCI_TYPE 0xC8
#define PURSE_FCI_MIN 31 /* the fields below end with byte 30 */

#define BALANCE_TEXT_SIZE 17
#define BALANCE_SCREEN "SALDO DISPONIVEL\r%s"

/* Purse file selections: not found is a missing purse file, an
 * invalidated one a blocked card. */
static int iSelectPurseFile(PurseTransaction *purse, uint16_t p1p2, uint16_t fileId,
                            uint16_t *fciLength, uint8_t *fci)
{
    int iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, p1p2, fileId, fciLength, fci);
    if (iResult == PURSE_RC_NOT_FOUND)
        return PP_RC_PURSE_FILES;
    if (iResult == PURSE_RC_INVALIDATED)
        return PP_RC_CARD_BLOCKED;
    return iResult;
}

int iPurseExpiryWord(const uint8_t word[2], char expiry[PURSE_DATE_SIZE])
{
    const unsigned w = (unsigned)word[0] << 8 | word[1];
    // Seven bits of year, four of month, five of day: 0x3D9F gives 30, 12 and 31, so the text is
    // "301231".
    const unsigned year = w >> 9, month = (w >> 5) & 0x0F, day = w & 0x1F;

    expiry[0] = '\0';
    // The masks still let through years to 127, months 0 and 13 to 15, and day 0; expiry stays
    // empty for those.
    if (year > 99 || month < 1 || month > 12 || day < 1)
        return PP_RC_PURSE_FILES;
    snprintf(expiry, PURSE_DATE_SIZE, "%02u%02u%02u", year, month, day);
    return PP_RC_OK;
}

/* The amount format's currency and decimals, positions 3 to 6 of 'O'. */
static int iSameCurrency(PurseTransaction *purse, const char digits[5])
{
    const char *format = purse->state.amountFormat;
    // The length test comes first so that the four compared characters lie within the text.
    return strnlen(format, sizeof purse->state.amountFormat) >= 7 &&
           memcmp(format + 3, digits, 4) == 0;
}

int iPurseReadBalance(PurseTransaction *purse, char expiry[PURSE_DATE_SIZE])
{
    const uint16_t code = purse->product.productCode;
    uint8_t fci[PURSE_FCI_SIZE];
    uint8_t value[3];
    uint16_t fciLength = 0;
    char digits[5];
    int iResult;

    expiry[0] = '\0';
    // The selections below are relative, so they must start from the same level. The loop does not
    // change cardDepth itself; it relies on the parent selection to lower it.
    while (purse->cardDepth > 1) {
        iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, SELECT_PARENT, 0, nullptr, nullptr);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    iResult = iSelectPurseFile(purse, SELECT_CURRENT, FILE_PURSES, nullptr, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iSelectPurseFile(purse, SELECT_ENTER_FIRST, code, nullptr, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iSelectPurseFile(purse, SELECT_ENTER, (uint16_t)(code + PURSE_FILE_OFFSET),
                                   &fciLength, fci);
    if (iResult != PP_RC_OK)
        return iResult;
    if (fciLength < PURSE_FCI_MIN || fci[0] != PURSE_FCI_TYPE)
        return PP_RC_PURSE_FILES;

    /* The currency digits of FCI bytes 25 and 26, high nibble first. */
    vBinToHex(digits, fci + 25, 2);
    digits[4] = '\0';
    if (g_settings.verifyExp && !iSameCurrency(purse, digits))
        return PP_RC_PURSE_CURRENCY;
    if (iKcbGetMode() != 0) {
        // Only the first three digits form the currency number, so "9862" gives 986; with
        // verifyExp off the range match gets 0.
        const uint16_t currency = g_settings.verifyExp ? (uint16_t)ulDigitsToNum(digits, 3) : 0;
        if (!iMatchCardRange(g_cardPan, g_cardServiceCode, currency, &purse->state.rangeKey,
                             &purse->state.rangeCode))
            return PP_RC_NO_CARD_RANGE;
    }
    iResult = iPurseExpiryWord(fci + 20, expiry);
    if (iResult != PP_RC_OK)
        return iResult;
    // The card holds the last number used: bytes 00 01 FF give 512. It stays set even if the
    // balance read fails.
    purse->state.nextTransactionNumber =
        ((uint32_t)fci[28] << 16 | (uint32_t)fci[29] << 8 | fci[30]) + 1;

    // No file id is passed, so the purse file must still be the selected one here.
    iResult = iPurseCardReadBinary(PURSE_CARD_SLOT, 0, sizeof value, value);
    if (iResult != PP_RC_OK)
        return iResult;
    purse->state.balance = (uint32_t)value[0] << 16 | (uint32_t)value[1] << 8 | value[2];
    return PP_RC_OK;
}

int iPurseShowBalance(PurseTransaction *purse)
{
    char amount[BALANCE_TEXT_SIZE];
    char screen[sizeof BALANCE_SCREEN + BALANCE_TEXT_SIZE];

    vFormatPurseAmount(purse->state.amountFormat, 1, purse->state.balance, BALANCE_TEXT_SIZE,
                       amount);
    snprintf(screen, sizeof screen, BALANCE_SCREEN, amount);
    return PP_iDisplay(screen);
}
