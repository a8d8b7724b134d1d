/*
 * driver_standin.h - an in-process purse parameter driver for the fuzz
 * targets: the library loader's stand-ins hand the library a driver whose
 * records come from a text in memory, in the substitute driver's record
 * file format (a line per record: the kind letter, for the kinds N and W
 * the key, then the record text; "@MODE=n" sets the layout mode).
 */
#ifndef PADLINK_FUZZ_DRIVER_STANDIN_H
#define PADLINK_FUZZ_DRIVER_STANDIN_H

#include <stddef.h>

/* Serves the records of text[0..length), which must outlive their use.
 * With unterminated set, a record longer than the caller's buffer fills
 * it without a NUL, as a careless driver would, instead of failing. */
void vFuzzDriverRecords(const char *text, size_t length, int unterminated);
/* Writes DEDOVADI.INI naming the driver, so that the library loads it. */
void vFuzzDriverInstall(void);

#endif
