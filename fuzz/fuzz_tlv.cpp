/*
 * fuzz_tlv.cpp - fuzz target for the BER-TLV walker, the one-level search
 * and the masked trace entry. Checks that every object the walker reports
 * lies inside the data, that the walk always moves forward, and that the
 * search hands back values inside the data; the sanitizers catch any read
 * outside it.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "trace/trace.h"
#include "util/util.h"

#define CHECK(condition)    \
    do {                    \
        if (!(condition)) { \
            abort();        \
        }                   \
    } while (0)

static void vWalk(const uint8_t *data, int32_t begin, int32_t end, int depth)
{
    int32_t offset = begin;
    TlvItem item;
    while (iTlvNext(data, end, &offset, &item) == 1) {
        CHECK(item.headerOffset >= begin);
        CHECK(item.valueOffset > item.headerOffset);
        CHECK(item.valueLength >= 0);
        CHECK(item.valueOffset + item.valueLength <= end);
        CHECK(offset == item.valueOffset + item.valueLength);
        if (item.constructed && depth < 32) {
            vWalk(data, item.valueOffset, item.valueOffset + item.valueLength, depth + 1);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    /* The trace entry is written and thrown away. */
    vTraceUseFile("/dev/null");

    const int32_t length = (int32_t)size;
    vWalk(data, 0, length, 0);

    static const uint16_t tags[] = {0x5A, 0x57, 0x70, 0x9F02, 0x5F20, 0xBF0C};
    for (uint16_t tag : tags) {
        for (int occurrence = 0; occurrence < 2; occurrence++) {
            int16_t valueLength = 0;
            const uint8_t *value = nullptr;
            if (iTlvFind(tag, occurrence, length, data, &valueLength, &value) == 1) {
                CHECK(valueLength >= 0);
                CHECK(value >= data && value + valueLength <= data + size);
            } else {
                CHECK(valueLength == 0 || valueLength == -1);
            }
        }
    }

    vTraceHexMasked("Rsp", data, length);
    return 0;
}
