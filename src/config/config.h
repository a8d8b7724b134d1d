/*
 * config.h - the library's settings, read from the profile file DEZIZI.INI
 * at every PP_iOpen, the terminal application table and the lookup of
 * certification authority public keys kept in the same file.
 */
#ifndef PADLINK_CONFIG_H
#define PADLINK_CONFIG_H

#include <stdint.h>

#include "padlink.h"

#define CONFIG_FILE_NAME "DEZIZI.INI"
#define CONFIG_LOCAL_PATH ".\\DEZIZI.INI" /* Windows form; POSIX reads "./DEZIZI.INI" */

/* One row of the terminal application table (36 bytes). */
typedef struct AidEntry {
    uint8_t kind; /* 'C' or 'D'; purse entries use 0 to 15 */
    uint8_t aid[16];
    uint8_t aidLength;    /* 5 to 16 */
    char label[17];       /* NUL-terminated */
    uint8_t swipeInstead; /* 1: ask for a swipe instead of the chip */
} AidEntry;

#define APP_TABLE_MAX 10
typedef struct AppTable {
    AidEntry rows[APP_TABLE_MAX];
    uint16_t count;
} AppTable;

/* Kinds 0 to PURSE_KIND_MAX are purse rows: they carry their purse
 * product's position in the driver's key list. */
#define PURSE_KIND_MAX 15
/* A chosen row of a kind that neither the EMV flow nor the purse takes. */
#define RC_KIND_NOT_HANDLED PP_RC_TOO_LONG

#define SETTING_PATH_SIZE 260
typedef struct Settings {
    char traceFile[SETTING_PATH_SIZE];   /* [Debug] FileName; empty: no trace */
    char hwLib[SETTING_PATH_SIZE];       /* [General] HwLib; empty: COM port */
    char device[SETTING_PATH_SIZE];      /* [PINPAD] Device (POSIX only) */
    char binFile[64];                    /* [General] BINFile */
    uint16_t port;                       /* [PINPAD] Port */
    uint32_t speed;                      /* [PINPAD] Speed */
    uint8_t sam;                         /* [PINPAD] SAM, 1 to 4 */
    uint16_t verifyExp, debConf, debPin; /* 0 or 1 */
    uint16_t kvp;                        /* 0 to 2 */
    uint8_t countryCode[2];              /* BCD, [EMV] Country */
    uint8_t appVersion[2];               /* always 0x00 0x84 */
} Settings;

extern Settings g_settings;
extern AppTable g_appTable;

/* Path of the configuration file as settled by vLoadSettings. */
const char *pszConfigFile(void);

/* Settles the file location (a local DEZIZI.INI wins, from then on). */
void vLocateConfigFile(void);
void vReadTraceSetting(void);
void vLoadSettings(void);       /* [General], [EMV], AppTable, app version */
void vReadPinpadSettings(void); /* [PINPAD] */

/* One [EMV] AIDnn value parsed into a row: 1 accepted, 0 rejected. */
int iParseAidRow(const char *value, AidEntry *row);

/* CAPK lookup: 1 when configured (outputs set), else 0. modulus needs 248
 * bytes, exponent 3 bytes. */
int iReadCapk(const uint8_t rid[5], uint8_t index, uint8_t *modulus, uint16_t *modulusLength,
              uint8_t *exponent, uint16_t *exponentLength);

#endif
