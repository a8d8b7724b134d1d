/*
 * scripted_reader.h - the scripted PIN pad of the fuzz targets that drive
 * whole card flows: the device exports and the PIN pad's menu, VERIFY and
 * key waits are replaced by stand-ins, and the card reader installed on
 * the card channel answers every exchange on either slot with the next
 * answer of the fuzzer's input (one length byte, then that many bytes).
 * When the script runs out the reader reports a card error.
 */
#ifndef PADLINK_FUZZ_SCRIPTED_READER_H
#define PADLINK_FUZZ_SCRIPTED_READER_H

#include <stddef.h>
#include <stdint.h>

#include "fuzz_files.h"

typedef struct FuzzReader {
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t cardT1;             /* the card in slot 0 runs T=1 */
    uint8_t isoSam;             /* the SAM's answer to reset has 15 historical bytes */
    uint8_t menuPick;           /* the menu item the cardholder picks, modulo the count */
    uint8_t cardHistorical[15]; /* slot 0's historical bytes */
    uint8_t cardHistoricalCount;
    uint8_t cardGone; /* the reader finds no card in slot 0 */
} FuzzReader;

extern FuzzReader g_fuzzReader;

/* Starts a script over data[0..size) and installs its card reader. */
void vFuzzReaderStart(const uint8_t *data, size_t size);
/* The next answer of the script: 1 with its bytes, 0 at the end. */
int iFuzzNextAnswer(const uint8_t **answer, int *length);
/* The next answer taken as slot 0's historical bytes (at most 15). */
void vFuzzTakeCardHistorical(void);

#endif
