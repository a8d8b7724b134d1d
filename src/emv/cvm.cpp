/*
 * cvm.cpp - cardholder verification: the card's CVM list walked rule by
 * rule, and the offline plaintext PIN verification in which the PIN pad
 * reads the PIN and sends the VERIFY command to the card itself.
 *
 * The terminal is attended and online only: it offers offline plaintext
 * PIN, online PIN and signature. The outcome goes into the CVM Results,
 * the TVR, the TSI and the CVM flags of the caller's record; only
 * malformed lists and failures of the PIN pad or the card end the flow.
 * The PIN itself never passes through the library.
 */
#include "emv/emv.h"

#include <stddef.h>

#include "device/device.h"
#include "padlink.h"
#include "platform/platform.h"
#include "trace/trace.h"

#define CVM_LIST_MIN 10
#define CVM_RULES_OFFSET 8 /* after the amounts X and Y */

#define AIP_CARDHOLDER_VERIFICATION 0x10
#define TVR_ICC_DATA_MISSING 0x20 /* byte 1 */
#define TVR_CVM_FAILED 0x80       /* byte 3 */
#define TVR_UNRECOGNISED_CVM 0x40
#define TVR_PIN_TRY_LIMIT 0x20
#define TVR_PIN_NOT_ENTERED 0x08
#define TVR_ONLINE_PIN 0x04
#define TSI_CVM_PERFORMED 0x40 /* byte 1 */

#define CVM_APPLY_NEXT 0x40
#define CVM_METHOD_MASK 0x3F

/* Methods (low six bits of the CVM code). */
enum {
    CVM_FAIL = 0x00,
    CVM_PLAIN_PIN = 0x01,
    CVM_ONLINE_PIN = 0x02,
    CVM_PLAIN_PIN_SIGNATURE = 0x03,
    CVM_ENCIPHERED_PIN = 0x04,
    CVM_ENCIPHERED_PIN_SIGNATURE = 0x05,
    CVM_SIGNATURE = 0x1E,
    CVM_NONE = 0x1F
};

/* Conditions the terminal satisfies: always, and the two "if terminal
 * supports the CVM" conditions. */
enum {
    COND_ALWAYS = 0x00,
    COND_UNATTENDED_CASH = 0x01,
    COND_NOT_CASH = 0x02,
    COND_SUPPORTS = 0x03
};

/* CVM Results byte 3. */
enum { CVM_RESULT_UNKNOWN = 0x00, CVM_RESULT_FAILED = 0x01, CVM_RESULT_SUCCESSFUL = 0x02 };

/* What a rule leaves for the walk. */
enum { RULE_DONE, RULE_FAILED, RULE_SKIPPED };

#define PIN_TRY_COUNTER_MAX 5
#define PIN_PROMPT "DIGITE A SENHA\r"
#define PIN_CONTROL_EMV 2
#define WRONG_PIN_PAUSE_MS 1500

static int iConditionSatisfied(uint8_t condition)
{
    return condition == COND_ALWAYS || condition == COND_NOT_CASH || condition == COND_SUPPORTS;
}

static void vSetResults(uint8_t results[3], uint8_t code, uint8_t condition, uint8_t outcome)
{
    results[0] = code;
    results[1] = condition;
    results[2] = outcome;
}

/* Offline plaintext PIN of rule code/condition: RULE_DONE, RULE_FAILED,
 * or (negative) a failure that ends the flow. */
static int iApplyOfflinePin(GetCardRecord *record, uint8_t code, uint8_t condition,
                            uint8_t results[3])
{
    int iResult;

    vSetResults(results, code, condition, CVM_RESULT_UNKNOWN);
    iResult = iOfflinePinVerification(1, record->timeout, record->abortCallback);
    if (iResult == PP_RC_OK) {
        record->cvmFlags |= PP_CVM_OFFLINE_PIN;
        if ((code & CVM_METHOD_MASK) == CVM_PLAIN_PIN_SIGNATURE)
            record->cvmFlags |= PP_CVM_SIGNATURE;
        results[2] = CVM_RESULT_SUCCESSFUL;
        return RULE_DONE;
    }
    if (iResult == PP_RC_EMV_6983 || iResult == PP_RC_EMV_6984) {
        EMV_BYTE(g_emvFlow.tvr, 3) |= TVR_PIN_TRY_LIMIT;
        results[2] = CVM_RESULT_FAILED;
        return RULE_FAILED;
    }
    if (iResult == PP_RC_CANCELLED) {
        EMV_BYTE(g_emvFlow.tvr, 3) |= TVR_PIN_NOT_ENTERED;
        results[2] = CVM_RESULT_FAILED;
        return RULE_FAILED;
    }
    return iResult;
}

/* One rule whose condition holds: RULE_DONE, RULE_FAILED, RULE_SKIPPED
 * (unrecognised method), or a failure. */
static int iApplyRule(GetCardRecord *record, uint8_t code, uint8_t condition, uint8_t results[3])
{
    switch (code & CVM_METHOD_MASK) {
    case CVM_NONE:
        vSetResults(results, code, condition, CVM_RESULT_SUCCESSFUL);
        return RULE_DONE;
    case CVM_SIGNATURE:
        vSetResults(results, code, condition, CVM_RESULT_UNKNOWN);
        record->cvmFlags |= PP_CVM_SIGNATURE;
        return RULE_DONE;
    case CVM_ONLINE_PIN:
        vSetResults(results, code, condition, CVM_RESULT_UNKNOWN);
        record->cvmFlags |= PP_CVM_ONLINE_PIN;
        EMV_BYTE(g_emvFlow.tvr, 3) |= TVR_ONLINE_PIN;
        return RULE_DONE;
    case CVM_PLAIN_PIN:
    case CVM_PLAIN_PIN_SIGNATURE:
        return iApplyOfflinePin(record, code, condition, results);
    case CVM_FAIL:
    case CVM_ENCIPHERED_PIN:
    case CVM_ENCIPHERED_PIN_SIGNATURE:
        vSetResults(results, code, condition, CVM_RESULT_FAILED);
        return RULE_FAILED;
    default:
        EMV_BYTE(g_emvFlow.tvr, 3) |= TVR_UNRECOGNISED_CVM;
        return RULE_SKIPPED;
    }
}

int iCardholderVerification(GetCardRecord *record, uint8_t cvmResults[3])
{
    const uint8_t *list = nullptr;
    int16_t sLength = 0;
    int offset;

    vTraceText("-- EMV: Cardholder Verification");
    if (record == nullptr || cvmResults == nullptr || g_emvFlow.aip == nullptr ||
        g_emvFlow.tvr == nullptr || g_emvFlow.tsi == nullptr)
        return PP_RC_INVALID_ARG;
    vSetResults(cvmResults, 0x3F, 0x00, 0x00);
    if (!(EMV_BYTE(g_emvFlow.aip, 1) & AIP_CARDHOLDER_VERIFICATION))
        return PP_RC_OK;
    if (!iEmvStoreGet(0x8E, &sLength, &list)) {
        EMV_BYTE(g_emvFlow.tvr, 1) |= TVR_ICC_DATA_MISSING;
        return PP_RC_OK;
    }
    if (sLength < CVM_LIST_MIN || (sLength & 1) != 0)
        return PP_RC_CARD_DATA;

    for (offset = CVM_RULES_OFFSET; offset + 1 < sLength; offset += 2) {
        const uint8_t code = list[offset];
        const uint8_t condition = list[offset + 1];
        int outcome;

        if (!iConditionSatisfied(condition))
            continue;
        outcome = iApplyRule(record, code, condition, cvmResults);
        if (outcome < 0)
            return outcome;
        if (outcome == RULE_DONE) {
            EMV_BYTE(g_emvFlow.tsi, 1) |= TSI_CVM_PERFORMED;
            return PP_RC_OK;
        }
        if (outcome == RULE_FAILED && !(code & CVM_APPLY_NEXT))
            break;
    }
    /* Verification failed: the last rule's results stay. */
    EMV_BYTE(g_emvFlow.tvr, 3) |= TVR_CVM_FAILED;
    EMV_BYTE(g_emvFlow.tsi, 1) |= TSI_CVM_PERFORMED;
    return PP_RC_OK;
}

/* ---- offline plaintext PIN ---------------------------------------------- */

/* 1 when a failed GET DATA of the PIN Try Counter only means that the
 * counter is unknown. */
static int iCounterUnknown(int iResult)
{
    return iResult == PP_RC_CARD_DATA || iResult == PP_RC_CARD_REFUSED || iEmvIsCardStatus(iResult);
}

/* The screen after a wrong PIN, by the tries the card has left. */
static const char *pszWrongPinText(int remaining)
{
    if (remaining == 0)
        return "SENHA INCORRETA!\rSenha bloqueada.";
    if (remaining == 1)
        return "SENHA INCORRETA!\rProxima bloqueia";
    return "SENHA INCORRETA!\rTente novamente.";
}

/* The card's answer to VERIFY as a result code; *again is set after a
 * wrong PIN with tries left, once the cardholder has been told. */
static int iVerifyOutcome(const uint8_t sw[2], int *again)
{
    *again = 0;
    if (sw[0] == 0x90)
        return PP_RC_OK;
    if (sw[0] == 0x63) {
        const int remaining = sw[1] & 0x0F;
        (void)PP_iDisplay(pszWrongPinText(remaining));
        vPlatSleep(WRONG_PIN_PAUSE_MS);
        *again = remaining != 0;
        return PP_RC_EMV_6983;
    }
    if (sw[0] == 0x69 && sw[1] == 0x83)
        return PP_RC_EMV_6983;
    if (sw[0] == 0x69 && sw[1] == 0x84)
        return PP_RC_EMV_6984;
    return PP_RC_CARD_REFUSED;
}

int iOfflinePinVerification(int selector, int16_t seconds, PP_AbortCallback abortCallback)
{
    uint8_t counter[PIN_TRY_COUNTER_MAX];
    uint8_t header[4] = {0x00, 0x20, 0x00, 0x01};
    uint8_t sw[2];
    int counterLength = 0;
    int again = 0;
    int iResult;

    iResult = iEmvGetData(0x9F17, sizeof(counter), &counterLength, counter);
    if (iResult == PP_RC_OK) {
        if (counterLength >= 1 && counter[0] == 0)
            return PP_RC_EMV_6983;
    } else if (!iCounterUnknown(iResult)) {
        return iResult;
    }

    if (selector != 0)
        header[3] = 0x80;
    do {
        /* A failure of the PIN pad ends the verification as it stands. */
        iResult =
            iPinpadVerifyPin(0, PIN_PROMPT, seconds, header, PIN_CONTROL_EMV, abortCallback, sw);
        if (iResult != PP_RC_OK)
            return iResult;
        iResult = iVerifyOutcome(sw, &again);
    } while (again);
    (void)PP_iDisplay("  PROCESSANDO");
    return iResult;
}
