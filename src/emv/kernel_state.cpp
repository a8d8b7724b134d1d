/*
 * kernel_state.cpp - the wipe of the EMV data of one card: the data store,
 * the static data to authenticate, the pointers to the stored AIP, TVR and
 * TSI, and the transaction area of the flow.
 */
#include "emv/emv.h"

#include "util/util.h"

void vEmvDataWipe(EmvKernelState *kernel)
{
    vWipe(kernel, sizeof *kernel);
    kernel->flow.aip = nullptr;
    kernel->flow.tvr = nullptr;
    kernel->flow.tsi = nullptr;
    kernel->transactionArea = AREA_UNKNOWN;
}
