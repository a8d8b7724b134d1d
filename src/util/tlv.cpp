/*
 * tlv.cpp - the BER-TLV walker of the library, its tag reader (also for
 * lists of tags without lengths), the one-level search built on it, and
 * the writer of one object. Card data are untrusted: every tag, length and value is
 * checked against the end of the data before it is read.
 */
#include "util/util.h"

#include <stddef.h>
#include <string.h>

/* Longest length field accepted after the 0x8n byte. */
#define TLV_MAX_LENGTH_BYTES 4
/* Longest value written with one length byte; up to 255 takes 0x81 and one. */
#define TLV_SHORT_LENGTH_MAX 127
#define TLV_PUT_VALUE_MAX 255

int iTlvReadTag(const uint8_t *data, int32_t length, int32_t *offset, uint16_t *tag)
{
    if (offset == nullptr) {
        return -1;
    }
    int32_t pos = *offset;
    if (length <= 0 || pos == length) {
        return 0;
    }
    if (data == nullptr || pos < 0 || pos > length) {
        return -1;
    }
    const uint8_t first = data[pos++];
    uint16_t value = first;
    if ((first & 0x1F) == 0x1F) {
        /* Only one- and two-byte tags exist here: the second byte closes
         * the tag whatever its own continuation bit says. */
        if (pos >= length) {
            return -1;
        }
        value = (uint16_t)((first << 8) | data[pos++]);
    }
    if (tag != nullptr) {
        *tag = value;
    }
    *offset = pos;
    return 1;
}

int iTlvNext(const uint8_t *data, int32_t length, int32_t *offset, TlvItem *item)
{
    if (offset == nullptr) {
        return -1;
    }
    const int32_t header = *offset;
    int32_t pos = header;
    uint16_t tag = 0;
    const int step = iTlvReadTag(data, length, &pos, &tag);
    if (step != 1) {
        return step;
    }
    if (tag == 0x00) {
        return 0; /* padding ends the data */
    }
    const uint8_t first = data[header];

    if (pos >= length) {
        return -1;
    }
    const uint8_t lengthByte = data[pos++];
    uint32_t valueLength = lengthByte;
    if (lengthByte & 0x80) {
        const int count = lengthByte & 0x7F;
        if (count > TLV_MAX_LENGTH_BYTES) {
            return -1;
        }
        if (count > length - pos) {
            return -1;
        }
        valueLength = 0;
        for (int i = 0; i < count; i++) {
            valueLength = (valueLength << 8) | data[pos++];
        }
    }

    /* pos <= length here, so the difference is never negative. */
    if (valueLength > (uint32_t)(length - pos)) {
        return -1;
    }

    if (item != nullptr) {
        item->tag = tag;
        item->constructed = (first & 0x20) ? 1 : 0;
        item->headerOffset = header;
        item->valueOffset = pos;
        item->valueLength = (int32_t)valueLength;
    }
    *offset = pos + (int32_t)valueLength;
    return 1;
}

int iTlvFind(uint16_t tag, int occurrence, int32_t length, const uint8_t *data,
             int16_t *valueLength, const uint8_t **value)
{
    int32_t offset = 0;
    TlvItem item;
    int iResult;

    while ((iResult = iTlvNext(data, length, &offset, &item)) == 1) {
        if (item.tag != tag) {
            continue;
        }
        if (occurrence > 0) {
            occurrence--;
            continue;
        }
        if (item.valueLength > INT16_MAX) {
            /* Cannot be reported through the 16-bit output: treated as
             * malformed rather than handing back a wrong length. */
            iResult = -1;
            break;
        }
        if (valueLength != nullptr) {
            *valueLength = (int16_t)item.valueLength;
        }
        if (value != nullptr) {
            *value = data + item.valueOffset;
        }
        return 1;
    }

    if (valueLength != nullptr) {
        *valueLength = (iResult < 0) ? -1 : 0;
    }
    return 0;
}

int iTlvPut(uint16_t tag, int32_t valueLength, const uint8_t *value, int32_t size, int32_t *used,
            uint8_t *out)
{
    if (used == nullptr || valueLength < 0 || valueLength > TLV_PUT_VALUE_MAX ||
        (valueLength > 0 && value == nullptr)) {
        return -1;
    }
    const int32_t tagBytes = tag > 0xFF ? 2 : 1;
    const int32_t lengthBytes = valueLength > TLV_SHORT_LENGTH_MAX ? 2 : 1;
    int32_t at = *used;
    if (at < 0 || tagBytes + lengthBytes + valueLength > size - at) {
        return 0;
    }
    if (out != nullptr) {
        if (tagBytes == 2) {
            out[at++] = (uint8_t)(tag >> 8);
        }
        out[at++] = (uint8_t)(tag & 0xFF);
        if (lengthBytes == 2) {
            out[at++] = 0x81;
        }
        out[at++] = (uint8_t)valueLength;
        if (valueLength > 0) {
            memmove(out + at, value, (size_t)valueLength);
        }
    }
    *used += tagBytes + lengthBytes + valueLength;
    return 1;
}
