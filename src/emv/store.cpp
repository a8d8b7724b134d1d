/*
 * store.cpp - the EMV data store: one flat BER-TLV string holding every
 * terminal and card data object of the current transaction.
 *
 * Objects are appended in the order they arrive and found again with the
 * one BER-TLV search. A tag is stored at most once. The add operation hands
 * back the address of the stored value so that objects such as the TVR can
 * be changed in place; the put operation replaces a value, keeping the
 * flow's pointers on their objects. The contents may also have been copied
 * straight from a card, so the store's own length and bytes are checked
 * before use.
 */
#include "emv/emv.h"

#include <stdint.h>
#include <string.h>

#include "padlink.h"
#include "util/util.h"

void vEmvStoreClear(void)
{
    g_emvStore.length = 0;
}

/* Number of bytes in use, or -1 when the recorded length is impossible. */
static int iStoreUsed(void)
{
    int used = g_emvStore.length;
    return (used < 0 || used > EMV_STORE_SIZE) ? -1 : used;
}

/*
 * 1 when the search reads the tag back as it is encoded: a one-byte tag
 * must not be 0x00 (it ends the walk) nor have its low five bits all set
 * (that announces a second byte); a two-byte tag must have them set in its
 * first byte.
 */
static int iTagStorable(uint16_t tag)
{
    if (tag > 0xFF)
        return ((tag >> 8) & 0x1F) == 0x1F;
    return tag != 0 && (tag & 0x1F) != 0x1F;
}

int iEmvStoreGet(uint16_t tag, int16_t *length, const uint8_t **value)
{
    int16_t sLength = 0;
    const uint8_t *pValue = nullptr;
    int used = iStoreUsed();
    int found = 0;

    if (used < 0) {
        sLength = -1;
    } else {
        found = iTlvFind(tag, 0, used, g_emvStore.bytes, &sLength, &pValue) == 1;
    }
    if (length != nullptr)
        *length = found ? sLength : (sLength < 0 ? -1 : 0);
    if (value != nullptr)
        *value = found ? pValue : nullptr;
    return found;
}

/*
 * 1 when the walk over the stored objects ends exactly at the length in
 * use. Contents copied from a card may stop early at a 0x00 byte or run
 * past the end; an object appended to them could never be found again.
 */
static int iStoreWalkReachesEnd(int used)
{
    int32_t offset = 0;
    int iStep;

    while ((iStep = iTlvNext(g_emvStore.bytes, used, &offset, nullptr)) == 1) {
    }
    return iStep == 0 && offset == used;
}

int iEmvStoreAdd(uint16_t tag, int16_t length, const uint8_t *value, uint8_t **stored)
{
    int used;
    int32_t end;

    if (stored != nullptr)
        *stored = nullptr;
    if (iEmvStoreGet(tag, nullptr, nullptr))
        return PP_RC_CARD_DATA;
    used = iStoreUsed();
    if (used < 0)
        return PP_RC_TOO_LONG;
    /* Contents that cannot be walked to their end would hide the new object
     * from every later lookup: such card data are refused as a whole. */
    if (!iStoreWalkReachesEnd(used))
        return PP_RC_CARD_DATA;
    if (length < 0 || length > EMV_STORE_VALUE_MAX)
        return PP_RC_TOO_LONG;
    if (!iTagStorable(tag))
        return PP_RC_INVALID_ARG;
    if (length > 0 && value == nullptr)
        return PP_RC_INVALID_ARG;

    end = used;
    if (iTlvPut(tag, length, value, EMV_STORE_SIZE, &end, g_emvStore.bytes) != 1)
        return PP_RC_TOO_LONG;
    g_emvStore.length = (int16_t)end;
    if (stored != nullptr)
        *stored = g_emvStore.bytes + end - length;
    return PP_RC_OK;
}

/* A flow pointer after the object [start, end) of the used bytes was
 * taken out of the store: one past it moves down with the bytes; one into
 * it is left for the caller to point at the new value; one outside the
 * store stays. */
static uint8_t *pShiftedPointer(uint8_t *pointer, int start, int end, int used, int *inside)
{
    uintptr_t base = (uintptr_t)g_emvStore.bytes;
    uintptr_t address = (uintptr_t)pointer;
    if (pointer == nullptr || address < base || address >= base + (uintptr_t)used)
        return pointer;
    int at = (int)(address - base);
    if (at >= end)
        return pointer - (end - start);
    if (at >= start) {
        *inside = 1;
        return nullptr;
    }
    return pointer;
}

int iEmvStorePut(uint16_t tag, int16_t length, const uint8_t *value)
{
    uint8_t **flowPointers[3] = {&g_emvFlow.aip, &g_emvFlow.tvr, &g_emvFlow.tsi};
    int inside[3] = {0, 0, 0};
    int32_t offset = 0;
    TlvItem item;
    uint8_t *stored = nullptr;
    int used;
    int iStep;
    int iResult;

    if (!iEmvStoreGet(tag, nullptr, nullptr))
        return iEmvStoreAdd(tag, length, value, nullptr);
    used = iStoreUsed();
    if (used < 0 || !iStoreWalkReachesEnd(used))
        return PP_RC_CARD_DATA;
    if (length < 0 || length > EMV_STORE_VALUE_MAX)
        return PP_RC_TOO_LONG;
    if (length > 0 && value == nullptr)
        return PP_RC_INVALID_ARG;

    /* The first object of the tag, as the lookup finds it. */
    while ((iStep = iTlvNext(g_emvStore.bytes, used, &offset, &item)) == 1 && item.tag != tag) {
    }
    if (iStep != 1)
        return PP_RC_CARD_DATA;
    if (item.valueLength == length) {
        if (length > 0)
            memmove(g_emvStore.bytes + item.valueOffset, value, (size_t)length);
        return PP_RC_OK;
    }

    int start = item.headerOffset;
    int end = item.valueOffset + item.valueLength;
    int32_t size = 0;
    (void)iTlvPut(tag, length, value, EMV_STORE_SIZE, &size, nullptr);
    if (used - (end - start) + size > EMV_STORE_SIZE)
        return PP_RC_TOO_LONG;

    memmove(g_emvStore.bytes + start, g_emvStore.bytes + end, (size_t)(used - end));
    g_emvStore.length = (int16_t)(used - (end - start));
    for (int i = 0; i < 3; i++)
        *flowPointers[i] = pShiftedPointer(*flowPointers[i], start, end, used, &inside[i]);
    iResult = iEmvStoreAdd(tag, length, value, &stored);
    for (int i = 0; i < 3; i++) {
        if (inside[i])
            *flowPointers[i] = stored;
    }
    return iResult;
}
