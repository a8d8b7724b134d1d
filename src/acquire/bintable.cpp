/*
 * bintable.cpp - the BIN table that decides whether a swiped card must use
 * its chip: up to 20 ranges of the PAN's first six digits with rule flags,
 * loaded once from the binary file named by [General] BINFile (rows and a
 * 16-bit check value) or, without a file, one built-in row.
 */
#include "acquire/acquire.h"

#include <stdio.h>
#include <string.h>

#include "config/config.h"
#include "platform/platform.h"
#include "util/util.h"

BinTable g_binTable = {{}, -1};

namespace
{

const int kRowSize = 7;
const int kCheckSize = 2;
/* Rows and check value of a full table; later bytes are never read. */
const int kFileReadMax = BIN_ROWS_MAX * kRowSize + kCheckSize;

static_assert(sizeof(BinRow) == kRowSize, "a row is stored as in the file");
static_assert(kFileReadMax == 142, "20 rows and the check value");

const BinRow kBuiltInRow = {{0x40, 0x00, 0x00}, {0x49, 0x99, 0x99}, 0x06};

void vInstallBuiltInRow(void)
{
    g_binTable.rows[0] = kBuiltInRow;
    g_binTable.count = 1;
}

/* Bytes of the file, at most kFileReadMax; -1 when it cannot be opened. */
int iReadBinFile(const char *name, uint8_t *bytes)
{
    FILE *file = fopen(name, "rb");
    if (file == nullptr)
        return -1;
    size_t n = fread(bytes, 1, (size_t)kFileReadMax, file);
    fclose(file);
    return (int)n;
}

/* 1 when the row's bounds hold the PAN's three BCD bytes, each on its own. */
int iRowMatches(const BinRow *row, const uint8_t pan[3])
{
    for (int i = 0; i < 3; i++) {
        if (pan[i] < row->low[i] || pan[i] > row->high[i])
            return 0;
    }
    return 1;
}

} // namespace

uint16_t uiBinCrc(const uint8_t *bytes, int32_t count)
{
    uint16_t crc = 0;
    if (bytes == nullptr)
        return crc;
    for (int32_t i = 0; i < count; i++) {
        uint16_t d = (uint16_t)(bytes[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            /* The constant goes in before the shift, unlike the CCITT step. */
            if ((crc ^ d) & 0x8000u)
                crc ^= 0x1821u;
            crc = (uint16_t)(crc << 1);
            d = (uint16_t)(d << 1);
        }
    }
    return crc;
}

int iBinTableLoad(void)
{
    if (g_binTable.count >= 0)
        return 1;

    ulPlatProfileString("General", "BINFile", "", g_settings.binFile, sizeof g_settings.binFile,
                        pszConfigFile());
    if (g_settings.binFile[0] == '\0') {
        vInstallBuiltInRow();
        return 1;
    }

    uint8_t bytes[kFileReadMax];
    int n = iReadBinFile(g_settings.binFile, bytes);
    if (n < 0) {
        vInstallBuiltInRow();
        return 1;
    }
    if (n % kRowSize != kCheckSize)
        return 0;

    int rowBytes = n - kCheckSize;
    uint16_t stored = (uint16_t)((bytes[rowBytes] << 8) | bytes[rowBytes + 1]);
    if (uiBinCrc(bytes, rowBytes) != stored)
        return 0;

    memcpy(g_binTable.rows, bytes, (size_t)rowBytes);
    g_binTable.count = (int16_t)(rowBytes / kRowSize);
    return 1;
}

int iBinLookup(const char *pan)
{
    /* A PAN shorter than six characters is not read past its NUL; the
     * missing digits count as 0. */
    int digits = 0;
    while (pan != nullptr && digits < 6 && pan[digits] != '\0')
        digits++;
    uint8_t bcd[3];
    vDigitsToBcd(bcd, pan, 3, digits, 0);
    int count = g_binTable.count;
    if (count > BIN_ROWS_MAX)
        count = BIN_ROWS_MAX;
    for (int i = 0; i < count; i++) {
        if (iRowMatches(&g_binTable.rows[i], bcd))
            return g_binTable.rows[i].flags;
    }
    return 0;
}
