/*
 * trace.cpp - the diagnostic trace file named by [Debug] FileName. Each
 * entry opens the file for appending in text mode, writes and closes it,
 * so the file is complete whenever the caller stops. With no name, or a
 * file that cannot be opened, an entry does nothing.
 *
 * vTraceHexMasked keeps track data, cardholder names and the middle of the
 * PAN out of the file: it walks the bytes as BER-TLV and writes "**" for
 * each value byte of those objects, and for track texts in ASCII.
 * vTraceHexParts writes an entry whose middle part is in the clear, masked
 * so, or hidden whole; the exchange trace uses it to keep the header and
 * status words of a command or answer in the clear around its data.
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

static char s_traceFile[SETTING_PATH_SIZE];

void vTraceUseFile(const char *name)
{
    snprintf(s_traceFile, sizeof s_traceFile, "%s", name != nullptr ? name : "");
}

static FILE *pTraceOpen(void)
{
    if (s_traceFile[0] == '\0') {
        return nullptr;
    }
    return fopen(s_traceFile, "a");
}

void vTraceText(const char *text)
{
    FILE *f = pTraceOpen();
    if (f == nullptr) {
        return;
    }
    fprintf(f, "\n\n%s", text != nullptr ? text : "");
    fclose(f);
}

void vTraceNumber(int32_t number)
{
    FILE *f = pTraceOpen();
    if (f == nullptr) {
        return;
    }
    fprintf(f, " (%ld)", (long)number);
    fclose(f);
}

static void vWriteHexHeader(FILE *f, const char *label)
{
    fprintf(f, "\n%s >>", label != nullptr ? label : "");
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
    if (f == nullptr) {
        return;
    }
    vWriteHexHeader(f, label);
    if (bytes != nullptr) {
        vWriteBytes(f, bytes, 0, count, 0);
    }
    fclose(f);
}

/* Objects that hold a PAN as BCD digits, padded with F nibbles: the
 * application PAN and the EMV purse's identifier. */
static int iIsPanTag(uint16_t tag)
{
    return tag == 0x5A || tag == 0xDF5D;
}

static int iIsSecretTag(uint16_t tag)
{
    switch (tag) {
    case 0x56:   /* track 1 data */
    case 0x57:   /* track 2 equivalent data */
    case 0x5F20: /* cardholder name */
    case 0x9F0B: /* cardholder name extended */
    case 0x9F1F: /* track 1 discretionary data */
    case 0x9F20: /* track 2 discretionary data */
    case 0x9F6B: /* track 2 data */
        return 1;
    default:
        return 0;
    }
}

/* One masked entry being written: the data, and the end of the ASCII
 * track text being masked (see iAsciiTrackEnd). */
typedef struct MaskWriter {
    FILE *f;
    const uint8_t *bytes;
    int32_t count;
    int32_t trackEnd;
} MaskWriter;

static int iIsDigitByte(uint8_t b)
{
    return b >= '0' && b <= '9';
}

/*
 * Track texts also travel in the clear outside any TLV coding, e.g. in the
 * identification file of a purse card: a run of at least ASCII_PAN_MIN
 * ASCII digits followed by '^' (track 1) or '=' (track 2). When one starts
 * at `start`, returns the end of the text: up to and including the end
 * sentinel '?', else up to the first byte that cannot belong to it (for
 * track 1 a byte outside 0x20..0x7E, for track 2 anything but a digit or
 * '='). Returns `start` when no track text starts there.
 */
#define ASCII_PAN_MIN 8
static int32_t iAsciiTrackEnd(const uint8_t *bytes, int32_t count, int32_t start)
{
    int32_t i = start;
    while (i < count && iIsDigitByte(bytes[i])) {
        i++;
    }
    if (i - start < ASCII_PAN_MIN || i >= count) {
        return start;
    }
    const uint8_t separator = bytes[i];
    if (separator != '^' && separator != '=') {
        return start;
    }
    while (i < count && bytes[i] != '?') {
        const uint8_t b = bytes[i];
        const int part =
            (separator == '^') ? (b >= 0x20 && b <= 0x7E) : (iIsDigitByte(b) || b == '=');
        if (!part) {
            return i;
        }
        i++;
    }
    return (i < count) ? i + 1 : i; /* the '?' is masked with the text */
}

/* Writes bytes [from, to): masked as asked, or in the clear unless they
 * belong to an ASCII track text. */
static void vWriteRange(MaskWriter *w, int32_t from, int32_t to, int masked)
{
    for (int32_t i = from; i < to; i++) {
        int hide = masked;
        if (!hide) {
            if (i >= w->trackEnd && (i == 0 || !iIsDigitByte(w->bytes[i - 1]))) {
                w->trackEnd = iAsciiTrackEnd(w->bytes, w->count, i);
            }
            hide = i < w->trackEnd;
        }
        vWriteBytes(w->f, w->bytes, i, i + 1, hide);
    }
}

/*
 * Writes the value of a PAN object [from, from + length): packed BCD, two
 * digits a byte, padded at the end with F nibbles. A byte is written in
 * the clear only when every digit it holds is one of the first six or the
 * last four; a byte holding no digit at all (padding) is written as it is.
 */
static void vWritePan(MaskWriter *w, int32_t from, int32_t length)
{
    const uint8_t *value = w->bytes + from;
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
        vWriteRange(w, from + i, from + i + 1, masked);
    }
}

/*
 * The masking walk. Each level is a range of the data walked with
 * iTlvNext; tag and length bytes are written as they are, values of the
 * secret objects masked, templates entered, 0x00 filler bytes stepped over.
 * When a level cannot be walked any further (malformed data, or data that
 * are not TLV coded at all), the rest of that level is written as it is
 * and the walk goes on in the enclosing level, whose framing was already
 * checked. Everything written "as it is" still passes the check for ASCII
 * track texts, which hides the track text of a purse card's
 * identification file and any other track text outside TLV objects.
 */
static void vWriteMasked(FILE *f, const uint8_t *bytes, int32_t count)
{
    MaskWriter w = {f, bytes, count, 0};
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
        const int iResult = iTlvNext(bytes, end, &levelOffset[depth], &item);
        if (iResult == 0) {
            /* A 0x00 filler byte between objects: written as it is, and the
             * walk goes on after it so that nothing behind it escapes. */
            vWriteRange(&w, written, levelOffset[depth] + 1, 0);
            levelOffset[depth]++;
            written = levelOffset[depth];
            continue;
        }
        if (iResult != 1) {
            vWriteRange(&w, written, end, 0);
            written = end;
            depth--;
            continue;
        }
        const int32_t valueEnd = item.valueOffset + item.valueLength;
        vWriteRange(&w, written, item.valueOffset, 0);
        written = item.valueOffset;
        if (iIsPanTag(item.tag)) {
            vWritePan(&w, item.valueOffset, item.valueLength);
        } else if (iIsSecretTag(item.tag)) {
            vWriteRange(&w, written, valueEnd, 1);
        } else if (item.constructed && item.valueLength > 0) {
            if (depth + 1 < MASK_DEPTH_MAX) {
                depth++;
                levelEnd[depth] = valueEnd;
                levelOffset[depth] = item.valueOffset;
                continue;
            }
            vWriteRange(&w, written, valueEnd, 1);
        } else {
            vWriteRange(&w, written, valueEnd, 0);
        }
        written = valueEnd;
    }
}

void vTraceHexMasked(const char *label, const uint8_t *bytes, int32_t count)
{
    vTraceHexParts(label, bytes, count, 0, count, TRACE_DATA_MASKED);
}

static int32_t iClampPart(int32_t value, int32_t limit)
{
    if (value < 0) {
        return 0;
    }
    return value < limit ? value : limit;
}

void vTraceHexParts(const char *label, const uint8_t *bytes, int32_t count, int32_t head,
                    int32_t dataLength, TraceDataForm form)
{
    FILE *f = pTraceOpen();
    if (f == nullptr) {
        return;
    }
    vWriteHexHeader(f, label);
    if (bytes != nullptr && count > 0) {
        const int32_t dataFrom = iClampPart(head, count);
        const int32_t dataTo = dataFrom + iClampPart(dataLength, count - dataFrom);
        vWriteBytes(f, bytes, 0, dataFrom, 0);
        if (form == TRACE_DATA_MASKED) {
            if (dataTo > dataFrom) {
                vWriteMasked(f, bytes + dataFrom, dataTo - dataFrom);
            }
        } else {
            vWriteBytes(f, bytes, dataFrom, dataTo, form == TRACE_DATA_HIDDEN);
        }
        vWriteBytes(f, bytes, dataTo, count, 0);
    }
    fclose(f);
}

/* Marker texts: eighteen '>' or '<', a blank and the export's name. */
static void vTraceMarker(char mark, const char *exportName)
{
    char text[18 + 1 + 64 + 1];
    memset(text, mark, 18);
    text[18] = ' ';
    snprintf(text + 19, sizeof(text) - 19, "%s", exportName != nullptr ? exportName : "");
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
