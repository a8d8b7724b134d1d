/*
 * config.cpp - the library's settings from the profile file DEZIZI.INI:
 * where the file is, the [Debug], [General], [EMV] and [PINPAD] keys, the
 * terminal application table and the certification authority public keys.
 * Reading never fails: a missing file or key gives the default, values out
 * of range are clamped and malformed rows skipped.
 */
#include "config/config.h"

#include "platform/platform.h"
#include "util/util.h"

#include <stdio.h>
#include <string.h>

Settings g_settings;
AppTable g_appTable;

#ifdef _WIN32
static const char s_localPath[] = CONFIG_LOCAL_PATH;
#else
static const char s_localPath[] = "./" CONFIG_FILE_NAME;
#endif

/* Once a local file has been seen it stays in use while the library is
 * loaded, even if it disappears later. */
static int s_localFound = 0;

/* The text flags are read with room for 5 characters. */
#define FLAG_TEXT_SIZE 6
/* [EMV] Country: up to 5 characters. */
#define COUNTRY_TEXT_SIZE 6
/* [EMV] AIDnn: up to 99 characters. */
#define AID_TEXT_SIZE 100
#define AID_LABEL_MAX 14
#define AID_BYTES_MIN 5
#define AID_BYTES_MAX 16
/* Highest AIDnn / Modnn key number tried; the table and the modulus fill up
 * long before in any real file, this only bounds a hostile one. */
#define KEY_NUMBER_MAX 999
/* CAPK values: 64 hexadecimal characters each, a modulus of 248 bytes. */
#define CAPK_TEXT_SIZE 65
#define CAPK_MODULUS_MAX 248
#define CAPK_EXPONENT_MAX 3

const char *pszConfigFile(void)
{
    return s_localFound ? s_localPath : CONFIG_FILE_NAME;
}

void vLocateConfigFile(void)
{
    if (!s_localFound && iPlatFileExists(s_localPath)) {
        s_localFound = 1;
    }
}

static void vReadText(const char *section, const char *key, const char *defaultValue, char *out,
                      uint32_t size)
{
    ulPlatProfileString(section, key, defaultValue, out, size, pszConfigFile());
}

void vReadTraceSetting(void)
{
    vLocateConfigFile();
    vReadText("Debug", "FileName", "", g_settings.traceFile, sizeof(g_settings.traceFile));
}

/* VerifyExp, DebConf, DebPIN: off only when the first character is '0'. */
static uint16_t uiReadFlag(const char *key)
{
    char text[FLAG_TEXT_SIZE];
    vReadText("General", key, "1", text, sizeof(text));
    return text[0] == '0' ? 0 : 1;
}

static uint16_t uiReadKvp(void)
{
    char text[FLAG_TEXT_SIZE];
    vReadText("General", "KVP", "0", text, sizeof(text));
    switch (text[0]) {
    case '0':
        return 0;
    case '1':
        return 1;
    case '2':
        return 2;
    default:
        return 1;
    }
}

static void vReadCountry(void)
{
    char text[COUNTRY_TEXT_SIZE];
    vReadText("EMV", "Country", "076", text, sizeof(text));
    /* Non-digits count as 0; four digits survive in the two BCD bytes. */
    vNumToBcd(g_settings.countryCode, ulDigitsToNum(text, -1), 2);
}

static void vSetRow(AidEntry *row, uint8_t kind, const uint8_t *aid, uint8_t aidLength,
                    const char *label, uint8_t swipeInstead)
{
    memset(row, 0, sizeof(*row));
    row->kind = kind;
    memcpy(row->aid, aid, aidLength);
    row->aidLength = aidLength;
    snprintf(row->label, sizeof(row->label), "%s", label);
    row->swipeInstead = swipeInstead;
}

static void vInstallBuiltInRows(void)
{
    static const uint8_t credit[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
    static const uint8_t debit[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x20, 0x10};
    static const uint8_t amex[] = {0xA0, 0x00, 0x00, 0x00, 0x25};
    static const uint8_t meal[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x02, 0x03};
    static const uint8_t food[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x02, 0x02};

    memset(&g_appTable, 0, sizeof(g_appTable));
    vSetRow(&g_appTable.rows[0], 'C', credit, sizeof(credit), "KOMA", 0);
    vSetRow(&g_appTable.rows[1], 'D', debit, sizeof(debit), "KOMA ELECTRON", 0);
    vSetRow(&g_appTable.rows[2], 'C', amex, sizeof(amex), "AMEX", 1);
    vSetRow(&g_appTable.rows[3], 'D', meal, sizeof(meal), "VALE REFEICAO", 0);
    vSetRow(&g_appTable.rows[4], 'D', food, sizeof(food), "VALE ALIMENTACAO", 0);
    g_appTable.count = 5;
}

/* Next comma-separated field of text from *pos: a run of commas is one
 * separator and leading commas are skipped. Returns the field's length
 * (0 when there is none) and sets *start. */
static int32_t iNextField(const char *text, int32_t *pos, int32_t *start)
{
    int32_t i = *pos;
    while (text[i] == ',') {
        i++;
    }
    *start = i;
    while (text[i] != '\0' && text[i] != ',') {
        i++;
    }
    *pos = i;
    return i - *start;
}

int iParseAidRow(const char *value, AidEntry *row)
{
    int32_t pos = 0, start = 0, length;
    AidEntry parsed;

    if (value == nullptr || row == nullptr) {
        return 0;
    }
    memset(&parsed, 0, sizeof(parsed));

    length = iNextField(value, &pos, &start);
    if (length == 0) {
        return 0;
    }
    parsed.kind = (uint8_t)value[start];

    length = iNextField(value, &pos, &start);
    if (length == 0 || length > AID_LABEL_MAX) {
        return 0;
    }
    memcpy(parsed.label, value + start, (size_t)length);
    parsed.label[length] = '\0';

    length = iNextField(value, &pos, &start);
    const int32_t aidBytes = length / 2;
    if (aidBytes < AID_BYTES_MIN || aidBytes > AID_BYTES_MAX) {
        return 0;
    }
    vHexToBin(parsed.aid, value + start, aidBytes);
    parsed.aidLength = (uint8_t)aidBytes;

    length = iNextField(value, &pos, &start);
    parsed.swipeInstead = (length > 0 && value[start] != '0') ? 1 : 0;

    *row = parsed;
    return 1;
}

static void vReadAppTable(void)
{
    char key[16];
    char value[AID_TEXT_SIZE];

    vInstallBuiltInRows();
    for (int n = 1; n <= KEY_NUMBER_MAX && g_appTable.count < APP_TABLE_MAX; n++) {
        snprintf(key, sizeof(key), "AID%02d", n);
        vReadText("EMV", key, "", value, sizeof(value));
        if (value[0] == '\0') {
            break;
        }
        if (n == 1) {
            /* A configured table replaces the built-in rows, even when its
             * first row turns out to be unusable. */
            g_appTable.count = 0;
            memset(g_appTable.rows, 0, sizeof(g_appTable.rows));
        }
        if (iParseAidRow(value, &g_appTable.rows[g_appTable.count])) {
            g_appTable.count++;
        }
    }
}

void vLoadSettings(void)
{
    vLocateConfigFile();
    vReadText("General", "HwLib", "", g_settings.hwLib, sizeof(g_settings.hwLib));
    g_settings.verifyExp = uiReadFlag("VerifyExp");
    g_settings.debConf = uiReadFlag("DebConf");
    g_settings.debPin = uiReadFlag("DebPIN");
    g_settings.kvp = uiReadKvp();
    vReadCountry();
    vReadAppTable();
    g_settings.appVersion[0] = 0x00;
    g_settings.appVersion[1] = 0x84;
}

void vReadPinpadSettings(void)
{
    const char *file = pszConfigFile();
    uint8_t sam = (uint8_t)(lPlatProfileInt("PINPAD", "SAM", 1, file) & 0xFF);
    if (sam == 0) {
        sam = 1;
    } else if (sam > 4) {
        sam = 4;
    }
    g_settings.sam = sam;
    g_settings.port = (uint16_t)(lPlatProfileInt("PINPAD", "Port", 1, file) & 0xFFFF);
    g_settings.speed = (uint32_t)lPlatProfileInt("PINPAD", "Speed", 19200, file);
    /* Only the POSIX serial layer uses it; read on every build so that the
     * settings are the same everywhere. */
    vReadText("PINPAD", "Device", "", g_settings.device, sizeof(g_settings.device));
}

int iReadCapk(const uint8_t rid[5], uint8_t index, uint8_t *modulus, uint16_t *modulusLength,
              uint8_t *exponent, uint16_t *exponentLength)
{
    uint8_t id[6];
    char section[13];
    char key[16];
    char text[CAPK_TEXT_SIZE];
    uint8_t mod[CAPK_MODULUS_MAX];
    uint8_t exp[CAPK_EXPONENT_MAX];
    int32_t modLength = 0;

    if (rid == nullptr) {
        return 0;
    }
    memcpy(id, rid, 5);
    id[5] = index;
    vBinToHex(section, id, 6);
    section[12] = '\0';

    vReadText(section, "Exp", "", text, sizeof(text));
    if (text[0] == '\0') {
        return 0;
    }
    const int32_t expLength = (int32_t)strlen(text) / 2;
    if (expLength > CAPK_EXPONENT_MAX) {
        return 0;
    }
    vHexToBin(exp, text, expLength);

    for (int k = 0; k <= KEY_NUMBER_MAX; k++) {
        snprintf(key, sizeof(key), "Mod%02d", k);
        vReadText(section, key, "", text, sizeof(text));
        if (text[0] == '\0') {
            break;
        }
        const int32_t part = (int32_t)strlen(text) / 2;
        if (modLength + part > CAPK_MODULUS_MAX) {
            return 0;
        }
        vHexToBin(mod + modLength, text, part);
        modLength += part;
    }

    if (modulus != nullptr) {
        memcpy(modulus, mod, (size_t)modLength);
    }
    if (modulusLength != nullptr) {
        *modulusLength = (uint16_t)modLength;
    }
    if (exponent != nullptr) {
        memcpy(exponent, exp, (size_t)expLength);
    }
    if (exponentLength != nullptr) {
        *exponentLength = (uint16_t)expLength;
    }
    return 1;
}
