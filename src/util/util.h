/*
 * util.h - small pure helpers shared by the whole library: the BER-TLV
 * walker and search, number, BCD, hexadecimal and date conversions, and the
 * splitting of magnetic track texts, and the wiping of card data from
 * memory. None keeps state or allocates.
 */
#ifndef PADLINK_UTIL_H
#define PADLINK_UTIL_H

#include <stddef.h>
#include <stdint.h>

/* ---- BER-TLV ------------------------------------------------------------ */

/* One object met by the walker. */
typedef struct TlvItem {
    uint16_t tag;         /* one byte tag, or first byte * 256 + second */
    int constructed;      /* 1 when bit 0x20 of the first tag byte is set */
    int32_t headerOffset; /* offset of the first tag byte in the data */
    int32_t valueOffset;  /* offset of the first value byte */
    int32_t valueLength;
} TlvItem;

/*
 * Reads the tag at *offset of data[0..length) (one byte, or two when the
 * first has its low five bits set) and advances *offset past it: 1 with
 * *tag set (when given), 0 at the end, -1 when the tag is cut short. Every
 * tag the library reads, in objects, DOLs or lists of tags, goes through it.
 */
int iTlvReadTag(const uint8_t *data, int32_t length, int32_t *offset, uint16_t *tag);

/*
 * The one BER-TLV walker: reads the object at *offset of data[0..length)
 * and advances *offset past it. Returns 1 with *item filled, 0 at a clean
 * end (offset at the end, or a 0x00 tag byte), -1 when the data are
 * malformed (a tag, length or value that runs past the end, or a length
 * field of more than four bytes). Never reads outside the data.
 */
int iTlvNext(const uint8_t *data, int32_t length, int32_t *offset, TlvItem *item);

/* Search of one level by tag and occurrence: 1 found, 0 not found. When not
 * found *valueLength is 0 after a clean end, -1 when malformed. Either
 * output may be null. */
int iTlvFind(uint16_t tag, int occurrence, int32_t length, const uint8_t *data,
             int16_t *valueLength, const uint8_t **value);

/* Writes one object at out[*used] (tag, a length of one byte, or 0x81 and
 * one above 127, the value) and advances *used past it; out null only
 * counts. 1 written; 0 when it does not fit in size bytes (nothing
 * written); -1 a value length outside 0 to 255, or a value missing. */
int iTlvPut(uint16_t tag, int32_t valueLength, const uint8_t *value, int32_t size, int32_t *used,
            uint8_t *out);

/* ---- numbers and text --------------------------------------------------- */

uint32_t ulDigitsToNum(const char *text, int32_t count);
int iDigitsToNum(const char *text, int32_t count, uint32_t *value);
void vNumToDigits(uint32_t value, int base, int width, char *out);
int iHexToWord(const char *text, int32_t count, uint16_t *value);
void vHexToBin(uint8_t *out, const char *text, int32_t byteCount);
void vBinToHex(char *out, const uint8_t *bytes, int32_t byteCount);
void vNumToBcd(uint8_t *out, uint32_t value, int byteCount);
uint32_t ulBcdToNum(const uint8_t *bytes, int32_t byteCount);
int iBcdByteToNum(uint8_t byte);
void vDigitsToBcd(uint8_t *out, const char *text, int32_t byteCount, int32_t charCount,
                  uint8_t fillNibble);
enum { BCD_BLANK_NON_DIGIT = 1, BCD_SKIP_F = 2, BCD_NO_NUL = 4, BCD_START_LOW = 8 };
int iBcdToAscii(char *out, const uint8_t *packed, int32_t nibbleCount, int options);
int iIsPrintable(const char *text, int32_t count);
int iBitsIntersect(const uint8_t *a, const uint8_t *b, int32_t count);

/* ---- dates -------------------------------------------------------------- */

#define DATE_INVALID 0xFFFFFFFFu
uint32_t ulDateToSeconds(const char *text, const char *format, int endOfPeriod);
uint32_t ulDateFieldsToSeconds(int yearOffset, int month, int day, int hour, int minute,
                               int second);
int iIsDateAfter(const char *dateA, const char *formatA, const char *dateB, const char *formatB,
                 int graceDays);
/* Seconds since 1970 as "YYYY-MM-DD hh:mm:ss", cut to size - 1 characters. */
void vSecondsToDateText(uint32_t seconds, char *out, uint32_t size);

/* ---- track texts -------------------------------------------------------- */

void vStripTrackSentinels(char *text);
int iParseTrack1(const char *track1, char *pan, int panSize, char *name, int nameSize, char *expiry,
                 char *serviceCode);

/* ---- memory ------------------------------------------------------------- */

/* Zeroes count bytes through a volatile pointer, so that the compiler
 * cannot drop the stores as dead: for card data that must not outlive its
 * use. */
void vWipe(void *bytes, size_t count);

#endif
