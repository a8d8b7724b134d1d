/*
 * fuzz_card_answers.cpp - fuzz target for the EMV kernel's readers of card
 * and SAM answers: the payment system directory and the terminal's list
 * (application selection), FCI, GET PROCESSING OPTIONS answers, records,
 * the certificates of static data authentication, PIN try counter and
 * VERIFY status, GENERATE AC answers and the SAM's answers.
 *
 * The device exports are replaced by a scripted reader: every exchange on
 * either slot takes the next answer of the input. Input: one byte of
 * options, then answers, each one length byte and that many bytes (data and
 * status words). When the script runs out the reader reports a card error.
 *
 * The configuration holds CA keys with the exponent 1 and a modulus of
 * 0xFF bytes, so that "recovery" hands the certificate back unchanged and
 * the fuzzer reaches every check behind the RSA operations. The sanitizers
 * catch any read or write outside a buffer.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "acquire/acquire.h"
#include "config/config.h"
#include "device/device.h"
#include "emv/emv.h"
#include "frame/connection.h"
#include "padlink.h"
#include "platform/platform.h"
#include "purse/sam.h"

namespace
{

enum {
    OPT_T1 = 0x01,      /* the card runs T=1 */
    OPT_DATE = 0x02,    /* the caller gives a transaction date */
    OPT_ISO_SAM = 0x04, /* the SAM's answer to reset has 15 historical bytes */
    OPT_TIMEOUT = 0x08, /* a PIN-entry time-out in the record */
    OPT_SELECT = 0x10   /* application selection first; the high bits pick the menu item */
};

struct Script {
    const uint8_t *data;
    size_t size;
    size_t at;
    uint8_t options;
} g_script;

/* The next answer of the script: 1 with its bytes, 0 at the end. */
int iNextAnswer(const uint8_t **answer, int *length)
{
    if (g_script.at >= g_script.size)
        return 0;
    int n = g_script.data[g_script.at++];
    if ((size_t)n > g_script.size - g_script.at)
        n = (int)(g_script.size - g_script.at);
    *answer = g_script.data + g_script.at;
    *length = n;
    g_script.at += (size_t)n;
    return 1;
}

void vWriteConfig(void)
{
    static int written = 0;
    if (written)
        return;
    written = 1;
    char folder[] = "/tmp/fuzz_card_answersXXXXXX";
    if (mkdtemp(folder) == NULL)
        abort();
    setenv("PADLINK_CONFIG_DIR", folder, 1);
    char path[128];
    snprintf(path, sizeof path, "%s/DEZIZI.INI", folder);
    FILE *file = fopen(path, "w");
    if (file == NULL)
        abort();
    /* RID A0 00 00 09 99: index 01 with 128 bytes, 02 with 36, 03 with 20. */
    const int lengths[3] = {128, 36, 20};
    for (int k = 0; k < 3; k++) {
        fprintf(file, "[A000000999%02X]\nExp=01\n", k + 1);
        int left = lengths[k];
        for (int line = 0; left > 0; line++) {
            int n = left > 32 ? 32 : left;
            fprintf(file, "Mod%02d=", line);
            for (int i = 0; i < n; i++)
                fputs("FF", file);
            fputs("\n", file);
            left -= n;
        }
    }
    /* The terminal's applications: a credit row and a swipe-instead row. */
    fputs("[EMV]\nAID01=C,CREDITO,A0000009991010,0\nAID02=D,DEBITO,A0000009992020,1\n", file);
    fclose(file);
    vLocateConfigFile();
    vLoadSettings();
}

} // namespace

/* ---- the scripted reader in place of the device exports ----------------- */

/* Pauses after wrong-PIN screens cost nothing here. */
void vPlatSleep(uint32_t) {}

uint32_t ulPlatTicks(void)
{
    return 0;
}

uint32_t ulPlatCalendarSeconds(void)
{
    return 0;
}

int iConnectionIsOpen(void)
{
    return 1;
}

extern "C" ResultCode PP_STDCALL PP_iDisplay(const char *)
{
    return 0;
}

extern "C" ResultCode PP_STDCALL PP_iSCPower(int16_t slot, int16_t mode)
{
    (void)mode;
    return slot == 0 || slot == 1 ? 0 : PP_RC_INVALID_ARG;
}

extern "C" ResultCode PP_STDCALL PP_iSCGetCapabilities(int16_t slot, int16_t tag, uint16_t *length,
                                                       uint8_t *value)
{
    if (tag == PP_CAP_PROTOCOL) {
        value[0] = slot == 0 && (g_script.options & OPT_T1) ? 1 : 0;
        *length = 1;
        return 0;
    }
    if (tag == PP_CAP_HISTORICAL) {
        static const uint8_t iso[15] = {0x80, 0x31, 0x80, 0x65, 0xB0, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x83, 0x91, 0x00};
        int count = slot == 1 && (g_script.options & OPT_ISO_SAM) ? 15 : 12;
        memcpy(value, iso, (size_t)count);
        *length = (uint16_t)count;
        return 0;
    }
    *length = 0;
    return 0;
}

extern "C" ResultCode PP_STDCALL PP_iSCTransmit(int16_t slot, uint16_t commandLength,
                                                const uint8_t *command, uint16_t *responseLength,
                                                uint8_t *response)
{
    const uint8_t *answer;
    int length;

    if (slot < 0 || slot > 1 || commandLength < 4 || command == NULL || response == NULL)
        return PP_RC_INVALID_ARG;
    if (!iNextAnswer(&answer, &length))
        return PP_RC_CARD_ERROR;
    memcpy(response, answer, (size_t)length);
    *responseLength = (uint16_t)length;
    return 0;
}

int iMenuSelect(MenuItem *items, int16_t count, int16_t, PP_AbortCallback, uint8_t *identifier)
{
    if (items == NULL || count <= 0 || identifier == NULL)
        return PP_RC_INVALID_ARG;
    *identifier = items[(g_script.options >> 5) % count].identifier;
    return 0;
}

extern "C" ResultCode PP_STDCALL PP_iRemoveCard(const char *, int16_t)
{
    return 0;
}

int iPinpadVerifyPin(int slot, const char *, int16_t, const uint8_t header[4], uint8_t,
                     PP_AbortCallback, uint8_t sw[2])
{
    const uint8_t *answer;
    int length;

    if (slot != 0 || header == NULL)
        return PP_RC_INVALID_ARG;
    if (!iNextAnswer(&answer, &length))
        return PP_RC_CANCELLED;
    sw[0] = length > 0 ? answer[0] : 0x6F;
    sw[1] = length > 1 ? answer[1] : 0x00;
    return 0;
}

/* ---- the target --------------------------------------------------------- */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t aid[7] = {0xA0, 0x00, 0x00, 0x09, 0x99, 0x10, 0x10};
    /* Exact-size output buffers, so that a write past any is caught. */
    static char track1[80], track2[40], pan[21], name[31], discretionary[61];

    if (size < 1 || size > 8192)
        return 0;
    vWriteConfig();
    g_script.data = data + 1;
    g_script.size = size - 1;
    g_script.at = 0;
    g_script.options = data[0];
    g_samState.powered = 0;

    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = (g_script.options & OPT_TIMEOUT) ? 30 : 0;
    record.date = (g_script.options & OPT_DATE) ? "20261224" : NULL;
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;
    if (g_script.options & OPT_SELECT)
        iEmvProcessCard(&record);
    else
        iEmvTransactionFlow(&record, aid, (int16_t)sizeof aid);
    if (strnlen(track2, sizeof track2) == sizeof track2 || strnlen(pan, sizeof pan) == sizeof pan ||
        strnlen(name, sizeof name) == sizeof name ||
        strnlen(discretionary, sizeof discretionary) == sizeof discretionary)
        abort();
    if (g_staticAuthData.length > STATIC_AUTH_DATA_SIZE)
        abort();
    return 0;
}
