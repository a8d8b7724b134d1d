/*
 * invalidate.cpp - invalidation of the purse on a purse card with the
 * secured INVALIDATE, for the caller's blacklist and for a debit whose PIN
 * the cardholder blocked.
 */
#include "purse/purse.h"

#include <stddef.h>

#include "session/session.h"
#include "padlink.h"
#include "purse/purse_card.h"
#include "sam/sam.h"

#define FILE_PURSES 0x5000
#define SELECT_PARENT 0x0300
#define INS_INVALIDATE 0x04
/* The MAC parameter of the invalidation. */
#define INVALIDATE_MAC_PARAMETER 0x6E5200u

int iPurseInvalidate(PurseTransaction *purse, SamState *sam)
{
    if (purse->state.state > PURSE_ON_CARD)
        return PP_RC_OK; /* an EMV purse application is not invalidated here */
    int iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, SELECT_PARENT, 0, nullptr, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    purse->state.state = PURSE_NONE;
    iResult = iPurseSecureSetup(purse, sam, FILE_PURSES, (uint8_t)(purse->product.productCode >> 8),
                                0, PURSE_NO_CARD_KEY);
    if (iResult != PP_RC_OK)
        return iResult;
    return iPurseCardSecuredCommand(PURSE_CARD_SLOT, SAM_SLOT, sam->isoSam,
                                    INVALIDATE_MAC_PARAMETER, INS_INVALIDATE);
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCBlackList(uint16_t *flag)
{
    PurseTransaction *purse = &g_purseTransaction;
    SamState *sam = &g_samState;
    if (flag != nullptr)
        *flag = 1;
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (purse->state.state == PURSE_NONE)
        return PP_RC_NO_PURSE;
    if ((purse->product.flags2 & PURSE_FLAG2_BLACKLIST) == 0)
        return PP_RC_OK; /* the product leaves the blacklist to the caller */
    vSamForgetPower(sam);
    if (flag != nullptr)
        *flag = 0;
    int iResult = iPurseInvalidate(purse, sam);
    (void)iSamPower(sam, SAM_POWER_OFF);
    return (ResultCode)iResult;
}
