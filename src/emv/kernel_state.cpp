/*
 * kernel_state.cpp - the library-wide state of the EMV kernel: the static
 * data to authenticate, the pointers to the stored AIP, TVR and TSI, and
 * the transaction area of the current flow; and the wipe of all EMV data
 * of a card.
 */
#include "emv/emv.h"

#include "util/util.h"

StaticAuthData g_staticAuthData;
EmvFlowValues g_emvFlow;
uint8_t g_transactionArea;

void vEmvDataWipe(void)
{
    vWipe(&g_emvStore, sizeof g_emvStore);
    vWipe(&g_staticAuthData, sizeof g_staticAuthData);
    g_emvFlow.aip = NULL;
    g_emvFlow.tvr = NULL;
    g_emvFlow.tsi = NULL;
    g_transactionArea = AREA_UNKNOWN;
}
