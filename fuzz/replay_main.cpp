/*
 * replay_main.cpp - runs files through a fuzz target's entry point without
 * a fuzzing engine: every file named, and every file of every folder
 * named, once each, in name order. Exits 1 when a folder holds no file or
 * a file cannot be read; a fault in the target ends the process.
 */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Runs one file: 1 when done, 0 when it cannot be read. */
static int iReplayFile(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return 0;
    uint8_t *data = NULL;
    size_t size = 0;
    size_t room = 0;
    for (;;) {
        if (size == room) {
            room = room ? room * 2 : 4096;
            uint8_t *grown = (uint8_t *)realloc(data, room);
            if (grown == NULL) {
                free(data);
                fclose(file);
                return 0;
            }
            data = grown;
        }
        size_t n = fread(data + size, 1, room - size, file);
        size += n;
        if (n == 0)
            break;
    }
    int ok = !ferror(file);
    fclose(file);
    if (ok) {
        /* An exact-size copy, so that a read past the input is caught. */
        uint8_t *exact = (uint8_t *)malloc(size ? size : 1);
        memcpy(exact, data, size);
        LLVMFuzzerTestOneInput(exact, size);
        free(exact);
    }
    free(data);
    return ok;
}

/* Runs every file of a folder: the count run, or -1 on a failure. */
static int iReplayFolder(const char *folder)
{
    struct dirent **entries = NULL;
    int count = scandir(folder, &entries, NULL, alphasort);
    if (count < 0)
        return -1;
    int done = 0;
    int failed = 0;
    char path[4096];
    for (int i = 0; i < count; i++) {
        if (entries[i]->d_name[0] != '.') {
            snprintf(path, sizeof path, "%s/%s", folder, entries[i]->d_name);
            struct stat st;
            if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
                if (iReplayFile(path))
                    done++;
                else
                    failed = 1;
            }
        }
        free(entries[i]);
    }
    free(entries);
    return failed ? -1 : done;
}

int main(int argc, char **argv)
{
    int total = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: %s: not found\n", argv[i]);
            return 1;
        }
        int n = S_ISDIR(st.st_mode) ? iReplayFolder(argv[i]) : iReplayFile(argv[i]);
        if (n <= 0) {
            fprintf(stderr, "replay: %s: no input could be run\n", argv[i]);
            return 1;
        }
        total += n;
    }
    if (total == 0) {
        fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 1;
    }
    printf("replayed %d inputs\n", total);
    return 0;
}
