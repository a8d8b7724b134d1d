/*
 * log.cpp - PP_iKCReadLog: the transaction log the purse keeps on the
 * card, one entry a call, newest first, for a purse card's log file and
 * for the log records of the EMV purse application.
 *
 * Log entries are card data: a value that does not fit its field of the
 * output text, a type without a layout or an entry cut short gives PP_RC_CARD_REFUSED,
 * and nothing is ever written past the caller's 54 or 57 bytes.
 */
#include "purse/purse.h"

#include <stdio.h>
#include <string.h>

#include "emv/emv.h"
#include "session/session.h"
#include "padlink.h"
#include "purse/driver.h"
#include "purse/purse_card.h"
#include "util/util.h"

#define OUTPUT_SIZE_BASIC 54
#define OUTPUT_SIZE_EXTENDED 57
#define CARD_ENTRY_SIZE 24
#define EMV_ENTRY_MAX 32
#define EMV_ENTRY_MIN 24 /* the fields read end with byte 23 */
#define EMV_LOG_SFI 1
#define EMV_LOG_COUNT_TAG 0xCA
#define EMV_LOG_COUNT_MAX 32
#define LOG_FILE_OFFSET 0x40

/* One entry being formatted: the output text and where it has got to. */
typedef struct LogText {
    char text[OUTPUT_SIZE_EXTENDED + 1];
    int used;
} LogText;

/* Appends a value as text of exactly `width` characters: 0, or PP_RC_CARD_REFUSED when
 * the value needs more. */
static int iPut(LogText *t, int width, const char *format, unsigned long value)
{
    char field[24];
    const int n = snprintf(field, sizeof field, format, value);
    if (n != width || t->used + width > OUTPUT_SIZE_EXTENDED)
        return PP_RC_CARD_REFUSED;
    memcpy(t->text + t->used, field, (size_t)width);
    t->used += width;
    return PP_RC_OK;
}

static int iPutChars(LogText *t, const char *chars, int count)
{
    if (t->used + count > OUTPUT_SIZE_EXTENDED)
        return PP_RC_CARD_REFUSED;
    memcpy(t->text + t->used, chars, (size_t)count);
    t->used += count;
    return PP_RC_OK;
}

static unsigned long ulBe(const uint8_t *b, int count)
{
    unsigned long v = 0;
    for (int i = 0; i < count; i++)
        v = v << 8 | b[i];
    return v;
}

/* Reads `count` bits of the entry from bit `at` (0 is the high bit of
 * byte 0). */
static unsigned long ulBits(const uint8_t *entry, int at, int count)
{
    unsigned long v = 0;
    for (int i = 0; i < count; i++) {
        const int bit = at + i;
        v = v << 1 | ((entry[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

/* The 28-bit packed date and time as YYMMDDhhmm. */
static int iPutDateTime(LogText *t, const uint8_t *entry, int at)
{
    const unsigned long day = ulBits(entry, at, 5), month = ulBits(entry, at + 5, 4),
                        year = ulBits(entry, at + 9, 7), hour = ulBits(entry, at + 16, 5),
                        minute = ulBits(entry, at + 21, 7);
    int iResult = iPut(t, 2, "%02lu", year);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", month);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", day);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", hour);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", minute);
    return iResult;
}

/* Where a type's amounts start: 3 or 7, 0 for a type without a layout. */
static int iAmountsAt(uint8_t type)
{
    if (type == 1 || type == 3)
        return 3;
    if (type == 2 || (type >= 4 && type <= 6))
        return 7;
    return 0;
}

/* Number, type and the two amounts of amountSize bytes each. */
static int iPutHead(LogText *t, const uint8_t *entry, int amountsAt, int amountSize)
{
    int iResult = iPut(t, 5, "%05lu", ulBe(entry, 2));
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", entry[2]);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 8, "% 8lu", ulBe(entry + amountsAt, amountSize));
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 8, "% 8lu", ulBe(entry + amountsAt + amountSize, amountSize));
    return iResult;
}

static int iFormatCardEntry(const uint8_t entry[CARD_ENTRY_SIZE], int extended, LogText *t)
{
    const int at = iAmountsAt(entry[2]);
    if (at == 0)
        return PP_RC_CARD_REFUSED;
    int iResult = iPutHead(t, entry, at, 3);
    int p = at + 6;
    if (iResult == PP_RC_OK && extended)
        iResult = iPutChars(t, "   ", 3);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 9, "%09lu", ulBe(entry + p, 4));
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 2, "%02lu", entry[p + 4]);
    p += 5;
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 1, "%lX", (unsigned long)(entry[p] >> 4));
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 5, "%05lu", ulBits(entry, 8 * p + 4, 16));
    if (iResult == PP_RC_OK)
        iResult = iPutDateTime(t, entry, 8 * p + 20);
    p += 6;
    if (iResult != PP_RC_OK)
        return iResult;
    if (entry[2] == 1 || entry[2] == 3)
        return iPutChars(t, (const char *)entry + p, 4);
    return iPutChars(t, "    ", 4);
}

static int iFormatEmvEntry(const uint8_t *entry, LogText *t)
{
    char digits[15];

    int iResult = iPutHead(t, entry, 3, 4);
    if (iResult != PP_RC_OK)
        return iResult;
    const int from = 8 * 11; /* the fields after the two amounts */
    for (int i = 0; i < 15; i++) {
        const unsigned long nibble = ulBits(entry, from + 4 * i, 4);
        if (nibble > 9)
            return PP_RC_CARD_REFUSED;
        digits[i] = (char)('0' + nibble);
    }
    iResult = iPutChars(t, digits, 15);
    if (iResult == PP_RC_OK)
        iResult = iPut(t, 5, "%05lu", ulBits(entry, from + 60, 16));
    if (iResult == PP_RC_OK)
        iResult = iPutDateTime(t, entry, from + 76);
    return iResult;
}

/* ---- the listing -------------------------------------------------------- */

/* The number of entries of the log; 0 when it has none. */
static int iStartListing(PurseTransaction *purse)
{
    uint8_t fci[PURSE_FCI_SIZE];
    uint16_t fciLength = 0;

    if (purse->state.state == PURSE_ON_CARD) {
        const uint16_t file = (uint16_t)(purse->product.productCode + LOG_FILE_OFFSET);
        int iResult = iPurseCardSelect(purse, PURSE_CARD_SLOT, 0x00F1, file, &fciLength, fci);
        if (iResult == PURSE_RC_NOT_FOUND)
            return PP_RC_NO_MORE_LOG;
        if (iResult != PP_RC_OK)
            return iResult;
        if (fciLength < 5)
            return PP_RC_PURSE_FILES;
        purse->state.logCursor = fci[4];
        return PP_RC_OK;
    }
    uint8_t data[EMV_LOG_COUNT_MAX];
    uint16_t length = 0;
    int valueLength = 0;
    const uint8_t *value = nullptr;
    int iResult = iEmvPurseGetData(0x0108, (int)sizeof data, &length, data);
    if (iEmvIsCardStatus(iResult))
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;
    if (iEmvFindObject(EMV_LOG_COUNT_TAG, length, data, &valueLength, &value) != 1 ||
        valueLength != 1)
        return PP_RC_CARD_REFUSED;
    purse->state.logCursor = value[0];
    return PP_RC_OK;
}

/* What the entry at the cursor gave. */
enum { ENTRY_SKIPPED = 0, ENTRY_FORMATTED = 1, ENTRY_MALFORMED = 2 };

static int iFormatted(int iResult)
{
    return iResult == PP_RC_OK ? ENTRY_FORMATTED : ENTRY_MALFORMED;
}

/* The entry the cursor points at: ENTRY_..., or a failure of the card or
 * reader. */
static int iReadEntry(PurseTransaction *purse, int extended, LogText *t)
{
    if (purse->state.state == PURSE_ON_CARD) {
        uint8_t entry[CARD_ENTRY_SIZE];
        int iResult = iPurseCardReadRecord(PURSE_CARD_SLOT, 0, 2, CARD_ENTRY_SIZE, entry);
        if (iResult != PP_RC_OK)
            return iResult;
        if (entry[2] == 0)
            return ENTRY_SKIPPED;
        return iFormatted(iFormatCardEntry(entry, extended, t));
    }
    uint8_t entry[EMV_ENTRY_MAX];
    int length = 0;
    int iResult = iEmvReadRecord(EMV_LOG_SFI, (uint8_t)purse->state.logCursor, (int)sizeof entry, 0,
                                 &length, entry);
    if (iEmvIsCardStatus(iResult))
        return PP_RC_CARD_REFUSED;
    if (iResult != PP_RC_OK)
        return iResult;
    if (length < 3 || (entry[2] != 1 && entry[2] != 3))
        return ENTRY_SKIPPED;
    if (length < EMV_ENTRY_MIN)
        return ENTRY_MALFORMED;
    return iFormatted(iFormatEmvEntry(entry, t));
}

extern "C" PP_API ResultCode PP_STDCALL PP_iKCReadLog(char *output)
{
    PurseTransaction *purse = &g_purseTransaction;
    if (output == nullptr)
        return PP_RC_INVALID_ARG;
    const int extended = iKcbGetMode() != 0;
    const int size = extended ? OUTPUT_SIZE_EXTENDED : OUTPUT_SIZE_BASIC;
    memset(output, ' ', (size_t)size);
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    if (purse->state.state == PURSE_NONE)
        return PP_RC_NO_PURSE;
    if (purse->product.flags & PURSE_FLAG_NO_LOG)
        return PP_RC_PURSE_FLAGS;
    if (purse->state.logCursor == 0) {
        purse->state.logCursor = -1;
        return PP_RC_NO_MORE_LOG;
    }
    if (purse->state.logCursor < 0) {
        int iResult = iStartListing(purse);
        if (iResult != PP_RC_OK)
            return (ResultCode)iResult;
        if (purse->state.logCursor == 0) {
            purse->state.logCursor = -1;
            return PP_RC_NO_MORE_LOG;
        }
    }
    for (;;) {
        LogText t;
        memset(&t, ' ', sizeof t.text);
        t.used = 0;
        int iResult = iReadEntry(purse, extended, &t);
        if (iResult < 0)
            return (ResultCode)iResult;
        /* The entry has been read: the next call goes on after it. */
        purse->state.logCursor--;
        if (iResult == ENTRY_FORMATTED) {
            memcpy(output, t.text, (size_t)(t.used < size ? t.used : size));
            return PP_RC_OK;
        }
        if (iResult == ENTRY_MALFORMED)
            return PP_RC_CARD_REFUSED;
        if (purse->state.logCursor == 0) {
            purse->state.logCursor = -1;
            return PP_RC_NO_MORE_LOG;
        }
    }
}
