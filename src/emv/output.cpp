/*
 * output.cpp - the card data output of a chip card: the track 2 image, the
 * cardholder name, the track 1 discretionary data and the PAN, as texts in
 * the caller's record, like those a magnetic stripe gives; and the check
 * of the card's expiry month against the transaction date.
 *
 * Every text is cut to the size the record's buffers are promised to hold,
 * whatever length the card gave its data objects.
 */
#include "emv/emv.h"

#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "padlink.h"
#include "util/util.h"

#define TRACK2_TEXT_MAX 39
#define NAME_TEXT_MAX 30
#define DISCRETIONARY_TEXT_MAX 60
#define PAN_BYTES_MAX 10
#define PAN_DIGITS_MAX 19
#define EXPIRY_LENGTH 4

/* At most max bytes of a stored object as a NUL-terminated text (empty
 * when absent); out holds max + 1 bytes. */
static void vObjectText(uint16_t tag, int max, char *out)
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;
    int length = 0;

    if (iEmvStoreGet(tag, &sLength, &value) && sLength > 0)
        length = sLength < max ? sLength : max;
    if (length > 0)
        memcpy(out, value, (size_t)length);
    out[length] = '\0';
}

static void vWriteOutput(char *output, const char *text)
{
    if (output != nullptr)
        strcpy(output, text);
}

/*
 * The track 2 text from tag 0x57: each nibble as '0' + its value (so the
 * separator 0xD is "=" and the pad 0xF is "?"), cut at the first "?". The
 * expiry is the four characters after the first "=", or empty.
 */
static void vTrack2Text(char text[TRACK2_TEXT_MAX + 1], char expiry[CARD_EXPIRY_SIZE])
{
    const uint8_t *value = nullptr;
    int16_t sLength = 0;
    int nibbles = 0;
    int expiryLength = 0;
    int separator = 0;
    int i;

    text[0] = '\0';
    expiry[0] = '\0';
    if (iEmvStoreGet(0x57, &sLength, &value) && sLength > 0) {
        nibbles = sLength < (TRACK2_TEXT_MAX + 1) / 2 ? sLength * 2 : TRACK2_TEXT_MAX;
        (void)iBcdToAscii(text, value, nibbles, 0);
    }
    for (i = 0; text[i] != '\0' && text[i] != '?'; i++) {
        if (separator && expiryLength < EXPIRY_LENGTH)
            expiry[expiryLength++] = text[i];
        else if (text[i] == '=')
            separator = 1;
    }
    text[i] = '\0';
    expiry[expiryLength < EXPIRY_LENGTH ? 0 : EXPIRY_LENGTH] = '\0';
}

/* The PAN output: the leading digits of the working text, at most 19. */
static void vWritePan(char *output, const char *work)
{
    int i;

    for (i = 0; i < PAN_DIGITS_MAX && work[i] >= '0' && work[i] <= '9'; i++)
        output[i] = work[i];
    output[i] = '\0';
}

/* 1 when the transaction month lies after the card's expiry month. */
static int iExpired(const char *date)
{
    if (!g_settings.verifyExp || g_cardExpiry[0] == '\0' || date == nullptr)
        return 0;
    return iIsDateAfter(date, "YYYYMM", g_cardExpiry, "YYMM", 0);
}

int iReturnCardData(GetCardRecord *record, int panSelector, int expirySelector)
{
    char track2[TRACK2_TEXT_MAX + 1];
    char work[TRACK2_TEXT_MAX + 1];
    char discretionary[DISCRETIONARY_TEXT_MAX + 1];
    const uint8_t *pan = nullptr;
    int16_t sPanLength = 0;

    if (record == nullptr)
        return PP_RC_INVALID_ARG;

    vTrack2Text(track2, g_cardExpiry);
    vWriteOutput(record->track2, track2);

    vObjectText(0x5F20, NAME_TEXT_MAX, g_cardholderName);
    vWriteOutput(record->name, g_cardholderName);

    vObjectText(0x9F1F, DISCRETIONARY_TEXT_MAX, discretionary);
    vWriteOutput(record->track1Discretionary, discretionary);

    if (panSelector && record->pan != nullptr) {
        /* Without tag 0x5A the digits before "=" of the track 2 text. */
        strcpy(work, track2);
        if (iEmvStoreGet(0x5A, &sPanLength, &pan)) {
            if (sPanLength > PAN_BYTES_MAX)
                return PP_RC_CARD_DATA;
            (void)iBcdToAscii(work, pan, sPanLength * 2, 0);
        }
        vWritePan(record->pan, work);
    }

    if (expirySelector && iExpired(pszRecordDate(record)))
        return PP_RC_CARD_EXPIRED;
    return PP_RC_OK;
}
