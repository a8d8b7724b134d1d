/*
 * library.cpp - the external libraries the configuration names. A library
 * is only ever loaded by a full path: an absolute name as given, a plain
 * name from the configuration folder. A relative path with folders would
 * depend on the caller's current folder and is refused, as is anything
 * that would let the system search folders for the name.
 */
#include "link/library.h"

#include <stdio.h>
#include <string.h>

#include "config/config.h"
#include "platform/platform.h"
#include "trace/trace.h"

/* Room for a trace line: a path and the system's reason. */
#define LIBRARY_TRACE_SIZE (SETTING_PATH_SIZE + PLAT_REASON_SIZE + 32)

static int iIsSeparator(char c, int style)
{
    return c == '/' || (style == LIBRARY_PATHS_WINDOWS && c == '\\');
}

static int iIsAbsolute(const char *name, int style)
{
    if (style != LIBRARY_PATHS_WINDOWS) {
        return name[0] == '/';
    }
    const char a = name[0];
    const int letter = (a >= 'A' && a <= 'Z') || (a >= 'a' && a <= 'z');
    const int drive = letter && name[1] == ':' && iIsSeparator(name[2], style);
    const int unc = iIsSeparator(name[0], style) && iIsSeparator(name[1], style);
    return drive || unc;
}

/* No folder part: no separator, and on Windows no drive ("C:x.dll"). */
static int iIsPlainName(const char *name, int style)
{
    for (const char *p = name; *p != '\0'; p++) {
        if (iIsSeparator(*p, style) || (style == LIBRARY_PATHS_WINDOWS && *p == ':')) {
            return 0;
        }
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int iResolveLibraryPath(const char *name, const char *folder, int style, char *out, uint32_t size)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    int n = -1;
    if (iIsAbsolute(name, style)) {
        n = snprintf(out, size, "%s", name);
    } else if (iIsPlainName(name, style) && folder != nullptr && folder[0] != '\0') {
        const size_t folderLength = strlen(folder);
        const char *joint = iIsSeparator(folder[folderLength - 1], style) ? ""
                            : style == LIBRARY_PATHS_WINDOWS              ? "\\"
                                                                          : "/";
        n = snprintf(out, size, "%s%s%s", folder, joint, name);
    }
    if (n <= 0 || (uint32_t)n >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

static void vTraceNotLoaded(const char *name, const char *reason)
{
    char line[LIBRARY_TRACE_SIZE];
    snprintf(line, sizeof line, "*** Library not loaded: %s: %s", name, reason);
    vTraceText(line);
}

void *pvLoadConfiguredLibrary(const char *name)
{
    char folder[SETTING_PATH_SIZE];
    char path[SETTING_PATH_SIZE];
    ulPlatConfigFolder(folder, sizeof folder);
    if (!iResolveLibraryPath(name, folder, LIBRARY_PATHS_HOST, path, sizeof path)) {
        vTraceNotLoaded(name != nullptr ? name : "", "not a full path or a plain name");
        return nullptr;
    }
    PlatReason reason;
    void *library = pvPlatLoadLibrary(path, &reason);
    if (library == nullptr) {
        vTraceNotLoaded(path, reason.text[0] != '\0' ? reason.text : "load failed");
        return nullptr;
    }
    char line[LIBRARY_TRACE_SIZE];
    snprintf(line, sizeof line, "Library: %s", path);
    vTraceText(line);
    return library;
}
