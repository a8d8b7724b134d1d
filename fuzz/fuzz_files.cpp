/*
 * fuzz_files.cpp - the fuzz targets' folder for profile files, made under
 * the temporary folder once per process, and the files written into it.
 */
#include "fuzz_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

char s_folder[256];
char s_names[8][32];
int s_nameCount;

/* The folder and the files written into it go when the process ends. */
void vRemoveFolder(void)
{
    char path[320];
    for (int i = 0; i < s_nameCount; i++) {
        snprintf(path, sizeof path, "%s/%s", s_folder, s_names[i]);
        unlink(path);
    }
    rmdir(s_folder);
}

void vRememberName(const char *name)
{
    for (int i = 0; i < s_nameCount; i++)
        if (strcmp(s_names[i], name) == 0)
            return;
    if (s_nameCount == 8 || strlen(name) >= sizeof s_names[0])
        abort();
    strcpy(s_names[s_nameCount++], name);
}

} // namespace

const char *pszFuzzConfigDir(void)
{
    if (s_folder[0] == '\0') {
        const char *base = getenv("TMPDIR");
        if (base == NULL || base[0] == '\0')
            base = P_tmpdir;
        int n = snprintf(s_folder, sizeof s_folder, "%s/padlink_fuzzXXXXXX", base);
        if (n <= 0 || (size_t)n >= sizeof s_folder || mkdtemp(s_folder) == NULL)
            abort();
        setenv("PADLINK_CONFIG_DIR", s_folder, 1);
        atexit(vRemoveFolder);
    }
    return s_folder;
}

void vFuzzWriteFile(const char *name, const void *bytes, size_t length)
{
    char path[320];
    vRememberName(name);
    snprintf(path, sizeof path, "%s/%s", pszFuzzConfigDir(), name);
    FILE *file = fopen(path, "wb");
    if (file == NULL)
        abort();
    if (length > 0 && fwrite(bytes, 1, length, file) != length)
        abort();
    fclose(file);
}
