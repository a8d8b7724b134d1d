/*
 * identify.cpp - the purse card's identification: its identification file
 * with the track text, the card's authentication by the SAM (either kind),
 * and the application directory; and the reading of one directory of card
 * applications.
 *
 * Every FCI byte read here is checked against the FCI length the card
 * gave: a short FCI is a file "not as expected", never a read of stale
 * bytes.
 */
#include "purse/purse.h"

#include <string.h>

#include "config/config.h"
#include "padlink.h"
#include "purse/purse_card.h"
#include "sam/sam.h"

#define SELECT_CURRENT 0x00F1
#define SELECT_ENTER 0x02F1

#define FILE_MASTER 0x0000
#define FILE_IDENTIFICATION 0x4000
#define FILE_DIRECTORY 0x3000
#define SAM_FILE_KEY_INFO 0xC300

#define ID_FILE_SIZE 87
#define ID_TRACK_BYTES 79 /* bytes 0 to 78 hold the track text */
#define ID_FCI_TYPE 0xCC
#define ID_FCI_MIN_SIZE 0x6A

#define CARD_IDENTIFIER_SIZE 8
#define AUTH_DATA_SIZE 8 /* the identification file's first bytes */

/* The single directory entry of a KVP 2 card. */
#define KVP2_DIRECTORY_ENTRY 0x6E520000u

/* The result of a SELECT whose "not found" means a missing file. */
static int iSelectOrMissing(PurseTransaction *purse, uint16_t p1p2, uint16_t fileId,
                            uint16_t *fciLength, uint8_t *fci, int missing)
{
    int iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, p1p2, fileId, fciLength, fci);
    return iResult == PURSE_RC_NOT_FOUND ? missing : iResult;
}

/* The track text: bytes 0 to 78 without their '%', up to and with the
 * first '?'. 0, or PP_RC_CARD_DATA when there is no '?'. */
static int iTakeTrackText(const uint8_t *file, char track[PURSE_TRACK_SIZE])
{
    int out = 0;

    for (int i = 0; i < ID_TRACK_BYTES; i++) {
        if (file[i] == '%')
            continue;
        track[out++] = (char)file[i];
        if (file[i] == '?') {
            track[out] = '\0';
            return PP_RC_OK;
        }
    }
    track[0] = '\0';
    return PP_RC_CARD_DATA;
}

static char cHexDigit(unsigned nibble)
{
    return "0123456789ABCDEF"[nibble & 0x0F];
}

/* cardDate and pinControl from the end of the identification file. */
static void vTakeCardDate(PurseTransaction *purse, const uint8_t *file)
{
    char *date = purse->state.cardDate;

    date[0] = cHexDigit(file[82]);
    date[1] = cHexDigit(file[83] >> 4);
    date[2] = cHexDigit(file[83]);
    date[3] = cHexDigit(file[84] >> 4);
    date[4] = cHexDigit(file[84]);
    date[5] = cHexDigit(file[85] >> 4);
    date[6] = '\0';
    purse->state.pinControl = (uint8_t)(file[86] & 0x0F);
}

/* 0x3F 0x00, then the low halves of bytes 5 to 16 two to a byte. */
static void vCardIdentifier(const uint8_t *file, uint8_t id[CARD_IDENTIFIER_SIZE])
{
    id[0] = 0x3F;
    id[1] = 0x00;
    for (int i = 0; i < 6; i++)
        id[2 + i] = (uint8_t)((file[5 + 2 * i] & 0x0F) << 4 | (file[6 + 2 * i] & 0x0F));
}

/* The ISO SAM checks the card's answer to the SAM's own challenge. */
static int iAuthenticateIso(SamState *sam, const uint8_t *file,
                            const uint8_t id[CARD_IDENTIFIER_SIZE])
{
    const uint8_t k = sam->samId[0];
    uint8_t env[5 + CARD_IDENTIFIER_SIZE] = {0x84, 0x01, k, 0x94, CARD_IDENTIFIER_SIZE};
    uint8_t challenge[8], cryptogram[8];

    memcpy(env + 5, id, CARD_IDENTIFIER_SIZE);
    int iResult = iSamIsoSetSecurityEnv(0xA4, (int)sizeof env, env);
    if (iResult == PP_RC_OK)
        iResult = iSamIsoGetChallenge(challenge);
    if (iResult == PP_RC_OK)
        iResult =
            iPurseCardInternalAuth(PURSE_CARD_SLOT, (uint8_t)(k - '0'), challenge, 0, cryptogram);
    if (iResult == PP_RC_OK)
        iResult = iSamIsoExternalAuth(file, AUTH_DATA_SIZE, cryptogram);
    return iResult;
}

/* The key number of the SAM's key information file: 2 to 5 by the first
 * of the bits 0x10, 0x08, 0x04, 0x02; 0 when none is set. */
static uint8_t ucAuthKeyNumber(uint8_t bits)
{
    static const uint8_t masks[] = {0x10, 0x08, 0x04, 0x02};
    for (int i = 0; i < 4; i++)
        if (bits & masks[i])
            return (uint8_t)(2 + i);
    return 0;
}

/* The proprietary SAM derives the card's key and checks the card's answer
 * to the card's own challenge. */
static int iAuthenticateProprietary(const uint8_t *file, const uint8_t id[CARD_IDENTIFIER_SIZE])
{
    uint8_t info[2], challenge[8], cryptogram[8];

    int iResult = iSamSelectFile(SAM_SLOT, 0x00, SAM_FILE_KEY_INFO, (int)sizeof info, info);
    if (iResult != PP_RC_OK)
        return iResult;
    const uint8_t key = ucAuthKeyNumber(info[1]);
    if (info[0] != 0xC3 || (info[1] & 0x80) == 0 || key == 0)
        return PP_RC_SAM_FAILURE;
    iResult = iPurseCardGetChallenge(PURSE_CARD_SLOT, challenge);
    if (iResult == PP_RC_OK)
        iResult = iPurseCardInternalAuth(PURSE_CARD_SLOT, key, challenge, 0, cryptogram);
    if (iResult == PP_RC_OK)
        iResult = iSamLoadBlock(SAM_SLOT, id);
    if (iResult == PP_RC_OK)
        iResult = iSamDeriveKey(SAM_SLOT, key, 0x00);
    if (iResult == PP_RC_OK)
        iResult = iSamLoadBlock(SAM_SLOT, challenge);
    if (iResult == PP_RC_OK)
        iResult = iSamVerifyCryptogram(SAM_SLOT, 0x00, file, AUTH_DATA_SIZE, cryptogram);
    return iResult;
}

/* One entry of the directory record, from its d bytes. */
static uint32_t ulDirectoryEntry(const uint8_t *b, int d)
{
    if (d == 4)
        return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    if (d == 3)
        return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
    if (b[0] == 0x80 && b[1] == 0x00)
        return 0x800009u;
    return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8;
}

/* The application directory: only the entries that fit are read. */
static int iReadDirectory(PurseTransaction *purse, uint32_t entries[PURSE_DIRECTORY_ENTRIES])
{
    uint8_t fci[PURSE_FCI_SIZE];
    uint8_t record[4 * PURSE_DIRECTORY_ENTRIES];
    uint16_t fciLength = 0;

    int iResult = iSelectOrMissing(purse, SELECT_CURRENT, FILE_DIRECTORY, &fciLength, fci,
                                   PP_RC_PURSE_ID_MISSING);
    if (iResult != PP_RC_OK)
        return iResult;
    if (fciLength < 5 || fci[3] < 2 || fci[3] > 4)
        return PP_RC_PURSE_ID_MISSING;
    const int d = fci[3];
    const int c = fci[4] < PURSE_DIRECTORY_ENTRIES ? fci[4] : PURSE_DIRECTORY_ENTRIES;
    if (c == 0)
        return PP_RC_OK;
    iResult = iPurseCardReadRecord(PURSE_CARD_SLOT, 1, 5, (uint8_t)(d * c), record);
    if (iResult != PP_RC_OK)
        return iResult;
    for (int i = 0; i < c; i++)
        entries[i] = ulDirectoryEntry(record + i * d, d);
    return PP_RC_OK;
}

int iPurseCardIdentify(PurseTransaction *purse, SamState *sam,
                       uint32_t entries[PURSE_DIRECTORY_ENTRIES], char track[PURSE_TRACK_SIZE])
{
    uint8_t fci[PURSE_FCI_SIZE];
    uint8_t file[ID_FILE_SIZE];
    uint8_t id[CARD_IDENTIFIER_SIZE];
    uint16_t fciLength = 0;
    int withFci = 1;
    uint16_t p1p2 = SELECT_CURRENT;
    int iResult;

    memset(entries, 0, PURSE_DIRECTORY_ENTRIES * sizeof entries[0]);
    track[0] = '\0';
    if (g_settings.kvp < 2) {
        iResult = iSelectOrMissing(purse, SELECT_ENTER, FILE_MASTER, &fciLength, fci,
                                   PP_RC_PURSE_ID_MISSING);
        if (iResult != PP_RC_OK)
            return iResult;
        if (fciLength < 20)
            return PP_RC_PURSE_ID_MISSING;
        purse->state.cardPinFlag = (uint16_t)(fci[19] & 0x02);
    } else {
        purse->state.cardPinFlag = 0;
        withFci = 0;
        p1p2 = SELECT_ENTER;
    }

    fciLength = 0;
    iResult = iSelectOrMissing(purse, p1p2, FILE_IDENTIFICATION, withFci ? &fciLength : nullptr,
                               withFci ? fci : nullptr, PP_RC_PURSE_ID_MISSING);
    if (iResult != PP_RC_OK)
        return iResult;
    if (withFci && (fciLength < 5 || fci[0] != ID_FCI_TYPE || fci[4] < ID_FCI_MIN_SIZE))
        return PP_RC_PURSE_ID_MISSING;

    iResult = iPurseCardReadBinary(PURSE_CARD_SLOT, 0, ID_FILE_SIZE, file);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iTakeTrackText(file, track);
    if (iResult != PP_RC_OK)
        return iResult;
    vTakeCardDate(purse, file);

    if (g_settings.kvp == 2) {
        entries[0] = KVP2_DIRECTORY_ENTRY;
        return PP_RC_OK;
    }

    vCardIdentifier(file, id);
    iResult = iSamPower(sam, SAM_POWER_ON);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = sam->isoSam ? iAuthenticateIso(sam, file, id) : iAuthenticateProprietary(file, id);
    if (iResult != PP_RC_OK)
        return iResult;
    return iReadDirectory(purse, entries);
}

int iPurseReadAppDirectory(PurseTransaction *purse, uint16_t code,
                           uint8_t records[PURSE_APP_RECORDS][PURSE_APP_RECORD_SIZE])
{
    memset(records, 0, PURSE_APP_RECORDS * PURSE_APP_RECORD_SIZE);
    int iResult =
        iSelectOrMissing(purse, SELECT_CURRENT, code, nullptr, nullptr, PP_RC_PURSE_APP_MISSING);
    if (iResult == PP_RC_OK)
        iResult = iSelectOrMissing(purse, SELECT_ENTER, (uint16_t)(code | 0x0300), nullptr, nullptr,
                                   PP_RC_PURSE_APP_MISSING);
    if (iResult != PP_RC_OK)
        return iResult;
    for (int i = 0; i < PURSE_APP_RECORDS; i++) {
        iResult = iPurseCardReadRecord(PURSE_CARD_SLOT, 0, 2, PURSE_APP_RECORD_SIZE, records[i]);
        if (iResult == PURSE_RC_NOT_FOUND) {
            memset(records[i], 0, PURSE_APP_RECORD_SIZE);
            return PP_RC_OK;
        }
        if (iResult != PP_RC_OK)
            return iResult;
        if (records[i][15] == 0)
            return PP_RC_OK;
    }
    return PP_RC_OK;
}
