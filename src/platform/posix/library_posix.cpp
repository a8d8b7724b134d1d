/*
 * library_posix.cpp - loading the external libraries (serial driver, purse
 * parameter driver) with dlopen on POSIX systems. Callers pass a full path,
 * so dlopen searches no folder for it.
 */
#include "platform/platform.h"

#include <dlfcn.h>
#include <stdio.h>

void *pvPlatLoadLibrary(const char *path, PlatReason *reason)
{
    if (reason != nullptr)
        reason->text[0] = '\0';
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && reason != nullptr) {
        const char *text = dlerror();
        snprintf(reason->text, sizeof reason->text, "%s", text != nullptr ? text : "dlopen failed");
    }
    return library;
}

void *pvPlatGetProc(void *library, const char *name)
{
    return dlsym(library, name);
}

void vPlatFreeLibrary(void *library)
{
    if (library)
        dlclose(library);
}
