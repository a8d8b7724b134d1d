/*
 * emv_purse.cpp - the purse application on EMV cards: opening it after
 * the cardholder chose it (its answer to SELECT and its first record read
 * into the EMV data store and the purse state, ranges, currency and dates
 * checked, the application optionally authenticated by the SAM), and the
 * SAM's preparation with the card's diversification data for that
 * authentication and for the debit.
 */
#include "purse/emv_purse.h"

#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "purse/purse_card.h"
#include "sam/sam.h"
#include "util/util.h"

#define AID_MAX 16
#define NAME_MAX (CARD_NAME_SIZE - 1)
#define ANY_LENGTH EMV_ANSWER_SIZE
#define COUNTER_SIZE 3
#define COUNTER_ANSWER_MAX 32
#define CHALLENGE_SIZE 8
#define AUTH_HEADER_SIZE 5
/* The SAM takes at most 67 bytes of data with the cryptogram; the
 * proprietary SAM's fill (at least one byte) must fit as well. */
#define AUTH_DATA_MAX 67
#define AUTH_DATA_MAX_FILLED 64
#define PROPRIETARY_KEY 8
#define ISO_KEY_BASE 0x40
#define ISO_DEBIT_KEY 0x42
#define SAM_PURSE_DF 0x6F82
#define SAM_KEY_FILE 0xC300
#define SAM_KEY_FILE_TAG 0xC3
#define SAM_DERIVE_P2 2
/* The proprietary SAM's challenge when the caller gave no date. */
static const char s_defaultChallenge[CHALLENGE_SIZE + 1] = "00000000";

/* ---- the card's data ---------------------------------------------------- */

int iPurseBcdDate(const uint8_t bcd[EMV_PURSE_DATE_SIZE], char out[PURSE_DATE_SIZE])
{
    char text[PURSE_DATE_SIZE];
    uint32_t month = 0;
    uint32_t day = 0;

    out[0] = '\0';
    if (!iBcdToAscii(text, bcd, 2 * EMV_PURSE_DATE_SIZE, BCD_BLANK_NON_DIGIT))
        return 0;
    if (!iDigitsToNum(text + 2, 2, &month) || !iDigitsToNum(text + 4, 2, &day))
        return 0;
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    memcpy(out, text, PURSE_DATE_SIZE);
    return 1;
}

/* A data object that must be in one level of data with a length from min
 * to max: 0 with its value, PP_RC_CARD_DATA when absent or of another length, PP_RC_CARD_REFUSED
 * when the data cannot be walked. */
static int iPurseObject(uint16_t tag, int length, const uint8_t *data, int min, int max,
                        int *valueLength, const uint8_t **value)
{
    int iResult = iEmvFindObject(tag, length, data, valueLength, value);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 || *valueLength < min || *valueLength > max)
        return PP_RC_CARD_DATA;
    return PP_RC_OK;
}

/* The same, and the object is kept in the EMV data store. */
static int iPurseKeep(uint16_t tag, int length, const uint8_t *data, int min, int max,
                      int *valueLength, const uint8_t **value)
{
    int iResult = iPurseObject(tag, length, data, min, max, valueLength, value);
    if (iResult != PP_RC_OK)
        return iResult;
    return iEmvStoreAdd(tag, (int16_t)*valueLength, *value, nullptr);
}

/* Template 0xE6: in the answer itself, else in its template 0x6F. */
static int iFindPurseTemplate(int length, const uint8_t *answer, const uint8_t *fci, int fciLength,
                              int *valueLength, const uint8_t **value)
{
    int iResult = iEmvFindObject(0xE6, length, answer, valueLength, value);
    if (iResult != 0)
        return iResult < 0 ? iResult : PP_RC_OK;
    return iPurseObject(0xE6, fciLength, fci, 0, ANY_LENGTH, valueLength, value);
}

/* The purse identifier's digits (0xF nibbles skipped) as CardPan: 0, or
 * PP_RC_CARD_DATA when another nibble is no digit. */
static int iPurseIdToPan(const uint8_t *id)
{
    int n = 0;
    for (int i = 0; i < 2 * EMV_PURSE_ID_SIZE; i++) {
        const unsigned nibble = (i % 2 == 0) ? (id[i / 2] >> 4) : (id[i / 2] & 0x0Fu);
        if (nibble == 0x0F)
            continue;
        if (nibble > 9) {
            g_cardPan[0] = '\0';
            return PP_RC_CARD_DATA;
        }
        g_cardPan[n++] = (char)('0' + nibble);
    }
    g_cardPan[n] = '\0';
    return PP_RC_OK;
}

/* The purse data of the answer to SELECT, in the order they are checked. */
static int iReadPurseAnswer(PurseTransaction *purse, int length, const uint8_t *answer,
                            const uint8_t *aid, int aidLength, const char *date)
{
    const uint8_t *fci = nullptr, *e6 = nullptr, *value = nullptr, *inner = nullptr;
    int fciLength = 0, e6Length = 0, valueLength = 0, innerLength = 0;
    char digits[8];
    char expiry[PURSE_DATE_SIZE];

    int iResult = iPurseObject(0x6F, length, answer, 0, ANY_LENGTH, &fciLength, &fci);
    if (iResult == PP_RC_OK)
        iResult = iPurseKeep(0x84, fciLength, fci, aidLength, aidLength, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    if (memcmp(value, aid, (size_t)aidLength) != 0)
        return PP_RC_CARD_DATA;

    iResult = iPurseObject(0xA5, fciLength, fci, 0, ANY_LENGTH, &innerLength, &inner);
    if (iResult == PP_RC_OK)
        iResult = iPurseObject(0xBF0C, innerLength, inner, 0, ANY_LENGTH, &innerLength, &inner);
    if (iResult == PP_RC_OK)
        iResult = iPurseKeep(0xDF5D, innerLength, inner, EMV_PURSE_ID_SIZE, EMV_PURSE_ID_SIZE,
                             &valueLength, &value);
    if (iResult == PP_RC_OK)
        iResult = iPurseIdToPan(value);
    if (iResult == PP_RC_OK)
        iResult = iFindPurseTemplate(length, answer, fci, fciLength, &e6Length, &e6);
    if (iResult == PP_RC_OK)
        iResult = iPurseKeep(0x9F42, e6Length, e6, 2, 2, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;

    /* Currency: three digits from the low half of the first byte. */
    (void)iBcdToAscii(digits, value, 3, BCD_START_LOW);
    uint32_t currency = 0;
    if (!iDigitsToNum(digits, 3, &currency))
        return PP_RC_CARD_DATA;
    if (!iMatchCardRange(g_cardPan, nullptr, g_settings.verifyExp ? (uint16_t)currency : 0,
                         &purse->state.rangeKey, &purse->state.rangeCode))
        return PP_RC_NO_CARD_RANGE;

    iResult = iPurseKeep(0x9F44, e6Length, e6, 1, 1, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    digits[3] = (char)('0' + (value[0] & 0x0F));
    if ((value[0] & 0x0F) > 9)
        return PP_RC_CARD_DATA;
    if (g_settings.verifyExp && (strnlen(purse->state.amountFormat, PURSE_FORMAT_SIZE) < 7 ||
                                 memcmp(digits, purse->state.amountFormat + 3, 4) != 0))
        return PP_RC_PURSE_CURRENCY;

    iResult = iPurseKeep(0xC3, e6Length, e6, 1, 4, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    purse->state.balance = 0;
    for (int i = 0; i < valueLength; i++)
        purse->state.balance = purse->state.balance << 8 | value[i];
    iResult = iPurseKeep(0x5F32, e6Length, e6, 2, 2, &valueLength, &value);
    if (iResult == PP_RC_OK)
        iResult = iPurseKeep(0xDF09, e6Length, e6, 1, ANY_LENGTH, &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;

    /* The expiry, in template 0xE5 when the card has one. */
    iResult = iEmvFindObject(0xE5, e6Length, e6, &innerLength, &inner);
    if (iResult < 0)
        return iResult;
    if (iResult == 0) {
        inner = e6;
        innerLength = e6Length;
    }
    iResult = iPurseKeep(0x5F24, innerLength, inner, EMV_PURSE_DATE_SIZE, EMV_PURSE_DATE_SIZE,
                         &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    if (!iPurseBcdDate(value, expiry))
        return PP_RC_CARD_DATA;
    if (g_settings.verifyExp && date != nullptr &&
        iIsDateAfter(date, "YYYYMMDD", expiry, "YYMMDD", purse->product.graceDays))
        return PP_RC_CARD_EXPIRED;
    return PP_RC_OK;
}

/* Record 1 of SFI 4: the effective date and the cardholder's name. A card
 * that refuses the record keeps both unchecked. */
static int iReadPurseRecord(const char *date)
{
    uint8_t record[EMV_ANSWER_SIZE];
    const uint8_t *value = nullptr;
    int length = 0;
    int valueLength = 0;
    char effective[PURSE_DATE_SIZE];

    int iResult = iEmvReadRecord(4, 1, (int)sizeof record, 1, &length, record);
    if (iEmvIsCardStatus(iResult))
        return PP_RC_OK;
    if (iResult == PP_RC_OK)
        iResult = iPurseKeep(0x5F25, length, record, EMV_PURSE_DATE_SIZE, EMV_PURSE_DATE_SIZE,
                             &valueLength, &value);
    if (iResult != PP_RC_OK)
        return iResult;
    if (!iPurseBcdDate(value, effective))
        return PP_RC_CARD_DATA;
    if (g_settings.verifyExp && date != nullptr &&
        iIsDateAfter(effective, "YYMMDD", date, "YYYYMMDD", 0))
        return PP_RC_PURSE_NOT_EFFECTIVE;

    iResult = iEmvFindObject(0x5F20, length, record, &valueLength, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 1)
        return iEmvStoreAdd(0x5F20, (int16_t)valueLength, value, nullptr);
    return PP_RC_OK;
}

/* ---- authentication by the SAM ------------------------------------------ */

int iEmvPurseReadCounter(uint32_t *counter)
{
    uint8_t answer[COUNTER_ANSWER_MAX];
    uint16_t length = 0;

    int iResult = iEmvPurseGetData(0x00CF, (int)sizeof answer, &length, answer);
    if (iEmvIsCardStatus(iResult) || iResult == PP_RC_TOO_LONG)
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;
    if (length != COUNTER_SIZE)
        return PP_RC_CARD_REFUSED;
    *counter = (uint32_t)answer[0] << 16 | (uint32_t)answer[1] << 8 | answer[2];
    return PP_RC_OK;
}

/* Appends the values of the tags listed after byte 0 of 0xDF09 to data
 * (*length bytes so far, at most max): 0, or PP_RC_CARD_REFUSED when a tag is cut off,
 * not in the store, or its value does not fit. */
static int iAppendListedValues(uint8_t *data, int *length, int max)
{
    const uint8_t *list = nullptr;
    int16_t listLength = 0;

    if (!iEmvStoreGet(0xDF09, &listLength, &list) || listLength < 1)
        return PP_RC_CARD_REFUSED;
    for (int i = 1; i < listLength;) {
        uint16_t tag = list[i++];
        if ((tag & 0x1F) == 0x1F) {
            if (i >= listLength)
                return PP_RC_CARD_REFUSED;
            tag = (uint16_t)(tag << 8 | list[i++]);
        }
        const uint8_t *value = nullptr;
        int16_t valueLength = 0;
        if (!iEmvStoreGet(tag, &valueLength, &value) || valueLength < 0 ||
            valueLength > max - *length)
            return PP_RC_CARD_REFUSED;
        memcpy(data + *length, value, (size_t)valueLength);
        *length += valueLength;
    }
    return PP_RC_OK;
}

/* The card's cryptogram over the challenge, checked by the SAM. */
static int iAuthenticateApplication(SamState *sam, const char *date)
{
    uint8_t challenge[CHALLENGE_SIZE];
    uint8_t cryptogram[8];
    uint8_t data[AUTH_DATA_MAX];
    uint32_t counter = 0;
    uint8_t k;
    int length = 0;

    int iResult = iEmvPurseSamSetup(sam, 0);
    if (iResult == PP_RC_OK)
        iResult = iEmvPurseReadCounter(&counter);
    if (iResult != PP_RC_OK)
        return iResult;
    if (sam->isoSam) {
        k = (uint8_t)(sam->samId[1] - ISO_KEY_BASE);
        iResult = iSamIsoGetChallenge(challenge);
        if (iResult != PP_RC_OK)
            return iResult;
    } else {
        k = PROPRIETARY_KEY;
        memcpy(challenge, date != nullptr ? date : s_defaultChallenge, CHALLENGE_SIZE);
    }
    const uint8_t p2 = (uint8_t)(0x90 | k);
    iResult = iEmvPurseInternalAuth(p2, challenge, CHALLENGE_SIZE, cryptogram);
    if (iEmvIsCardStatus(iResult))
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;

    counter++;
    data[length++] = 0x00;
    data[length++] = 0x88;
    data[length++] = 0x00;
    data[length++] = p2;
    data[length++] = CHALLENGE_SIZE;
    data[length++] = (uint8_t)(counter >> 16);
    data[length++] = (uint8_t)(counter >> 8);
    data[length++] = (uint8_t)counter;
    if (!sam->isoSam) {
        memcpy(data + length, challenge, CHALLENGE_SIZE);
        length += CHALLENGE_SIZE;
    }
    if (sam->isoSam) {
        iResult = iAppendListedValues(data, &length, AUTH_DATA_MAX);
        if (iResult != PP_RC_OK)
            return iResult;
        return iSamIsoExternalAuth(data, length, cryptogram);
    }
    /* The fill takes one byte at least. */
    iResult = iAppendListedValues(data, &length, AUTH_DATA_MAX_FILLED - 1);
    if (iResult != PP_RC_OK)
        return iResult;
    data[length++] = 0x80;
    while (length % 8 != 0)
        data[length++] = 0x00;
    return iSamVerifyCryptogram(SAM_SLOT, 0x00, data, length, cryptogram);
}

/* ---- the SAM's preparation ---------------------------------------------- */

static int iIsoSamSetup(SamState *sam, int mode, const uint8_t *id)
{
    uint8_t data[31];
    int length = 0;

    data[length++] = 0x84;
    data[length++] = 0x01;
    data[length++] = mode == 0 ? sam->samId[1] : ISO_DEBIT_KEY;
    data[length++] = 0x94;
    data[length++] = 0x10;
    for (int i = 2; i < EMV_PURSE_ID_SIZE; i++)
        data[length++] = id[i];
    for (int i = 2; i < EMV_PURSE_ID_SIZE; i++)
        data[length++] = (uint8_t)~id[i];
    if (mode != 0) {
        data[length++] = 0x87;
        data[length++] = 0x08;
        memset(data + length, 0, 8);
        length += 8;
    }
    return iSamIsoSetSecurityEnv(mode == 0 ? 0xA4 : 0xB4, length, data);
}

static int iProprietarySamSetup(int mode, const uint8_t *id)
{
    const uint8_t *aid = nullptr;
    int16_t aidLength = 0;
    uint8_t keyFile[2] = {0, 0};
    uint8_t block[8];

    if (!iEmvStoreGet(0x84, &aidLength, &aid) || aidLength < 2)
        return PP_RC_CARD_DATA;
    int iResult = iSamSelectFile(SAM_SLOT, 2, SAM_PURSE_DF, 0, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iSamSelectFile(SAM_SLOT, 2, SAM_KEY_FILE, 2, keyFile);
    if (iResult != PP_RC_OK)
        return iResult;
    if (keyFile[0] != SAM_KEY_FILE_TAG)
        return PP_RC_SAM_FAILURE;

    memset(block, 0, sizeof block);
    memcpy(block, id, 3);
    block[3] = (uint8_t)(aid[0] & 0x0F);
    block[4] = aid[1];
    iResult = iSamLoadBlock(SAM_SLOT, block);
    if (iResult == PP_RC_OK)
        iResult = iSamDeriveKey(SAM_SLOT, (uint8_t)mode, SAM_DERIVE_P2);
    if (iResult == PP_RC_OK)
        iResult = iSamLoadBlock(SAM_SLOT, id + 2);
    if (iResult == PP_RC_OK)
        iResult = iSamDeriveKey(SAM_SLOT, (uint8_t)mode, SAM_DERIVE_P2);
    if (iResult != PP_RC_OK)
        return iResult;
    memset(block, 0, sizeof block);
    return iSamLoadBlock(SAM_SLOT, block);
}

int iEmvPurseSamSetup(SamState *sam, int mode)
{
    const uint8_t *id = nullptr;
    int16_t idLength = 0;

    int iResult = iSamPower(sam, SAM_POWER_ON);
    if (iResult != PP_RC_OK)
        return iResult;
    if (!iEmvStoreGet(0xDF5D, &idLength, &id) || idLength != EMV_PURSE_ID_SIZE)
        return PP_RC_CARD_DATA;
    return sam->isoSam ? iIsoSamSetup(sam, mode, id) : iProprietarySamSetup(mode, id);
}

/* ---- opening ------------------------------------------------------------ */

static void vPutText(char *output, const char *text)
{
    if (output != nullptr)
        strcpy(output, text);
}

int iEmvPurseOpen(PurseTransaction *purse, SamState *sam, GetCardRecord *record, const uint8_t *aid,
                  int16_t aidLength)
{
    uint8_t answer[EMV_ANSWER_SIZE];
    int length = 0;

    if (record == nullptr || aid == nullptr || aidLength < 1 || aidLength > AID_MAX)
        return PP_RC_INVALID_ARG;
    const char *date = pszRecordDate(record);
    /* Nothing of the previous card is handed out for this one. */
    g_cardPan[0] = '\0';
    g_cardholderName[0] = '\0';
    g_cardExpiry[0] = '\0';
    g_cardServiceCode[0] = '\0';

    vEmvStoreClear();
    int iResult = iEmvSelect(0x00, aid, aidLength, (int)sizeof answer, 0, &length, answer);
    if (iEmvIsCardStatus(iResult))
        return iResult == PP_RC_EMV_6283 ? PP_RC_CARD_BLOCKED : PP_RC_CARD_REFUSED;
    if (iResult == PP_RC_OK)
        iResult = iReadPurseAnswer(purse, length, answer, aid, aidLength, date);
    if (iResult == PP_RC_OK)
        iResult = iReadPurseRecord(date);
    if (iResult != PP_RC_OK)
        return iResult;

    const uint8_t *list = nullptr;
    int16_t listLength = 0;
    if (iEmvStoreGet(0xDF09, &listLength, &list) && listLength >= 1 && (list[0] & 0x80)) {
        iResult = iAuthenticateApplication(sam, date);
        if (iResult != PP_RC_OK)
            return iResult;
    }

    const uint8_t *name = nullptr;
    int16_t nameLength = 0;
    if (iEmvStoreGet(0x5F20, &nameLength, &name) && nameLength > 0) {
        if (nameLength > NAME_MAX)
            nameLength = NAME_MAX;
        memcpy(g_cardholderName, name, (size_t)nameLength);
        g_cardholderName[nameLength] = '\0';
    }
    purse->state.state = PURSE_ON_EMV;
    purse->state.logCursor = -1;
    vPutText(record->track2, g_cardPan);
    vPutText(record->pan, g_cardPan);
    vPutText(record->name, g_cardholderName);
    return PP_RC_OK;
}
