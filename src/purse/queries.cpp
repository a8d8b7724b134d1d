/*
 * queries.cpp - the purse calls that look at the purse the last
 * PP_iGetCard read (balance, card information) without talking to the
 * card, and the SAM's identification data.
 */
#include <string.h>

#include "card/card.h"
#include "session/session.h"
#include "padlink.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "util/util.h"

#define SAM_FILE_IDENTIFICATION 0xCC40
#define SAM_INFO_BYTES 8
#define SAM_INFO_TEXT (2 * SAM_INFO_BYTES) /* the caller's 16 characters */
#define CARD_INFO_PAN_SIZE 20
#define CARD_INFO_NAME_SIZE 31

/* The checks every purse query makes first. */
static int iPurseReady(PurseTransaction *purse)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (purse->state.state == PURSE_NONE)
        return PP_RC_NO_PURSE;
    return PP_RC_OK;
}

/* The product keeps its balance off the PIN pad unless asked for. */
static int iBalanceHidden(PurseTransaction *purse)
{
    return (purse->product.flags & PURSE_FLAG_BALANCE_HIDDEN) != 0;
}

/* At most size - 1 characters of text and a NUL. */
static void vCopyBounded(char *out, const char *text, size_t size)
{
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCCheckPurse(const char *text, uint32_t *balance)
{
    PurseTransaction *purse = &g_purseTransaction;
    if (balance != nullptr)
        *balance = 0;
    int iResult = iPurseReady(purse);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    iResult = iBalanceHidden(purse) ? PP_iDisplay(text) : iPurseShowBalance(purse);
    if (iResult == PP_RC_OK && balance != nullptr)
        *balance = purse->state.balance;
    return (ResultCode)iResult;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCGetBalance(uint32_t *balance)
{
    PurseTransaction *purse = &g_purseTransaction;
    if (balance == nullptr)
        return PP_RC_INVALID_ARG;
    *balance = 0;
    int iResult = iPurseReady(purse);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    *balance = purse->state.balance;
    return PP_RC_OK;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCShowBalance(void)
{
    PurseTransaction *purse = &g_purseTransaction;
    int iResult = iPurseReady(purse);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    if (purse->product.flags & PURSE_FLAG_NO_BALANCE_DISPLAY)
        return PP_RC_PURSE_FLAGS;
    return (ResultCode)iPurseShowBalance(purse);
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCGetCardInfo(char *pan, char *name)
{
    PurseTransaction *purse = &g_purseTransaction;
    if (pan != nullptr)
        pan[0] = '\0';
    if (name != nullptr)
        name[0] = '\0';
    int iResult = iPurseReady(purse);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    if (pan != nullptr)
        vCopyBounded(pan, g_cardPan, CARD_INFO_PAN_SIZE);
    if (name != nullptr)
        vCopyBounded(name, g_cardholderName, CARD_INFO_NAME_SIZE);
    return PP_RC_OK;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCGetSamInfo(char *info)
{
    SamState *sam = &g_samState;
    uint8_t bytes[SAM_INFO_BYTES];

    if (info == nullptr)
        return PP_RC_INVALID_ARG;
    memset(info, 0, SAM_INFO_TEXT); /* no failure leaves an earlier text behind */
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    int iResult = iSamPower(sam, SAM_POWER_ON);
    if (iResult != PP_RC_OK)
        return (ResultCode)iResult;
    if (sam->isoSam)
        return PP_RC_TOO_LONG; /* no identification file on an ISO SAM */
    iResult = iSamSelectFile(SAM_SLOT, 0x02, SAM_FILE_IDENTIFICATION, 0, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iSamReadBinary(SAM_SLOT, 0, SAM_INFO_BYTES, bytes);
    if (iResult == PP_RC_OK)
        vBinToHex(info, bytes, SAM_INFO_BYTES);
    (void)iSamPower(sam, SAM_POWER_OFF);
    return (ResultCode)iResult;
}
