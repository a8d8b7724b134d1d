/*
 * recognize.cpp - the purse state of the last card, and the recognition of
 * a purse card in slot 0 by the historical bytes of its answer to reset.
 */
#include "purse/purse.h"

#include "padlink.h"

#define PURSE_SLOT 0
#define HISTORICAL_ROOM 32
#define HISTORICAL_MIN 6

PurseState g_purseState;

/* Purse cards: at least 6 historical bytes, the low half of byte 0 is 1,
 * byte 3 is 3 and bit 0 of byte 4 is clear. */
static int iIsPurseCard(const uint8_t *historical, uint16_t count)
{
    return count >= HISTORICAL_MIN && (historical[0] & 0x0F) == 0x01 && historical[3] == 0x03 &&
           (historical[4] & 0x01) == 0;
}

int iPurseRecognize(GetCardRecord *record)
{
    uint8_t historical[HISTORICAL_ROOM] = {0};
    uint16_t count = 0;

    (void)record;
    int rc = PP_iSCGetCapabilities(PURSE_SLOT, PP_CAP_HISTORICAL, &count, historical);
    if (rc != PP_RC_OK)
        return rc;
    if (count > sizeof historical)
        count = sizeof historical;
    if (!iIsPurseCard(historical, count))
        return PP_RC_NOT_PURSE;
    /* Reading the purse card itself comes with the purse card commands. */
    return PP_RC_PURSE_APP_MISSING;
}
