/*
 * online_sale.h - the online half of an EMV sale, shared by the demo and
 * the till: after PP_iGetCard read an EMV card through the sale record,
 * the authorisation data (field 55, from PP_iGetChipData) go to the
 * issuer host, its answer to the card with PP_iFinishChip, and the EMV
 * receipt is printed from what PP_iGetChipData then gives.
 */
#ifndef PADLINK_TOOLS_ONLINE_SALE_H
#define PADLINK_TOOLS_ONLINE_SALE_H

#include "issuer/issuer_host.h"
#include "padlink.h"

/* Prints each step and the receipt; PP_iFinishChip's result (0: the card
 * gave a TC), or the result of the call that failed before it. */
int CompleteOnlineSale(const padsim::IssuerHost &host, const GetCardSaleRecord &sale);

#endif
