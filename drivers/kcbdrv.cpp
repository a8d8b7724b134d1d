/*
 * kcbdrv.cpp - a substitute purse parameter driver, for running the library
 * and its tests without the host's own driver.
 *
 * It exports the eighteen KCB_ entry points the library looks up. Two of
 * them do work: KCB_iReadParameter hands out records and KCB_iGetMode the
 * record layout mode, both read from a plain text file named by the
 * environment variable KCBDRV_RECORDS (format in drivers/README.md). The
 * file is read anew at every call, so it can be changed while the driver
 * is loaded. The other sixteen take no arguments and always fail.
 *
 * Built for Linux in three variants: complete, without KCB_iReadParameter
 * and without KCB_iGetMode, so that a driver with a missing entry point can
 * be tested. The Windows build is the complete one, with stdcall entry
 * points exported under their plain names (kcbdrv.def).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define KCB_API extern "C"
#define KCB_CALL __stdcall
#else
#define KCB_API extern "C" __attribute__((visibility("default")))
#define KCB_CALL
#endif

namespace
{

/* Results of KCB_iReadParameter other than 0. */
enum {
    KCBDRV_NO_RECORD = 1,    /* no line for this kind and key */
    KCBDRV_NO_FILE = 2,      /* KCBDRV_RECORDS unset, or the file unreadable */
    KCBDRV_TOO_LONG = 3,     /* the record does not fit the caller's buffer */
    KCBDRV_BAD_ARGUMENT = 4, /* no buffer, or a size below 1 */
    KCBDRV_UNSUPPORTED = -1  /* the entry points that are never called */
};

const char kRecordsVariable[] = "KCBDRV_RECORDS";
/* Kinds with one record per key; the others have a single record. */
const char kKeyedKinds[] = "NW";
const char kModeSetting[] = "@MODE=";
/* Longest line taken, line end excluded; longer lines are skipped. */
const size_t kLineMax = 500;
/* The line, a carriage return before its line feed, and a NUL. */
const size_t kLineBufferSize = kLineMax + 2;

FILE *pfOpenRecords(void)
{
    const char *path = getenv(kRecordsVariable);
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    return fopen(path, "rb");
}

/* Next line of the file without its line end ("\n" or "\r\n"): 1 with
 * the line in line[kLineBufferSize], 0 at the end of the file. A line too
 * long, or holding a NUL byte, comes back empty, so it is skipped like a
 * blank one. */
int iNextLine(FILE *file, char *line)
{
    size_t length = 0;
    int tooLong = 0;
    int c = fgetc(file);
    if (c == EOF)
        return 0;
    for (; c != EOF && c != '\n'; c = fgetc(file)) {
        if (length < kLineBufferSize - 1)
            line[length++] = (char)c;
        else
            tooLong = 1;
    }
    if (length > 0 && line[length - 1] == '\r')
        length--;
    line[length] = '\0';
    if (tooLong || length > kLineMax || memchr(line, '\0', length) != nullptr)
        line[0] = '\0';
    return 1;
}

#ifndef KCBDRV_NO_READ
int iIsKeyed(char kind)
{
    return kind != '\0' && strchr(kKeyedKinds, kind) != nullptr;
}

/* Record text of a line for kind and key, or null when it holds another. */
const char *pszRecordOf(const char *line, char kind, char key)
{
    if (line[0] == '\0' || line[0] == '#' || line[0] == '@' || line[0] != kind)
        return nullptr;
    if (!iIsKeyed(kind))
        return key == '\0' ? line + 1 : nullptr;
    if (key == '\0' || line[1] != key)
        return nullptr;
    return line + 2;
}
#endif

#ifndef KCBDRV_NO_MODE
/* Leading decimal digits of text (0 when there are none), kept in 16 bits. */
int16_t iDecimal(const char *text)
{
    int32_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = (value * 10 + (*text - '0')) & 0x7FFF;
    return (int16_t)value;
}
#endif

} // namespace

#ifndef KCBDRV_NO_READ
KCB_API int16_t KCB_CALL KCB_iReadParameter(char kind, char key, int16_t size, char *buffer)
{
    if (buffer == nullptr || size < 1)
        return KCBDRV_BAD_ARGUMENT;
    buffer[0] = '\0';
    FILE *file = pfOpenRecords();
    if (file == nullptr)
        return KCBDRV_NO_FILE;
    char line[kLineBufferSize];
    int result = KCBDRV_NO_RECORD;
    while (iNextLine(file, line)) {
        const char *record = pszRecordOf(line, kind, key);
        if (record == nullptr)
            continue;
        size_t length = strlen(record);
        if (length >= (size_t)size) {
            result = KCBDRV_TOO_LONG;
        } else {
            memcpy(buffer, record, length + 1);
            result = 0;
        }
        break;
    }
    fclose(file);
    return (int16_t)result;
}
#endif

#ifndef KCBDRV_NO_MODE
KCB_API int16_t KCB_CALL KCB_iGetMode(void)
{
    FILE *file = pfOpenRecords();
    if (file == nullptr)
        return 0;
    char line[kLineBufferSize];
    int16_t mode = 0;
    const size_t settingLength = sizeof kModeSetting - 1;
    while (iNextLine(file, line)) {
        if (strncmp(line, kModeSetting, settingLength) == 0) {
            mode = iDecimal(line + settingLength);
            break;
        }
    }
    fclose(file);
    return mode;
}
#endif

/* Looked up by the library and never called. */
#define KCBDRV_UNUSED_ENTRY(name)       \
    KCB_API int16_t KCB_CALL name(void) \
    {                                   \
        return KCBDRV_UNSUPPORTED;      \
    }

KCBDRV_UNUSED_ENTRY(KCB_iWriteParameter)
KCBDRV_UNUSED_ENTRY(KCB_iClearParameters)
KCBDRV_UNUSED_ENTRY(KCB_iReadParamOper)
KCBDRV_UNUSED_ENTRY(KCB_iChangeParamOper)
KCBDRV_UNUSED_ENTRY(KCB_iBlackListClear)
KCBDRV_UNUSED_ENTRY(KCB_iBlackListInsert)
KCBDRV_UNUSED_ENTRY(KCB_iBlackListRemove)
KCBDRV_UNUSED_ENTRY(KCB_iBlackListSearch)
KCBDRV_UNUSED_ENTRY(KCB_iBlackListInfo)
KCBDRV_UNUSED_ENTRY(KCB_iBatchClear)
KCBDRV_UNUSED_ENTRY(KCB_iBatchStore)
KCBDRV_UNUSED_ENTRY(KCB_iBatchRetrieve)
KCBDRV_UNUSED_ENTRY(KCB_iBatchInfo)
KCBDRV_UNUSED_ENTRY(KCB_iBatchNextTrNo)
KCBDRV_UNUSED_ENTRY(KCB_iBatchClose)
KCBDRV_UNUSED_ENTRY(KCB_iBatchOpen)
