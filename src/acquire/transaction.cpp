/*
 * transaction.cpp - the connection's card transaction record, and the
 * names under which the card, EMV, purse and SAM code reach its parts.
 */
#include "acquire/transaction.h"

#include "purse/purse_card.h"
#include "util/util.h"

CardTransaction g_cardTransaction = {{}, {}, {}, {{}, {}, PURSE_NO_SAM_PROFILE, 0}, {}};

char (&g_cardPan)[CARD_PAN_SIZE] = g_cardTransaction.texts.pan;
char (&g_cardholderName)[CARD_NAME_SIZE] = g_cardTransaction.texts.holderName;
char (&g_cardServiceCode)[CARD_SERVICE_CODE_SIZE] = g_cardTransaction.texts.serviceCode;
char (&g_cardExpiry)[CARD_EXPIRY_SIZE] = g_cardTransaction.texts.expiry;

EmvDataStore &g_emvStore = g_cardTransaction.emv.store;
StaticAuthData &g_staticAuthData = g_cardTransaction.emv.staticAuth;
EmvFlowValues &g_emvFlow = g_cardTransaction.emv.flow;
uint8_t &g_transactionArea = g_cardTransaction.emv.transactionArea;
EmvSaleTerms &g_emvSale = g_cardTransaction.emv.sale;
uint8_t &g_emvPhase = g_cardTransaction.emv.phase;
uint32_t &g_emvCardSession = g_cardTransaction.emv.cardSession;
CandidateList &g_candidateList = g_cardTransaction.candidates;

PurseState &g_purseState = g_cardTransaction.purse.state;
PurseProduct &g_purseProduct = g_cardTransaction.purse.product;
uint8_t &g_ucSamProfileCache = g_cardTransaction.purse.samProfileCache;
uint8_t &g_ucPurseCardDepth = g_cardTransaction.purse.cardDepth;

SamState &g_samState = g_cardTransaction.sam;

void vCardTransactionBegin(CardTransaction *transaction)
{
    vEmvDataWipe(&transaction->emv);
    vWipe(&transaction->candidates, sizeof transaction->candidates);
    vPurseTransactionClear(&transaction->purse);
    vWipe(&transaction->sam, sizeof transaction->sam);
}

void vCardTransactionWipe(CardTransaction *transaction)
{
    vWipe(transaction, sizeof *transaction); /* every byte, between the parts too */
    vCardTransactionBegin(transaction);      /* and each part as a new one */
}
