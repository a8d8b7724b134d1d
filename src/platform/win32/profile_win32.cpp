/*
 * profile_win32.cpp - profile (INI) files and file existence on Windows,
 * through the system's profile functions: a bare file name is looked up in
 * the Windows directory, sections and keys are compared without case.
 */
#include <windows.h>

#include "platform/platform.h"

uint32_t ulPlatProfileString(const char *section, const char *key, const char *defaultValue,
                             char *out, uint32_t size, const char *file)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    if (section == nullptr || key == nullptr)
        return 0; /* a null section or key would ask for a name list */
    DWORD n =
        GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", out, size, file);
    out[size - 1] = '\0';
    return n < size ? n : size - 1;
}

int32_t lPlatProfileInt(const char *section, const char *key, int32_t defaultValue,
                        const char *file)
{
    if (section == nullptr || key == nullptr)
        return defaultValue;
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, defaultValue, file));
}

int iPlatFileExists(const char *path)
{
    if (path == nullptr)
        return 0;
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}
