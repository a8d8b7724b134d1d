/*
 * dol.cpp - the data object list builder: turns a card's DOL (PDOL, CDOL1,
 * TDOL) into the data the card asked for, one entry at a time from the
 * EMV data store.
 *
 * Each entry gets exactly the length the card requested: a value that is
 * longer is cut, a shorter one padded, and an absent one sent as zeros.
 * Numeric-format objects keep their rightmost digits and are padded in
 * front; all others keep their leftmost bytes and are padded after.
 */
#include "emv/emv.h"

#include <string.h>

#include "padlink.h"
#include "util/util.h"

/* Data objects of format n (numeric, right-aligned BCD). */
static const uint16_t s_numericTags[] = {
    0x9F01, 0x9F02, 0x9F03, 0x9F42, 0x9F44, 0x5F25, 0x5F24, 0x5F34, 0x9F3B,
    0x9F43, 0x9F11, 0x5F28, 0x9F15, 0x9F39, 0x5F30, 0x9F1A, 0x9F35, 0x5F2A,
    0x5F36, 0x9A,   0x9F3C, 0x9F3D, 0x9F41, 0x9F21, 0x9C,
};

static int iIsNumericTag(uint16_t tag)
{
    size_t i;

    for (i = 0; i < sizeof(s_numericTags) / sizeof(s_numericTags[0]); i++) {
        if (s_numericTags[i] == tag)
            return 1;
    }
    return 0;
}

/* Pad byte of a value shorter than its entry: the PAN and the cardholder
 * name extension are padded with 0xFF, everything else with 0x00. */
static uint8_t ucPadByte(uint16_t tag)
{
    return (tag == 0x5A || tag == 0x9F20) ? 0xFF : 0x00;
}

void vDolElement(uint16_t tag, int length, uint8_t *out)
{
    const uint8_t *value = nullptr;
    int16_t sStored = 0;
    int stored;
    int numeric;

    if (length <= 0 || out == nullptr)
        return;
    if (!iEmvStoreGet(tag, &sStored, &value) || sStored <= 0 || value == nullptr) {
        memset(out, 0x00, (size_t)length);
        return;
    }
    stored = sStored;
    numeric = iIsNumericTag(tag);
    if (stored >= length) {
        /* Equal or longer: the rightmost bytes of a number, else the
         * leftmost. */
        memcpy(out, numeric ? value + (stored - length) : value, (size_t)length);
    } else if (numeric) {
        memset(out, ucPadByte(tag), (size_t)(length - stored));
        memcpy(out + (length - stored), value, (size_t)stored);
    } else {
        memcpy(out, value, (size_t)stored);
        memset(out + stored, ucPadByte(tag), (size_t)(length - stored));
    }
}

/*
 * Reads the DOL entry at *offset: a tag of one byte, or two when the low
 * five bits of the first are all set, then a length of one byte or 0x81
 * and one byte. 1 with the entry, 0 at the end, -1 when the entry is cut
 * short or has another length form.
 */
static int iDolNextEntry(const uint8_t *dol, int dolLength, int *offset, uint16_t *tag, int *length)
{
    int32_t at = *offset;
    uint16_t usTag = 0;

    if (at >= dolLength)
        return 0;
    if (iTlvReadTag(dol, dolLength, &at, &usTag) != 1)
        return -1;
    if (at >= dolLength)
        return -1;
    if (dol[at] & 0x80) {
        if (dol[at] != 0x81 || at + 1 >= dolLength)
            return -1;
        at++;
    }
    *length = dol[at++];
    *tag = usTag;
    *offset = at;
    return 1;
}

int iBuildDolData(const uint8_t *dol, int16_t dolLength, int capacity, uint8_t *out,
                  int16_t *outLength)
{
    int offset = 0;
    int used = 0;
    uint16_t tag = 0;
    int length = 0;
    int iStep;

    if (outLength == nullptr || dolLength < 0 || (dolLength > 0 && dol == nullptr) ||
        out == nullptr)
        return PP_RC_INVALID_ARG;
    *outLength = 0;
    /* The data length is reported in 16 bits. */
    if (capacity < 0)
        capacity = 0;
    if (capacity > INT16_MAX)
        capacity = INT16_MAX;

    while ((iStep = iDolNextEntry(dol, dolLength, &offset, &tag, &length)) == 1) {
        if (length == 0)
            continue;
        if (length > capacity - used)
            return PP_RC_TOO_LONG;
        vDolElement(tag, length, out + used);
        used += length;
    }
    if (iStep < 0)
        return PP_RC_CARD_DATA;
    *outLength = (int16_t)used;
    return PP_RC_OK;
}

int iDolHasTag(const uint8_t *dol, int16_t dolLength, uint16_t tag)
{
    int offset = 0;
    uint16_t entryTag = 0;
    int length = 0;

    if (dol == nullptr || dolLength <= 0)
        return 0;
    while (iDolNextEntry(dol, dolLength, &offset, &entryTag, &length) == 1) {
        if (entryTag == tag)
            return 1;
    }
    return 0;
}
