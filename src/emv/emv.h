/*
 * emv.h - the EMV card command layer on slot 0, the EMV data store and the
 * kernel built on them: reading the application data, static data
 * authentication, processing restrictions, cardholder verification,
 * terminal action analysis with the first GENERATE AC, the card data
 * output and the data objects handed to the host and the receipt.
 */
#ifndef PADLINK_EMV_H
#define PADLINK_EMV_H

#include <stdint.h>

#include "config/config.h"
#include "device/device.h"
#include "padlink.h"

#define EMV_ANSWER_SIZE 272 /* 270 bytes of answer, with room to spare */

/* ---- command layer ------------------------------------------------------ */

/* The one mapping of a card's status bytes SW1 SW2 to a result code. */
int iEmvStatusResult(uint8_t sw1, uint8_t sw2);
/* 1 when a result is one of that mapping's card statuses (-180 to -189). */
int iEmvIsCardStatus(int result);
/* One exchange with the card in slot 0 through the card channel, with the
 * T=0 rules (0x6C: the command again with SW2 as its Le, in a copy: in
 * place of its Le, else appended; 0x61: one GET RESPONSE). On entry *answerLength
 * is the size of the answer buffer (give EMV_ANSWER_SIZE: a larger answer
 * gives -7); on return it counts the answer data, without the two status
 * bytes that still follow them in the buffer. */
int iEmvExchange(int commandLength, uint8_t *command, int *answerLength, uint8_t *answer);
int iEmvSelect(uint8_t p2, const uint8_t *name, int nameLength, int max, int fciSelector,
               int *outLength, uint8_t *out);
int iEmvReadRecord(uint8_t sfi, uint8_t record, int max, int templateSelector, int *outLength,
                   uint8_t *out);
int iEmvGetProcessingOptions(int pdolLength, const uint8_t *pdolData, int max, int *outLength,
                             uint8_t *out);
/* GENERATE AC: its reference control (P1), and the cryptogram type in the
 * high bits of the answer's CID. The answer (CID, ATC, AC, then the issuer
 * application data) comes in either format as the same bytes. */
enum { EMV_AC_AAC = 0x00, EMV_AC_TC = 0x40, EMV_AC_ARQC = 0x80 };
enum { EMV_CID_TYPE_MASK = 0xC0, EMV_CID_AAC = 0x00, EMV_CID_TC = 0x40, EMV_CID_ARQC = 0x80 };
/* The longest data a GENERATE AC carries. */
#define EMV_GENERATE_AC_DATA_MAX 123
int iEmvGenerateAc(uint8_t p1, int dataLength, const uint8_t *data, int max, int *outLength,
                   uint8_t *out);
int iEmvGetData(uint16_t tag, int max, int *outLength, uint8_t *out);
/* Search of one level of card data: 1 found (value and its length set), 0
 * absent, -47 when the data cannot be walked as BER-TLV. */
int iEmvFindObject(uint16_t tag, int length, const uint8_t *data, int *valueLength,
                   const uint8_t **value);

/* ---- data store --------------------------------------------------------- */

#define EMV_STORE_SIZE 1000
#define EMV_STORE_VALUE_MAX 255 /* the longest value the store keeps */
typedef struct EmvDataStore {
    uint8_t bytes[EMV_STORE_SIZE];
    int16_t length;
} EmvDataStore;

/* The store of the connection's EMV data (g_emvKernel, below). */
extern EmvDataStore &g_emvStore;

void vEmvStoreClear(void);
/* 0 stored (*stored, when given, points at the stored value); -48 tag
 * already stored, or contents that cannot be walked to their end; -7 length
 * outside 0 to 255 or no room; -2 a tag the lookup could not read back. */
int iEmvStoreAdd(uint16_t tag, int16_t length, const uint8_t *value, uint8_t **stored);
int iEmvStoreGet(uint16_t tag, int16_t *length, const uint8_t **value);
/* Stores or replaces a value (a data object the second GENERATE AC renews).
 * A value of the same length is overwritten in place; otherwise the old
 * object is taken out and the new one appended, and the flow's pointers
 * follow their objects. Results as iEmvStoreAdd's, but for -48 on a tag
 * already stored. */
int iEmvStorePut(uint16_t tag, int16_t length, const uint8_t *value);

/* ---- kernel state ------------------------------------------------------- */

/* The records marked for offline data authentication, and the tag-list
 * values appended to them. */
#define STATIC_AUTH_DATA_SIZE 500
typedef struct StaticAuthData {
    uint8_t bytes[STATIC_AUTH_DATA_SIZE];
    uint32_t length;
} StaticAuthData;

/* The stored values of the AIP (0x82, 2 bytes), the TVR (0x95, 5 bytes) and
 * the TSI (0x9B, 2 bytes), set by the flow when it stores the terminal
 * objects; bits are changed through them in place. */
typedef struct EmvFlowValues {
    uint8_t *aip;
    uint8_t *tvr;
    uint8_t *tsi;
} EmvFlowValues;

/* Bit b of EMV byte n (counted from 1) of the TVR or TSI. */
#define EMV_BYTE(p, n) ((p)[(n)-1])

/* The terms of a sale from a tag-56 record; present 0 for the older layouts. */
typedef struct EmvSaleTerms {
    uint8_t present;
    uint32_t amount;
    uint32_t otherAmount;
    uint8_t transactionType;
    char time[7]; /* "hhmmss", or empty */
} EmvSaleTerms;

/* Where the transaction stands for the online exports. */
enum {
    EMV_PHASE_NONE = 0,   /* no first GENERATE AC answered in this transaction */
    EMV_PHASE_ARQC = 1,   /* the card gave an ARQC; completion pending */
    EMV_PHASE_DECIDED = 2 /* the card gave its final cryptogram (AAC/TC at the first, or the
                             second GENERATE AC) */
};

/* TransactionArea: 0 no issuer country code, 1 domestic, 2 international. */
enum { AREA_UNKNOWN = 0, AREA_DOMESTIC = 1, AREA_INTERNATIONAL = 2 };

/* The EMV data of one card transaction: the data store and the kernel
 * state built on it. */
typedef struct EmvKernelState {
    EmvDataStore store;
    StaticAuthData staticAuth;
    EmvFlowValues flow;
    uint8_t transactionArea; /* AREA_... */
    EmvSaleTerms sale;       /* amounts and type of a sale record */
    uint8_t phase;           /* EMV_PHASE_... */
    uint32_t cardSession;    /* slot 0's power command count when the flow began */
} EmvKernelState;

/* The connection's EMV data (the card transaction's record points at it),
 * and its parts under the names the kernel uses. */
extern EmvKernelState g_emvKernel;
extern StaticAuthData &g_staticAuthData;
extern EmvFlowValues &g_emvFlow;
extern uint8_t &g_transactionArea;
extern EmvSaleTerms &g_emvSale;
extern uint8_t &g_emvPhase;
extern uint32_t &g_emvCardSession;

/* Wipes the data store and the kernel state: no data of the last card
 * stays in memory. */
void vEmvDataWipe(EmvKernelState *kernel);

/* ---- initiate application processing and read the records --------------- */

/* 0; -9999 when the card refused GET PROCESSING OPTIONS and was read from
 * one fixed record; or a failure. */
int iReadApplicationData(const uint8_t *aid, int16_t aidLength);
/* The data of a DOL: 0, -48 malformed DOL, -7 over the capacity. */
int iBuildDolData(const uint8_t *dol, int16_t dolLength, int capacity, uint8_t *out,
                  int16_t *outLength);
/* 1 when an entry of the DOL asks for tag (entries up to a malformed one
 * count), else 0. */
int iDolHasTag(const uint8_t *dol, int16_t dolLength, uint16_t tag);
/* Exactly `length` bytes for one DOL entry, from the data store. */
void vDolElement(uint16_t tag, int length, uint8_t *out);

/* ---- static data authentication ----------------------------------------- */

/* aid: the selected AID (at least 5 bytes); date: "YYYYMMDD" or null.
 * 0 (outcome in TVR and TSI) or -48. */
int iStaticDataAuth(const uint8_t *aid, const char *date);

/* ---- the flow, restrictions and cardholder verification ---------------- */

int iEmvTransactionFlow(GetCardRecord *record, const uint8_t *aid, int16_t aidLength);
int iProcessingRestrictions(const char *date);
int iCardholderVerification(GetCardRecord *record, uint8_t cvmResults[3]);
/* selector non-zero: VERIFY P2 0x80 (EMV plaintext PIN); zero: P2 0x01. */
int iOfflinePinVerification(int selector, int16_t seconds, PP_AbortCallback abortCallback);

/* ---- terminal action analysis and the first GENERATE AC ----------------- */

int iTerminalActionAnalysis(GetCardRecord *record);
/* arqc non-zero: reference control 0x80 (ARQC), zero: 0x00 (AAC). */
int iEmvGenerateFirstAc(int arqc);
/* A GENERATE AC's answer into the store, replacing an earlier one's: 9F27,
 * 9F36, 9F26, and 9F10 when the answer has issuer application data. 0,
 * -188 for an answer shorter than its CID, ATC and cryptogram, or the
 * store's failure. */
int iEmvKeepAcAnswer(const uint8_t *answer, int answerLength);

/* ---- the data for the host and the receipt ----------------------------- */

/* 1 for the tags never handed out: track data, PAN and cardholder names. */
int iChipDataForbidden(uint16_t tag);
/* A caller's list of tags (concatenated, no lengths): 0, or -2 when it
 * cannot be read to its end or names a 0x00 or a forbidden tag. */
int iChipTagListCheck(const uint8_t *tags, int tagsLength);
/* The stored objects of the tag list (an empty one: the authorisation set)
 * as BER-TLV into out[0..size), in the list's order, absent ones left out:
 * 0 with *length set; -2 a bad list; -7 when they do not all fit (out not
 * written, *length 0). */
int iChipDataCollect(const uint8_t *tags, int tagsLength, int size, int *length, uint8_t *out);

/* ---- application selection ---------------------------------------------- */

#define CANDIDATES_MAX 6
typedef struct Candidate {
    uint8_t aid[16];
    uint8_t aidLength; /* 5 to 16 */
    uint8_t row;       /* index in the working application table */
    MenuItem item;     /* label, identifier = own index, priority */
} Candidate;

typedef struct CandidateList {
    Candidate entries[CANDIDATES_MAX];
    int16_t count;
} CandidateList;

/* The connection's candidates (the card transaction's record points at
 * them). */
extern CandidateList g_candidateList;

/* Selection over table (the terminal's rows, or a card's working table
 * with its purse rows after them) into candidates: name null or
 * nameLength 0: the top level (the list emptied, then the directory, else
 * the table row by row, then the menu); else a nested directory that only
 * adds candidates. aid holds 16 bytes; *row is the chosen row of table. */
int iSelectApplicationFrom(const AppTable *table, CandidateList *candidates, const uint8_t *name,
                           int16_t nameLength, GetCardRecord *record, uint8_t *aid,
                           int16_t *aidLength, int16_t *row);
/* The same over the terminal's configured table, into the card
 * transaction's candidates. */
int iSelectApplication(const uint8_t *name, int16_t nameLength, GetCardRecord *record, uint8_t *aid,
                       int16_t *aidLength, int16_t *row);

/* ---- card data output --------------------------------------------------- */

/* 0, -48 PAN over 10 bytes, -44 card expired. */
int iReturnCardData(GetCardRecord *record, int panSelector, int expirySelector);

#endif
