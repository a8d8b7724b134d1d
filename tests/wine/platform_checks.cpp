/*
 * platform_checks.cpp - checks of the Win32 platform layer (serial port,
 * clock, profile files, library loading), run under Wine.
 *
 * Usage: padlink_wine_platform.exe --port N --echo-port E --utc-offset S
 *   N  a COM number that is not mapped to any device
 *   E  a COM number mapped to a pseudo-terminal whose other end echoes
 *      every byte back
 *   S  the local time's offset from UTC in seconds (local = UTC + S)
 *
 * Prints one line per check ("ok NAME" or "FAIL NAME: why") and a closing
 * line "N passed, M failed"; exits 1 when a check failed.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/platform.h"

static int g_passed;
static int g_failed;

static void vCheck(bool ok, const char *name, const char *fmt = "", ...)
{
    if (ok) {
        printf("ok %s\n", name);
        g_passed++;
        return;
    }
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    printf("FAIL %s: %s\n", name, why);
    g_failed++;
}

static bool bWriteFile(const char *path, const char *text)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok;
}

/* ---- profile files ---------------------------------------------------- */

static const char kIni[] = "[PINPAD]\r\n"
                           "Port=7\r\n"
                           "Speed = 19200 \r\n"
                           "Negative=-12\r\n"
                           "Trailing=42abc\r\n"
                           "Empty=\r\n"
                           "[General]\r\n"
                           "HwLib=serial drv.dll\r\n"
                           "Long=ABCDEFGHIJ\r\n";

static void vCheckProfile(void)
{
    const char *file = ".\\platchk.ini";
    if (!bWriteFile("platchk.ini", kIni)) {
        vCheck(false, "profile.write", "cannot write platchk.ini");
        return;
    }

    struct StringCase {
        const char *name, *section, *key, *def;
        uint32_t size;
        const char *want;
        uint32_t wantCount;
    };
    const StringCase strings[] = {
        {"profile.string.exact", "General", "HwLib", "", 64, "serial drv.dll", 14},
        {"profile.string.case", "gEnErAl", "hwlib", "", 64, "serial drv.dll", 14},
        {"profile.string.trimmed", "PINPAD", "Speed", "", 64, "19200", 5},
        {"profile.string.missing_key", "General", "Nothing", "dflt", 64, "dflt", 4},
        {"profile.string.missing_section", "Absent", "HwLib", "", 64, "", 0},
        {"profile.string.empty_value", "PINPAD", "Empty", "dflt", 64, "", 0},
        {"profile.string.truncated", "General", "Long", "", 5, "ABCD", 4},
        {"profile.string.size_one", "General", "Long", "", 1, "", 0},
    };
    for (const StringCase &c : strings) {
        char out[80];
        memset(out, 'X', sizeof out);
        uint32_t n = ulPlatProfileString(c.section, c.key, c.def, out, c.size, file);
        bool inBounds = out[c.size] == 'X';
        out[sizeof out - 1] = '\0';
        vCheck(n == c.wantCount && strcmp(out, c.want) == 0 && inBounds, c.name,
               "got %u \"%s\", want %u \"%s\"%s", n, out, c.wantCount, c.want,
               inBounds ? "" : ", wrote past the buffer");
    }

    char missingFile[16] = "x";
    uint32_t n = ulPlatProfileString("PINPAD", "Port", "dflt", missingFile, sizeof missingFile,
                                     ".\\no-such-file.ini");
    vCheck(n == 4 && strcmp(missingFile, "dflt") == 0, "profile.string.missing_file",
           "got %u \"%s\"", n, missingFile);

    struct IntCase {
        const char *name, *key;
        int32_t def, want;
    };
    const IntCase ints[] = {
        {"profile.int.plain", "Port", 1, 7},
        {"profile.int.spaces", "Speed", 1, 19200},
        {"profile.int.negative", "Negative", 0, -12},
        {"profile.int.leading_digits", "Trailing", 0, 42},
        {"profile.int.missing", "Absent", 19200, 19200},
        {"profile.int.missing_negative_default", "Absent", -3, -3},
    };
    for (const IntCase &c : ints) {
        int32_t v = lPlatProfileInt("pinpad", c.key, c.def, file);
        vCheck(v == c.want, c.name, "got %ld, want %ld", static_cast<long>(v),
               static_cast<long>(c.want));
    }

    /* A bare file name is looked up in the Windows directory. */
    char windir[MAX_PATH];
    UINT len = GetWindowsDirectoryA(windir, sizeof windir);
    char windowsIni[MAX_PATH + 32];
    snprintf(windowsIni, sizeof windowsIni, "%s\\platchk2.ini", windir);
    if (len == 0 || !bWriteFile(windowsIni, "[Debug]\r\nFileName=trace in windir.txt\r\n")) {
        vCheck(false, "profile.bare_name", "cannot write %s", windowsIni);
    } else {
        char out[64];
        ulPlatProfileString("Debug", "FileName", "", out, sizeof out, "platchk2.ini");
        vCheck(strcmp(out, "trace in windir.txt") == 0, "profile.bare_name",
               "bare name read \"%s\"", out);
        vCheck(lPlatProfileInt("PINPAD", "Port", 5, "platchk2.ini") == 5,
               "profile.bare_name.no_key", "a key of another file was found");
        DeleteFileA(windowsIni);
    }

    struct ExistsCase {
        const char *name, *path;
        int want;
    };
    const ExistsCase exists[] = {
        {"file_exists.file", ".\\platchk.ini", 1},
        {"file_exists.directory", ".", 1},
        {"file_exists.missing", ".\\no-such-file.ini", 0},
        {"file_exists.empty_path", "", 0},
    };
    for (const ExistsCase &c : exists) {
        int got = iPlatFileExists(c.path);
        vCheck(got == c.want, c.name, "got %d for \"%s\"", got, c.path);
    }
    DeleteFileA("platchk.ini");
}

/* ---- clock ------------------------------------------------------------ */

static void vCheckClock(long utcOffset)
{
    /* Local calendar seconds against the C library's UTC seconds plus the
     * offset the test was started with. */
    time_t utc = time(nullptr);
    uint32_t local = ulPlatCalendarSeconds();
    long long diff = static_cast<long long>(local) - (static_cast<long long>(utc) + utcOffset);
    vCheck(diff >= -2 && diff <= 2, "clock.calendar_local", "local %lu, utc %lld, offset %ld",
           static_cast<unsigned long>(local), static_cast<long long>(utc), utcOffset);

    /* The same value through the system's own date conversion. */
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    long long fromFiletime = static_cast<long long>(u.QuadPart / 10000000ULL) - 11644473600LL;
    diff = static_cast<long long>(ulPlatCalendarSeconds()) - fromFiletime;
    vCheck(diff >= -2 && diff <= 2, "clock.calendar_filetime", "differs by %lld s", diff);

    uint32_t before = ulPlatTicks();
    vPlatSleep(200);
    uint32_t elapsed = ulPlatTicks() - before;
    /* The tick count may advance in steps of about 16 ms. */
    vCheck(elapsed >= 160 && elapsed < 10000, "clock.sleep_ticks", "200 ms sleep took %lu ms",
           static_cast<unsigned long>(elapsed));
}

/* ---- library loading -------------------------------------------------- */

static void vCheckLibrary(void)
{
    char system[MAX_PATH], path[MAX_PATH + 32];
    GetSystemDirectoryA(system, sizeof system);
    snprintf(path, sizeof path, "%s\\kernel32.dll", system);
    PlatReason reason;
    void *lib = pvPlatLoadLibrary(path, &reason);
    vCheck(lib != nullptr, "library.load_system", "%s: %s", path, reason.text);
    if (lib != nullptr) {
        void *want = reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
        vCheck(pvPlatGetProc(lib, "GetTickCount") == want, "library.get_proc");
        vCheck(pvPlatGetProc(lib, "NoSuchFunctionHere") == nullptr, "library.get_proc_missing");
        vPlatFreeLibrary(lib);
    }
    snprintf(path, sizeof path, "%s\\no-such-library-here.dll", system);
    vCheck(pvPlatLoadLibrary(path, &reason) == nullptr && reason.text[0] != '\0',
           "library.load_missing", "reason \"%s\"", reason.text);
    vCheck(pvPlatLoadLibrary("", nullptr) == nullptr, "library.load_empty_name");

    char folder[MAX_PATH], windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof windows);
    const uint32_t n = ulPlatConfigFolder(folder, sizeof folder);
    vCheck(n > 0 && strcmp(folder, windows) == 0, "library.config_folder", "\"%s\" for \"%s\"",
           folder, windows);
}

/* ---- serial port ------------------------------------------------------ */

/* Polls for one byte for up to boundMs; 1 with a byte, else the last
 * result (0 or negative). */
static int iReadWithin(PlatSerial h, uint8_t *byte, uint32_t boundMs)
{
    uint32_t start = ulPlatTicks();
    for (;;) {
        int r = iPlatSerialReadByte(h, byte);
        if (r != 0)
            return r;
        if (ulPlatTicks() - start >= boundMs)
            return 0;
        vPlatSerialIdle(h, 10);
    }
}

/* Value of the next handle the process is given. */
static HANDLE hProbeHandle(void)
{
    HANDLE h = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return h;
}

static void vCheckSerial(int unmappedPort, int echoPort)
{
    PlatSerial h = 12345;
    PlatReason reason;
    int r = iPlatSerialOpen(static_cast<uint16_t>(unmappedPort), "", "19200,e,7,1", &h, &reason);
    vCheck(r == -80 && h == 0 && reason.text[0] != '\0', "serial.open_unmapped",
           "got %d, handle %ld, reason \"%s\"", r, static_cast<long>(h), reason.text);

    struct ModeCase {
        const char *name, *mode;
    };
    const ModeCase badModes[] = {
        {"serial.mode_bad_parity", "19200,x,7,1"},
        {"serial.mode_bad_data_bits", "19200,n,9,1"},
        {"serial.mode_garbage", "fast please"},
    };
    /* A refused mode closes the port again: the next handle the process
     * gets is the one it got before the attempt (handle values are reused
     * lowest first), which a handle left open would have taken. */
    for (const ModeCase &c : badModes) {
        HANDLE before = hProbeHandle();
        h = 0;
        r = iPlatSerialOpen(static_cast<uint16_t>(echoPort), nullptr, c.mode, &h, nullptr);
        HANDLE after = hProbeHandle();
        vCheck(r == -8 && h == 0 && before == after, c.name, "got %d, probe handle %p then %p", r,
               before, after);
    }

    /* The device path argument has no meaning on Windows. */
    h = 0;
    r = iPlatSerialOpen(static_cast<uint16_t>(echoPort), "/dev/null", "19200,e,7,1", &h, nullptr);
    vCheck(r == 0 && h != 0, "serial.open", "got %d", r);
    if (r != 0)
        return;

    uint8_t byte = 0;
    r = iPlatSerialReadByte(h, &byte);
    vCheck(r == 0, "serial.read_empty", "got %d", r);

    const uint8_t frame[] = {0x02, '8', '7', 0x03, 0x3C, 0x15};
    r = iPlatSerialWrite(h, frame, sizeof frame);
    vCheck(r == 0, "serial.write", "got %d", r);
    bool same = true;
    for (size_t i = 0; i < sizeof frame && same; i++) {
        r = iReadWithin(h, &byte, 5000);
        same = r == 1 && byte == frame[i];
        if (!same)
            vCheck(false, "serial.echo", "byte %u: result %d, 0x%02X", static_cast<unsigned>(i), r,
                   byte);
    }
    if (same)
        vCheck(true, "serial.echo");

    /* Pending input is dropped by the purge. The echo sends what it got
     * back in one write, so once its first byte is here the other four
     * are waiting in the input queue. */
    const uint8_t noise[] = {'n', 'o', 'i', 's', 'e'};
    iPlatSerialWrite(h, noise, sizeof noise);
    r = iReadWithin(h, &byte, 5000);
    vCheck(r == 1 && byte == 'n', "serial.echo_before_purge", "got %d, 0x%02X", r, byte);
    r = iPlatSerialPurge(h);
    vCheck(r == 0, "serial.purge", "got %d", r);
    r = iReadWithin(h, &byte, 300);
    vCheck(r == 0, "serial.purge_drops_input", "read %d, 0x%02X after the purge", r, byte);

    /* After the close the handle is invalid for every operation. */
    struct ClosedCase {
        const char *name;
        int got, want;
    };
    const int closeResult = iPlatSerialClose(h);
    const ClosedCase closed[] = {
        {"serial.close", closeResult, 0},
        {"serial.read_closed_handle", iPlatSerialReadByte(h, &byte), -80},
        {"serial.write_closed_handle", iPlatSerialWrite(h, frame, 1), -84},
        {"serial.purge_closed_handle", iPlatSerialPurge(h), -2},
        {"serial.close_twice", iPlatSerialClose(h), -2},
    };
    for (const ClosedCase &c : closed)
        vCheck(c.got == c.want, c.name, "got %d, want %d", c.got, c.want);
}

int main(int argc, char **argv)
{
    int unmappedPort = -1, echoPort = -1;
    long utcOffset = 0;
    bool haveOffset = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0)
            unmappedPort = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--echo-port") == 0)
            echoPort = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--utc-offset") == 0) {
            utcOffset = atol(argv[i + 1]);
            haveOffset = true;
        }
    }
    if (unmappedPort < 1 || echoPort < 1 || !haveOffset) {
        fprintf(stderr, "usage: %s --port N --echo-port E --utc-offset S\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    vCheckProfile();
    vCheckClock(utcOffset);
    vCheckLibrary();
    vCheckSerial(unmappedPort, echoPort);

    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
