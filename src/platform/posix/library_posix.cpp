/*
 * library_posix.cpp - loading the external libraries (serial driver, purse
 * parameter driver) with dlopen on POSIX systems.
 */
#include "platform/platform.h"

#include <dlfcn.h>

void *pvPlatLoadLibrary(const char *name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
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
