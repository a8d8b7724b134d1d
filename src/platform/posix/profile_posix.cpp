/*
 * profile_posix.cpp - profile (INI) files and file existence on POSIX,
 * with the lookup rules of the Windows profile functions: sections and keys
 * compared without case, blanks around names and values dropped, one pair
 * of matching quotes around a value removed, the default for anything
 * missing. A bare file name is looked up in the folder named by
 * PADLINK_CONFIG_DIR, else /etc/padlink.
 *
 * The file is read line by line into a fixed buffer; a line longer than
 * the buffer is cut there and the rest of it skipped, so the lines after it
 * are read normally. Nothing is cached: each call reads the file anew.
 */
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PROFILE_DEFAULT_DIR "/etc/padlink"
#define PROFILE_DIR_VARIABLE "PADLINK_CONFIG_DIR"
#define PROFILE_LINE_SIZE 1024
#define PROFILE_PATH_SIZE 4096
/* Room for the text of an integer value; longer values are cut, which
 * only drops digits that would have overflowed anyway. */
#define PROFILE_INT_TEXT_SIZE 64

static int iIsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

static char cLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Case-insensitive comparison of a name with text[0..length). */
static int iSameName(const char *name, const char *text, size_t length)
{
    size_t i = 0;
    for (; i < length; i++) {
        if (name[i] == '\0' || cLower(name[i]) != cLower(text[i])) {
            return 0;
        }
    }
    return name[i] == '\0';
}

/* Narrows [*start, *end) to its part without surrounding blanks. */
static void vTrim(const char **start, const char **end)
{
    while (*start < *end && iIsBlank(**start)) {
        (*start)++;
    }
    while (*end > *start && iIsBlank((*end)[-1])) {
        (*end)--;
    }
}

uint32_t ulPlatConfigFolder(char *out, uint32_t size)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    const char *dir = getenv(PROFILE_DIR_VARIABLE);
    if (dir == nullptr || dir[0] == '\0') {
        dir = PROFILE_DEFAULT_DIR;
    }
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/') {
        length--;
    }
    if (length >= size) {
        out[0] = '\0';
        return 0;
    }
    memcpy(out, dir, length);
    out[length] = '\0';
    return (uint32_t)length;
}

/* The path a file argument stands for: as given when it holds a '/',
 * else inside the configuration folder. 0 when it does not fit. */
static int iResolvePath(const char *file, char *path, size_t size)
{
    int n;
    if (strchr(file, '/') != nullptr) {
        n = snprintf(path, size, "%s", file);
    } else {
        char dir[PROFILE_PATH_SIZE];
        const uint32_t dirLength = ulPlatConfigFolder(dir, sizeof(dir));
        if (dirLength == 0) {
            return 0;
        }
        const char *joint = dir[dirLength - 1] == '/' ? "" : "/";
        n = snprintf(path, size, "%s%s%s", dir, joint, file);
    }
    return n > 0 && (size_t)n < size;
}

uint32_t ulPlatProfilePath(const char *file, char *out, uint32_t size)
{
    char path[PROFILE_PATH_SIZE];
    char cwd[PROFILE_PATH_SIZE];
    if (out == nullptr || size == 0) {
        return 0;
    }
    out[0] = '\0';
    if (file == nullptr || file[0] == '\0' || !iResolvePath(file, path, sizeof(path))) {
        return 0;
    }
    int n;
    if (path[0] == '/') {
        n = snprintf(out, size, "%s", path);
    } else if (getcwd(cwd, sizeof(cwd)) != nullptr) {
        const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
        n = snprintf(out, size, "%s/%s", cwd, rest);
    } else {
        n = snprintf(out, size, "%s", path);
    }
    if (n <= 0 || (uint32_t)n >= size) {
        out[0] = '\0';
        return 0;
    }
    return (uint32_t)n;
}

/* Reads one line (without its line end) into line, cut to size - 1
 * characters. 0 at the end of the file. */
static int iReadLine(FILE *f, char *line, size_t size)
{
    size_t used = 0;
    int c = getc(f);
    if (c == EOF) {
        return 0;
    }
    while (c != EOF && c != '\n') {
        if (used < size - 1) {
            line[used++] = (char)c;
        }
        c = getc(f);
    }
    line[used] = '\0';
    return 1;
}

/*
 * Looks up section/key in the file. 1 with the value copied into out (cut
 * to size - 1 characters, NUL-terminated) when the key is there, else 0.
 * The first occurrence in the file wins.
 */
static int iFindValue(const char *section, const char *key, const char *file, char *out,
                      size_t size)
{
    char path[PROFILE_PATH_SIZE];
    char line[PROFILE_LINE_SIZE];
    int inSection = 0;
    int first = 1;
    int found = 0;

    if (section == nullptr || key == nullptr || file == nullptr || file[0] == '\0') {
        return 0;
    }
    if (!iResolvePath(file, path, sizeof(path))) {
        return 0;
    }
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    while (!found && iReadLine(f, line, sizeof(line))) {
        const char *start = line;
        const char *end = line + strlen(line);
        if (first) {
            first = 0;
            if (end - start >= 3 && memcmp(start, "\xEF\xBB\xBF", 3) == 0) {
                start += 3; /* byte order mark of a UTF-8 editor */
            }
        }
        vTrim(&start, &end);
        if (start == end || *start == ';') {
            continue;
        }
        if (*start == '[') {
            const char *close = (const char *)memchr(start, ']', (size_t)(end - start));
            if (close != nullptr) {
                const char *nameStart = start + 1;
                const char *nameEnd = close;
                vTrim(&nameStart, &nameEnd);
                inSection = iSameName(section, nameStart, (size_t)(nameEnd - nameStart));
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        const char *equals = (const char *)memchr(start, '=', (size_t)(end - start));
        if (equals == nullptr) {
            continue;
        }
        const char *keyStart = start;
        const char *keyEnd = equals;
        vTrim(&keyStart, &keyEnd);
        if (!iSameName(key, keyStart, (size_t)(keyEnd - keyStart))) {
            continue;
        }
        const char *valueStart = equals + 1;
        const char *valueEnd = end;
        vTrim(&valueStart, &valueEnd);
        if (valueEnd - valueStart >= 2 && (*valueStart == '"' || *valueStart == '\'') &&
            valueEnd[-1] == *valueStart) {
            valueStart++;
            valueEnd--;
        }
        size_t length = (size_t)(valueEnd - valueStart);
        if (length > size - 1) {
            length = size - 1;
        }
        memcpy(out, valueStart, length);
        out[length] = '\0';
        found = 1;
    }
    fclose(f);
    return found;
}

uint32_t ulPlatProfileString(const char *section, const char *key, const char *defaultValue,
                             char *out, uint32_t size, const char *file)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    out[0] = '\0';
    if (section == nullptr || key == nullptr) {
        return 0; /* the Windows functions would list names instead */
    }
    if (!iFindValue(section, key, file, out, size)) {
        /* The default is handed back without trailing blanks. */
        const char *value = defaultValue != nullptr ? defaultValue : "";
        size_t length = strlen(value);
        while (length > 0 && iIsBlank(value[length - 1])) {
            length--;
        }
        if (length > size - 1) {
            length = size - 1;
        }
        memcpy(out, value, length);
        out[length] = '\0';
    }
    return (uint32_t)strlen(out);
}

int32_t lPlatProfileInt(const char *section, const char *key, int32_t defaultValue,
                        const char *file)
{
    char text[PROFILE_INT_TEXT_SIZE];
    if (!iFindValue(section, key, file, text, sizeof(text)) || text[0] == '\0') {
        return defaultValue;
    }
    /* Leading decimal integer, optional sign; no digits give 0. The value
     * wraps modulo 2^32 like the unsigned result of the Windows function. */
    const char *p = text;
    int negative = 0;
    if (*p == '-' || *p == '+') {
        negative = (*p == '-');
        p++;
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + (uint32_t)(*p - '0');
        p++;
    }
    if (negative) {
        value = 0u - value;
    }
    return (int32_t)value;
}

int iPlatFileExists(const char *path)
{
    struct stat info;
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    return stat(path, &info) == 0 ? 1 : 0;
}
