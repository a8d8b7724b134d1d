/*
 * record.cpp - the card texts and the helpers of the caller's card request
 * record.
 */
#include "card/card.h"

#include <string.h>

#include "util/util.h"

char g_cardPan[CARD_PAN_SIZE];
char g_cardholderName[CARD_NAME_SIZE];
char g_cardServiceCode[CARD_SERVICE_CODE_SIZE];
char g_cardExpiry[CARD_EXPIRY_SIZE];

static void vEmptyText(char *text)
{
    if (text != NULL)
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

    if (date == NULL || strncmp(date, "00000000", 8) == 0)
        return NULL;
    return date;
}

void vCardTextsWipe(void)
{
    vWipe(g_cardPan, sizeof g_cardPan);
    vWipe(g_cardholderName, sizeof g_cardholderName);
    vWipe(g_cardServiceCode, sizeof g_cardServiceCode);
    vWipe(g_cardExpiry, sizeof g_cardExpiry);
}
