/*
 * getcard_bench_win32.cpp - the Windows side of the transaction benchmark.
 * It loads padlink.dll from its own folder, opens the connection (DEZIZI.INI
 * in the current folder names the COM port padsim is on) and prints its
 * figures as "key=value" words on one line for getcard_bench, which runs it
 * under Wine:
 *
 *   card    one PP_iGetCard of the bench card: result, cardKind, cvmFlags, wall_ms
 *   idle    PP_iGetCard with a 10-second timeout and no card: result, wall_ms and
 *           cpu_ms (user and kernel time of this process, GetProcessTimes)
 *   sleep   the mean length of Sleep(25) here: sleep25_ms (no PIN pad needed)
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "padlink.h"

typedef ResultCode(__stdcall *VoidFn)(void);
typedef ResultCode(__stdcall *GetCardFn)(void *record);

static double dNowMs(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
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

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "sleep") == 0)
        return iSleepTick();
    bool idle = strcmp(mode, "idle") == 0;
    if (!idle && strcmp(mode, "card") != 0) {
        fprintf(stderr, "usage: %s card|idle|sleep\n", argv[0]);
        return 2;
    }

    HMODULE dll = hLoadPadlink();
    VoidFn ppOpen = dll ? (VoidFn)(void *)GetProcAddress(dll, "PP_iOpen") : NULL;
    VoidFn ppClose = dll ? (VoidFn)(void *)GetProcAddress(dll, "PP_iClose") : NULL;
    GetCardFn ppGetCard = dll ? (GetCardFn)(void *)GetProcAddress(dll, "PP_iGetCard") : NULL;
    if (ppOpen == NULL || ppClose == NULL || ppGetCard == NULL) {
        printf("error=padlink.dll_not_loaded\n");
        return 1;
    }
    int rc = ppOpen();
    if (rc != PP_RC_OK) {
        printf("error=PP_iOpen result=%d\n", rc);
        return 1;
    }

    char track1[80], track2[40], pan[21], name[31], discretionary[61];
    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = idle ? 10 : 60;
    record.date = "20250615";
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;

    double cpu = dCpuMs();
    double start = dNowMs();
    rc = ppGetCard(&record);
    double wall = dNowMs() - start;
    cpu = dCpuMs() - cpu;
    ppClose();
    printf("result=%d cardKind=%u cvmFlags=%u wall_ms=%.3f cpu_ms=%.3f\n", rc, record.cardKind,
           record.cvmFlags, wall, cpu);
    return 0;
}
