/*
 * completion.cpp - PP_iFinishChip: the completion of an EMV transaction
 * whose card gave an ARQC, with the host's answer. The answer is checked
 * whole before anything goes to the card; then issuer authentication
 * (EXTERNAL AUTHENTICATE, or the issuer authentication data in the CDOL2
 * data when the card asks for them there), the issuer scripts of template
 * 71, the second GENERATE AC asking for a TC when the host approved and
 * for an AAC otherwise, and the scripts of template 72. TVR, TSI, the
 * card's last cryptogram and the script results stay in the data store
 * for PP_iGetChipData.
 */
#include "emv/emv.h"

#include <string.h>

#include "device/device.h"
#include "padlink.h"
#include "session/session.h"
#include "trace/trace.h"
#include "util/util.h"

#define EXPORT_NAME "PP_iFinishChip"

/* Limits of the host's answer. */
#define RESPONSE_CODE_LENGTH 2
#define ISSUER_AUTH_MIN 8 /* ARPC of 8 bytes, then up to 8 of response data */
#define SCRIPTS_LENGTH_MAX 1024
#define SCRIPTS_MAX 10
#define SCRIPT_ID_LENGTH 4
#define SCRIPT_RESULT_LENGTH 5 /* 9F5B: result byte and script identifier */
#define APDU_HEADER 4
#define SCRIPT_COMMAND_MAX (APDU_HEADER + 1 + 255 + 1) /* a short APDU with Lc and Le */

/* Script result byte: the outcome in the high nibble, the number of the
 * failing command in the low one (15 stands for 15 and above). */
#define SCRIPT_NOT_PERFORMED 0x00
#define SCRIPT_FAILED 0x10
#define SCRIPT_SUCCESSFUL 0x20
#define SCRIPT_SEQUENCE_MAX 15

/* AIP byte 1: the card supports issuer authentication. */
#define AIP_ISSUER_AUTH 0x04
/* TVR byte 5 and TSI byte 1. */
#define TVR_ISSUER_AUTH_FAILED 0x40
#define TVR_SCRIPT_FAILED_BEFORE 0x20
#define TVR_SCRIPT_FAILED_AFTER 0x10
#define TSI_ISSUER_AUTH 0x10
#define TSI_SCRIPTS 0x04

#define TEMPLATE_BEFORE 0x71
#define TEMPLATE_AFTER 0x72
#define TAG_SCRIPT_ID 0x9F18
#define TAG_SCRIPT_COMMAND 0x86

/* One issuer script of the host's answer, checked: its template and its
 * commands (the template's value). */
typedef struct IssuerScript {
    uint8_t templateTag;
    const uint8_t *body;
    int32_t bodyLength;
} IssuerScript;

/* The scripts in the host's order, and their entries of 9F5B in the same
 * order: each "not performed" with its identifier until it runs. */
typedef struct IssuerScriptList {
    IssuerScript scripts[SCRIPTS_MAX];
    int count;
    uint8_t results[SCRIPTS_MAX * SCRIPT_RESULT_LENGTH];
} IssuerScriptList;

static const uint8_t s_noAnswerCode[RESPONSE_CODE_LENGTH] = {'Z', '3'};

/* ---- the host's answer -------------------------------------------------- */

/* 1 when the command is a short APDU whose length agrees with its Lc:
 * a header alone, a header and Le, or a header, Lc 1 to 255, the data and
 * an optional Le. */
static int iIsShortApdu(const uint8_t *command, int32_t length)
{
    if (length == APDU_HEADER || length == APDU_HEADER + 1)
        return 1;
    if (length < APDU_HEADER + 2 || length > SCRIPT_COMMAND_MAX)
        return 0;
    int32_t lc = command[APDU_HEADER];
    return lc > 0 && (length == APDU_HEADER + 1 + lc || length == APDU_HEADER + 1 + lc + 1);
}

/* The value of one template 71 or 72: an optional script identifier of 4
 * bytes first, then one or more commands, nothing else. 0 with the
 * identifier copied (zeros without one), or -54. */
static int iCheckScriptBody(const uint8_t *body, int32_t length, uint8_t id[SCRIPT_ID_LENGTH])
{
    int32_t offset = 0;
    int commands = 0;
    TlvItem item;
    int step;

    memset(id, 0, SCRIPT_ID_LENGTH);
    while ((step = iTlvNext(body, length, &offset, &item)) == 1) {
        if (item.tag == TAG_SCRIPT_ID && item.headerOffset == 0 &&
            item.valueLength == SCRIPT_ID_LENGTH) {
            memcpy(id, body + item.valueOffset, SCRIPT_ID_LENGTH);
            continue;
        }
        if (item.tag != TAG_SCRIPT_COMMAND ||
            !iIsShortApdu(body + item.valueOffset, item.valueLength))
            return PP_RC_HOST_DATA;
        commands++;
    }
    /* A walk that stops short (a 0x00 byte, a cut object) leaves data
     * unread: the script is not what the host meant. */
    if (step != 0 || offset != length || commands == 0)
        return PP_RC_HOST_DATA;
    return PP_RC_OK;
}

/* The issuer scripts: templates 71 and 72 only, one after the other, each
 * well formed, at most SCRIPTS_MAX. 0 with the list, or -54. */
static int iParseIssuerScripts(const uint8_t *data, int32_t length, IssuerScriptList *list)
{
    int32_t offset = 0;
    TlvItem item;
    int step;

    list->count = 0;
    while ((step = iTlvNext(data, length, &offset, &item)) == 1) {
        if (item.tag != TEMPLATE_BEFORE && item.tag != TEMPLATE_AFTER)
            return PP_RC_HOST_DATA;
        if (list->count == SCRIPTS_MAX)
            return PP_RC_HOST_DATA;
        IssuerScript *script = &list->scripts[list->count];
        script->templateTag = (uint8_t)item.tag;
        script->body = data + item.valueOffset;
        script->bodyLength = item.valueLength;
        uint8_t *entry = list->results + list->count * SCRIPT_RESULT_LENGTH;
        entry[0] = SCRIPT_NOT_PERFORMED;
        if (iCheckScriptBody(script->body, script->bodyLength, entry + 1) != PP_RC_OK)
            return PP_RC_HOST_DATA;
        list->count++;
    }
    if (step != 0 || offset != length)
        return PP_RC_HOST_DATA;
    return PP_RC_OK;
}

/* 1 when the host's response code is two printable characters. */
static int iIsResponseCode(const char code[RESPONSE_CODE_LENGTH])
{
    for (int i = 0; i < RESPONSE_CODE_LENGTH; i++) {
        unsigned char c = (unsigned char)code[i];
        if (c < 0x20 || c > 0x7E)
            return 0;
    }
    return 1;
}

/* The host's answer in the record: 0 with the scripts listed, -54 for
 * data the host could not have meant or over the limits, -2 for a record
 * whose own fields do not hold together. Without an answer from the host
 * the issuer data are not used and not looked at. */
static int iCheckHostAnswer(const ChipCompletionRecord *record, IssuerScriptList *list)
{
    list->count = 0;
    if (record->hostOutcome > PP_HOST_DECLINED)
        return PP_RC_HOST_DATA;
    if (record->hostOutcome == PP_HOST_NO_ANSWER)
        return PP_RC_OK;
    if (!iIsResponseCode(record->responseCode))
        return PP_RC_HOST_DATA;
    if (record->issuerAuthLength != 0 && (record->issuerAuthLength < ISSUER_AUTH_MIN ||
                                          record->issuerAuthLength > PP_ISSUER_AUTH_MAX))
        return PP_RC_HOST_DATA;
    if (record->scriptsLength == 0)
        return PP_RC_OK;
    if (record->scripts == nullptr)
        return PP_RC_INVALID_ARG;
    if (record->scriptsLength > SCRIPTS_LENGTH_MAX)
        return PP_RC_HOST_DATA;
    int iResult = iParseIssuerScripts(record->scripts, record->scriptsLength, list);
    if (iResult != PP_RC_OK)
        return iResult;
    if (record->scriptResults != nullptr &&
        record->scriptResultsSize < list->count * SCRIPT_RESULT_LENGTH)
        return PP_RC_INVALID_ARG;
    return PP_RC_OK;
}

/* ---- the card ----------------------------------------------------------- */

/* 1 when the card in slot 0 is the one the transaction began with: still
 * in the reader and powered, and no power command since (a card pulled
 * and put back, or powered again by the caller, has lost its ARQC). 0 when
 * not, or the failure of the reader query. */
static int iSameCardIn(void)
{
    uint8_t value[PP_SC_CAPABILITY_MAX] = {0};
    uint16_t length = 0;

    int iResult = PP_iSCGetCapabilities(0, PP_CAP_ACTIVITY, &length, value);
    if (iResult != PP_RC_OK)
        return iResult;
    if (length == 0 || value[0] == 0)
        return 0;
    return g_slotTable[0].powerCommands == g_emvCardSession;
}

/* Sets bits of EMV byte n of the TVR or TSI, when the flow stored it. */
static void vSetBits(uint8_t *value, int n, uint8_t bits)
{
    if (value != nullptr)
        EMV_BYTE(value, n) |= bits;
}

/* EXTERNAL AUTHENTICATE with the issuer authentication data. Any answer
 * but 90 00 is a failed authentication; 0, or the failure of the exchange
 * itself (no answer, a reader fault). */
static int iExternalAuthenticate(const uint8_t *data, int length)
{
    uint8_t command[APDU_HEADER + 1 + PP_ISSUER_AUTH_MAX];
    uint8_t answer[EMV_ANSWER_SIZE];
    int answerLength = (int)sizeof answer;

    vTraceText("-- EMV: Issuer Authentication");
    command[0] = 0x00;
    command[1] = 0x82;
    command[2] = 0x00;
    command[3] = 0x00;
    command[4] = (uint8_t)length;
    memcpy(command + APDU_HEADER + 1, data, (size_t)length);
    int iResult = iEmvExchange(APDU_HEADER + 1 + length, command, &answerLength, answer);
    vSetBits(g_emvFlow.tsi, 1, TSI_ISSUER_AUTH);
    if (iResult == PP_RC_OK)
        return PP_RC_OK;
    if (!iEmvIsCardStatus(iResult))
        return iResult;
    vSetBits(g_emvFlow.tvr, 5, TVR_ISSUER_AUTH_FAILED);
    vTraceText("*** Issuer authentication failed");
    return PP_RC_OK;
}

/*
 * Runs one script's commands in turn; the script stops at the first
 * command answered other than 90 00, 62xx or 63xx. *result gets the script
 * result byte. 0 when the card answered each command sent, else the
 * failure of the exchange (the script counts as failed at that command).
 */
static int iRunScript(const IssuerScript *script, uint8_t *result)
{
    uint8_t command[SCRIPT_COMMAND_MAX];
    uint8_t answer[EMV_ANSWER_SIZE];
    int32_t offset = 0;
    int number = 0;
    TlvItem item;

    while (iTlvNext(script->body, script->bodyLength, &offset, &item) == 1) {
        if (item.tag != TAG_SCRIPT_COMMAND)
            continue;
        number++;
        memcpy(command, script->body + item.valueOffset, (size_t)item.valueLength);
        int answerLength = (int)sizeof answer;
        int iResult = iEmvExchange(item.valueLength, command, &answerLength, answer);
        if (iResult == PP_RC_OK)
            continue;
        /* The card's status bytes follow its answer data. */
        if (iEmvIsCardStatus(iResult) &&
            (answer[answerLength] == 0x62 || answer[answerLength] == 0x63))
            continue;
        *result = (uint8_t)(SCRIPT_FAILED |
                            (number < SCRIPT_SEQUENCE_MAX ? number : SCRIPT_SEQUENCE_MAX));
        return iEmvIsCardStatus(iResult) ? PP_RC_OK : iResult;
    }
    *result = SCRIPT_SUCCESSFUL;
    return PP_RC_OK;
}

/*
 * The scripts of one template, in the host's order. A failed script sets
 * its TVR bit and the next script still runs; a failed exchange ends them
 * all (the rest stay "not performed"), and its failure is returned.
 */
static int iRunScripts(IssuerScriptList *list, uint8_t templateTag)
{
    int traced = 0;

    for (int i = 0; i < list->count; i++) {
        const IssuerScript *script = &list->scripts[i];
        uint8_t *entry = list->results + i * SCRIPT_RESULT_LENGTH;
        if (script->templateTag != templateTag)
            continue;
        if (!traced) {
            vTraceText("-- EMV: Issuer Script Processing");
            traced = 1;
        }
        vSetBits(g_emvFlow.tsi, 1, TSI_SCRIPTS);
        int iResult = iRunScript(script, &entry[0]);
        if ((entry[0] & 0xF0) == SCRIPT_FAILED) {
            vSetBits(g_emvFlow.tvr, 5,
                     templateTag == TEMPLATE_BEFORE ? TVR_SCRIPT_FAILED_BEFORE
                                                    : TVR_SCRIPT_FAILED_AFTER);
            vTraceText("*** Issuer script failed");
        }
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

/* The second GENERATE AC over the CDOL2 data: a TC asked for when the host
 * approved, else an AAC. 0 for a TC, -51 for an AAC, -188 for an answer
 * that is no final cryptogram (an ARQC, an unknown type, a TC when an AAC
 * was asked for), or the failure of the command. */
static int iSecondGenerateAc(const uint8_t *cdol2, int16_t cdol2Length, int approve)
{
    uint8_t data[EMV_GENERATE_AC_DATA_MAX];
    uint8_t answer[EMV_ANSWER_SIZE];
    int16_t dataLength = 0;
    int answerLength = 0;

    vTraceText("-- EMV: Completion");
    vTraceHex("TVR   ", g_emvFlow.tvr, 5);
    vTraceHex("TSI   ", g_emvFlow.tsi, 2);
    int iResult = iBuildDolData(cdol2, cdol2Length, (int)sizeof data, data, &dataLength);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iEmvGenerateAc(approve ? EMV_AC_TC : EMV_AC_AAC, dataLength, data, (int)sizeof answer,
                             &answerLength, answer);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iEmvKeepAcAnswer(answer, answerLength);
    if (iResult != PP_RC_OK)
        return iResult;
    uint8_t type = answer[0] & EMV_CID_TYPE_MASK;
    if (type == EMV_CID_AAC)
        return PP_RC_DECLINED;
    if (type == EMV_CID_TC && approve)
        return PP_RC_OK;
    vTraceText("*** No final cryptogram in the answer");
    return PP_RC_EMV_TEMPLATE;
}

/* The card's part of the completion, once the host's answer has passed
 * its checks: 0 TC, -51 AAC, or a failure. */
static int iCompleteWithCard(const ChipCompletionRecord *record, IssuerScriptList *list,
                             const uint8_t *cdol2, int16_t cdol2Length)
{
    const int answered = record->hostOutcome != PP_HOST_NO_ANSWER;
    const uint8_t *code = answered ? (const uint8_t *)record->responseCode : s_noAnswerCode;

    int iResult = iEmvStorePut(0x8A, RESPONSE_CODE_LENGTH, code);
    if (iResult != PP_RC_OK)
        return iResult;
    if (answered && record->issuerAuthLength > 0) {
        /* A card that takes the issuer authentication data in its CDOL2
         * data authenticates the issuer in the GENERATE AC itself. */
        if (iDolHasTag(cdol2, cdol2Length, 0x91))
            iResult = iEmvStorePut(0x91, (int16_t)record->issuerAuthLength, record->issuerAuth);
        else if (EMV_BYTE(g_emvFlow.aip, 1) & AIP_ISSUER_AUTH)
            iResult = iExternalAuthenticate(record->issuerAuth, record->issuerAuthLength);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    iResult = iRunScripts(list, TEMPLATE_BEFORE);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iSecondGenerateAc(cdol2, cdol2Length, record->hostOutcome == PP_HOST_APPROVED);
    if (iResult != PP_RC_OK && iResult != PP_RC_DECLINED)
        return iResult;
    /* The card's cryptogram decides the transaction: a script after it
     * that fails, even for want of an answer, shows only in its result. */
    (void)iRunScripts(list, TEMPLATE_AFTER);
    return iResult;
}

/* The outputs of the record from the store: the card's last cryptogram,
 * and the script results, which are stored too. */
static void vPutOutputs(ChipCompletionRecord *record, const IssuerScriptList *list)
{
    const uint8_t *value = nullptr;
    int16_t length = 0;

    if (iEmvStoreGet(0x9F27, &length, &value) && length == 1)
        record->cryptogramType = value[0];
    if (iEmvStoreGet(0x9F26, &length, &value) && length == (int16_t)sizeof record->cryptogram)
        memcpy(record->cryptogram, value, sizeof record->cryptogram);
    if (list->count == 0)
        return;
    int resultsLength = list->count * SCRIPT_RESULT_LENGTH;
    /* A store without room for them leaves them in the record only. */
    (void)iEmvStorePut(0x9F5B, (int16_t)resultsLength, list->results);
    if (record->scriptResults != nullptr)
        memcpy(record->scriptResults, list->results, (size_t)resultsLength);
    record->scriptResultsLength = (uint16_t)resultsLength;
    vTraceHex("Script Results", list->results, resultsLength);
}

/* The CDOL2 in a copy (the store moves as objects are replaced), checked
 * by building its data once: 0, or -48 when the card has none or one
 * whose data cannot be built. */
static int iCopyCdol2(uint8_t cdol2[EMV_STORE_VALUE_MAX], int16_t *cdol2Length)
{
    uint8_t probe[EMV_GENERATE_AC_DATA_MAX];
    const uint8_t *value = nullptr;
    int16_t length = 0;
    int16_t probeLength = 0;

    if (!iEmvStoreGet(0x8D, &length, &value) || length <= 0 || length > EMV_STORE_VALUE_MAX)
        return PP_RC_CARD_DATA;
    if (iBuildDolData(value, length, (int)sizeof probe, probe, &probeLength) != PP_RC_OK)
        return PP_RC_CARD_DATA;
    memcpy(cdol2, value, (size_t)length);
    *cdol2Length = length;
    return PP_RC_OK;
}

static int iFinishChip(ChipCompletionRecord *record)
{
    IssuerScriptList list;
    ChipCompletionRecord request;
    uint8_t scripts[SCRIPTS_LENGTH_MAX];
    uint8_t cdol2[EMV_STORE_VALUE_MAX];
    int16_t cdol2Length = 0;

    if (record == nullptr || record->tag != PP_CHIP_COMPLETION_TAG)
        return PP_RC_INVALID_ARG;
    record->cryptogramType = 0;
    memset(record->cryptogram, 0, sizeof record->cryptogram);
    record->scriptResultsLength = 0;
    list.count = 0;

    if (g_emvPhase != EMV_PHASE_ARQC || g_emvFlow.aip == nullptr || g_emvFlow.tvr == nullptr ||
        g_emvFlow.tsi == nullptr) {
        vTraceText("*** No ARQC outstanding");
        return PP_RC_NO_CHIP_TRANSACTION;
    }
    int iResult = iSameCardIn();
    if (iResult < 0)
        return iResult;
    if (iResult == 0) {
        vTraceText("*** Card removed or powered again since PP_iGetCard");
        return PP_RC_NO_CHIP_TRANSACTION;
    }
    /* The call works on its own copy of the host's answer: what is checked
     * is what goes to the card. */
    request = *record;
    if (request.scripts != nullptr && request.scriptsLength > 0 &&
        request.scriptsLength <= SCRIPTS_LENGTH_MAX) {
        memcpy(scripts, request.scripts, request.scriptsLength);
        request.scripts = scripts;
    }
    iResult = iCheckHostAnswer(&request, &list);
    if (iResult != PP_RC_OK) {
        vTraceText("*** Issuer data refused");
        return iResult;
    }

    /* From here on the card is completed once, whatever the outcome. */
    g_emvPhase = EMV_PHASE_DECIDED;
    /* A card without a usable CDOL2 cannot give its final cryptogram:
     * nothing is sent to it. */
    iResult = iCopyCdol2(cdol2, &cdol2Length);
    if (iResult == PP_RC_OK)
        iResult = iCompleteWithCard(&request, &list, cdol2, cdol2Length);
    vPutOutputs(record, &list);
    return iResult;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iFinishChip(ChipCompletionRecord *record)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    vTraceBegin(EXPORT_NAME);
    int iResult = iFinishChip(record);
    vTraceEnd(EXPORT_NAME, iResult);
    return (ResultCode)iResult;
}
