/*
 * chip_data.cpp - PP_iGetChipData: the data objects of the last EMV
 * transaction as BER-TLV, for the authorisation message to the host and
 * for the receipt.
 *
 * The objects come from the EMV data store once the card has answered its
 * first GENERATE AC, in the order the caller asks for them (the standard
 * authorisation set when it names none); absent ones are left out. Track
 * data, the PAN and the cardholder name are never handed out: the card
 * record already carries what the caller may have of them.
 */
#include "emv/emv.h"

#include <string.h>

#include "padlink.h"
#include "session/session.h"
#include "trace/trace.h"
#include "util/util.h"

#define EXPORT_NAME "PP_iGetChipData"

/* The authorisation set, in this order; 9F21 and 9F41 only when present,
 * as every object. */
static const uint16_t s_defaultTags[] = {
    0x82,   0x84,   0x95,   0x9A,   0x9C,   0x5F2A, 0x5F34, 0x9F02, 0x9F03, 0x9F09, 0x9F10,
    0x9F1A, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F21, 0x9F41,
};

/* Track 2 and track 1 equivalents, the PAN and the cardholder names. */
static const uint16_t s_forbiddenTags[] = {0x57,   0x56,   0x9F6B, 0x5A,
                                           0x5F20, 0x9F0B, 0x9F1F, 0x9F20};

#define COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

int iChipDataForbidden(uint16_t tag)
{
    for (int i = 0; i < COUNT(s_forbiddenTags); i++) {
        if (s_forbiddenTags[i] == tag)
            return 1;
    }
    return 0;
}

int iChipTagListCheck(const uint8_t *tags, int tagsLength)
{
    int32_t offset = 0;
    uint16_t tag = 0;
    int iStep;

    if (tagsLength < 0 || (tagsLength > 0 && tags == nullptr))
        return PP_RC_INVALID_ARG;
    /* A 0x00 byte is no tag. */
    while ((iStep = iTlvReadTag(tags, tagsLength, &offset, &tag)) == 1) {
        if (tag == 0x00 || iChipDataForbidden(tag))
            return PP_RC_INVALID_ARG;
    }
    return iStep == 0 ? PP_RC_OK : PP_RC_INVALID_ARG;
}

/* One asked-for tag from the store at out[*used]; an absent one adds
 * nothing. 0, or -7 when it does not fit. */
static int iPutStored(uint16_t tag, int size, int32_t *used, uint8_t *out)
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;

    if (!iEmvStoreGet(tag, &sLength, &value))
        return PP_RC_OK;
    return iTlvPut(tag, sLength, value, size, used, out) == 1 ? PP_RC_OK : PP_RC_TOO_LONG;
}

/* The objects of a checked tag list (the default set when it is empty)
 * into out, or only counted when out is null. */
static int iPutObjects(const uint8_t *tags, int tagsLength, int size, int32_t *used, uint8_t *out)
{
    int32_t offset = 0;
    uint16_t tag = 0;
    int iResult = PP_RC_OK;

    *used = 0;
    if (tagsLength == 0) {
        for (int i = 0; i < COUNT(s_defaultTags) && iResult == PP_RC_OK; i++)
            iResult = iPutStored(s_defaultTags[i], size, used, out);
        return iResult;
    }
    while (iResult == PP_RC_OK && iTlvReadTag(tags, tagsLength, &offset, &tag) == 1)
        iResult = iPutStored(tag, size, used, out);
    return iResult;
}

int iChipDataCollect(const uint8_t *tags, int tagsLength, int size, int *length, uint8_t *out)
{
    int32_t used = 0;
    int iResult;

    if (length == nullptr)
        return PP_RC_INVALID_ARG;
    *length = 0;
    iResult = iChipTagListCheck(tags, tagsLength);
    if (iResult != PP_RC_OK)
        return iResult;
    if (size < 0 || (size > 0 && out == nullptr))
        return PP_RC_INVALID_ARG;
    /* Counted first, so that a buffer too small is left as it was. */
    iResult = iPutObjects(tags, tagsLength, size, &used, nullptr);
    if (iResult != PP_RC_OK)
        return iResult;
    iResult = iPutObjects(tags, tagsLength, size, &used, out);
    if (iResult == PP_RC_OK)
        *length = (int)used;
    return iResult;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iGetChipData(const uint8_t *tags, uint16_t tagsLength,
                                                        uint8_t *buffer, uint16_t bufferSize,
                                                        uint16_t *length)
{
    int written = 0;
    int iResult;

    if (length != nullptr)
        *length = 0;
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    vTraceBegin(EXPORT_NAME);
    if (length == nullptr || (bufferSize > 0 && buffer == nullptr)) {
        iResult = PP_RC_INVALID_ARG;
    } else {
        iResult = iChipTagListCheck(tags, tagsLength);
        if (iResult == PP_RC_OK && g_emvPhase == EMV_PHASE_NONE)
            iResult = PP_RC_NO_CHIP_TRANSACTION;
        if (iResult == PP_RC_OK)
            iResult = iChipDataCollect(tags, tagsLength, bufferSize, &written, buffer);
        if (iResult == PP_RC_OK)
            *length = (uint16_t)written;
    }
    vTraceEnd(EXPORT_NAME, iResult);
    return (ResultCode)iResult;
}
