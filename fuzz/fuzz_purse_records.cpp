/*
 * fuzz_purse_records.cpp - fuzz target for the purse parameter records of
 * the driver: the purse product and card-range parsers in both layouts on
 * buffers of their read sizes (a record that fills its buffer has no NUL),
 * the card-range match, the amount text of the amount format record, and
 * the card-range search and a purse card's recognition with the records
 * served by the in-process driver.
 *
 * Input: one byte of options, then the records in the substitute driver's
 * file format; a NUL byte ends them, and what follows is a script of card
 * and SAM answers for a recognition (the first answer the card's
 * historical bytes).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "acquire/acquire.h"
#include "config/config.h"
#include "driver_standin.h"
#include "padlink.h"
#include "purse/params.h"
#include "purse/purse.h"
#include "sam/sam.h"
#include "scripted_reader.h"

#define CHECK(condition)    \
    do {                    \
        if (!(condition)) { \
            abort();        \
        }                   \
    } while (0)

namespace
{

enum {
    OPT_EXTENDED = 0x01,     /* parse in the extended layouts */
    OPT_UNTERMINATED = 0x02, /* the driver fills a buffer too small without a NUL */
    OPT_SYMBOL = 0x04        /* amount texts with the currency symbol */
};

const char *const kPans[] = {"9900120000000001", "9901990000000000001", "999999", ""};
const char *const kServiceCodes[] = {"201", "601", NULL};

void vSetUp(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    static const char ini[] = "[EMV]\nAID01=C,CREDITO,A0000009991010,0\n";
    vFuzzWriteFile("DEZIZI.INI", ini, sizeof ini - 1);
    vFuzzDriverInstall();
    vLocateConfigFile();
    vLoadSettings();
}

/* An exact-size heap copy of line[0..n) in a record buffer of size bytes:
 * NUL-terminated when it fits, else cut to fill the buffer. */
char *pszRecordBuffer(const char *line, size_t n, size_t size)
{
    char *buffer = (char *)malloc(size);
    memset(buffer, 0, size);
    memcpy(buffer, line, n < size ? n : size);
    return buffer;
}

void vCheckRange(const CardRange *range)
{
    CHECK(range->serviceCodeCount <= CARD_RANGE_SERVICE_CODES);
    CHECK(range->prefixCount <= CARD_RANGE_PREFIXES);
}

void vParseLine(const char *line, size_t n, int mode, int withSymbol)
{
    char *product = pszRecordBuffer(line, n, PURSE_PRODUCT_SIZE);
    PurseProduct parsed;
    memset(&parsed, 0, sizeof parsed);
    if (iParsePurseProductIn(product, mode, &parsed) == 0)
        CHECK(strnlen(parsed.label, sizeof parsed.label) < sizeof parsed.label);
    (void)iParsePurseProductIn(product, mode, NULL);
    free(product);

    char *rangeText = pszRecordBuffer(line, n, PURSE_RANGE_SIZE);
    CardRange range;
    if (iParseCardRangeIn(rangeText, mode, &range) == 0) {
        vCheckRange(&range);
        for (const char *pan : kPans)
            for (const char *serviceCode : kServiceCodes)
                (void)iCardRangeMatches(&range, mode, pan, serviceCode, 986);
    }
    free(rangeText);

    char *format = pszRecordBuffer(line, n, PURSE_FORMAT_SIZE);
    static const uint32_t amounts[] = {0, 1, 99, 100, 123456, 4294967295u};
    static const int32_t lengths[] = {1, 2, 8, 24};
    for (uint32_t amount : amounts) {
        for (int32_t length : lengths) {
            char *out = (char *)malloc((size_t)length);
            vFormatPurseAmount(format, withSymbol, amount, length, out);
            CHECK(strnlen(out, (size_t)length) < (size_t)length);
            free(out);
        }
    }
    free(format);
}

/* A recognition of a purse card with the records served by the driver. */
void vRecognize(const uint8_t *script, size_t size)
{
    static char track1[80], track2[40], pan[21], name[31], discretionary[61];
    vFuzzReaderStart(script, size);
    vFuzzTakeCardHistorical();
    g_samState.powered = 0;
    g_purseTransaction.samProfileCache = 0xFF;
    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.date = "20261224";
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;
    vPurseStateClear(&g_purseTransaction);
    (void)iChipCardAcquire(&record);
    CHECK(strnlen(pan, sizeof pan) < sizeof pan);
    CHECK(strnlen(name, sizeof name) < sizeof name);
    CHECK(strnlen(g_purseTransaction.state.amountFormat,
                  sizeof g_purseTransaction.state.amountFormat) <
          sizeof g_purseTransaction.state.amountFormat);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    vSetUp();
    const uint8_t options = data[0];
    const char *text = (const char *)data + 1;
    size_t length = size - 1;
    const uint8_t *script = NULL;
    size_t scriptSize = 0;
    const char *nul = (const char *)memchr(text, '\0', length);
    if (nul != NULL) {
        script = (const uint8_t *)nul + 1;
        scriptSize = length - (size_t)(nul + 1 - text);
        length = (size_t)(nul - text);
    }
    const int mode = (options & OPT_EXTENDED) ? 1 : 0;

    const char *at = text;
    const char *end = text + length;
    while (at < end) {
        const char *stop = (const char *)memchr(at, '\n', (size_t)(end - at));
        if (stop == NULL)
            stop = end;
        /* Each line as a record, and without the kind and key letters the
         * substitute driver's file puts before it. */
        size_t n = (size_t)(stop - at);
        vParseLine(at, n, mode, (options & OPT_SYMBOL) != 0);
        if (n > 2)
            vParseLine(at + 2, n - 2, mode, (options & OPT_SYMBOL) != 0);
        at = stop + 1;
    }

    vFuzzDriverRecords(text, length, (options & OPT_UNTERMINATED) != 0);
    for (const char *pan : kPans) {
        char key = 0;
        uint16_t rangeCode = 0;
        (void)iMatchCardRange(pan, "201", 986, &key, &rangeCode);
    }
    if (script != NULL)
        vRecognize(script, scriptSize);
    return 0;
}
