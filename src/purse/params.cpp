/*
 * params.cpp - parsers of the driver's purse product and card-range
 * records in the basic and extended layouts, and the amount text of the
 * amount format record. The records come from an outside library: every
 * field is read through a cursor bounded by the text's own length.
 */
#include "purse/params.h"

#include <string.h>

#include "padlink.h"
#include "purse/driver.h"
#include "util/util.h"

namespace
{

/* A record text and the read position in it. */
typedef struct RecordCursor {
    const char *text;
    int32_t length;
    int32_t pos;
} RecordCursor;

// A null record opens with length 0, so the readers below need no null check of their own:
// cRecordAt gives NUL and a take of one or more characters fails.
void vOpenRecord(RecordCursor *cursor, const char *record, int32_t size)
{
    cursor->text = record;
    cursor->length = record != nullptr ? (int32_t)strnlen(record, (size_t)size) : 0;
    cursor->pos = 0;
}

/* Character at pos, or NUL past the end. */
char cRecordAt(const RecordCursor *cursor, int32_t pos)
{
    return pos >= 0 && pos < cursor->length ? cursor->text[pos] : '\0';
}

/* Start of the next count characters, or null when the text ends first. */
const char *pszTake(RecordCursor *cursor, int32_t count)
{
    // Callers set pos directly and may put it past the end. The difference is then negative and
    // the take fails: a text of just "N" with pos 2 gives 1 - 2 = -1, below any count asked for. A
    // failed take leaves pos where it was.
    if (cursor->length - cursor->pos < count) {
        return nullptr;
    }
    // The field points into the record and has no NUL of its own, so users must carry the count
    // along with it.
    const char *field = cursor->text + cursor->pos;
    cursor->pos += count;
    return field;
}

/* Hex field of up to 4 upper-case digits: 1 with its value, 0 if bad. */
int iTakeHex(RecordCursor *cursor, int32_t count, uint16_t *value)
{
    const char *field = pszTake(cursor, count);
    return field != nullptr && iHexToWord(field, count, value);
}

/* Decimal field (leading spaces allowed): 1 with its value, 0 if bad. */
int iTakeDecimal(RecordCursor *cursor, int32_t count, uint32_t *value)
{
    const char *field = pszTake(cursor, count);
    return field != nullptr && iDigitsToNum(field, count, value);
}

/* Product body after the header, in record order. */
int iParseProductBody(RecordCursor *c, int mode, PurseProduct *product)
{
    uint16_t word = 0;
    uint32_t number = 0;
    if (product->kind == PURSE_PRODUCT_CARD) {
        if (!iTakeHex(c, 4, &word)) {
            return PP_RC_PARAM_RECORD;
        }
        product->productCode = word;
        if (!iTakeHex(c, 2, nullptr) || !iTakeHex(c, 2, &word)) {
            return PP_RC_PARAM_RECORD;
        }
        product->debitFileByte = (uint8_t)word;
        if (!iTakeHex(c, 2, &word)) {
            return PP_RC_PARAM_RECORD;
        }
        product->pinDebitFileByte = (uint8_t)word;
        if (pszTake(c, 2) == nullptr) {
            return PP_RC_PARAM_RECORD;
        }
    } else {
        const char *aid = pszTake(c, 14);
        if (aid == nullptr) {
            return PP_RC_PARAM_RECORD;
        }
        vHexToBin(product->aid, aid, 7);
    }
    const char *label = pszTake(c, 16);
    if (label == nullptr) {
        return PP_RC_PARAM_RECORD;
    }
    memcpy(product->label, label, 16);
    product->label[16] = '\0';
    if (!iTakeHex(c, 2, &word)) {
        return PP_RC_PARAM_RECORD;
    }
    product->flags = (uint8_t)word;
    if (pszTake(c, 2) == nullptr || !iTakeHex(c, 1, &word)) {
        return PP_RC_PARAM_RECORD;
    }
    product->flags2 = (uint8_t)word;
    if (mode != 0) {
        if (!iTakeDecimal(c, 3, &number)) {
            return PP_RC_PARAM_RECORD;
        }
        product->currencyCode = (uint16_t)number;
    }
    if (!iTakeHex(c, 2, &word)) {
        return PP_RC_PARAM_RECORD;
    }
    product->pinRule = (uint8_t)word;
    if (!iTakeDecimal(c, 5, &number)) {
        return PP_RC_PARAM_RECORD;
    }
    // Five digits reach 99999, more than 16 bits hold, hence the 32-bit field.
    product->pinThreshold = number;
    if (!iTakeHex(c, 2, nullptr) || !iTakeDecimal(c, 5, nullptr) || pszTake(c, 7) == nullptr ||
        !iTakeDecimal(c, 3, &number)) {
        return PP_RC_PARAM_RECORD;
    }
    product->graceDays = (uint16_t)number;
    return 0;
}

} // namespace

int iParsePurseProductIn(const char *record, int mode, PurseProduct *product)
{
    PurseProduct scratch;
    RecordCursor c;
    uint32_t count = 0;
    if (product == nullptr) {
        // With the scratch product a null argument still gets the full check of the record, and
        // the body parser can store without testing the pointer.
        product = &scratch;
    }
    vOpenRecord(&c, record, PURSE_PRODUCT_SIZE);
    if (cRecordAt(&c, 0) != 'N') {
        return PP_RC_PARAM_RECORD;
    }
    c.pos = 2;
    if (!iTakeDecimal(&c, 2, &count)) {
        return PP_RC_PARAM_RECORD;
    }
    uint8_t kind = PURSE_PRODUCT_CARD;
    // The count covers what follows the first 4 characters. Basic: 12 for the card fields, 16
    // label, 5 flags, 2 PIN rule, 5 threshold and 17 up to the end make 57. The extended layout
    // adds the type character and 3 currency digits, giving 61; the EMV type has 14 characters in
    // place of the 12, giving 63.
    uint32_t wanted = 57;
    if (mode != 0) {
        const char type = cRecordAt(&c, 4);
        if (type != '0' && type != '1') {
            return PP_RC_PARAM_RECORD_TYPE;
        }
        kind = type == '1' ? PURSE_PRODUCT_EMV : PURSE_PRODUCT_CARD;
        wanted = type == '1' ? 63 : 61;
        c.pos = 5;
    }
    if (count != wanted) {
        return PP_RC_PARAM_RECORD_TYPE;
    }
    // product is not cleared first: a card product leaves aid as the caller had it, and the basic
    // layout leaves currencyCode.
    product->kind = kind;
    return iParseProductBody(&c, mode, product);
}

int iParsePurseProduct(const char *record, PurseProduct *product)
{
    return iParsePurseProductIn(record, iKcbGetMode(), product);
}

namespace
{

/* Service code patterns up to and with the closing 'L'. */
int iParseServiceCodes(RecordCursor *c, CardRange *range)
{
    for (;;) {
        const char *first = pszTake(c, 1);
        if (first == nullptr) {
            return PP_RC_PARAM_RECORD;
        }
        if (*first == 'L') {
            return 0;
        }
        c->pos--;
        const char *pattern = pszTake(c, 3);
        if (pattern == nullptr || range->serviceCodeCount >= CARD_RANGE_SERVICE_CODES) {
            return PP_RC_PARAM_RECORD;
        }
        memcpy(range->serviceCodes[range->serviceCodeCount++], pattern, 3);
    }
}

/* PAN prefix patterns, which must fill the rest of the record exactly. */
int iParsePrefixes(RecordCursor *c, CardRange *range)
{
    // Checking the rest up front bounds the loop: pszTake cannot return null in it, and
    // prefixCount, which starts at 0, cannot pass the array. No characters left means no prefixes,
    // which is accepted.
    const int32_t rest = c->length - c->pos;
    if (rest % 6 != 0 || rest / 6 > CARD_RANGE_PREFIXES) {
        return PP_RC_PARAM_RECORD;
    }
    while (c->pos < c->length) {
        memcpy(range->prefixes[range->prefixCount++], pszTake(c, 6), 6);
    }
    return 0;
}

} // namespace

int iParseCardRangeIn(const char *record, int mode, CardRange *range)
{
    CardRange scratch;
    RecordCursor c;
    uint32_t count = 0;
    uint32_t number = 0;
    if (range == nullptr) {
        range = &scratch;
    }
    // The list parsers append at serviceCodeCount and prefixCount, so both must be 0 before they
    // run.
    memset(range, 0, sizeof *range);
    vOpenRecord(&c, record, PURSE_RANGE_SIZE);
    if (cRecordAt(&c, 0) != 'W') {
        return PP_RC_PARAM_RECORD;
    }
    c.pos = 1;
    if (!iTakeDecimal(&c, 3, &count)) {
        return PP_RC_PARAM_RECORD;
    }
    // The fixed fields and the 'L' take 37 characters after the first 4, or 40 with the currency.
    // One service code and one prefix add 9, giving 46 or 49. Nine more codes and 29 more prefixes
    // add 27 + 174 = 201. The longest text, 4 + 250 = 254, just fits PURSE_RANGE_SIZE with its
    // NUL.
    const uint32_t least = mode != 0 ? 49 : 46;
    if (count < least || count > least + 201) {
        return PP_RC_PARAM_RECORD_TYPE;
    }
    /* The count must describe the text as it stands. */
    if ((uint32_t)c.length != 4 + count) {
        return PP_RC_PARAM_RECORD;
    }
    /* Position 4 is not interpreted. */
    const char first = cRecordAt(&c, 5);
    if (!((first >= '0' && first <= '9') || (first >= 'A' && first <= 'F') || first == ' ')) {
        return PP_RC_PARAM_RECORD;
    }
    c.pos = 6;
    if (!iTakeHex(&c, 4, nullptr) || !iTakeDecimal(&c, 4, nullptr)) {
        return PP_RC_PARAM_RECORD;
    }
    if (mode != 0) {
        if (!iTakeDecimal(&c, 3, &number)) {
            return PP_RC_PARAM_RECORD;
        }
        range->currencyCode = (uint16_t)number;
    }
    if (!iTakeDecimal(&c, 5, nullptr) || !iTakeDecimal(&c, 7, nullptr) ||
        !iTakeDecimal(&c, 8, nullptr) || !iTakeDecimal(&c, 2, &number)) {
        return PP_RC_PARAM_RECORD;
    }
    range->rangeCode = (uint16_t)number;
    int iResult = iParseServiceCodes(&c, range);
    if (iResult != 0) {
        return iResult;
    }
    if (!iTakeDecimal(&c, 2, &number)) {
        return PP_RC_PARAM_RECORD;
    }
    range->panLengthA = (uint16_t)number;
    if (!iTakeDecimal(&c, 2, &number)) {
        return PP_RC_PARAM_RECORD;
    }
    range->panLengthB = (uint16_t)number;
    return iParsePrefixes(&c, range);
}

int iParseCardRange(const char *record, CardRange *range)
{
    return iParseCardRangeIn(record, iKcbGetMode(), range);
}

namespace
{

/* Amount text built right to left. */
enum { AMOUNT_WORK_SIZE = 19 };

// The text occupies work from start to the end of the array, without a NUL. The widest is
// 4294967295 with no decimals: 10 digits, 3 separators, a blank and the 4-character symbol, 18 in
// all.
typedef struct AmountText {
    char work[AMOUNT_WORK_SIZE];
    int32_t start; /* first character written */
} AmountText;

int iAmountRoom(const AmountText *text)
{
    // Everything before start is still free, so start is also the room left.
    return text->start;
}

/* Puts c before the text; a NUL (a missing format character) puts none. */
void vAmountPut(AmountText *text, char c)
{
    if (c != '\0' && text->start > 0) {
        text->work[--text->start] = c;
    }
}

/* The 4-character symbol, a missing character read as a blank. */
void vAmountPutSymbol(AmountText *text, const RecordCursor *format)
{
    // Runs from the last character to the first because each put goes to the left of the one
    // before.
    for (int32_t i = 11; i >= 8; i--) {
        const char c = cRecordAt(format, i);
        vAmountPut(text, c != '\0' ? c : ' ');
    }
}

} // namespace

void vFormatPurseAmount(const char *format, int withSymbol, uint32_t amount, int32_t length,
                        char *out)
{
    RecordCursor f;
    AmountText text;
    if (out == nullptr || length < 1) {
        return;
    }
    vOpenRecord(&f, format, PURSE_FORMAT_SIZE);
    text.start = AMOUNT_WORK_SIZE;
    const char places = cRecordAt(&f, 6);
    const int decimals = places >= '0' && places <= '9' ? places - '0' : 0;
    const char where = cRecordAt(&f, 13);
    const char thousands = cRecordAt(&f, 12);

    // A symbol that follows the amount has to be put first, as the text grows leftwards. Any value
    // of where other than '1' or '2' shows no symbol, even with withSymbol set.
    if (withSymbol && where == '2') {
        vAmountPutSymbol(&text, &f);
        vAmountPut(&text, ' ');
    }
    if (decimals > 0) {
        for (int i = 0; i < decimals; i++) {
            vAmountPut(&text, (char)('0' + amount % 10u));
            amount /= 10u;
        }
        vAmountPut(&text, cRecordAt(&f, 7));
    }
    // The units digit is put even when nothing is left of the amount: 5 with two decimals becomes
    // "0,05" where the format's point is a comma.
    vAmountPut(&text, (char)('0' + amount % 10u));
    amount /= 10u;
    // digits counts the integer digits already put. With two decimals, ',' and '.', 1234567 puts
    // 7, 6, ',', 5, 4 and 3; at digits 3 it puts '.' before 2, then 1, for "12.345,67". The loop
    // ends once amount is 0, so no separator ever leads the text.
    for (int digits = 1; amount != 0; digits++) {
        const int separate = digits % 3 == 0 && thousands != '\0';
        if (iAmountRoom(&text) < (separate ? 2 : 1)) {
            break;
        }
        if (separate) {
            vAmountPut(&text, thousands);
        }
        vAmountPut(&text, (char)('0' + amount % 10u));
        amount /= 10u;
    }
    if (withSymbol && where == '1') {
        vAmountPut(&text, ' ');
        vAmountPutSymbol(&text, &f);
    }

    // A short out keeps the left part of the text; 19 bytes hold the widest one with its NUL.
    int32_t count = AMOUNT_WORK_SIZE - text.start;
    if (count > length - 1) {
        count = length - 1;
    }
    memcpy(out, text.work + text.start, (size_t)count);
    out[count] = '\0';
}

uint16_t uiPurseFormatCurrency(const char *format)
{
    uint32_t value = 0;
    // Positions 3 to 5 must lie inside the text before they are read. Three digits give at most
    // 999, so a real number never equals 0xFFFF.
    if (format == nullptr || strnlen(format, PURSE_FORMAT_SIZE) < 6)
        return 0xFFFF;
    for (int i = 3; i < 6; i++)
        if (format[i] < '0' || format[i] > '9')
            return 0xFFFF;
    (void)iDigitsToNum(format + 3, 3, &value);
    return (uint16_t)value;
}
