/*
 * kernel_state.cpp - the library-wide state of the EMV kernel: the static
 * data to authenticate, the pointers to the stored AIP, TVR and TSI, and
 * the transaction area of the current flow.
 */
#include "emv/emv.h"

StaticAuthData g_staticAuthData;
EmvFlowValues g_emvFlow;
uint8_t g_transactionArea;
