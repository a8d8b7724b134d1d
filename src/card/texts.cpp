/*
 * texts.cpp - the helpers of the caller's card request record.
 */
#include "card/card.h"

#include <string.h>

static void vEmptyText(char *text)
{
    if (text != nullptr)
        text[0] = '\0';
}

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

    if (date == nullptr || strncmp(date, "00000000", 8) == 0)
        return nullptr;
    return date;
}
