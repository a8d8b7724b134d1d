/*
 * action.cpp - terminal action analysis and the first GENERATE AC.
 *
 * The terminal is online only and never approves offline: its analysis
 * looks only for reasons to decline (its own denial code and the card's
 * Issuer Action Code - Denial against the TVR). Without one it asks the
 * card for an ARQC; with one it declines with "Z1" and asks for an AAC.
 * The ARQC of a domestic card with cryptogram version 0x0C is verified by
 * the proprietary SAM in slot 1 before the card data go to the caller.
 */
#include "emv/emv.h"

#include <string.h>

#include "crypto/crypto.h"
#include "padlink.h"
#include "sam/sam.h"
#include "trace/trace.h"
#include "util/util.h"

#define TVR_LENGTH 5
#define DOL_DATA_MAX 100
#define AC_ANSWER_MAX 64
#define SHA1_LENGTH 20
#define SAM_BLOCK_LENGTH 8

/* TVR byte 4: floor limit exceeded, merchant forced online. */
#define TVR_FLOOR_LIMIT 0x80
#define TVR_FORCED_ONLINE 0x08

/* Offsets in the GENERATE AC answer: CID, ATC, AC, then the issuer
 * application data (its length byte, and its cryptogram version). */
#define ANSWER_ATC 1
#define ANSWER_AC 3
#define ANSWER_IAD_LENGTH 11
#define ANSWER_IAD 11 /* the whole issuer application data, to the end */
#define ANSWER_CRYPTOGRAM_VERSION 13
#define ANSWER_IAD_DATA 14 /* the four IAD bytes 4 to 7 */
#define ANSWER_SAM_MIN 18
#define IAD_SAM_MIN_LENGTH 6
#define CRYPTOGRAM_VERSION_SAM 0x0C

/* SAM files selected before the key derivation. */
#define SAM_FILE_DOMESTIC 0x6F62
#define SAM_FILE_KEYS 0xC300

/* The cryptogram input: CDOL1 data, AIP, ATC and four IAD bytes, padded
 * with zeros to a multiple of 8. The SAM command refuses more than it can
 * carry before anything is sent. */
#define CRYPTOGRAM_INPUT_SIZE (DOL_DATA_MAX + 2 + 2 + 4 + 7)

static const uint8_t s_tacDenial[TVR_LENGTH] = {0x48, 0x00, 0x00, 0x00, 0x00};
static const uint8_t s_declineCode[2] = {'Z', '1'};

int iTerminalActionAnalysis(GetCardRecord *record)
{
    static const uint8_t s_noIac[TVR_LENGTH] = {0, 0, 0, 0, 0};
    const uint8_t *iac = s_noIac;
    const uint8_t *value = nullptr;
    int16_t sLength = 0;
    int iResult;

    if (record == nullptr || g_emvFlow.tvr == nullptr)
        return PP_RC_INVALID_ARG;
    EMV_BYTE(g_emvFlow.tvr, 4) |= TVR_FLOOR_LIMIT | TVR_FORCED_ONLINE;
    vTraceText("-- EMV: Terminal Action Analisys");

    if (iEmvStoreGet(0x9F0E, &sLength, &value)) {
        if (sLength != TVR_LENGTH)
            return PP_RC_CARD_DATA;
        iac = value;
    }
    vTraceHex("TVR   ", g_emvFlow.tvr, TVR_LENGTH);
    vTraceHex("IACden", iac, TVR_LENGTH);

    if (iBitsIntersect(iac, g_emvFlow.tvr, TVR_LENGTH) ||
        iBitsIntersect(s_tacDenial, g_emvFlow.tvr, TVR_LENGTH)) {
        vTraceText("*** Transacao negada pelo terminal");
        iResult = iEmvStoreAdd(0x8A, 2, s_declineCode, nullptr);
        if (iResult != PP_RC_OK)
            return iResult;
        return iEmvGenerateFirstAc(0);
    }

    iResult = iEmvGenerateFirstAc(1);
    if (iResult != PP_RC_OK)
        return iResult;
    return iReturnCardData(record, 1, 0);
}

/* 1 when the byte pair 0x98 0x14 (TC hash value, 20 bytes) occurs
 * anywhere in the list. */
static int iAsksForTcHash(const uint8_t *dol, int length)
{
    int i;

    for (i = 0; i + 1 < length; i++) {
        if (dol[i] == 0x98 && dol[i + 1] == SHA1_LENGTH)
            return 1;
    }
    return 0;
}

/* The TC hash value: SHA-1 of the data of the card's TDOL (of nothing when
 * it has none), stored as tag 0x98. */
static int iStoreTcHash(void)
{
    uint8_t data[DOL_DATA_MAX];
    uint8_t digest[SHA1_LENGTH];
    Sha1Context context;
    const uint8_t *tdol = nullptr;
    int16_t sTdolLength = 0;
    int16_t sDataLength = 0;
    int iResult;

    if (iEmvStoreGet(0x97, &sTdolLength, &tdol)) {
        iResult = iBuildDolData(tdol, sTdolLength, sizeof(data), data, &sDataLength);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    vSha1Init(&context);
    vSha1Update(&context, data, (uint32_t)sDataLength);
    vSha1Final(digest, &context);
    return iEmvStoreAdd(0x98, SHA1_LENGTH, digest, nullptr);
}

/* The SAM's key derivation for the card: from the PAN and the terminal
 * country code, then from the PAN and the PAN sequence number, then the
 * empty block. */
static int iSamDeriveCardKey(void)
{
    static const uint8_t s_blockC[SAM_BLOCK_LENGTH] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t pan[8];
    uint8_t block[SAM_BLOCK_LENGTH];
    const uint8_t *psn = nullptr;
    int16_t sLength = 0;
    int iResult;

    if (!iEmvStoreGet(0x5A, &sLength, nullptr))
        return PP_RC_TOO_LONG;
    /* The PAN's first 8 bytes, a shorter one padded with 0xFF. */
    vDolElement(0x5A, sizeof(pan), pan);

    memcpy(block, pan, 3);
    vDolElement(0x9F1A, 2, block + 3);
    memset(block + 5, 0x00, 3);
    iResult = iSamLoadBlock(SAM_SLOT, block);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSamDeriveKey(SAM_SLOT, 0x00, 0x02);
    if (iResult != PP_RC_OK)
        return iResult;

    if (!iEmvStoreGet(0x5F34, &sLength, &psn) || sLength < 1)
        return PP_RC_CARD_DATA;
    memcpy(block, pan + 1, 7);
    block[7] = psn[0];
    iResult = iSamLoadBlock(SAM_SLOT, block);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSamDeriveKey(SAM_SLOT, 0x01, 0x02);
    if (iResult != PP_RC_OK)
        return iResult;

    return iSamLoadBlock(SAM_SLOT, s_blockC);
}

int iEmvKeepAcAnswer(const uint8_t *answer, int answerLength)
{
    if (answer == nullptr || answerLength < ANSWER_IAD)
        return PP_RC_EMV_TEMPLATE;
    int iResult = iEmvStorePut(0x9F27, 1, answer);
    if (iResult == PP_RC_OK)
        iResult = iEmvStorePut(0x9F36, 2, answer + ANSWER_ATC);
    if (iResult == PP_RC_OK)
        iResult = iEmvStorePut(0x9F26, 8, answer + ANSWER_AC);
    if (iResult == PP_RC_OK && answerLength > ANSWER_IAD)
        iResult = iEmvStorePut(0x9F10, (int16_t)(answerLength - ANSWER_IAD), answer + ANSWER_IAD);
    return iResult;
}

/*
 * Keeps the first GENERATE AC's answer for the online exports, and the
 * phase says what the card gave. An answer without a whole cryptogram, or
 * a store without room, leaves the phase at none: nothing is handed on,
 * and the flow goes on as before.
 */
static void vKeepFirstAnswer(int arqc, const uint8_t *answer, int answerLength)
{
    g_emvPhase = EMV_PHASE_NONE;
    if (iEmvKeepAcAnswer(answer, answerLength) != PP_RC_OK)
        return;
    uint8_t cryptogramType = answer[0] & EMV_CID_TYPE_MASK;
    g_emvPhase = (arqc && cryptogramType != EMV_CID_AAC && cryptogramType != EMV_CID_TC)
                     ? EMV_PHASE_ARQC
                     : EMV_PHASE_DECIDED;
}

/* The SAM's verification of a domestic ARQC. answer holds at least
 * ANSWER_SAM_MIN bytes. */
static int iSamVerifyArqc(const uint8_t *cdolData, int cdolLength, const uint8_t *answer)
{
    uint8_t input[CRYPTOGRAM_INPUT_SIZE];
    int length = 0;
    int iResult;

    if (cdolLength < 0 || cdolLength > DOL_DATA_MAX || g_emvFlow.aip == nullptr)
        return PP_RC_INVALID_ARG;
    iResult = iSamPower(&g_samState, SAM_POWER_ON);
    if (iResult != PP_RC_OK)
        return iResult;
    if (g_samState.isoSam)
        return PP_RC_OK;
    iResult = iSamSelectFile(SAM_SLOT, 0x02, SAM_FILE_DOMESTIC, 0, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSamSelectFile(SAM_SLOT, 0x02, SAM_FILE_KEYS, 0, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSamDeriveCardKey();
    if (iResult != PP_RC_OK)
        return iResult;

    memcpy(input, cdolData, (size_t)cdolLength);
    length = cdolLength;
    memcpy(input + length, g_emvFlow.aip, 2);
    length += 2;
    memcpy(input + length, answer + ANSWER_ATC, 2);
    length += 2;
    memcpy(input + length, answer + ANSWER_IAD_DATA, 4);
    length += 4;
    while (length % 8 != 0)
        input[length++] = 0x00;
    return iSamVerifyCryptogram(SAM_SLOT, 0x00, input, length, answer + ANSWER_AC);
}

int iEmvGenerateFirstAc(int arqc)
{
    uint8_t cdolData[DOL_DATA_MAX];
    uint8_t answer[AC_ANSWER_MAX];
    const uint8_t *cdol = nullptr;
    int16_t sCdolLength = 0;
    int16_t sDataLength = 0;
    int answerLength = 0;
    uint8_t cryptogramType;
    int iResult;

    if (!iEmvStoreGet(0x8C, &sCdolLength, &cdol))
        return PP_RC_CARD_DATA;
    if (iAsksForTcHash(cdol, sCdolLength)) {
        iResult = iStoreTcHash();
        if (iResult != PP_RC_OK)
            return iResult;
    }
    iResult = iBuildDolData(cdol, sCdolLength, sizeof(cdolData), cdolData, &sDataLength);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iEmvGenerateAc(arqc ? EMV_AC_ARQC : EMV_AC_AAC, sDataLength, cdolData, sizeof(answer),
                             &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    vKeepFirstAnswer(arqc, answer, answerLength);
    if (!arqc)
        return PP_RC_DECLINED;
    /* An answer without even its CID cannot be judged. */
    if (answerLength < 1)
        return PP_RC_EMV_TEMPLATE;
    cryptogramType = answer[0] & EMV_CID_TYPE_MASK;
    if (cryptogramType == EMV_CID_AAC || cryptogramType == EMV_CID_TC)
        return PP_RC_DECLINED;

    if (g_transactionArea != AREA_DOMESTIC || answerLength < ANSWER_SAM_MIN ||
        answer[ANSWER_IAD_LENGTH] < IAD_SAM_MIN_LENGTH ||
        answer[ANSWER_CRYPTOGRAM_VERSION] != CRYPTOGRAM_VERSION_SAM)
        return PP_RC_OK;
    return iSamVerifyArqc(cdolData, sDataLength, answer);
}
