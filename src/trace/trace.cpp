/*
 * trace.cpp - the diagnostic trace file named by [Debug] FileName. Each
 * entry opens the file for appending in text mode, writes and closes it,
 * so the file is complete whenever the caller stops. With no name, or a
 * file that cannot be opened, an entry does nothing.
 *
 * vTraceHexMasked keeps track data, cardholder names and the middle of the
 * PAN out of the file: it walks the bytes as BER-TLV and writes "**" for
 * each value byte of those objects.
 */
#include "trace/trace.h"

#include "config/config.h"
#include "util/util.h"

#include <stdio.h>
#include <string.h>

/* Nesting depth followed by the masking walk; deeper templates are masked
 * whole, since no card data nest that far. */
#define MASK_DEPTH_MAX 16

/* PAN digits kept in the clear at the start and at the end. */
#define PAN_KEEP_FIRST 6
#define PAN_KEEP_LAST 4

static FILE *pTraceOpen(void)
{
    if (g_settings.traceFile[0] == '\0') {
        return NULL;
    }
    /* The name buffer is always NUL-terminated by the settings reader;
     * this guards against a caller that filled it some other way. */
    char name[SETTING_PATH_SIZE];
    memcpy(name, g_settings.traceFile, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    return fopen(name, "a");
}

void vTraceText(const char *text)
{
    FILE *f = pTraceOpen();
    if (f == NULL) {
        return;
    }
    fprintf(f, "\n\n%s", text != NULL ? text : "");
    fclose(f);
}

void vTraceNumber(int32_t number)
{
    FILE *f = pTraceOpen();
    if (f == NULL) {
        return;
    }
    fprintf(f, " (%ld)", (long)number);
    fclose(f);
}

static void vWriteHexHeader(FILE *f, const char *label)
{
    fprintf(f, "\n%s >>", label != NULL ? label : "");
}

static void vWriteBytes(FILE *f, const uint8_t *bytes, int32_t from, int32_t to, int masked)
{
    for (int32_t i = from; i < to; i++) {
        if (masked) {
            fputs(" **", f);
        } else {
            fprintf(f, " %02X", bytes[i]);
        }
    }
}

void vTraceHex(const char *label, const uint8_t *bytes, int32_t count)
{
    FILE *f = pTraceOpen();
    if (f == NULL) {
        return;
    }
    vWriteHexHeader(f, label);
    if (bytes != NULL) {
        vWriteBytes(f, bytes, 0, count, 0);
    }
    fclose(f);
}

static int iIsSecretTag(uint16_t tag)
{
    switch (tag) {
    case 0x56:   /* track 1 data */
    case 0x57:   /* track 2 equivalent data */
    case 0x5F20: /* cardholder name */
    case 0x9F1F: /* track 1 discretionary data */
    case 0x9F20: /* track 2 discretionary data */
    case 0x9F6B: /* track 2 data */
        return 1;
    default:
        return 0;
    }
}

/*
 * Writes the value of a PAN object: packed BCD, two digits a byte, padded
 * at the end with F nibbles. A byte is written in the clear only when every
 * digit it holds is one of the first six or the last four; a byte holding
 * no digit at all (padding) is written as it is.
 */
static void vWritePan(FILE *f, const uint8_t *value, int32_t length)
{
    int32_t digits = 2 * length;
    while (digits > 0) {
        const uint8_t byte = value[(digits - 1) / 2];
        const unsigned nibble = ((digits - 1) % 2 == 0) ? (byte >> 4) : (byte & 0x0Fu);
        if (nibble != 0x0F) {
            break;
        }
        digits--;
    }
    for (int32_t i = 0; i < length; i++) {
        int masked = 0;
        for (int32_t d = 2 * i; d < 2 * i + 2 && d < digits; d++) {
            if (d >= PAN_KEEP_FIRST && d < digits - PAN_KEEP_LAST) {
                masked = 1;
            }
        }
        vWriteBytes(f, value, i, i + 1, masked);
    }
}

/*
 * The masking walk. Each level is a range of the data walked with
 * iTlvNext; tag and length bytes are written as they are, values of the
 * secret objects masked, templates entered, 0x00 filler bytes stepped over.
 * When a level cannot be walked any further (malformed data), the rest of
 * that level is written in the clear and the walk goes on in the enclosing
 * level, whose framing was already checked. Writing the rest in the clear
 * is deliberate: answers that are not TLV coded at all, such as purse card
 * records, carry no TLV-coded track data to hide, and the trace is only
 * useful if such answers stay readable.
 */
static void vWriteMasked(FILE *f, const uint8_t *bytes, int32_t count)
{
    int32_t levelEnd[MASK_DEPTH_MAX];
    int32_t levelOffset[MASK_DEPTH_MAX];
    int depth = 0;
    int32_t written = 0;

    levelEnd[0] = count;
    levelOffset[0] = 0;
    while (depth >= 0) {
        const int32_t end = levelEnd[depth];
        if (levelOffset[depth] >= end) {
            depth--;
            continue;
        }
        TlvItem item;
        const int rc = iTlvNext(bytes, end, &levelOffset[depth], &item);
        if (rc == 0) {
            /* A 0x00 filler byte between objects: written as it is, and the
             * walk goes on after it so that nothing behind it escapes. */
            vWriteBytes(f, bytes, written, levelOffset[depth] + 1, 0);
            levelOffset[depth]++;
            written = levelOffset[depth];
            continue;
        }
        if (rc != 1) {
            vWriteBytes(f, bytes, written, end, 0);
            written = end;
            depth--;
            continue;
        }
        const int32_t valueEnd = item.valueOffset + item.valueLength;
        vWriteBytes(f, bytes, written, item.valueOffset, 0);
        written = item.valueOffset;
        if (item.tag == 0x5A) {
            vWritePan(f, bytes + item.valueOffset, item.valueLength);
            written = valueEnd;
        } else if (iIsSecretTag(item.tag)) {
            vWriteBytes(f, bytes, written, valueEnd, 1);
            written = valueEnd;
        } else if (item.constructed && item.valueLength > 0) {
            if (depth + 1 < MASK_DEPTH_MAX) {
                depth++;
                levelEnd[depth] = valueEnd;
                levelOffset[depth] = item.valueOffset;
            } else {
                vWriteBytes(f, bytes, written, valueEnd, 1);
                written = valueEnd;
            }
        } else {
            vWriteBytes(f, bytes, written, valueEnd, 0);
            written = valueEnd;
        }
    }
}

void vTraceHexMasked(const char *label, const uint8_t *bytes, int32_t count)
{
    FILE *f = pTraceOpen();
    if (f == NULL) {
        return;
    }
    vWriteHexHeader(f, label);
    if (bytes != NULL && count > 0) {
        vWriteMasked(f, bytes, count);
    }
    fclose(f);
}

/* Marker texts: eighteen '>' or '<', a blank and the export's name. */
static void vTraceMarker(char mark, const char *exportName)
{
    char text[18 + 1 + 64 + 1];
    memset(text, mark, 18);
    text[18] = ' ';
    snprintf(text + 19, sizeof(text) - 19, "%s", exportName != NULL ? exportName : "");
    vTraceText(text);
}

void vTraceBegin(const char *exportName)
{
    vTraceText("");
    vTraceMarker('>', exportName);
}

void vTraceEnd(const char *exportName, int32_t result)
{
    vTraceMarker('<', exportName);
    vTraceNumber(result);
}
