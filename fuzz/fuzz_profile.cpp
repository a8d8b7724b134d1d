/*
 * fuzz_profile.cpp - fuzz target for the profile (INI) reader and the
 * settings read from it: the input is DEZIZI.INI, read by the settings,
 * the PIN pad settings, the terminal application table and the CA key
 * lookup, and by direct lookups into exact-size buffers. Checks that every
 * text setting ends inside its buffer and that the table and keys keep
 * their bounds; the sanitizers catch any read or write outside a buffer.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config/config.h"
#include "platform/platform.h"
#include "fuzz_files.h"

#define CHECK(condition)    \
    do {                    \
        if (!(condition)) { \
            abort();        \
        }                   \
    } while (0)

static void vCheckText(const char *text, size_t size)
{
    CHECK(strnlen(text, size) < size);
}

static void vLookups(void)
{
    static const char *const pairs[][2] = {{"General", "BINFile"},  {"EMV", "AID01"},
                                           {"PINPAD", "Device"},    {"Debug", "FileName"},
                                           {"A000000999", "Mod00"}, {"", ""}};
    static const uint32_t sizes[] = {1, 2, 16, 300};
    for (const auto &pair : pairs) {
        for (uint32_t size : sizes) {
            char *out = (char *)malloc(size);
            uint32_t n =
                ulPlatProfileString(pair[0], pair[1], "default", out, size, CONFIG_FILE_NAME);
            CHECK(n < size && strnlen(out, size) == n);
            free(out);
        }
        (void)lPlatProfileInt(pair[0], pair[1], -7, CONFIG_FILE_NAME);
    }
}

static void vCapks(void)
{
    static const uint8_t rids[][5] = {{0xA0, 0x00, 0x00, 0x09, 0x99},
                                      {0xA0, 0x00, 0x00, 0x00, 0x04}};
    for (const auto &rid : rids) {
        for (int index = 0; index < 4; index++) {
            uint8_t *modulus = (uint8_t *)malloc(248);
            uint8_t *exponent = (uint8_t *)malloc(3);
            uint16_t modulusLength = 0;
            uint16_t exponentLength = 0;
            if (iReadCapk(rid, (uint8_t)index, modulus, &modulusLength, exponent,
                          &exponentLength)) {
                CHECK(modulusLength <= 248 && exponentLength <= 3);
            }
            free(modulus);
            free(exponent);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    pszFuzzConfigDir();
    vFuzzWriteFile(CONFIG_FILE_NAME, data, size);
    vLocateConfigFile();
    vReadTraceSetting();
    vCheckText(g_settings.traceFile, sizeof g_settings.traceFile);
    /* The trace is never written where the input names. */
    g_settings.traceFile[0] = '\0';
    vReadPinpadSettings();
    vCheckText(g_settings.device, sizeof g_settings.device);
    vLoadSettings();
    vCheckText(g_settings.hwLib, sizeof g_settings.hwLib);
    vCheckText(g_settings.binFile, sizeof g_settings.binFile);
    CHECK(g_appTable.count <= APP_TABLE_MAX);
    for (int i = 0; i < g_appTable.count; i++) {
        CHECK(g_appTable.rows[i].aidLength <= sizeof g_appTable.rows[i].aid);
        vCheckText(g_appTable.rows[i].label, sizeof g_appTable.rows[i].label);
    }
    g_settings.traceFile[0] = '\0';
    vLookups();
    vCapks();
    return 0;
}
