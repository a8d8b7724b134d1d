/*
 * driver_standin.cpp - the in-process purse parameter driver of the fuzz
 * targets, behind stand-ins of the platform's library loader.
 */
#include "driver_standin.h"

#include <stdint.h>
#include <string.h>

#include "padlink.h"
#include "platform/platform.h"
#include "scripted_reader.h"

namespace
{

// The text is borrowed and needs no NUL at its end, so each scan below is bounded by length.
struct Records {
    const char *text;
    size_t length;
    int unterminated;
} s_records;

/* The substitute driver's results. */
enum { NO_RECORD = 1, TOO_LONG = 3, BAD_ARGUMENT = 4 };

/* The record text of line[0..n) for kind and key, or null. */
const char *pszRecordOf(const char *line, size_t n, char kind, char key, size_t *length)
{
    if (n == 0 || line[0] != kind)
        return nullptr;
    // Kinds N and W carry their key as the second character: "NAxyz" with key 'A' yields "xyz",
    // length 5 - 2 = 3.
    if (kind == 'N' || kind == 'W') {
        if (key == '\0' || n < 2 || line[1] != key)
            return nullptr;
        *length = n - 2;
        return line + 2;
    }
    if (key != '\0')
        return nullptr;
    *length = n - 1;
    return line + 1;
}

int16_t PP_STDCALL iStandinRead(char kind, char key, int16_t size, char *buffer)
{
    if (buffer == nullptr || size < 1)
        return BAD_ARGUMENT;
    // Emptied first, so that NO_RECORD and TOO_LONG leave an empty string behind.
    buffer[0] = '\0';
    const char *at = s_records.text;
    const char *end = s_records.text + s_records.length;
    while (at < end) {
        // The last line may lack its line feed; it then runs to the end of the text.
        const char *stop = (const char *)memchr(at, '\n', (size_t)(end - at));
        if (stop == nullptr)
            stop = end;
        size_t length = 0;
        const char *record = pszRecordOf(at, (size_t)(stop - at), kind, key, &length);
        if (record != nullptr) {
            // Strictly less, to leave room for the NUL: a size of 5 takes at most 4 characters.
            if (length < (size_t)size) {
                memcpy(buffer, record, length);
                buffer[length] = '\0';
                return 0;
            }
            if (!s_records.unterminated)
                return TOO_LONG;
            // Reports success with all size bytes filled and no NUL, so the caller's own bounds
            // are put to the test.
            memcpy(buffer, record, (size_t)size);
            return 0;
        }
        at = stop + 1;
    }
    return NO_RECORD;
}

int16_t PP_STDCALL iStandinMode(void)
{
    const char *found = nullptr;
    // Written as a sum because length - 6 would wrap around for short texts; it also ensures one
    // character after "@MODE=".
    for (size_t i = 0; i + 6 < s_records.length; i++) {
        if ((i == 0 || s_records.text[i - 1] == '\n') &&
            memcmp(s_records.text + i, "@MODE=", 6) == 0) {
            found = s_records.text + i + 6;
            break;
        }
    }
    // Only the first character counts, and the result is 0 or 1: "@MODE=2" gives 1, "@MODE=0"
    // gives 0.
    return found != nullptr && found < s_records.text + s_records.length && *found != '0' ? 1 : 0;
}

// Only its address matters, as the library handle that pvPlatGetProc compares.
char s_handle;

} // namespace

void vFuzzDriverRecords(const char *text, size_t length, int unterminated)
{
    s_records.text = text;
    s_records.length = length;
    s_records.unterminated = unterminated;
}

void vFuzzDriverInstall(void)
{
    static const char ini[] = "[KCB]\nDriver32=standin\n";
    vFuzzWriteFile("DEDOVADI.INI", ini, sizeof ini - 1);
}

/* ---- the platform's library loader -------------------------------------- */

/* DEDOVADI.INI names it "standin": the library loader resolves that plain
 * name to a full path in the configuration folder. */
void *pvPlatLoadLibrary(const char *path, PlatReason *)
{
    static const char kName[] = "/standin";
    const size_t n = path != nullptr ? strlen(path) : 0;
    // Compares the last 8 characters, slash included: "/cfg/standin" matches, a bare "standin"
    // does not.
    return n >= sizeof kName - 1 && strcmp(path + n - (sizeof kName - 1), kName) == 0 ? &s_handle
                                                                                      : nullptr;
}

void *pvPlatGetProc(void *library, const char *name)
{
    if (library != &s_handle || name == nullptr)
        return nullptr;
    if (strcmp(name, "KCB_iReadParameter") == 0)
        return (void *)&iStandinRead;
    if (strcmp(name, "KCB_iGetMode") == 0)
        return (void *)&iStandinMode;
    // The other entry points stay unresolved.
    return nullptr;
}

// Nothing to release, since the handle is a static object.
void vPlatFreeLibrary(void *) {}
