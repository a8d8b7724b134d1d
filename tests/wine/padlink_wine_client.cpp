/*
 * padlink_wine_client.cpp - a Win32 console client of padlink.dll for the
 * Wine tests.
 *
 * It loads the DLL at run time, resolves every export by ordinal, and calls
 * the exports the way a 32-bit Windows caller does: through a thunk that
 * pushes one 32-bit slot per argument (the upper half of a 16-bit argument
 * filled with garbage that the library must ignore), leaves the stack only
 * 4-byte aligned, and checks that the callee removed its arguments. Records
 * are built from raw byte offsets, not from the library's headers.
 *
 * Usage: padlink_wine_client.exe [--dll PATH] GROUP...
 *   groups: exports, closed, connection, unmapped, device, trace, getcard,
 *           purse, loading
 *   --ident TEXT   identification text padsim gives (connection, device)
 *   --driver PATH  a DLL that stands in for a serial driver (loading)
 *   --bad-port N   an unmapped COM number (unmapped)
 *   --port N       the COM number padsim is on (unmapped, to restore)
 *   --line-port N  the COM number to set to 8N1 before each re-open (see
 *                  vConditionLine)
 *
 * Prints "ok NAME" or "FAIL NAME: why" per check, "value NAME TEXT" for
 * results that the transcript checks compare with what padsim sent, and a
 * closing line "N passed, M failed"; exits 1 when a check failed, 2 on bad
 * usage.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- results -------------------------------------------------------- */

static int g_passed;
static int g_failed;

static bool bCheck(bool ok, const char *name, const char *fmt = "", ...)
{
    if (ok) {
        printf("ok %s\n", name);
        g_passed++;
        return true;
    }
    char why[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    printf("FAIL %s: %s\n", name, why);
    g_failed++;
    return false;
}

/* ---- the exports ---------------------------------------------------- */

struct Export {
    int ordinal;
    const char *name;
    int argSlots; /* 32-bit stack slots the callee must remove */
    void *address;
};

enum {
    X_OPEN,
    X_CLOSE,
    X_IDENT,
    X_DISPLAY,
    X_GETPIN,
    X_GETCARD,
    X_WAITKEY,
    X_MAGWAIT,
    X_MAGREAD,
    X_SCPOWER,
    X_SCCAPS,
    X_SCTRANSMIT,
    X_REMOVECARD,
    X_KCCHECKPURSE,
    X_KCBLACKLIST,
    X_KCDEBIT,
    X_KCSHOWBALANCE,
    X_KCREADLOG,
    X_KCGETCARDINFO,
    X_KCGETSAMINFO,
    X_KCGETBALANCE,
    X_COUNT
};

static Export g_exports[X_COUNT] = {
    {1, "PP_iOpen", 0, nullptr},
    {2, "PP_iClose", 0, nullptr},
    {3, "PP_pszIdentification", 0, nullptr},
    {10, "PP_iDisplay", 1, nullptr},
    {11, "PP_iGetPIN", 1, nullptr},
    {12, "PP_iGetCard", 1, nullptr},
    {14, "PP_iWaitKey", 2, nullptr},
    {15, "PP_iMagCardWait", 2, nullptr},
    {16, "PP_iMagCardRead", 3, nullptr},
    {17, "PP_iSCPower", 2, nullptr},
    {18, "PP_iSCGetCapabilities", 4, nullptr},
    {19, "PP_iSCTransmit", 5, nullptr},
    {20, "PP_iRemoveCard", 2, nullptr},
    {40, "PP_iKCCheckPurse", 2, nullptr},
    {41, "PP_iKCBlackList", 1, nullptr},
    {42, "PP_iKCDebit", 1, nullptr},
    {43, "PP_iKCShowBalance", 0, nullptr},
    {44, "PP_iKCReadLog", 1, nullptr},
    {45, "PP_iKCGetCardInfo", 2, nullptr},
    {46, "PP_iKCGetSamInfo", 1, nullptr},
    {47, "PP_iKCGetBalance", 1, nullptr},
};

/* Garbage for the upper half of 16-bit argument slots. */
static const uint32_t kHighGarbage = 0xA5C30000u;

static uint32_t ulArg16(int v)
{
    return kHighGarbage | (static_cast<uint32_t>(v) & 0xFFFFu);
}

static uint32_t ulPtr(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

static int g_misalign; /* 0, 4, 8, 12: stack offset below a 16-byte boundary */

/*
 * Calls fn with n 32-bit argument slots. The stack pointer before the
 * pushes is (16-byte boundary - misalign); the callee must return with the
 * stack where it was before the pushes. Returns EAX; *stackDelta is the
 * number of bytes the callee failed to remove (0 for a correct stdcall).
 */
static uint32_t ulCallRaw(void *fn, const uint32_t *args, int n, int misalign, int *stackDelta)
{
    uint32_t result;
    int delta;
    int count = n;
    const uint32_t *argp = args;
    int mis = misalign;
    __asm__ volatile("movl %%esp, %%edi\n\t" /* edi: the caller's stack, restored at the end */
                     "andl $-16, %%esp\n\t"
                     "subl %%edx, %%esp\n\t" /* the chosen misalignment */
                     "movl %%esp, %%edx\n\t" /* edx: stack before the pushes */
                     "1:\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 2f\n\t"
                     "pushl -4(%%esi,%%ecx,4)\n\t" /* last argument first */
                     "decl %%ecx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     "movl %%edx, %%esi\n\t" /* esi survives the call (callee-saved) */
                     "call *%%ebx\n\t"
                     "movl %%esi, %%ecx\n\t"
                     "subl %%esp, %%ecx\n\t" /* bytes left on the stack by the callee */
                     "movl %%edi, %%esp\n\t"
                     : "=a"(result), "+c"(count), "+S"(argp), "+d"(mis)
                     : "b"(fn)
                     : "edi", "memory", "cc");
    delta = count;
    *stackDelta = delta;
    return result;
}

/* Calls an export: the result as the 16-bit ResultCode the ABI returns. */
static int iCall(int which, const uint32_t *args, int n)
{
    Export &x = g_exports[which];
    int delta = 0;
    uint32_t r = ulCallRaw(x.address, args, n, g_misalign, &delta);
    if (delta != 0 || n != x.argSlots) {
        bCheck(false, "abi.stack", "%s left %d bytes on the stack (%d slots passed)", x.name, delta,
               n);
    }
    g_misalign = (g_misalign + 4) & 15;
    return static_cast<int16_t>(r & 0xFFFFu);
}

/*
 * Under Wine a pseudo-terminal keeps the line settings of the last open,
 * and setting the same parity and data bits again is refused (the pty
 * cannot take them, and nothing else changes), so a second open of the
 * same pty would fail where a real COM port opens again. Before every open
 * but the first, the port is set to 8N1 once, which lets the next 7E1
 * setting through. Real serial ports do not need this.
 */
static int g_linePort; /* COM number padsim is on; 0: none */
static int g_opens;

static void vConditionLine(void)
{
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", g_linePort);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = h != INVALID_HANDLE_VALUE;
    if (ok) {
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ok = BuildCommDCBA("19200,n,8,1", &dcb);
        dcb.fBinary = TRUE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 100;
        dcb.XoffLim = 100;
        ok = ok && SetCommState(h, &dcb);
        CloseHandle(h);
    }
    if (!ok)
        bCheck(false, "harness.line_condition", "cannot set %s to 8N1, error %lu", name,
               GetLastError());
}

static int iOpen(void)
{
    if (g_opens++ > 0 && g_linePort > 0)
        vConditionLine();
    return iCall(X_OPEN, nullptr, 0);
}

static int iClose(void)
{
    return iCall(X_CLOSE, nullptr, 0);
}

static const char *pszIdent(void)
{
    int delta = 0;
    uint32_t r = ulCallRaw(g_exports[X_IDENT].address, nullptr, 0, g_misalign, &delta);
    if (delta != 0)
        bCheck(false, "abi.stack", "PP_pszIdentification left %d bytes", delta);
    return reinterpret_cast<const char *>(static_cast<uintptr_t>(r));
}

static int iDisplay(const char *text)
{
    uint32_t a[] = {ulPtr(text)};
    return iCall(X_DISPLAY, a, 1);
}

static int iGetPin(void *request)
{
    uint32_t a[] = {ulPtr(request)};
    return iCall(X_GETPIN, a, 1);
}

static int iGetCard(void *record)
{
    uint32_t a[] = {ulPtr(record)};
    return iCall(X_GETCARD, a, 1);
}

typedef int16_t(__stdcall *AbortFn)(void);

static int iWaitKey(int seconds, AbortFn abortFn)
{
    uint32_t a[] = {ulArg16(seconds), ulPtr(reinterpret_cast<void *>(abortFn))};
    return iCall(X_WAITKEY, a, 2);
}

static int iMagWait(int seconds, AbortFn abortFn)
{
    uint32_t a[] = {ulArg16(seconds), ulPtr(reinterpret_cast<void *>(abortFn))};
    return iCall(X_MAGWAIT, a, 2);
}

static int iMagRead(int track, int size, char *buffer)
{
    uint32_t a[] = {ulArg16(track), ulArg16(size), ulPtr(buffer)};
    return iCall(X_MAGREAD, a, 3);
}

static int iScPower(int slot, int mode)
{
    uint32_t a[] = {ulArg16(slot), ulArg16(mode)};
    return iCall(X_SCPOWER, a, 2);
}

static int iScCaps(int slot, int tag, uint16_t *length, uint8_t *value)
{
    uint32_t a[] = {ulArg16(slot), ulArg16(tag), ulPtr(length), ulPtr(value)};
    return iCall(X_SCCAPS, a, 4);
}

static int iScTransmit(int slot, int cmdLength, const uint8_t *cmd, uint16_t *rspLength,
                       uint8_t *rsp)
{
    uint32_t a[] = {ulArg16(slot), ulArg16(cmdLength), ulPtr(cmd), ulPtr(rspLength), ulPtr(rsp)};
    return iCall(X_SCTRANSMIT, a, 5);
}

static int iRemoveCard(const char *message, int seconds)
{
    uint32_t a[] = {ulPtr(message), ulArg16(seconds)};
    return iCall(X_REMOVECARD, a, 2);
}

static int iKcCheckPurse(const char *text, void *balance)
{
    uint32_t a[] = {ulPtr(text), ulPtr(balance)};
    return iCall(X_KCCHECKPURSE, a, 2);
}

static int iKcBlackList(void *flag)
{
    uint32_t a[] = {ulPtr(flag)};
    return iCall(X_KCBLACKLIST, a, 1);
}

static int iKcDebit(void *record)
{
    uint32_t a[] = {ulPtr(record)};
    return iCall(X_KCDEBIT, a, 1);
}

static int iKcShowBalance(void)
{
    return iCall(X_KCSHOWBALANCE, nullptr, 0);
}

static int iKcReadLog(char *entry)
{
    uint32_t a[] = {ulPtr(entry)};
    return iCall(X_KCREADLOG, a, 1);
}

static int iKcGetCardInfo(char *pan, char *name)
{
    uint32_t a[] = {ulPtr(pan), ulPtr(name)};
    return iCall(X_KCGETCARDINFO, a, 2);
}

static int iKcGetSamInfo(char *info)
{
    uint32_t a[] = {ulPtr(info)};
    return iCall(X_KCGETSAMINFO, a, 1);
}

static int iKcGetBalance(void *balance)
{
    uint32_t a[] = {ulPtr(balance)};
    return iCall(X_KCGETBALANCE, a, 1);
}

/* ---- abort callbacks ------------------------------------------------ */

static volatile LONG g_abortCalls;
static volatile LONG g_abortAfter; /* return non-zero from this call on */

static int16_t __stdcall sAbortCounting(void)
{
    LONG n = InterlockedIncrement(&g_abortCalls);
    return n >= g_abortAfter ? 1 : 0;
}

static void vArmAbort(LONG after)
{
    g_abortCalls = 0;
    g_abortAfter = after;
}

/* ---- helpers -------------------------------------------------------- */

static void vHex(char *out, size_t outSize, const uint8_t *bytes, int n)
{
    size_t k = 0;
    for (int i = 0; i < n && k + 3 <= outSize; i++)
        k += static_cast<size_t>(snprintf(out + k, outSize - k, "%02X", bytes[i]));
    if (k < outSize)
        out[k] = '\0';
}

static void vPut16(uint8_t *rec, int off, int v)
{
    uint16_t x = static_cast<uint16_t>(v);
    memcpy(rec + off, &x, 2);
}

static void vPutPtr(uint8_t *rec, int off, const void *p)
{
    uint32_t x = ulPtr(p);
    memcpy(rec + off, &x, 4);
}

/* ---- check groups --------------------------------------------------- */

static HMODULE g_dll;

static bool bResolveExports(void)
{
    bool all = true;
    for (Export &x : g_exports) {
        char name[64];
        snprintf(name, sizeof name, "exports.ordinal_%d", x.ordinal);
        FARPROC byOrdinal = GetProcAddress(g_dll, MAKEINTRESOURCEA(x.ordinal));
        FARPROC byName = GetProcAddress(g_dll, x.name);
        x.address = reinterpret_cast<void *>(byOrdinal);
        all &= bCheck(byOrdinal != nullptr && byOrdinal == byName, name,
                      "%s: by ordinal %p, by name %p", x.name, reinterpret_cast<void *>(byOrdinal),
                      reinterpret_cast<void *>(byName));
    }
    return all;
}

static void vCheckExportTable(void)
{
    /* No function under the unused ordinals around the table. */
    static const int unused[] = {4, 5, 6, 7, 8, 9, 13, 21, 22, 30, 39, 50};
    for (int ord : unused) {
        char name[64];
        snprintf(name, sizeof name, "exports.unused_%d", ord);
        bCheck(GetProcAddress(g_dll, MAKEINTRESOURCEA(ord)) == nullptr, name, "ordinal %d resolves",
               ord);
    }
    /* Names are undecorated: the stdcall spellings must not resolve. */
    for (const Export &x : g_exports) {
        char decorated[80], underscored[80], name[96];
        snprintf(decorated, sizeof decorated, "%s@%d", x.name, 4 * x.argSlots);
        snprintf(underscored, sizeof underscored, "_%s@%d", x.name, 4 * x.argSlots);
        snprintf(name, sizeof name, "exports.undecorated.%s", x.name);
        bCheck(GetProcAddress(g_dll, decorated) == nullptr &&
                   GetProcAddress(g_dll, underscored) == nullptr,
               name, "a decorated name resolves");
    }
}

/* Everything but PP_iOpen and PP_pszIdentification refuses a closed
 * connection with -6; PP_iRemoveCard checks its seconds first. */
static void vCheckClosed(const char *phase)
{
    uint16_t len = 0;
    uint8_t buf[300];
    char text[64];
    uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
    uint8_t pinReq[32];
    memset(pinReq, 0, sizeof pinReq);
    vPut16(pinReq, 0, 32);
    uint8_t cardReq[44];
    memset(cardReq, 0, sizeof cardReq);
    vPut16(cardReq, 0, 44);
    uint32_t balance = 0;
    uint16_t flag = 0;
    char name[32];
    uint8_t debitReq[28];
    char debitOut[100];
    memset(debitReq, 0, sizeof debitReq);
    vPut16(debitReq, 0, 32);
    debitReq[8] = 100;
    vPutPtr(debitReq, 16, "20261224103045");
    vPutPtr(debitReq, 20, debitOut);

    struct Case {
        const char *name;
        int got;
        int want;
    };
    const Case cases[] = {
        {"close", iClose(), -6},
        {"display", iDisplay("x"), -6},
        {"getpin", iGetPin(pinReq), -6},
        {"getcard", iGetCard(cardReq), -6},
        {"waitkey", iWaitKey(0, nullptr), -6},
        {"magwait", iMagWait(0, nullptr), -6},
        {"magread", iMagRead(2, sizeof text, text), -6},
        {"scpower", iScPower(0, 0), -6},
        {"sccaps", iScCaps(0, 0x300, &len, buf), -6},
        {"sctransmit", iScTransmit(0, sizeof apdu, apdu, &len, buf), -6},
        {"removecard", iRemoveCard("", 5), -6},
        {"removecard_seconds_first", iRemoveCard("", 31), -2},
        {"removecard_seconds_zero", iRemoveCard(nullptr, 0), -2},
        {"kccheckpurse", iKcCheckPurse("x", &balance), -6},
        {"kcblacklist", iKcBlackList(&flag), -6},
        /* The debit looks for a purse before it looks at the connection. */
        {"kcdebit_no_purse_first", iKcDebit(debitReq), -1},
        {"kcshowbalance", iKcShowBalance(), -6},
        {"kcreadlog", iKcReadLog(reinterpret_cast<char *>(buf)), -6},
        {"kcgetcardinfo", iKcGetCardInfo(text, name), -6},
        {"kcgetsaminfo", iKcGetSamInfo(text), -6},
        {"kcgetbalance", iKcGetBalance(&balance), -6},
        {"kcgetbalance_null_first", iKcGetBalance(nullptr), -2},
    };
    for (const Case &c : cases) {
        char name[96];
        snprintf(name, sizeof name, "%s.%s", phase, c.name);
        bCheck(c.got == c.want, name, "got %d, want %d", c.got, c.want);
    }
}

static bool bCheckIdentText(const char *name, const char *want)
{
    const char *id = pszIdent();
    return bCheck(id != nullptr && strcmp(id, want) == 0, name,
                  "identification \"%s\", want \"%s\"", id ? id : "(null)", want);
}

/* Open, identification, second open, close, closed again, re-open. */
static void vCheckConnection(const char *ident)
{
    const char *before = pszIdent();
    bCheck(before != nullptr && before[0] == '\0', "connection.ident_before_open",
           "\"%s\" before any open", before ? before : "(null)");

    int r = iOpen();
    if (!bCheck(r == 0, "connection.open", "PP_iOpen gave %d", r))
        return;
    bCheckIdentText("connection.ident", ident);
    bCheck(pszIdent() == before, "connection.ident_address_stable", "address moved");

    r = iOpen();
    bCheck(r == -5, "connection.open_twice", "got %d", r);
    bCheckIdentText("connection.ident_after_open_twice", ident);

    r = iClose();
    bCheck(r == 0, "connection.close", "got %d", r);
    bCheckIdentText("connection.ident_after_close", ident);
    vCheckClosed("after_close");

    /* The connection can be opened again within the same process. */
    r = iOpen();
    bCheck(r == 0, "connection.reopen", "got %d", r);
    if (r == 0) {
        bCheckIdentText("connection.ident_after_reopen", ident);
        bCheck(iClose() == 0, "connection.close_after_reopen");
    }
}

static bool bWriteIni(int port, const char *traceFile = nullptr, const char *hwLib = nullptr)
{
    FILE *f = fopen("DEZIZI.INI", "wb");
    if (f == nullptr)
        return false;
    fprintf(f, "[PINPAD]\r\nPort=%d\r\n", port);
    if (traceFile != nullptr)
        fprintf(f, "[Debug]\r\nFileName=%s\r\n", traceFile);
    if (hwLib != nullptr)
        fprintf(f, "[General]\r\nHwLib=%s\r\n", hwLib);
    return fclose(f) == 0;
}

/* The whole of a text file, NUL-terminated; empty when it is not there. */
static void vReadText(const char *path, char *out, size_t size)
{
    out[0] = '\0';
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return;
    size_t n = fread(out, 1, size - 1, f);
    out[n] = '\0';
    fclose(f);
}

/* A COM port that is not there: -11 and still closed. The configuration
 * is read again at the next open, which then reaches padsim. */
static void vCheckUnmapped(int badPort, int goodPort, const char *ident)
{
    DeleteFileA("unmapped.trc");
    if (!bCheck(bWriteIni(badPort, "unmapped.trc"), "unmapped.write_ini"))
        return;
    DWORD t0 = GetTickCount();
    int r = iOpen();
    DWORD took = GetTickCount() - t0;
    bCheck(r == -11, "unmapped.open", "got %d", r);
    bCheck(took < 10000, "unmapped.open_returns", "took %lu ms", took);
    bCheck(iClose() == -6, "unmapped.still_closed");
    bCheck(pszIdent()[0] == '\0', "unmapped.ident_empty", "\"%s\"", pszIdent());

    /* The trace names the port and gives the system's reason. */
    char trace[2048], want[64];
    vReadText("unmapped.trc", trace, sizeof trace);
    snprintf(want, sizeof want, "\r\n\r\nLine: COM%d, 19200 bit/s\r\n", badPort);
    bCheck(strstr(trace, want) != nullptr, "unmapped.trace_line", "trace: %.300s", trace);
    const char *failed = strstr(trace, "\r\n\r\n*** Open failed: ");
    const char *reason = failed != nullptr ? failed + strlen("\r\n\r\n*** Open failed: ") : "";
    bCheck(failed != nullptr && strncmp(reason, " (-11)", 6) != 0 &&
               strstr(reason, " (-11)") != nullptr &&
               strncmp(reason, "the line did not open", 21) != 0,
           "unmapped.trace_reason", "trace: %.300s", trace);
    printf("value unmapped.trace_reason %.*s\n",
           (int)(strstr(reason, " (-11)") ? strstr(reason, " (-11)") - reason : 0), reason);
    DeleteFileA("unmapped.trc");

    if (!bCheck(bWriteIni(goodPort), "unmapped.restore_ini"))
        return;
    r = iOpen();
    bCheck(r == 0, "unmapped.open_after_fix", "got %d", r);
    if (r == 0) {
        bCheckIdentText("unmapped.ident_after_fix", ident);
        iClose();
    }
}

/* ---- libraries named by the configuration -------------------------------
 * [General] HwLib is loaded by a full path only: an absolute name as given,
 * a plain name from the Windows directory, never from the current folder
 * or along PATH, and a relative path with folders not at all. The stand-in
 * DLL has no iSerialOpen, so every open ends with -11; the trace says
 * whether and from where it was loaded. */
static void vCheckLoading(const char *driver)
{
    char windir[MAX_PATH], cwd[MAX_PATH];
    if (!bCheck(GetWindowsDirectoryA(windir, sizeof windir) > 0 &&
                    GetCurrentDirectoryA(sizeof cwd, cwd) > 0,
                "loading.folders"))
        return;
    char inWindir[MAX_PATH + 16], inCwd[MAX_PATH + 16];
    snprintf(inWindir, sizeof inWindir, "%s\\plaindrv.dll", windir);
    snprintf(inCwd, sizeof inCwd, "%s\\plaindrv.dll", cwd);
    CreateDirectoryA("sub", nullptr);
    if (!bCheck(CopyFileA(driver, "plaindrv.dll", FALSE) &&
                    CopyFileA(driver, "sub\\plaindrv.dll", FALSE),
                "loading.copies", "CopyFileA(%s) failed, error %lu", driver, GetLastError()))
        return;

    /* The current folder is also on PATH, so that PATH cannot be what
     * finds the plain name either. */
    char path[4096];
    DWORD pathLength = GetEnvironmentVariableA("PATH", path, sizeof path);
    char widened[4096 + MAX_PATH + 2];
    snprintf(widened, sizeof widened, "%s;%s", cwd, pathLength < sizeof path ? path : "");
    SetEnvironmentVariableA("PATH", widened);

    char traced[MAX_PATH + 64], notLoaded[MAX_PATH + 64], refusedSub[128], refusedDot[128];
    snprintf(traced, sizeof traced, "\r\n\r\nLibrary: %s\r\n", inWindir);
    snprintf(notLoaded, sizeof notLoaded, "\r\n\r\n*** Library not loaded: %s: ", inWindir);
    snprintf(refusedSub, sizeof refusedSub,
             "\r\n\r\n*** Library not loaded: sub\\plaindrv.dll: not a full path or a plain name");
    snprintf(refusedDot, sizeof refusedDot,
             "\r\n\r\n*** Library not loaded: .\\plaindrv.dll: not a full path or a plain name");
    char tracedCwd[MAX_PATH + 64];
    snprintf(tracedCwd, sizeof tracedCwd, "\r\n\r\nLibrary: %s\r\n", inCwd);
    struct Case {
        const char *name, *hwLib;
        bool inWindows; /* a copy in the Windows directory too */
        bool loads;
        const char *want; /* in the trace */
    };
    const Case cases[] = {
        {"loading.plain_name_only_in_current_folder", "plaindrv.dll", false, false, notLoaded},
        {"loading.relative_path_with_folders", "sub\\plaindrv.dll", false, false, refusedSub},
        {"loading.dot_relative_path", ".\\plaindrv.dll", false, false, refusedDot},
        {"loading.absolute_path", inCwd, false, true, tracedCwd},
        {"loading.plain_name_in_windows_directory", "plaindrv.dll", true, true, traced},
    };
    for (const Case &c : cases) {
        DeleteFileA("loading.trc");
        if (c.inWindows && !bCheck(CopyFileA(driver, inWindir, FALSE) != 0, c.name,
                                   "copy into %s failed, error %lu", inWindir, GetLastError()))
            continue;
        bWriteIni(1, "loading.trc", c.hwLib);
        int r = iOpen();
        char trace[4096];
        vReadText("loading.trc", trace, sizeof trace);
        const bool loaded = strstr(trace, "\r\n\r\nLibrary: ") != nullptr;
        bCheck(r == -11 && strstr(trace, c.want) != nullptr && loaded == c.loads, c.name,
               "PP_iOpen gave %d, trace: %.400s", r, trace);
        iClose();
        if (c.inWindows)
            DeleteFileA(inWindir);
    }
    SetEnvironmentVariableA("PATH", pathLength < sizeof path ? path : nullptr);
    DeleteFileA("loading.trc");
    DeleteFileA("DEZIZI.INI");
    DeleteFileA("plaindrv.dll");
    DeleteFileA("sub\\plaindrv.dll");
    RemoveDirectoryA("sub");
}

/* ---- device services --------------------------------------------------
 * The expected values below are those of tests/wine/device.json, the
 * scenario padsim runs for this group. */

static const char kTrack1[] = "B4000000000000002^CLIENTE/TESTE^30121010000000000000";
static const char kTrack2[] = "4000000000000002=30121010000000000000";
static const uint8_t kHistorical[] = {0x14, 0x50};
static const uint8_t kSelectApdu[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                      0x00, 0x00, 0x03, 0x10, 0x10, 0x00};
static const uint8_t kSelectResponse[] = {0x6F, 0x03, 0x84, 0x01, 0x01, 0x90, 0x00};

static void vCheckDisplayAndKeys(void)
{
    struct DisplayCase {
        const char *name, *text;
    };
    const DisplayCase displays[] = {
        {"device.display_two_lines", "    RETIRE O\r     CARTAO"},
        {"device.display_empty", ""},
        {"device.display_long", "0123456789012345678901234567890123456789012345678901234567"},
    };
    for (const DisplayCase &c : displays) {
        int r = iDisplay(c.text);
        bCheck(r == 0, c.name, "got %d", r);
    }

    /* The scenario presses confirm, then next, then cancel. */
    struct KeyCase {
        const char *name;
        int want;
    };
    const KeyCase keys[] = {
        {"device.waitkey_confirm", 0},
        {"device.waitkey_next", 3},
        {"device.waitkey_cancel", -4},
    };
    for (const KeyCase &c : keys) {
        int r = iWaitKey(10, nullptr);
        bCheck(r == c.want, c.name, "got %d, want %d", r, c.want);
    }

    /* No key now: a poll gives -3, and an abort callback ends a long wait. */
    int r = iWaitKey(0, nullptr);
    bCheck(r == -3, "device.waitkey_poll_none", "got %d", r);
    vArmAbort(3);
    r = iWaitKey(30, sAbortCounting);
    bCheck(r == -4 && g_abortCalls >= 3, "device.waitkey_abort", "got %d after %ld callback calls",
           r, static_cast<long>(g_abortCalls));
}

/* Writes a PIN request in the aligned (32-byte) or the packed (30-byte)
 * layout at raw byte offsets; the unread field and any padding hold
 * garbage. */
struct PinLayout {
    int size, offPrompt, offTimeout, offAbort, offPan, offKey, offWorkingKey, offOut;
};
static const PinLayout kAligned = {32, 4, 2, 8, 12, 20, 24, 28};
static const PinLayout kPacked = {30, 2, 6, 8, 12, 20, 22, 26};

static void vBuildPinRequest(uint8_t *rec, const PinLayout &l, const char *prompt, int timeout,
                             const char *pan, int keyIndex, const char *workingKey, char *out)
{
    memset(rec, 0xEE, 32);
    vPut16(rec, 0, l.size);
    vPutPtr(rec, l.offPrompt, prompt);
    vPut16(rec, l.offTimeout, timeout);
    vPutPtr(rec, l.offAbort, nullptr);
    vPutPtr(rec, l.offPan, pan);
    vPut16(rec, l.offKey, keyIndex);
    vPutPtr(rec, l.offWorkingKey, workingKey);
    vPutPtr(rec, l.offOut, out);
}

static void vCheckPin(void)
{
    static const char prompt[] = "DIGITE A SENHA\rNO TECLADO";
    static const char pan[] = "4000000000000002";
    static const char workingKey[] = "FEDCBA9876543210";

    /* The same request in both layouts; padsim first asks for a repeat
     * (sixteen zeros, then a short answer), then gives the block. Both
     * give the same block, which the transcript checks compare with what
     * padsim sent. */
    struct LayoutCase {
        const char *name;
        const PinLayout *layout;
    };
    const LayoutCase layouts[] = {
        {"device.getpin_aligned", &kAligned},
        {"device.getpin_packed", &kPacked},
    };
    for (const LayoutCase &c : layouts) {
        uint8_t rec[32];
        char out[20];
        memset(out, '#', sizeof out);
        vBuildPinRequest(rec, *c.layout, prompt, 30, pan, 3, workingKey, out);
        int r = iGetPin(rec);
        bool hex = true;
        for (int i = 0; i < 16; i++)
            hex = hex && strchr("0123456789ABCDEF", out[i]) != nullptr;
        bCheck(r == 0 && hex && out[16] == '#', c.name, "got %d, block \"%.16s\"", r, out);
        printf("value %s.block %.16s\n", c.name, out);
    }

    /* Refused before anything is sent, or ended by the cardholder or the
     * clock: the output stays untouched. */
    struct FailCase {
        const char *name;
        const PinLayout *layout;
        int keyIndex, timeout, want;
    };
    const FailCase fails[] = {
        {"device.getpin_key_16", &kAligned, 16, 30, -8},
        {"device.getpin_key_negative", &kPacked, -1, 30, -2},
        {"device.getpin_cancel", &kAligned, 15, 30, -4},
        {"device.getpin_timeout", &kPacked, 15, 1, -3},
    };
    for (const FailCase &c : fails) {
        uint8_t rec[32];
        char out[17] = "untouched-output";
        vBuildPinRequest(rec, *c.layout, prompt, c.timeout, pan, c.keyIndex, workingKey, out);
        int r = iGetPin(rec);
        bCheck(r == c.want && strcmp(out, "untouched-output") == 0, c.name, "got %d, want %d", r,
               c.want);
    }
}

static void vCheckMagstripe(void)
{
    char buf[128]; /* room beyond the largest size passed, to see overruns */
    int r = iMagRead(2, 100, buf);
    bCheck(r == -21, "device.magread_before_swipe", "got %d", r);

    r = iMagWait(20, nullptr);
    if (!bCheck(r == 0, "device.magwait", "got %d", r))
        return;

    struct ReadCase {
        const char *name;
        int track, size;
        const char *want;
        int wantResult;
    };
    const ReadCase reads[] = {
        {"device.magread_track1", 1, 100, kTrack1, 0},
        {"device.magread_track2", 2, 100, kTrack2, 0},
        {"device.magread_track2_cut", 2, 5, "4000", 0},
        {"device.magread_size_one", 2, 1, "", 0},
        {"device.magread_size_zero", 2, 0, nullptr, -2},
        {"device.magread_track3", 3, 100, nullptr, -2},
    };
    for (const ReadCase &c : reads) {
        memset(buf, '#', sizeof buf);
        r = iMagRead(c.track, c.size, buf);
        bool ok = r == c.wantResult;
        if (c.want != nullptr)
            ok = ok && strcmp(buf, c.want) == 0 && buf[c.size] == '#';
        else
            ok = ok && buf[0] == '#';
        buf[sizeof buf - 1] = '\0';
        bCheck(ok, c.name, "got %d, \"%.60s\"", r, buf);
    }
}

static void vCheckSmartCard(void)
{
    uint16_t len = 0xFFFF;
    uint8_t value[300];

    int r = iScCaps(0, 0x302, &len, value);
    bCheck(r == 0 && len == 0, "device.sccaps_historical_before_power", "got %d, length %u", r,
           len);

    r = iScCaps(0, 0x300, &len, value);
    bCheck(r == 0 && len == 1 && value[0] == 2, "device.sccaps_presence", "got %d, %u bytes, %u", r,
           len, value[0]);

    /* The SAM reader (slot 1, reader 'B' by default) is empty. */
    r = iScCaps(1, 0x300, &len, value);
    bCheck(r == 0 && len == 1 && value[0] == 0, "device.sccaps_sam_absent", "got %d, %u bytes, %u",
           r, len, value[0]);
    r = iScCaps(2, 0x300, &len, value);
    bCheck(r == -2, "device.sccaps_bad_slot", "got %d", r);

    r = iScPower(0, 5);
    bCheck(r == -2, "device.scpower_bad_mode", "got %d", r);
    r = iScPower(2, 0);
    bCheck(r == -2, "device.scpower_bad_slot", "got %d", r);

    r = iScPower(0, 1);
    if (!bCheck(r == 0, "device.scpower_on", "got %d", r))
        return;

    struct CapCase {
        const char *name;
        int tag, wantResult;
        const uint8_t *want;
        int wantLength;
    };
    static const uint8_t protocol0[] = {0};
    static const uint8_t active[] = {1};
    const CapCase caps[] = {
        {"device.sccaps_historical", 0x302, 0, kHistorical, sizeof kHistorical},
        {"device.sccaps_protocol", 0x304, 0, protocol0, 1},
        {"device.sccaps_activity", 0x301, 0, active, 1},
        {"device.sccaps_reserved", 0x303, -8, nullptr, 0},
        {"device.sccaps_unknown", 0x305, -2, nullptr, 0},
    };
    for (const CapCase &c : caps) {
        len = 0xFFFF;
        memset(value, 0, sizeof value);
        r = iScCaps(0, c.tag, &len, value);
        bool ok = r == c.wantResult;
        if (c.want != nullptr)
            ok = ok && len == c.wantLength && memcmp(value, c.want, len) == 0;
        char hex[80];
        vHex(hex, sizeof hex, value, len < 16 ? len : 16);
        bCheck(ok, c.name, "got %d, length %u, %s", r, len, hex);
    }

    uint8_t rsp[300];
    memset(rsp, 0, sizeof rsp);
    len = 0;
    r = iScTransmit(0, sizeof kSelectApdu, kSelectApdu, &len, rsp);
    char hex[700];
    vHex(hex, sizeof hex, rsp, len < 300 ? len : 300);
    bCheck(r == 0 && len == sizeof kSelectResponse &&
               memcmp(rsp, kSelectResponse, sizeof kSelectResponse) == 0,
           "device.sctransmit", "got %d, %u bytes %s", r, len, hex);

    struct BadApdu {
        const char *name;
        int slot, length, want;
    };
    const BadApdu bad[] = {
        {"device.sctransmit_short", 0, 3, -2},
        {"device.sctransmit_long", 0, 274, -7},
        {"device.sctransmit_bad_slot", 2, 5, -2},
    };
    uint8_t big[274];
    memset(big, 0, sizeof big);
    for (const BadApdu &c : bad) {
        r = iScTransmit(c.slot, c.length, big, &len, rsp);
        bCheck(r == c.want, c.name, "got %d", r);
    }

    /* The scenario takes the card out after the second removal screen. */
    r = iRemoveCard("RETIRE O CARTAO\rPOR FAVOR", 5);
    bCheck(r == 0, "device.removecard", "got %d", r);
    r = iScCaps(0, 0x300, &len, value);
    bCheck(r == 0 && len == 1 && value[0] == 0, "device.sccaps_absent_after_removal", "got %d, %u",
           r, value[0]);
}

static void vCheckDevice(const char *ident)
{
    int r = iOpen();
    if (!bCheck(r == 0, "device.open", "PP_iOpen gave %d", r))
        return;
    bCheckIdentText("device.ident", ident);
    vCheckDisplayAndKeys();
    vCheckPin();
    vCheckMagstripe();
    vCheckSmartCard();
    r = iClose();
    bCheck(r == 0, "device.close", "got %d", r);
}

/* ---- trace file ---------------------------------------------------------
 * The runner names a trace file in DEZIZI.INI and runs tests/wine/trace.json:
 * a customer card in reader A and a SAM in reader B answer READ RECORD with
 * the same record of track and PAN data. This group drives the power-ons
 * and exchanges, in two sessions so that the second one has to append to
 * the file, and hands the responses over as values; the trace file itself
 * is checked by transcript_checks.py. Every call must work whether the
 * trace file can be written or not. */

static const uint8_t kReadRecord[] = {0x00, 0xB2, 0x01, 0x0C, 0x00};

static void vCheckTrace(void)
{
    enum { T_OPEN, T_CLOSE, T_POWER, T_EXCHANGE };
    struct TraceStep {
        const char *name;
        int kind, slot;
    };
    const TraceStep steps[] = {
        {"trace.open", T_OPEN, 0},
        {"trace.card_power_on", T_POWER, 0},
        {"trace.card_exchange", T_EXCHANGE, 0},
        {"trace.sam_power_on", T_POWER, 1},
        {"trace.sam_exchange", T_EXCHANGE, 1},
        {"trace.close", T_CLOSE, 0},
        {"trace.reopen", T_OPEN, 0},
        {"trace.card_power_on_after_reopen", T_POWER, 0},
        {"trace.close_after_reopen", T_CLOSE, 0},
    };
    for (const TraceStep &s : steps) {
        int r;
        switch (s.kind) {
        case T_OPEN:
            r = iOpen();
            if (!bCheck(r == 0, s.name, "PP_iOpen gave %d", r))
                return;
            break;
        case T_CLOSE:
            r = iClose();
            bCheck(r == 0, s.name, "got %d", r);
            break;
        case T_POWER:
            r = iScPower(s.slot, 1);
            bCheck(r == 0, s.name, "got %d", r);
            break;
        default: {
            uint8_t rsp[300];
            uint16_t len = 0;
            memset(rsp, 0, sizeof rsp);
            r = iScTransmit(s.slot, sizeof kReadRecord, kReadRecord, &len, rsp);
            char hex[2 * sizeof rsp + 1];
            vHex(hex, sizeof hex, rsp, len < sizeof rsp ? len : sizeof rsp);
            bCheck(r == 0 && len >= 2 && rsp[len - 2] == 0x90 && rsp[len - 1] == 0x00, s.name,
                   "got %d, %u bytes %.60s", r, len, hex);
            printf("value %s.response %s\n", s.name, hex);
            break;
        }
        }
    }
}

/* ---- card acquisition ---------------------------------------------------
 * tests/wine/getcard.json: a card is swiped at each of the first two card
 * prompts, and the EMV card goes into reader A at the third, where it stays
 * for the fourth call. Each card is read once through a record of the
 * current layout (tag 44) and once through the older packed one (tag 41),
 * both written at raw offsets with 32-bit pointers. Unused record bytes,
 * the bytes after a packed record and the text buffers' surroundings hold
 * patterns that must survive; the output fields hold a pattern too, so
 * each must be written. The dates reach the card in its GET PROCESSING
 * OPTIONS and GENERATE AC data, which transcript_checks.py reads. */

struct CardLayout {
    int tag;
    int offTimeout, offAbort, offFamily, offDate, offTexts, offKind, offCvm, offAppCode, offAppByte;
    bool familyOut; /* the record gets the chosen application's family back */
};
static const CardLayout kCard44 = {44, 0x02, 0x04, 0x08, 0x0C, 0x10, 0x24, 0x26, 0x28, 0x2A, true};
static const CardLayout kCard41 = {41, 0x02, 0x04, 0x08, 0x0A, 0x0E, 0x22, 0x24, 0x26, 0x28, false};

/* The record's text outputs in pointer order, each with the size the record
 * promises: track1, track2, pan, name, track1Discretionary. */
enum { CARD_TEXTS = 5, CARD_GUARD = 8, CARD_RECORD_ROOM = 64 };
static const int kCardTextSizes[CARD_TEXTS] = {80, 40, 21, 31, 61};
static const char *const kCardTextNames[CARD_TEXTS] = {"track1", "track2", "pan", "name",
                                                       "track1Discretionary"};
static const uint8_t kRecordFill = 0xEE;
static const char kTextFill = '#';

/* The buffers one after the other, each between guard bytes. */
struct CardTexts {
    char area[CARD_GUARD * (CARD_TEXTS + 1) + 80 + 40 + 21 + 31 + 61];
    char *text[CARD_TEXTS];
};

static void vPrepareTexts(CardTexts *t)
{
    memset(t->area, kTextFill, sizeof t->area);
    int off = CARD_GUARD;
    for (int i = 0; i < CARD_TEXTS; i++) {
        t->text[i] = t->area + off;
        off += kCardTextSizes[i] + CARD_GUARD;
    }
}

/* The texts as wanted, with nothing written outside their buffers. */
static void vCheckTexts(const char *name, const CardTexts *t, const char *const *want)
{
    for (int i = 0; i < CARD_TEXTS; i++) {
        char check[128];
        snprintf(check, sizeof check, "%s.%s", name, kCardTextNames[i]);
        const char *got = t->text[i];
        int size = kCardTextSizes[i];
        const char *nul = static_cast<const char *>(memchr(got, '\0', size));
        bCheck(nul != nullptr && strcmp(got, want[i]) == 0, check, "\"%.*s\", want \"%s\"",
               nul != nullptr ? static_cast<int>(nul - got) : size, got, want[i]);
    }
    int bad = -1;
    int off = 0;
    for (int i = 0; i <= CARD_TEXTS && bad < 0; i++) {
        for (int k = 0; k < CARD_GUARD; k++) {
            if (t->area[off + k] != kTextFill)
                bad = off + k;
        }
        off += CARD_GUARD + (i < CARD_TEXTS ? kCardTextSizes[i] : 0);
    }
    char check[128];
    snprintf(check, sizeof check, "%s.texts_in_bounds", name);
    bCheck(bad < 0, check, "byte %d of the text area written", bad);
}

/* A request: its layout and inputs. */
struct CardRequest {
    const CardLayout *layout;
    int timeout, family;
    const char *date;
};
/* What comes back; family is what a record of the current layout gets. */
struct CardOutcome {
    int result, kind, cvm, appCode, family;
};
struct GetCardCase {
    const char *name;
    CardRequest in;
    CardOutcome out;
    const char *const *texts; /* CARD_TEXTS of them, in pointer order */
    bool callbackCalled;      /* the wait ran at least one empty stripe poll */
};

/* The texts of tests/wine/getcard.json: the two swipes and the chip card,
 * whose texts fill their buffers exactly. A chip card gives no track 1. */
static const char *const kSwipe1Texts[CARD_TEXTS] = {
    "B4512345678901234^CLIENTE/TESTE^30121010000000000000", "4512345678901234=30121010000000000000",
    "4512345678901234", "CLIENTE/TESTE", ""};
static const char *const kSwipe2Texts[CARD_TEXTS] = {
    "B5100000000000008^SEGUNDO/CARTAO^2705201000000BRZ", "5100000000000008=27052010000000000000",
    "5100000000000008", "SEGUNDO/CARTAO", ""};
static const char *const kChipTexts[CARD_TEXTS] = {
    "", "9990007654321098765=2812201000001234567", "9990007654321098765",
    "PORTADOR/CARTAO DE CHIP TESTES",
    "012345678901234567890123456789012345678901234567890123456789"};

static volatile LONG g_cardCallbackCalls;

static int16_t __stdcall sCountOnly(void)
{
    InterlockedIncrement(&g_cardCallbackCalls);
    return 0;
}

/* A caller's record of CARD_RECORD_ROOM bytes as wanted, byte for byte. */
static void vCheckRecordBytes(const char *check, const uint8_t *rec, const uint8_t *want)
{
    char diff[256] = "";
    size_t k = 0;
    for (int i = 0; i < CARD_RECORD_ROOM; i++) {
        if (rec[i] != want[i] && k + 20 < sizeof diff)
            k += static_cast<size_t>(
                snprintf(diff + k, sizeof diff - k, " 0x%02X: %02X not %02X", i, rec[i], want[i]));
    }
    bCheck(memcmp(rec, want, CARD_RECORD_ROOM) == 0, check, "%s", diff);
}

static void vCheckGetCardCase(const GetCardCase &c)
{
    const CardLayout &l = *c.in.layout;
    alignas(4) uint8_t rec[CARD_RECORD_ROOM];
    CardTexts texts;
    vPrepareTexts(&texts);
    memset(rec, kRecordFill, sizeof rec);
    vPut16(rec, 0, l.tag);
    vPut16(rec, l.offTimeout, c.in.timeout);
    vPutPtr(rec, l.offAbort, reinterpret_cast<void *>(sCountOnly));
    vPut16(rec, l.offFamily, c.in.family);
    vPutPtr(rec, l.offDate, c.in.date);
    for (int i = 0; i < CARD_TEXTS; i++)
        vPutPtr(rec, l.offTexts + 4 * i, texts.text[i]);

    /* What the record must hold afterwards: the inputs (the date pointer
     * included) as they were, the outputs written, all else untouched. */
    uint8_t want[CARD_RECORD_ROOM];
    memcpy(want, rec, sizeof want);
    if (l.familyOut)
        vPut16(want, l.offFamily, c.out.family);
    vPut16(want, l.offKind, c.out.kind);
    vPut16(want, l.offCvm, c.out.cvm);
    vPut16(want, l.offAppCode, c.out.appCode);
    want[l.offAppByte] = 0;

    g_cardCallbackCalls = 0;
    int r = iGetCard(rec);
    char check[128];
    snprintf(check, sizeof check, "%s.result", c.name);
    bCheck(r == c.out.result, check, "got %d, want %d", r, c.out.result);

    struct Field {
        const char *what;
        int off, width;
    };
    const Field fields[] = {
        {"family", l.offFamily, 2},   {"cardKind", l.offKind, 2},   {"cvmFlags", l.offCvm, 2},
        {"appCode", l.offAppCode, 2}, {"appByte", l.offAppByte, 1},
    };
    for (const Field &f : fields) {
        unsigned got = rec[f.off] | (f.width == 2 ? rec[f.off + 1] << 8 : 0);
        unsigned exp = want[f.off] | (f.width == 2 ? want[f.off + 1] << 8 : 0);
        snprintf(check, sizeof check, "%s.%s", c.name, f.what);
        bCheck(got == exp, check, "0x%04X at 0x%02X, want 0x%04X", got, f.off, exp);
    }
    /* Every other byte, the gaps and the bytes after a packed record too. */
    snprintf(check, sizeof check, "%s.record_bytes", c.name);
    vCheckRecordBytes(check, rec, want);

    vCheckTexts(c.name, &texts, c.texts);
    if (c.callbackCalled) {
        snprintf(check, sizeof check, "%s.abort_callback_called", c.name);
        bCheck(g_cardCallbackCalls > 0, check, "the callback in the record was never called");
    }
}

static void vCheckGetCard(void)
{
    int r = iOpen();
    if (!bCheck(r == 0, "getcard.open", "PP_iOpen gave %d", r))
        return;
    /* family 2 goes in and stays for a swipe; a date of zeros counts as
     * none, and its pointer comes back unchanged. The chip card's one
     * application, A0 00 00 09 99 12 34 01, is a credit one (family 1,
     * appCode 0x1234) whose CVM list asks for the offline PIN and a
     * signature (0x0009); the packed record's family is left alone. */
    const GetCardCase cases[] = {
        {"getcard.swipe_44", {&kCard44, 30, 2, "00000000"}, {0, 1, 0, 0, 2}, kSwipe1Texts, false},
        {"getcard.swipe_41", {&kCard41, 30, 0, nullptr}, {0, 1, 0, 0, 0}, kSwipe2Texts, false},
        {"getcard.emv_44",
         {&kCard44, 30, 0, "20240615"},
         {0, 3, 0x0009, 0x1234, 1},
         kChipTexts,
         true},
        {"getcard.emv_41",
         {&kCard41, 30, 0, "20250320"},
         {0, 3, 0x0009, 0x1234, 1},
         kChipTexts,
         true},
    };
    for (const GetCardCase &c : cases)
        vCheckGetCardCase(c);
    r = iClose();
    bCheck(r == 0, "getcard.close", "got %d", r);
}

/* ---- the purse ----------------------------------------------------------
 * tests/wine/purse.json with tests/wine/purse_records.txt: a purse card
 * goes into reader A at the first card prompt and stays there, and the
 * proprietary SAM sits in reader B. PP_iGetCard reads its purse (product
 * 0x5200, 10,00); the queries look at it; PP_iKCDebit takes 2,50 with the
 * cardholder's confirmation, which uses the purse up; a second PP_iGetCard
 * reads it again for the card's log and the invalidation, after which the
 * card is refused. Every output goes into a buffer between guard bytes, and
 * the debit record is built at raw offsets like the card request record. */

static const char kPursePan[] = "9900120000000001";
static const char kPurseName[] = "CLIENTE/WINE";
static const char *const kPurseTexts[CARD_TEXTS] = {"B9900120000000001^CLIENTE/WINE^2812201000", "",
                                                    kPursePan, kPurseName, ""};
static const char *const kNoTexts[CARD_TEXTS] = {"", "", "", "", ""};
static const char kSamInfo[] = "5041440153414D07"; /* file 0xCC40 of the scenario's SAM */
static const uint32_t kPurseBalance = 1000;
static const uint32_t kDebitAmount = 250;
static const int kCallerCode = 4321;
static const char kDebitDateTime[] = "20261224103045";
static const char kLogBlanks[] = "                                                      "; /* 54 */

/* The debit record's offsets and its size. */
enum {
    DEBIT_TAG = 0,
    DEBIT_TIMEOUT = 2,
    DEBIT_ABORT = 4,
    DEBIT_AMOUNT = 8,
    DEBIT_CALLER = 12,
    DEBIT_DATETIME = 16,
    DEBIT_OUTPUT = 20,
    DEBIT_RECEIPT = 24,
    DEBIT_LOG = 26,
    DEBIT_SIZE = 28
};
static const int kTransactionSize = 98; /* the basic driver mode */

/* An output buffer of `size` bytes between guard bytes of the record fill. */
enum { OUT_GUARD = 8, OUT_ROOM = 128 };
struct GuardedOut {
    uint8_t area[OUT_GUARD + OUT_ROOM + OUT_GUARD];
    int size;
};

static uint8_t *pbOutInit(GuardedOut *g, int size, uint8_t fill = kRecordFill)
{
    memset(g->area, kRecordFill, sizeof g->area);
    memset(g->area + OUT_GUARD, fill, static_cast<size_t>(size));
    g->size = size;
    return g->area + OUT_GUARD;
}

static uint8_t *pbOut(GuardedOut *g)
{
    return g->area + OUT_GUARD;
}

/* Nothing written before the buffer or past its size. */
static void vCheckOutBounds(const char *name, const GuardedOut &g)
{
    int bad = -1;
    for (int i = 0; i < static_cast<int>(sizeof g.area) && bad < 0; i++) {
        bool inside = i >= OUT_GUARD && i < OUT_GUARD + g.size;
        if (!inside && g.area[i] != kRecordFill)
            bad = i - OUT_GUARD;
    }
    char check[128];
    snprintf(check, sizeof check, "%s.in_bounds", name);
    bCheck(bad < 0, check, "byte %d of the buffer (size %d) written", bad, g.size);
}

static uint32_t ulGet32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static unsigned uGet16(const uint8_t *p)
{
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

/* A text of exactly n bytes at p, printable for the message. */
static bool bCheckBytes(const char *name, const uint8_t *p, const char *want, int n)
{
    char got[128];
    int k = 0;
    for (int i = 0; i < n && k + 5 < static_cast<int>(sizeof got); i++) {
        if (p[i] >= 0x20 && p[i] < 0x7F)
            got[k++] = static_cast<char>(p[i]);
        else
            k += snprintf(got + k, sizeof got - k, "\\x%02X", p[i]);
    }
    got[k] = '\0';
    return bCheck(memcmp(p, want, static_cast<size_t>(n)) == 0, name, "\"%s\", want \"%.*s\"", got,
                  n, want);
}

/* Before any card: every purse call but the SAM's finds no purse, and
 * clears or blanks its outputs first. */
static void vCheckNoPurse(const char *phase)
{
    GuardedOut balance, cardPan, cardName, entry, flag, debitOut;
    alignas(4) uint8_t rec[DEBIT_SIZE];
    memset(rec, 0, sizeof rec);
    vPut16(rec, DEBIT_TAG, 32);
    vPut16(rec, DEBIT_TIMEOUT, 30);
    memcpy(rec + DEBIT_AMOUNT, &kDebitAmount, 4);
    vPut16(rec, DEBIT_CALLER, kCallerCode);
    vPutPtr(rec, DEBIT_DATETIME, kDebitDateTime);
    vPutPtr(rec, DEBIT_OUTPUT, pbOutInit(&debitOut, kTransactionSize));
    vPut16(rec, DEBIT_RECEIPT, 0x7777);
    vPut16(rec, DEBIT_LOG, 0x7777);

    struct Case {
        const char *what;
        int got;
        bool outputOk; /* what the call leaves in its outputs */
    };
    pbOutInit(&balance, 4);
    int r = iKcGetBalance(pbOut(&balance));
    const Case getBalance = {"getbalance", r, ulGet32(pbOut(&balance)) == 0};
    pbOutInit(&balance, 4);
    r = iKcCheckPurse("TEXTO\r", pbOut(&balance));
    const Case checkPurse = {"checkpurse", r, ulGet32(pbOut(&balance)) == 0};
    pbOutInit(&cardPan, 20);
    pbOutInit(&cardName, 31);
    r = iKcGetCardInfo(reinterpret_cast<char *>(pbOut(&cardPan)),
                       reinterpret_cast<char *>(pbOut(&cardName)));
    const Case cardInfo = {"getcardinfo", r, pbOut(&cardPan)[0] == 0 && pbOut(&cardName)[0] == 0};
    pbOutInit(&entry, 54);
    r = iKcReadLog(reinterpret_cast<char *>(pbOut(&entry)));
    const Case readLog = {"readlog", r, memcmp(pbOut(&entry), kLogBlanks, 54) == 0};
    pbOutInit(&flag, 2);
    r = iKcBlackList(pbOut(&flag));
    const Case blackList = {"blacklist", r, uGet16(pbOut(&flag)) == 1};
    r = iKcDebit(rec);
    bool blank = uGet16(rec + DEBIT_RECEIPT) == 0 && uGet16(rec + DEBIT_LOG) == 0;
    for (int i = 0; i < kTransactionSize; i++)
        blank = blank && pbOut(&debitOut)[i] == ' ';
    const Case debit = {"debit", r, blank};
    const Case showBalance = {"showbalance", iKcShowBalance(), true};

    const Case cases[] = {getBalance, checkPurse, cardInfo, readLog, blackList, debit, showBalance};
    for (const Case &c : cases) {
        char check[128];
        snprintf(check, sizeof check, "purse.%s.%s", phase, c.what);
        bCheck(c.got == -1 && c.outputOk, check, "got %d, outputs %s", c.got,
               c.outputOk ? "as wanted" : "not cleared");
    }
    struct Buffer {
        const char *what;
        const GuardedOut *out;
    };
    const Buffer buffers[] = {
        {"getbalance", &balance}, {"getcardinfo.pan", &cardPan}, {"getcardinfo.name", &cardName},
        {"readlog", &entry},      {"blacklist", &flag},          {"debit", &debitOut}};
    for (const Buffer &b : buffers) {
        char check[128];
        snprintf(check, sizeof check, "purse.%s.%s", phase, b.what);
        vCheckOutBounds(check, *b.out);
    }
}

/* PP_iKCGetSamInfo: 16 characters, no terminator. */
static void vCheckSamInfo(const char *name)
{
    GuardedOut info;
    pbOutInit(&info, 16, '#');
    int r = iKcGetSamInfo(reinterpret_cast<char *>(pbOut(&info)));
    char check[128];
    snprintf(check, sizeof check, "%s.result", name);
    bCheck(r == 0, check, "got %d", r);
    snprintf(check, sizeof check, "%s.text", name);
    bCheckBytes(check, pbOut(&info), kSamInfo, 16);
    vCheckOutBounds(name, info);
}

/* The queries on the purse just read: 10,00 of product 0x5200, shown on
 * the PIN pad (transcript_checks.py looks at the screens). */
static void vCheckQueries(void)
{
    GuardedOut balance;
    pbOutInit(&balance, 4);
    int r = iKcCheckPurse("TEXTO DO CAIXA\r", pbOut(&balance));
    bCheck(r == 0 && ulGet32(pbOut(&balance)) == kPurseBalance, "purse.checkpurse",
           "got %d, balance %lu", r, static_cast<unsigned long>(ulGet32(pbOut(&balance))));
    vCheckOutBounds("purse.checkpurse", balance);

    r = iKcShowBalance();
    bCheck(r == 0, "purse.showbalance", "got %d", r);

    GuardedOut pan, name;
    pbOutInit(&pan, 20, '#');
    pbOutInit(&name, 31, '#');
    r = iKcGetCardInfo(reinterpret_cast<char *>(pbOut(&pan)),
                       reinterpret_cast<char *>(pbOut(&name)));
    bCheck(r == 0, "purse.getcardinfo.result", "got %d", r);
    bCheckBytes("purse.getcardinfo.pan", pbOut(&pan), kPursePan, sizeof kPursePan);
    bCheckBytes("purse.getcardinfo.name", pbOut(&name), kPurseName, sizeof kPurseName);
    vCheckOutBounds("purse.getcardinfo.pan", pan);
    vCheckOutBounds("purse.getcardinfo.name", name);

    vCheckSamInfo("purse.saminfo_after_card");

    pbOutInit(&balance, 4);
    r = iKcGetBalance(pbOut(&balance));
    bCheck(r == 0 && ulGet32(pbOut(&balance)) == kPurseBalance, "purse.getbalance",
           "got %d, balance %lu", r, static_cast<unsigned long>(ulGet32(pbOut(&balance))));
    vCheckOutBounds("purse.getbalance", balance);
}

/* 2,50 off the purse: the record's outputs, every other byte of it (the
 * gap at 14 and the bytes after it too), and the transaction record. */
static void vCheckDebit(void)
{
    alignas(4) uint8_t rec[CARD_RECORD_ROOM];
    GuardedOut out;
    memset(rec, kRecordFill, sizeof rec);
    vPut16(rec, DEBIT_TAG, 32);
    vPut16(rec, DEBIT_TIMEOUT, 30);
    vPutPtr(rec, DEBIT_ABORT, reinterpret_cast<void *>(sCountOnly));
    memcpy(rec + DEBIT_AMOUNT, &kDebitAmount, 4);
    vPut16(rec, DEBIT_CALLER, kCallerCode);
    vPutPtr(rec, DEBIT_DATETIME, kDebitDateTime);
    vPutPtr(rec, DEBIT_OUTPUT, pbOutInit(&out, kTransactionSize));
    vPut16(rec, DEBIT_RECEIPT, 0x7777);
    vPut16(rec, DEBIT_LOG, 0x7777);
    uint8_t want[CARD_RECORD_ROOM];
    memcpy(want, rec, sizeof want);
    vPut16(want, DEBIT_RECEIPT, 1); /* product flags 0x80 */
    vPut16(want, DEBIT_LOG, 0);     /* the log entry written */

    int r = iKcDebit(rec);
    bCheck(r == 0, "purse.debit.result", "got %d", r);
    bCheck(uGet16(rec + DEBIT_RECEIPT) == 1, "purse.debit.receiptFlag", "0x%04X",
           uGet16(rec + DEBIT_RECEIPT));
    bCheck(uGet16(rec + DEBIT_LOG) == 0, "purse.debit.logStatus", "0x%04X",
           uGet16(rec + DEBIT_LOG));
    vCheckRecordBytes("purse.debit.record_bytes", rec, want);

    /* The transaction record, r = 15: caller code, "1H", date and time,
     * amount, range key, PAN, card dates, range code, transaction number,
     * value file, balance after, certificate, status word, CR. */
    struct Field {
        const char *what;
        int off, length;
        const char *bytes;
    };
    const Field fields[] = {
        {"caller_code", 0, 3, "\x00\x43\x21"},
        {"kind", 3, 2, "1H"},
        {"date", 5, 3, "\x24\x12\x26"},
        {"time", 8, 3, "\x10\x30\x45"},
        {"amount", 11, 4, "\x00\x00\x02\x50"},
        {"range_key", 15, 1, "1"},
        {"zeros_text", 16, 6, "000000"},
        {"card_expiry", 32, 2, "\x28\x12"},
        {"service_code", 34, 2, "\x20\x1B"},
        {"card_date", 36, 3, "\x31\x12\x28"},
        {"range_code", 39, 2, "\x00\x01"},
        {"transaction_number", 41, 4, "\x00\x00\x00\x42"},
        {"zero_bytes", 45, 4, "\x00\x00\x00\x00"},
        {"zero_digits", 49, 4, "0000"},
        {"value_file", 53, 4, "5260"},
        {"balance_after", 57, 4, "\x00\x00\x07\x50"},
        {"status_word", 93, 4, "9000"},
        {"end", 97, 1, "\r"},
    };
    const uint8_t *t = pbOut(&out);
    for (const Field &f : fields) {
        char check[128], got[64], exp[64];
        snprintf(check, sizeof check, "purse.debit.transaction.%s", f.what);
        vHex(got, sizeof got, t + f.off, f.length);
        vHex(exp, sizeof exp, reinterpret_cast<const uint8_t *>(f.bytes), f.length);
        bCheck(memcmp(t + f.off, f.bytes, static_cast<size_t>(f.length)) == 0, check,
               "%s at %d, want %s", got, f.off, exp);
    }
    /* The PAN in BCD, filled with 0xB nibbles. */
    static const uint8_t kPanBcd[] = {0x99, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0xBB, 0xBB};
    char pan[32];
    vHex(pan, sizeof pan, t + 22, sizeof kPanBcd);
    bCheck(memcmp(t + 22, kPanBcd, sizeof kPanBcd) == 0, "purse.debit.transaction.pan",
           "%s at 22, want 9900120000000001BBBB", pan);
    /* The certificate is the card's; transcript_checks.py compares it with
     * what the card answered. */
    bool hex = true, zeros = true;
    for (int i = 61; i < 93; i++) {
        hex = hex && ((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F'));
        zeros = zeros && t[i] == '0';
    }
    bCheck(hex && !zeros, "purse.debit.transaction.certificate", "\"%.32s\"",
           reinterpret_cast<const char *>(t + 61));
    printf("value purse.debit.certificate %.32s\n", reinterpret_cast<const char *>(t + 61));
    vCheckOutBounds("purse.debit.transaction", out);

    /* The debit used the purse up. */
    GuardedOut balance;
    pbOutInit(&balance, 4);
    r = iKcGetBalance(pbOut(&balance));
    bCheck(r == -1 && ulGet32(pbOut(&balance)) == 0, "purse.after_debit.getbalance",
           "got %d, balance %lu", r, static_cast<unsigned long>(ulGet32(pbOut(&balance))));
    vPutPtr(rec, DEBIT_OUTPUT, pbOutInit(&out, kTransactionSize));
    r = iKcDebit(rec);
    bCheck(r == -1, "purse.after_debit.second_debit", "got %d", r);
}

/* The card's log, newest first: the entry just written, then the card's
 * own two, then the end; the next call starts again. */
static void vCheckReadLog(void)
{
    static const char *const kEntries[] = {
        "0004203     250     750123456789121043212612241030LOJA",
        "0004103     250    1000123456789121000072612201030LOJA",
        "0004002     500    1250987654321342655352612191745    ",
    };
    struct Step {
        const char *name;
        int result;
        const char *text; /* null: 54 blanks */
    };
    const Step steps[] = {
        {"purse.readlog.newest", 0, kEntries[0]}, {"purse.readlog.second", 0, kEntries[1]},
        {"purse.readlog.third", 0, kEntries[2]},  {"purse.readlog.end", -100, nullptr},
        {"purse.readlog.again", 0, kEntries[0]},
    };
    for (const Step &s : steps) {
        GuardedOut entry;
        pbOutInit(&entry, 54);
        int r = iKcReadLog(reinterpret_cast<char *>(pbOut(&entry)));
        char check[128];
        snprintf(check, sizeof check, "%s.result", s.name);
        bCheck(r == s.result, check, "got %d, want %d", r, s.result);
        snprintf(check, sizeof check, "%s.text", s.name);
        bCheckBytes(check, pbOut(&entry), s.text != nullptr ? s.text : kLogBlanks, 54);
        vCheckOutBounds(s.name, entry);
    }
}

static void vCheckPurse(void)
{
    int r = iOpen();
    if (!bCheck(r == 0, "purse.open", "PP_iOpen gave %d", r))
        return;
    vCheckNoPurse("before_card");
    vCheckSamInfo("purse.saminfo_without_card");

    /* Any family asked for: the purse's comes back. */
    const GetCardCase first = {
        "purse.getcard", {&kCard44, 30, 0, "20261224"}, {0, 4, 0, 0x5200, 3}, kPurseTexts, true};
    vCheckGetCardCase(first);
    vCheckQueries();
    vCheckDebit();

    /* The purse read again from the card left in: the balance less the
     * debit, the log, then the invalidation. */
    const GetCardCase again = {"purse.getcard_after_debit",
                               {&kCard44, 30, 3, "20261224"},
                               {0, 4, 0, 0x5200, 3},
                               kPurseTexts,
                               false};
    vCheckGetCardCase(again);
    GuardedOut balance;
    pbOutInit(&balance, 4);
    r = iKcGetBalance(pbOut(&balance));
    bCheck(r == 0 && ulGet32(pbOut(&balance)) == kPurseBalance - kDebitAmount,
           "purse.balance_after_debit", "got %d, balance %lu", r,
           static_cast<unsigned long>(ulGet32(pbOut(&balance))));
    vCheckReadLog();

    GuardedOut flag;
    pbOutInit(&flag, 2);
    r = iKcBlackList(pbOut(&flag));
    bCheck(r == 0 && uGet16(pbOut(&flag)) == 0, "purse.blacklist", "got %d, flag 0x%04X", r,
           uGet16(pbOut(&flag)));
    vCheckOutBounds("purse.blacklist", flag);
    pbOutInit(&balance, 4);
    r = iKcGetBalance(pbOut(&balance));
    bCheck(r == -1, "purse.after_blacklist.getbalance", "got %d", r);

    /* The invalidated purse answers its SELECT with 62 84: the card is
     * refused, and the record's outputs are emptied. */
    const GetCardCase blocked = {
        "purse.getcard_blocked", {&kCard44, 30, 3, "20261224"}, {-46, 0, 0, 0, 3}, kNoTexts, false};
    vCheckGetCardCase(blocked);

    r = iClose();
    bCheck(r == 0, "purse.close", "got %d", r);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const char *dll = "padlink.dll";
    const char *ident = nullptr;
    int badPort = -1, port = -1;
    const char *driver = nullptr;
    const char *groups[8];
    int groupCount = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc)
            dll = argv[++i];
        else if (strcmp(argv[i], "--ident") == 0 && i + 1 < argc)
            ident = argv[++i];
        else if (strcmp(argv[i], "--bad-port") == 0 && i + 1 < argc)
            badPort = atoi(argv[++i]);
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--driver") == 0 && i + 1 < argc)
            driver = argv[++i];
        else if (strcmp(argv[i], "--line-port") == 0 && i + 1 < argc)
            g_linePort = atoi(argv[++i]);
        else if (argv[i][0] != '-' && groupCount < 8)
            groups[groupCount++] = argv[i];
        else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (groupCount == 0) {
        fprintf(stderr,
                "usage: %s [--dll PATH] [--ident TEXT] [--bad-port N --port N] "
                "exports|closed|connection|unmapped|device|trace|getcard|purse|loading...\n",
                argv[0]);
        return 2;
    }

    g_dll = LoadLibraryA(dll);
    if (!bCheck(g_dll != nullptr, "exports.load", "LoadLibraryA(%s) failed, error %lu", dll,
                GetLastError()) ||
        !bResolveExports()) {
        printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }

    for (int g = 0; g < groupCount; g++) {
        const char *name = groups[g];
        bool needIdent = strcmp(name, "connection") == 0 || strcmp(name, "device") == 0 ||
                         strcmp(name, "unmapped") == 0;
        if (needIdent && ident == nullptr) {
            fprintf(stderr, "group %s needs --ident\n", name);
            return 2;
        }
        if (strcmp(name, "exports") == 0)
            vCheckExportTable();
        else if (strcmp(name, "closed") == 0)
            vCheckClosed("closed");
        else if (strcmp(name, "connection") == 0)
            vCheckConnection(ident);
        else if (strcmp(name, "unmapped") == 0) {
            if (badPort < 1 || port < 1) {
                fprintf(stderr, "group unmapped needs --bad-port and --port\n");
                return 2;
            }
            vCheckUnmapped(badPort, port, ident);
        } else if (strcmp(name, "device") == 0)
            vCheckDevice(ident);
        else if (strcmp(name, "trace") == 0)
            vCheckTrace();
        else if (strcmp(name, "getcard") == 0)
            vCheckGetCard();
        else if (strcmp(name, "purse") == 0)
            vCheckPurse();
        else if (strcmp(name, "loading") == 0) {
            if (driver == nullptr) {
                fprintf(stderr, "group loading needs --driver\n");
                return 2;
            }
            vCheckLoading(driver);
        } else {
            fprintf(stderr, "unknown group %s\n", name);
            return 2;
        }
    }

    FreeLibrary(g_dll);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
