/*
 * readdata.cpp - initiate application processing and read the application
 * data: the final SELECT with the data of its FCI, GET PROCESSING OPTIONS
 * with the PDOL data, and the records named by the Application File
 * Locator, whose data objects go into the EMV data store and whose marked
 * records are collected for static data authentication.
 *
 * A card that refuses GET PROCESSING OPTIONS with an unlisted status is
 * still read, from SFI 1 record 1, for its track data only.
 */
#include "emv/emv.h"

#include <string.h>

#include "padlink.h"
#include "trace/trace.h"
#include "util/util.h"

#define READ_BUFFER_SIZE 255
#define PDOL_MAX 32
#define GPO_OUTPUT_MIN 6
#define GPO_OUTPUT_MAX 42 /* AIP and at most 10 AFL entries */
#define AFL_ENTRY_SIZE 4
#define SFI_TEMPLATE_LAST 10 /* SFI 1 to 10 hold their objects in template 0x70 */
#define SFI_LAST 30
#define AIP_SDA_SUPPORTED 0x40
#define TVR_ICC_DATA_MISSING 0x20

/* Data objects taken from the records, in the order they are looked for. */
static const uint16_t s_normalMandatory[] = {0x5F24, 0x5A, 0x8C};
static const uint16_t s_normalRequired[] = {0x57,   0x5F20, 0x5F28, 0x5F34, 0x8E,
                                            0x9F07, 0x9F0E, 0x9F0F, 0x9F1F};
static const uint16_t s_normalOptional[] = {0x5F25, 0x5F30, 0x8D,   0x8F,   0x90,   0x92,   0x93,
                                            0x97,   0x9F05, 0x9F08, 0x9F0B, 0x9F0D, 0x9F14, 0x9F20,
                                            0x9F23, 0x9F32, 0x9F3B, 0x9F42, 0x9F43, 0x9F44, 0x9F4A};
/* Without processing options only the track data are wanted. */
static const uint16_t s_refusedMandatory[] = {0x57, 0x5F20, 0x9F1F};

#define COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

/* The tag groups of one path. */
typedef struct TagGroup {
    const uint16_t *tags;
    int count;
} TagGroup;

typedef struct ReadPath {
    TagGroup mandatory;
    TagGroup required;
    TagGroup optional;
} ReadPath;

static const ReadPath s_normalPath = {
    {s_normalMandatory, COUNT(s_normalMandatory)},
    {s_normalRequired, COUNT(s_normalRequired)},
    {s_normalOptional, COUNT(s_normalOptional)},
};
static const ReadPath s_refusedPath = {
    {s_refusedMandatory, COUNT(s_refusedMandatory)},
    {nullptr, 0},
    {nullptr, 0},
};

/* The AFL read when the card refused GET PROCESSING OPTIONS. */
static const uint8_t s_refusedAfl[AFL_ENTRY_SIZE] = {0x08, 0x01, 0x01, 0x00};

/* Finds a data object that must be there: 0, -48 absent, -47 malformed. */
static int iFindMandatory(uint16_t tag, int length, const uint8_t *data, int *valueLength,
                          const uint8_t **value)
{
    int iFound = iEmvFindObject(tag, length, data, valueLength, value);

    if (iFound < 0)
        return iFound;
    return iFound ? PP_RC_OK : PP_RC_CARD_DATA;
}

/* Stores a data object of the card's data when it is there. */
static int iStoreIfPresent(uint16_t tag, int length, const uint8_t *data)
{
    const uint8_t *value;
    int valueLength;
    int iFound = iEmvFindObject(tag, length, data, &valueLength, &value);

    if (iFound <= 0)
        return iFound;
    return iEmvStoreAdd(tag, (int16_t)valueLength, value, nullptr);
}

static int iIsIssuerCodeTableIndex(int length, const uint8_t *value)
{
    return length == 1 && ((value[0] >= 1 && value[0] <= 9) || value[0] == 0x10);
}

/*
 * Takes the data of the FCI: the DF name (0x84), and from the proprietary
 * template (0xA5) the label, the priority indicator and the issuer code
 * table index. Hands back the proprietary template for the PDOL.
 */
static int iTakeFciData(int fciLength, const uint8_t *fci, int *proprietaryLength,
                        const uint8_t **proprietary)
{
    const uint8_t *value;
    int valueLength;
    int iResult = iFindMandatory(0x84, fciLength, fci, &valueLength, &value);

    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iEmvStoreAdd(0x84, (int16_t)valueLength, value, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iFindMandatory(0xA5, fciLength, fci, proprietaryLength, proprietary);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iStoreIfPresent(0x50, *proprietaryLength, *proprietary);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iStoreIfPresent(0x87, *proprietaryLength, *proprietary);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iEmvFindObject(0x9F11, *proprietaryLength, *proprietary, &valueLength, &value);
    if (iResult < 0)
        return iResult;
    if (iResult == 1) {
        if (!iIsIssuerCodeTableIndex(valueLength, value))
            return PP_RC_CARD_DATA;
        return iEmvStoreAdd(0x9F11, (int16_t)valueLength, value, nullptr);
    }
    return PP_RC_OK;
}

/* The PDOL data: empty without a PDOL in the proprietary template. */
static int iBuildPdolData(int proprietaryLength, const uint8_t *proprietary, uint8_t *data,
                          int16_t *dataLength)
{
    const uint8_t *pdol;
    int pdolLength;
    int iFound = iEmvFindObject(0x9F38, proprietaryLength, proprietary, &pdolLength, &pdol);

    *dataLength = 0;
    if (iFound <= 0)
        return iFound;
    if (pdolLength > PDOL_MAX)
        return PP_RC_TOO_LONG;
    return iBuildDolData(pdol, (int16_t)pdolLength, READ_BUFFER_SIZE, data, dataLength);
}

/*
 * GET PROCESSING OPTIONS. 0 with the AFL (the AIP has been copied into the
 * stored AIP), PP_RC_NO_OWN_GPO when the card refused with an unlisted
 * status and is to be read from the one fixed record, or a failure.
 */
static int iProcessingOptions(int pdolDataLength, const uint8_t *pdolData, uint8_t *afl,
                              int *aflLength)
{
    uint8_t output[READ_BUFFER_SIZE];
    int outputLength = 0;
    int iResult;

    *aflLength = 0;
    iResult = iEmvGetProcessingOptions(pdolDataLength, pdolData, (int)sizeof(output), &outputLength,
                                       output);
    if (iResult == PP_RC_EMV_STATUS)
        return PP_RC_NO_OWN_GPO;
    if (iEmvIsCardStatus(iResult))
        return PP_RC_NO_CARD_RANGE;
    if (iResult != PP_RC_OK)
        return iResult;

    if (outputLength < GPO_OUTPUT_MIN || outputLength % AFL_ENTRY_SIZE != 2)
        return PP_RC_CARD_DATA;
    if (outputLength > GPO_OUTPUT_MAX)
        return PP_RC_TOO_LONG;
    memcpy(g_emvFlow.aip, output, 2);
    *aflLength = outputLength - 2;
    memcpy(afl, output + 2, (size_t)*aflLength);
    return PP_RC_OK;
}

/* Appends to the static data for authentication: 0, or -7 past its size. */
static int iAppendStaticData(const uint8_t *data, int length)
{
    uint32_t used = g_staticAuthData.length;

    if (used > STATIC_AUTH_DATA_SIZE || (uint32_t)length > STATIC_AUTH_DATA_SIZE - used)
        return PP_RC_TOO_LONG;
    if (length > 0)
        memcpy(g_staticAuthData.bytes + used, data, (size_t)length);
    g_staticAuthData.length = used + (uint32_t)length;
    return PP_RC_OK;
}

static int iStoreGroup(const TagGroup *group, int length, const uint8_t *data)
{
    int i;

    for (i = 0; i < group->count; i++) {
        int iResult = iStoreIfPresent(group->tags[i], length, data);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

/* 1 when every tag of the group is in the store. */
static int iGroupStored(const TagGroup *group)
{
    int i;

    for (i = 0; i < group->count; i++) {
        if (!iEmvStoreGet(group->tags[i], nullptr, nullptr))
            return 0;
    }
    return 1;
}

/*
 * Reads one record: collects it for authentication when asked and stores
 * the data objects of the path found in its template 0x70.
 */
static int iReadOneRecord(const ReadPath *path, uint8_t sfi, uint8_t record, int forAuthentication)
{
    uint8_t answer[READ_BUFFER_SIZE];
    int answerLength = 0;
    const uint8_t *body;
    int bodyLength;
    int iResult = iEmvReadRecord(sfi, record, (int)sizeof(answer), 0, &answerLength, answer);

    if (iResult == PP_RC_EMV_6A83)
        return PP_RC_CARD_DATA;
    if (iEmvIsCardStatus(iResult))
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iEmvFindObject(0x70, answerLength, answer, &bodyLength, &body);
    if (iResult < 0)
        return iResult;
    if (iResult == 0 && sfi <= SFI_TEMPLATE_LAST)
        return PP_RC_CARD_REFUSED;

    if (forAuthentication) {
        /* The files of SFI 11 to 30 are authenticated as they stand,
         * template tag and length included. */
        iResult = sfi <= SFI_TEMPLATE_LAST ? iAppendStaticData(body, bodyLength)
                                           : iAppendStaticData(answer, answerLength);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    if (body == nullptr)
        return PP_RC_OK;

    iResult = iStoreGroup(&path->mandatory, bodyLength, body);
    if (iResult == PP_RC_OK)
        iResult = iStoreGroup(&path->required, bodyLength, body);
    if (iResult == PP_RC_OK)
        iResult = iStoreGroup(&path->optional, bodyLength, body);
    return iResult;
}

/* Checks one 4-byte AFL entry and reads its records. */
static int iReadAflEntry(const ReadPath *path, const uint8_t entry[AFL_ENTRY_SIZE])
{
    const int sfi = entry[0] >> 3;
    const int first = entry[1];
    const int last = entry[2];
    const int authenticated = entry[3];
    const int sdaSupported = (EMV_BYTE(g_emvFlow.aip, 1) & AIP_SDA_SUPPORTED) != 0;
    int record;

    if (first == 0 || last < first || authenticated > last - first + 1)
        return PP_RC_CARD_DATA;
    if (sfi < 1 || sfi > SFI_LAST)
        return PP_RC_CARD_DATA;

    for (record = first; record <= last; record++) {
        int forAuthentication = sdaSupported && record - first < authenticated;
        int iResult = iReadOneRecord(path, (uint8_t)sfi, (uint8_t)record, forAuthentication);
        if (iResult != PP_RC_OK)
            return iResult;
    }
    return PP_RC_OK;
}

int iReadApplicationData(const uint8_t *aid, int16_t aidLength)
{
    uint8_t fci[READ_BUFFER_SIZE];
    int fciLength = 0;
    const uint8_t *proprietary = nullptr;
    int proprietaryLength = 0;
    uint8_t pdolData[READ_BUFFER_SIZE];
    int16_t pdolDataLength = 0;
    uint8_t afl[READ_BUFFER_SIZE];
    int aflLength = 0;
    const ReadPath *path = &s_normalPath;
    int refused = 0;
    int offset;
    int iResult;

    if (aid == nullptr || aidLength < 0 || g_emvFlow.aip == nullptr || g_emvFlow.tvr == nullptr)
        return PP_RC_INVALID_ARG;

    vTraceText("-- EMV: Get Processing Options");
    iResult = iEmvSelect(0x00, aid, aidLength, (int)sizeof(fci), 1, &fciLength, fci);
    if (iEmvIsCardStatus(iResult))
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iTakeFciData(fciLength, fci, &proprietaryLength, &proprietary);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iBuildPdolData(proprietaryLength, proprietary, pdolData, &pdolDataLength);
    if (iResult != PP_RC_OK)
        return iResult;

    iResult = iProcessingOptions(pdolDataLength, pdolData, afl, &aflLength);
    if (iResult == PP_RC_NO_OWN_GPO) {
        refused = 1;
        path = &s_refusedPath;
        memcpy(afl, s_refusedAfl, sizeof(s_refusedAfl));
        aflLength = (int)sizeof(s_refusedAfl);
    } else if (iResult != PP_RC_OK) {
        return iResult;
    }

    vTraceText("-- EMV: Read Application Data");
    g_staticAuthData.length = 0;
    for (offset = 0; offset + AFL_ENTRY_SIZE <= aflLength; offset += AFL_ENTRY_SIZE) {
        iResult = iReadAflEntry(path, afl + offset);
        if (iResult != PP_RC_OK)
            return iResult;
    }

    if (!iGroupStored(&path->mandatory))
        return PP_RC_CARD_DATA;
    if (refused)
        return PP_RC_NO_OWN_GPO;
    if (!iGroupStored(&path->required))
        EMV_BYTE(g_emvFlow.tvr, 1) |= TVR_ICC_DATA_MISSING;
    return PP_RC_OK;
}
