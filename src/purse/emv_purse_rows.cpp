/*
 * emv_purse_rows.cpp - the purse products that live as applications on
 * EMV cards, as rows of a card's working application table, and the
 * product of the row the cardholder chose.
 */
#include <string.h>

#include "config/config.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse.h"

// Appends to the rows already in the table, one for each usable product. purse->product is only a
// work area here: each parse may overwrite it, even for a product then skipped, so the chosen
// product must be loaded again through iPurseTakeEmvProduct.
int iPurseAppendEmvRows(PurseTransaction *purse, const GetCardRecord *record, AppTable *table)
{
    char keys[PURSE_KEY_LIST_SIZE];
    char product[PURSE_PRODUCT_SIZE];

    if (iKcbGetMode() == 0 || (record->family != 0 && record->family != 3))
        return PP_RC_OK;
    memset(keys, 0, sizeof keys);
    if (iKcbReadParameter('L', 0, PURSE_KEY_LIST_SIZE, keys) != 0)
        return PP_RC_OK;
    // Kept in the purse state because the debit later takes digits of it for its transaction
    // record. Unlike an unreadable key list, a failed read here is returned to the caller.
    memset(purse->state.amountFormat, 0, sizeof purse->state.amountFormat);
    int iResult = iKcbReadParameter('O', 0, PURSE_FORMAT_SIZE, purse->state.amountFormat);
    if (iResult != 0)
        return iResult;
    const uint16_t currency = uiPurseFormatCurrency(purse->state.amountFormat);
    // The product keys start at index 3 of the list and end at the first zero byte.
    for (int i = 3; i < PURSE_KEY_LIST_SIZE && keys[i] != '\0' && table->count < APP_TABLE_MAX;
         i++) {
        memset(product, 0, sizeof product);
        if (iKcbReadParameter('N', keys[i], PURSE_PRODUCT_SIZE, product) != 0 ||
            iParsePurseProduct(product, &purse->product) != 0)
            continue;
        if (purse->product.kind != PURSE_PRODUCT_EMV || purse->product.currencyCode != currency)
            continue;
        AidEntry *row = &table->rows[table->count];
        memset(row, 0, sizeof *row);
        // The key's position, not the row's: if the second of three keys is skipped, the rows
        // carry kinds 0 and 2.
        row->kind = (uint8_t)(i - 3);
        memcpy(row->aid, purse->product.aid, sizeof purse->product.aid);
        row->aidLength = (uint8_t)sizeof purse->product.aid;
        memcpy(row->label, purse->product.label, sizeof row->label);
        row->label[sizeof row->label - 1] = '\0';
        table->count++;
    }
    return PP_RC_OK;
}

int iPurseTakeEmvProduct(PurseTransaction *purse, uint8_t kind)
{
    char keys[PURSE_KEY_LIST_SIZE];
    char product[PURSE_PRODUCT_SIZE];

    memset(keys, 0, sizeof keys);
    memset(product, 0, sizeof product);
    int iResult = iKcbReadParameter('L', 0, PURSE_KEY_LIST_SIZE, keys);
    if (iResult != 0)
        return iResult;
    // The sum is an int, so a kind of 255 gives 258 and does not wrap past the bounds check.
    if (3 + kind >= PURSE_KEY_LIST_SIZE || keys[3 + kind] == '\0')
        return RC_KIND_NOT_HANDLED; /* the kind names no product of the key list */
    iResult = iKcbReadParameter('N', keys[3 + kind], PURSE_PRODUCT_SIZE, product);
    if (iResult != 0)
        return iResult;
    return iParsePurseProduct(product, &purse->product);
}
