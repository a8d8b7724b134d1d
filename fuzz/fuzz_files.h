/*
 * fuzz_files.h - the files of the fuzz targets: a folder of their own for
 * the profile files and the files the inputs become.
 */
#ifndef PADLINK_FUZZ_FILES_H
#define PADLINK_FUZZ_FILES_H

#include <stddef.h>

/* A folder of its own for the profile files, named by PADLINK_CONFIG_DIR;
 * made once per process. */
const char *pszFuzzConfigDir(void);
/* Writes bytes into the file name of that folder; aborts when it cannot. */
void vFuzzWriteFile(const char *name, const void *bytes, size_t length);

#endif
