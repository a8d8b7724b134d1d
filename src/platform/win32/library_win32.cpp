/*
 * library_win32.cpp - loading the external serial driver and purse
 * parameter driver libraries on Windows.
 */
#include <windows.h>

#include "platform/platform.h"

void *pvPlatLoadLibrary(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    return reinterpret_cast<void *>(LoadLibraryA(name));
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
