/*
 * library_win32.cpp - loading the external serial driver and purse
 * parameter driver libraries on Windows. Callers pass a full path; the
 * library's own dependencies are looked up beside it and in the system
 * folder, never in the current folder or along PATH. Systems without the
 * restricted search flags fall back to the altered search path of a full
 * path. Nothing here widens the search (no SetDllDirectory).
 */
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/reason_win32.h"

#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

void *pvPlatLoadLibrary(const char *path, PlatReason *reason)
{
    if (reason != nullptr)
        reason->text[0] = '\0';
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    HMODULE library = LoadLibraryExA(
        path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD error = library == nullptr ? GetLastError() : 0;
    if (library == nullptr && error == ERROR_INVALID_PARAMETER) {
        library = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        error = library == nullptr ? GetLastError() : 0;
    }
    if (library == nullptr)
        vReasonFromError(error, reason);
    return reinterpret_cast<void *>(library);
}

void *pvPlatGetProc(void *library, const char *name)
{
    if (library == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void vPlatFreeLibrary(void *library)
{
    if (library != nullptr)
        FreeLibrary(static_cast<HMODULE>(library));
}
