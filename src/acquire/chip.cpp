/*
 * chip.cpp - a chip card that is not a purse card: the card's working
 * application table (the terminal's rows, then the purse products that
 * live as applications on EMV cards), the application selection over it,
 * and the chosen row handed to the EMV flow or to the purse application.
 * The table lives on this call's stack, so no row of one card can reach
 * the selection of the next.
 */
#include "acquire/acquire.h"
#include "acquire/transaction.h"

#include <string.h>

#include "config/config.h"
#include "emv/emv.h"
#include "purse/purse.h"
#include "trace/trace.h"

#define CHIP_AID_MAX 16

int iEmvProcessCard(GetCardRecord *record)
{
    uint8_t aid[CHIP_AID_MAX];
    int16_t aidLength = 0;
    int16_t row = 0;
    AppTable working;

    if (record == nullptr)
        return PP_RC_INVALID_ARG;
    vTraceText("-- Cartao EMV detectado");
    record->cvmFlags = 0;
    working = g_appTable;
    if (working.count > APP_TABLE_MAX)
        working.count = APP_TABLE_MAX;
    int iResult = iPurseAppendEmvRows(g_cardTransaction.purse, record, &working);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSelectApplicationFrom(&working, g_cardTransaction.candidates, nullptr, 0, record,
                                     aid, &aidLength, &row);
    if (iResult != PP_RC_OK)
        return iResult;
    vTraceText("-- Aplicacao selecionada");
    vTraceHex("AID", aid, aidLength);
    record->appCode = aidLength >= 7 ? (uint16_t)(aid[5] * 256 + aid[6]) : 0;

    if (row < 0 || row >= working.count)
        return RC_KIND_NOT_HANDLED;
    uint8_t kind = working.rows[row].kind;
    if (kind <= PURSE_KIND_MAX) {
        iResult = iPurseTakeEmvProduct(g_cardTransaction.purse, kind);
        if (iResult != PP_RC_OK)
            return iResult;
        record->cardKind = PP_CARD_PURSE;
        record->family = 3;
        return iEmvPurseOpen(g_cardTransaction.purse, g_cardTransaction.sam, record, aid,
                             aidLength);
    }
    if (kind == 'C')
        record->family = 1;
    else if (kind == 'D')
        record->family = 2;
    else
        return RC_KIND_NOT_HANDLED;
    record->cardKind = PP_CARD_EMV;
    return iEmvTransactionFlow(record, aid, aidLength);
}
