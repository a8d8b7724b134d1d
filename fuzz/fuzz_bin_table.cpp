/*
 * fuzz_bin_table.cpp - fuzz target for the BIN table file: the input is
 * the file named by [General] BINFile, loaded afresh each run and looked
 * up with PANs of every length up to six digits and more. Checks that a
 * loaded table holds at most its 20 rows; the sanitizers catch any read or
 * write outside a buffer.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "acquire/acquire.h"
#include "config/config.h"
#include "fuzz_files.h"

#define CHECK(condition)    \
    do {                    \
        if (!(condition)) { \
            abort();        \
        }                   \
    } while (0)

static void vSetUp(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    char ini[160];
    int n = snprintf(ini, sizeof ini, "[General]\nBINFile=%s/BIN.DAT\n", pszFuzzConfigDir());
    CHECK(n > 0 && (size_t)n < sizeof ini);
    vFuzzWriteFile("DEZIZI.INI", ini, (size_t)n);
    vLocateConfigFile();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 512)
        return 0;
    vSetUp();
    vFuzzWriteFile("BIN.DAT", data, size);
    g_binTable.count = -1;
    if (!iBinTableLoad())
        return 0;
    CHECK(g_binTable.count >= 0 && g_binTable.count <= BIN_ROWS_MAX);
    static const char *const pans[] = {"",       "4",      "40",     "401",
                                       "4012",   "40128",  "401288", "4012888888881881",
                                       "999999", "000000", "5A"};
    for (const char *pan : pans)
        (void)iBinLookup(pan);
    (void)iBinLookup(NULL);
    (void)uiBinCrc(data, (int32_t)size);
    return 0;
}
