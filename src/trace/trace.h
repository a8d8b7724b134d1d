/*
 * trace.h - the optional diagnostic trace file. Each entry opens the file
 * for appending in text mode, writes and closes it again; with no file name
 * configured nothing happens.
 */
#ifndef PADLINK_TRACE_H
#define PADLINK_TRACE_H

#include <stdint.h>

/* The trace file of the connection ([Debug] FileName), cut to the room of
 * a configured path; empty: no trace. */
void vTraceUseFile(const char *name);

/* "\n\n%s" */
void vTraceText(const char *text);
/* " (%ld)" */
void vTraceNumber(int32_t number);
/* "\n%s >>" then " %02X" per byte */
void vTraceHex(const char *label, const uint8_t *bytes, int32_t count);
/* As vTraceHex, but the values of the card data objects that must never be
 * stored in the clear (track data and their chip equivalents, cardholder
 * name, the PAN beyond its first 6 and last 4 digits) are written as "**"
 * per byte, wherever they stand in the BER-TLV data, templates included. */
void vTraceHexMasked(const char *label, const uint8_t *bytes, int32_t count);

/* How vTraceHexParts writes the middle part of an entry. */
typedef enum TraceDataForm {
    TRACE_DATA_CLEAR,  /* as vTraceHex */
    TRACE_DATA_MASKED, /* as vTraceHexMasked */
    TRACE_DATA_HIDDEN  /* "**" per byte: only their count shows */
} TraceDataForm;

/* One hexadecimal entry in three parts: the first `head` bytes in the
 * clear, the next `dataLength` bytes as `form` says, the rest up to
 * `count` in the clear. Parts that reach beyond `count` are cut to it. */
void vTraceHexParts(const char *label, const uint8_t *bytes, int32_t count, int32_t head,
                    int32_t dataLength, TraceDataForm form);

/* Begin and end markers of a long export. */
void vTraceBegin(const char *exportName);
void vTraceEnd(const char *exportName, int32_t result);

#endif
