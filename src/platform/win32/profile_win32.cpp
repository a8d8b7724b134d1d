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

uint32_t ulPlatConfigFolder(char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    UINT n = GetWindowsDirectoryA(out, size);
    if (n == 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    while (n > 3 && (out[n - 1] == '\\' || out[n - 1] == '/'))
        out[--n] = '\0';
    return n;
}

uint32_t ulPlatProfilePath(const char *file, char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    if (file == nullptr || file[0] == '\0')
        return 0;
    int bare = 1;
    for (const char *p = file; *p != '\0'; p++)
        if (*p == '\\' || *p == '/' || *p == ':')
            bare = 0;
    DWORD n = 0;
    if (bare) {
        /* The profile functions look a bare name up in the Windows directory. */
        char folder[MAX_PATH];
        uint32_t length = ulPlatConfigFolder(folder, sizeof folder);
        if (length == 0 || length + 1 + static_cast<uint32_t>(lstrlenA(file)) >= size)
            return 0;
        lstrcpyA(out, folder);
        if (out[length - 1] != '\\')
            lstrcatA(out, "\\");
        lstrcatA(out, file);
        n = static_cast<DWORD>(lstrlenA(out));
    } else {
        n = GetFullPathNameA(file, size, out, nullptr);
        if (n == 0 || n >= size) {
            out[0] = '\0';
            return 0;
        }
    }
    return n;
}
