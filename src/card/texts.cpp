/*
 * texts.cpp - the connection's card texts, and the helpers of the caller's
 * card request record.
 */
#include "card/card.h"

#include <string.h>

// Holds the connection's card texts in one record, whose buffers the references below alias
// without a copy, and empties or reads fields of a caller's record.
CardTexts g_cardTexts = {};
char (&g_cardPan)[CARD_PAN_SIZE] = g_cardTexts.pan;
char (&g_cardholderName)[CARD_NAME_SIZE] = g_cardTexts.holderName;
char (&g_cardServiceCode)[CARD_SERVICE_CODE_SIZE] = g_cardTexts.serviceCode;
char (&g_cardExpiry)[CARD_EXPIRY_SIZE] = g_cardTexts.expiry;

// Writes just the terminator, so older characters stay behind it; a null pointer is skipped.
static void vEmptyText(char *text)
{
    if (text != nullptr)
        text[0] = '\0';
}

// The record itself must not be null.
void vEmptyCardOutputs(GetCardRecord *record)
{
    vEmptyText(record->track1);
    vEmptyText(record->track2);
    vEmptyText(record->pan);
    vEmptyText(record->name);
    vEmptyText(record->track1Discretionary);
    record->cardKind = 0;
    record->cvmFlags = 0;
    record->appCode = 0;
    record->appByte = 0;
}

const char *pszRecordDate(const GetCardRecord *record)
{
    const char *date = record->date;

    // Eight leading zeros count as no date, whatever follows; an empty text is returned as it is.
    if (date == nullptr || strncmp(date, "00000000", 8) == 0)
        return nullptr;
    return date;
}
