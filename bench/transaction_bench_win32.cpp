/*
 * transaction_bench_win32.cpp - the Windows side of the transaction
 * benchmark. It loads padlink.dll from its own folder, opens the connection
 * (DEZIZI.INI in the current folder names the COM port padsim is on) and
 * prints its figures as "key=value" words on one line for
 * transaction_bench, which runs it under Wine:
 *
 *   session TRANSCRIPT [readlog] [debit] [chipdata] [finish]  PP_iGetCard and
 *            the purse or online calls named (transaction_calls.h);
 *            TRANSCRIPT is padsim's, as a Windows path
 *   idle     PP_iGetCard with a 10-second timeout and no card: result, wall_ms and
 *            cpu_ms (user and kernel time of this process, GetProcessTimes)
 *   sleep    the mean length of Sleep(25) here: sleep25_ms (no PIN pad needed)
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "padlink.h"
#include "transaction_calls.h"

typedef ResultCode(__stdcall *VoidFn)(void);

static double dNowMs(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

static void vSleepMs(int ms)
{
    Sleep((DWORD)ms);
}

static double dCpuMs(void)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) / 10000.0; /* 100 ns units */
}

static int iSleepTick(void)
{
    const int rounds = 40;
    double start = dNowMs();
    for (int i = 0; i < rounds; i++)
        Sleep(25);
    printf("sleep25_ms=%.3f\n", (dNowMs() - start) / rounds);
    return 0;
}

/* padlink.dll of this program's folder. */
static HMODULE hLoadPadlink(void)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return NULL;
    char *slash = strrchr(path, '\\');
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof "padlink.dll" > sizeof path)
        return NULL;
    strcpy(slash + 1, "padlink.dll");
    return LoadLibraryA(path);
}

static void *pExport(HMODULE dll, const char *name)
{
    return dll != NULL ? (void *)GetProcAddress(dll, name) : NULL;
}

/* PP_iGetCard with a 10-second timeout and no card coming. */
static void vIdle(const BenchApi *api)
{
    char track2[40];
    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = 10;
    record.date = kBenchDate;
    record.track2 = track2;
    double cpu = dCpuMs();
    double start = dNowMs();
    int rc = api->getCard(&record);
    double wall = dNowMs() - start;
    printf("result=%d wall_ms=%.3f cpu_ms=%.3f\n", rc, wall, dCpuMs() - cpu);
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "sleep") == 0)
        return iSleepTick();
    bool idle = strcmp(mode, "idle") == 0;
    int calls[BENCH_CALLS] = {0};
    bool usage = !idle && (strcmp(mode, "session") != 0 || argc < 3);
    for (int i = 3; !idle && !usage && i < argc; i++) {
        int call = iBenchCallByName(argv[i]);
        usage = call <= BENCH_GETCARD;
        if (!usage)
            calls[call] = 1;
    }
    if (usage) {
        fprintf(
            stderr,
            "usage: %s session TRANSCRIPT [readlog] [debit] [chipdata] [finish] | idle | sleep\n",
            argv[0]);
        return 2;
    }

    HMODULE dll = hLoadPadlink();
    VoidFn ppOpen = (VoidFn)pExport(dll, "PP_iOpen");
    VoidFn ppClose = (VoidFn)pExport(dll, "PP_iClose");
    BenchApi api;
    api.getCard = (ResultCode(__stdcall *)(void *))pExport(dll, "PP_iGetCard");
    api.readLog = (ResultCode(__stdcall *)(char *))pExport(dll, "PP_iKCReadLog");
    api.debit = (ResultCode(__stdcall *)(PurseDebitRecord *))pExport(dll, "PP_iKCDebit");
    api.getChipData = (ResultCode(__stdcall *)(const uint8_t *, uint16_t, uint8_t *, uint16_t,
                                               uint16_t *))pExport(dll, "PP_iGetChipData");
    api.finishChip =
        (ResultCode(__stdcall *)(ChipCompletionRecord *))pExport(dll, "PP_iFinishChip");
    api.nowMs = dNowMs;
    api.sleepMs = vSleepMs;
    if (ppOpen == NULL || ppClose == NULL || api.getCard == NULL || api.debit == NULL ||
        api.readLog == NULL || api.getChipData == NULL || api.finishChip == NULL) {
        printf("error=padlink.dll_not_loaded\n");
        return 1;
    }
    int rc = ppOpen();
    if (rc != PP_RC_OK) {
        printf("error=PP_iOpen result=%d\n", rc);
        return 1;
    }
    if (idle) {
        vIdle(&api);
    } else {
        BenchOutcome outcome;
        vBenchSession(&api, calls, argv[2], &outcome);
        vBenchPrint(stdout, &outcome);
    }
    ppClose();
    return 0;
}
