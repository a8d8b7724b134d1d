/*
 * fuzz_card_answers.cpp - fuzz target for the EMV kernel's readers of card
 * and SAM answers: the payment system directory and the terminal's list
 * (application selection), FCI, GET PROCESSING OPTIONS answers, records,
 * the certificates of static data authentication, PIN try counter and
 * VERIFY status, GENERATE AC answers and the SAM's answers; then the
 * completion with the host's answer: the completion record's fields and
 * issuer scripts, and the card's answers to issuer authentication, the
 * scripts and the second GENERATE AC.
 *
 * The device exports are replaced by the scripted reader
 * (scripted_reader.h): every exchange on either slot takes the next answer
 * of the input. Input: one byte of options, then answers, each one length
 * byte and that many bytes (data and status words). The entry that follows
 * the answers the flow took, when there is one, is the host's answer for
 * PP_iFinishChip (see vFinishFromScript), and the entries after it answer
 * the completion's commands.
 *
 * The configuration holds CA keys with the exponent 1 and a modulus of
 * 0xFF bytes, so that "recovery" hands the certificate back unchanged and
 * the fuzzer reaches every check behind the RSA operations. The sanitizers
 * catch any read or write outside a buffer.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acquire/acquire.h"
#include "acquire/transaction.h"
#include "config/config.h"
#include "emv/emv.h"
#include "padlink.h"
#include "sam/sam.h"
#include "scripted_reader.h"

namespace
{

enum {
    OPT_T1 = 0x01,      /* the card runs T=1 */
    OPT_DATE = 0x02,    /* the caller gives a transaction date */
    OPT_ISO_SAM = 0x04, /* the SAM's answer to reset has 15 historical bytes */
    OPT_TIMEOUT = 0x08, /* a PIN-entry time-out in the record */
    OPT_SELECT = 0x10   /* application selection first; the high bits pick the menu item */
};

/* Appends formatted text to the configuration being built. */
void vAppend(char *text, size_t size, size_t *used, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + *used, size - *used, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= size - *used)
        abort();
    *used += (size_t)n;
}

void vWriteConfig(void)
{
    static int written = 0;
    if (written)
        return;
    written = 1;
    static char text[4096];
    size_t used = 0;
    /* RID A0 00 00 09 99: index 01 with 128 bytes, 02 with 36, 03 with 20. */
    const int lengths[3] = {128, 36, 20};
    for (int k = 0; k < 3; k++) {
        vAppend(text, sizeof text, &used, "[A000000999%02X]\nExp=01\n", k + 1);
        int left = lengths[k];
        for (int line = 0; left > 0; line++) {
            int n = left > 32 ? 32 : left;
            vAppend(text, sizeof text, &used, "Mod%02d=", line);
            for (int i = 0; i < n; i++)
                vAppend(text, sizeof text, &used, "FF");
            vAppend(text, sizeof text, &used, "\n");
            left -= n;
        }
    }
    /* The terminal's applications: a credit row and a swipe-instead row. */
    vAppend(text, sizeof text, &used,
            "[EMV]\nAID01=C,CREDITO,A0000009991010,0\nAID02=D,DEBITO,A0000009992020,1\n");
    vFuzzWriteFile("DEZIZI.INI", text, used);
    vLocateConfigFile();
    vLoadSettings();
}

/* Host entry: flags (bits 0-1 the host outcome, 3 included; 0x04 the
 * card gone from the reader; 0x08 no buffer for the script results), two
 * characters of response code, the size of the script results buffer, the
 * issuer authentication data's length (not capped: a length over the
 * field's size must be refused) and up to 16 of its bytes, then the
 * scripts to the end of the entry. */
enum {
    HOST_OUTCOME_MASK = 0x03,
    HOST_CARD_GONE = 0x04,
    HOST_NO_RESULTS_BUFFER = 0x08,
    HOST_HEADER = 5
};

void vFinishFromScript(void)
{
    const uint8_t *entry;
    int length;

    if (!iFuzzNextAnswer(&entry, &length) || length < HOST_HEADER)
        return;
    ChipCompletionRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_CHIP_COMPLETION_TAG;
    record.hostOutcome = entry[0] & HOST_OUTCOME_MASK;
    g_fuzzReader.cardGone = (entry[0] & HOST_CARD_GONE) != 0;
    memcpy(record.responseCode, entry + 1, 2);
    const uint16_t resultsSize = entry[3];
    record.issuerAuthLength = entry[4];
    int at = HOST_HEADER;
    int auth =
        record.issuerAuthLength < PP_ISSUER_AUTH_MAX ? record.issuerAuthLength : PP_ISSUER_AUTH_MAX;
    if (auth > length - at)
        auth = length - at;
    memcpy(record.issuerAuth, entry + at, (size_t)auth);
    at += auth;
    /* Exact-size copies, so that a read past the scripts or a write past
     * the results buffer is caught. */
    const size_t scriptsLength = (size_t)(length - at);
    uint8_t *scripts = (uint8_t *)malloc(scriptsLength ? scriptsLength : 1);
    uint8_t *results = (uint8_t *)malloc(resultsSize ? resultsSize : 1);
    if (scripts == nullptr || results == nullptr)
        abort();
    memcpy(scripts, entry + at, scriptsLength);
    record.scripts = scripts;
    record.scriptsLength = (uint16_t)scriptsLength;
    record.scriptResults = (entry[0] & HOST_NO_RESULTS_BUFFER) ? nullptr : results;
    record.scriptResultsSize = resultsSize;

    (void)PP_iFinishChip(&record);
    if (record.scriptResults != nullptr && record.scriptResultsLength > resultsSize)
        abort();
    if (g_emvStore.length < 0 || g_emvStore.length > EMV_STORE_SIZE)
        abort();
    free(scripts);
    free(results);
}

} // namespace

/* ---- the target --------------------------------------------------------- */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t aid[7] = {0xA0, 0x00, 0x00, 0x09, 0x99, 0x10, 0x10};
    /* Exact-size output buffers, so that a write past any is caught. */
    static char track1[80], track2[40], pan[21], name[31], discretionary[61];

    if (size < 1 || size > 8192)
        return 0;
    vWriteConfig();
    const uint8_t options = data[0];
    vFuzzReaderStart(data + 1, size - 1);
    g_fuzzReader.cardT1 = (options & OPT_T1) != 0;
    g_fuzzReader.isoSam = (options & OPT_ISO_SAM) != 0;
    g_fuzzReader.menuPick = (uint8_t)(options >> 5);
    g_samState.powered = 0;
    /* Each input is a new card transaction, as at the start of PP_iGetCard. */
    vEmvDataWipe(g_cardTransaction.emv);

    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = (options & OPT_TIMEOUT) ? 30 : 0;
    record.date = (options & OPT_DATE) ? "20261224" : NULL;
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;
    if (options & OPT_SELECT)
        iEmvProcessCard(&record);
    else
        iEmvTransactionFlow(&record, aid, (int16_t)sizeof aid);
    if (strnlen(track2, sizeof track2) == sizeof track2 || strnlen(pan, sizeof pan) == sizeof pan ||
        strnlen(name, sizeof name) == sizeof name ||
        strnlen(discretionary, sizeof discretionary) == sizeof discretionary)
        abort();
    if (g_staticAuthData.length > STATIC_AUTH_DATA_SIZE)
        abort();
    vFinishFromScript();
    return 0;
}
