/*
 * kernel_state.cpp - the connection's EMV data and candidates, and the
 * wipe of the EMV data of one card: the data store, the static data to
 * authenticate, the pointers to the stored AIP, TVR and TSI, and the
 * transaction area of the flow.
 */
#include "emv/emv.h"

#include "util/util.h"

EmvKernelState g_emvKernel = {};
EmvDataStore &g_emvStore = g_emvKernel.store;
StaticAuthData &g_staticAuthData = g_emvKernel.staticAuth;
EmvFlowValues &g_emvFlow = g_emvKernel.flow;
uint8_t &g_transactionArea = g_emvKernel.transactionArea;
EmvSaleTerms &g_emvSale = g_emvKernel.sale;
uint8_t &g_emvPhase = g_emvKernel.phase;
uint32_t &g_emvCardSession = g_emvKernel.cardSession;
CandidateList g_candidateList = {};

void vEmvDataWipe(EmvKernelState *kernel)
{
    vWipe(kernel, sizeof *kernel);
    kernel->flow.aip = nullptr;
    kernel->flow.tvr = nullptr;
    kernel->flow.tsi = nullptr;
    kernel->transactionArea = AREA_UNKNOWN;
}
