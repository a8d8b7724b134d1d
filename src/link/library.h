/*
 * library.h - the external libraries the configuration names ([General]
 * HwLib, DEDOVADI.INI [KCB] Driver32): which file a configured name stands
 * for, and loading it by that full path with a trace of what was loaded.
 */
#ifndef PADLINK_LIBRARY_H
#define PADLINK_LIBRARY_H

#include <stdint.h>

/* Path rules of the two builds. */
enum { LIBRARY_PATHS_POSIX = 0, LIBRARY_PATHS_WINDOWS = 1 };
#ifdef _WIN32
#define LIBRARY_PATHS_HOST LIBRARY_PATHS_WINDOWS
#else
#define LIBRARY_PATHS_HOST LIBRARY_PATHS_POSIX
#endif

/*
 * The full path of the library a configured name stands for: an absolute
 * path as given (POSIX: "/..."; Windows: "X:\..." or "\\server\..."), a
 * plain name (no folder part) inside folder. 1 with the path in out; 0,
 * with out empty, for a relative path with folders, an empty name or
 * folder, or a path that does not fit in size.
 */
int iResolveLibraryPath(const char *name, const char *folder, int style, char *out, uint32_t size);

/*
 * Loads the library a configured name stands for, a plain name from the
 * configuration folder, and traces "Library: <path>", or on failure
 * "*** Library not loaded: <name>: <reason>". Null on failure.
 */
void *pvLoadConfiguredLibrary(const char *name);

#endif
