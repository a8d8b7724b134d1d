/*
 * ranges.cpp - matching of a card against the driver's card ranges: the
 * test of one parsed range, and the search over the ranges named by the
 * card-range key list.
 */
#include "purse/params.h"

#include <string.h>

#include "card/card.h"
#include "purse/driver.h"

namespace
{

/* Each pattern character equals the text's or is 'X'; the text must be at
 * least as long as the pattern. */
int iPatternMatches(const char *pattern, int32_t count, const char *text, int32_t textLength)
{
    if (textLength < count) {
        return 0;
    }
    // Only the first count characters are compared and the rest of the text is free, so the
    // pattern "12XX56" fits "1290567".
    for (int32_t i = 0; i < count; i++) {
        if (pattern[i] != 'X' && pattern[i] != text[i]) {
            return 0;
        }
    }
    return 1;
}

// The list ends at its first empty entry, so a range that lists no service codes returns 0 and
// refuses a card whose code is checked.
int iServiceCodeMatches(const CardRange *range, const char *serviceCode)
{
    const int32_t length = (int32_t)strnlen(serviceCode, 3);
    for (int i = 0; i < CARD_RANGE_SERVICE_CODES && range->serviceCodes[i][0] != '\0'; i++) {
        if (iPatternMatches(range->serviceCodes[i], 3, serviceCode, length)) {
            return 1;
        }
    }
    return 0;
}

// Six characters are compared, so a PAN shorter than that fits no prefix, and a range without
// prefixes matches no card.
int iPrefixMatches(const CardRange *range, const char *pan, int32_t panLength)
{
    for (int i = 0; i < CARD_RANGE_PREFIXES && range->prefixes[i][0] != '\0'; i++) {
        if (iPatternMatches(range->prefixes[i], 6, pan, panLength)) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int iCardRangeMatches(const CardRange *range, int mode, const char *pan, const char *serviceCode,
                      uint16_t currency)
{
    if (range == nullptr || pan == nullptr) {
        return 0;
    }
    const int32_t panLength = (int32_t)strnlen(pan, CARD_PAN_SIZE);
    // Two zero lengths leave the PAN's length unchecked. With 16 and 19, a 17-digit PAN is
    // refused.
    if ((range->panLengthA != 0 || range->panLengthB != 0) && panLength != range->panLengthA &&
        panLength != range->panLengthB) {
        return 0;
    }
    // Mode 0 or a currency of 0 skips this test.
    if (mode != 0 && currency != 0 && range->currencyCode != currency) {
        return 0;
    }
    if (serviceCode != nullptr && !iServiceCodeMatches(range, serviceCode)) {
        return 0;
    }
    return iPrefixMatches(range, pan, panLength);
}

int iMatchCardRange(const char *pan, const char *serviceCode, uint16_t currency, char *key,
                    uint16_t *rangeCode)
{
    char keys[PURSE_KEY_LIST_SIZE];
    char record[PURSE_RANGE_SIZE];
    CardRange range;
    if (iKcbReadParameter('X', 0, PURSE_KEY_LIST_SIZE, keys) != 0) {
        return 0;
    }
    const int mode = iKcbGetMode();
    const int32_t count = (int32_t)strnlen(keys, sizeof keys);
    // The range keys start at index 3 and their order is their priority, since the first match
    // ends the search. A record that cannot be read or parsed is passed over like one that does
    // not match.
    for (int32_t i = 3; i < count; i++) {
        if (iKcbReadParameter('W', keys[i], PURSE_RANGE_SIZE, record) != 0 ||
            iParseCardRangeIn(record, mode, &range) != 0 ||
            !iCardRangeMatches(&range, mode, pan, serviceCode, currency)) {
            continue;
        }
        // Both outputs are optional, and they keep their earlier values when no range matches.
        if (key != nullptr) {
            *key = keys[i];
        }
        if (rangeCode != nullptr) {
            *rangeCode = range.rangeCode;
        }
        return 1;
    }
    return 0;
}
