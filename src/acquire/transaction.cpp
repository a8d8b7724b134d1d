/*
 * transaction.cpp - the connection's card transaction record: the parts
 * that the card, EMV, purse and SAM layers keep, gathered.
 */
#include "acquire/transaction.h"

#include "util/util.h"

CardTransaction g_cardTransaction = {&g_cardTexts, &g_emvKernel, &g_candidateList,
                                     &g_purseTransaction, &g_samState};

void vCardTransactionBegin(CardTransaction *transaction)
{
    vEmvDataWipe(transaction->emv);
    vWipe(transaction->candidates, sizeof *transaction->candidates);
    vPurseTransactionClear(transaction->purse);
    vWipe(transaction->sam, sizeof *transaction->sam);
}

void vCardTransactionWipe(CardTransaction *transaction)
{
    vWipe(transaction->texts, sizeof *transaction->texts);
    vCardTransactionBegin(transaction); /* the other parts, each wiped whole */
}
