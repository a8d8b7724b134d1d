/*
 * transaction_calls.h - the calls of one benchmark transaction, shared by
 * the Linux benchmark (the library linked in) and its Windows program (the
 * DLL's exports looked up at run time): PP_iGetCard, and for a debit or a
 * log listing then the purse call that is timed, with what the caller got
 * back. Before the timed call the line is left quiet for a moment and the
 * lines of padsim's transcript are counted, so that the benchmark finds the
 * timed call's part of the transcript.
 */
#ifndef TRANSACTION_CALLS_H
#define TRANSACTION_CALLS_H

#include <stdio.h>
#include <string.h>

#include "padlink.h"

enum BenchCall { BENCH_GETCARD, BENCH_DEBIT, BENCH_READLOG, BENCH_CALLS };

static const char *const kBenchCallNames[BENCH_CALLS] = {"getcard", "debit", "readlog"};

/* The exports and the clock of the build that runs the calls. */
struct BenchApi {
    ResultCode(PP_STDCALL *getCard)(void *record); /* GetCardRecord */
    ResultCode(PP_STDCALL *debit)(PurseDebitRecord *record);
    ResultCode(PP_STDCALL *readLog)(char *entry);
    double (*nowMs)(void);
    void (*sleepMs)(int ms);
};

struct BenchOutcome {
    int getCard; /* PP_iGetCard's result */
    int result;  /* the timed call's result (the last PP_iKCReadLog's) */
    int cardKind;
    int cvmFlags;
    int logStatus; /* of the debit; -1 without one */
    int entries;   /* log entries listed; -1 without a listing */
    long mark;     /* transcript lines before the timed call */
    double wallMs; /* the timed call */
};

static const char kBenchDate[] = "20250615";
static const char kBenchDateTime[] = "20250615103045";
enum { BENCH_CARD_TIMEOUT = 60, BENCH_DEBIT_AMOUNT = 250, BENCH_QUIET_MS = 50 };

/* The call's number, or -1. */
inline int iBenchCallByName(const char *name)
{
    for (int i = 0; i < BENCH_CALLS; i++) {
        if (strcmp(name, kBenchCallNames[i]) == 0)
            return i;
    }
    return -1;
}

/* Lines of a text file so far (padsim flushes every transcript entry). */
inline long lBenchLines(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return -1;
    long lines = 0;
    int c;
    while ((c = fgetc(file)) != EOF)
        lines += c == '\n';
    fclose(file);
    return lines;
}

/* The line left quiet, then the transcript counted: the timed call starts. */
inline double dBenchStart(const BenchApi *api, const char *transcript, BenchOutcome *out)
{
    api->sleepMs(BENCH_QUIET_MS);
    out->mark = lBenchLines(transcript);
    return api->nowMs();
}

inline void vBenchRun(const BenchApi *api, int call, const char *transcript, BenchOutcome *out)
{
    char track1[80], track2[40], pan[21], name[31], discretionary[61];
    GetCardRecord record;
    memset(&record, 0, sizeof record);
    record.tag = PP_GET_CARD_TAG;
    record.timeout = BENCH_CARD_TIMEOUT;
    record.date = kBenchDate;
    record.track1 = track1;
    record.track2 = track2;
    record.pan = pan;
    record.name = name;
    record.track1Discretionary = discretionary;

    memset(out, 0, sizeof *out);
    out->logStatus = -1;
    out->entries = -1;
    out->mark = -1;
    double start = call == BENCH_GETCARD ? dBenchStart(api, transcript, out) : 0.0;
    out->getCard = api->getCard(&record);
    out->cardKind = record.cardKind;
    out->cvmFlags = record.cvmFlags;
    if (call == BENCH_GETCARD) {
        out->wallMs = api->nowMs() - start;
        out->result = out->getCard;
        return;
    }
    if (out->getCard != PP_RC_OK)
        return;

    if (call == BENCH_DEBIT) {
        char output[100];
        PurseDebitRecord debit;
        memset(&debit, 0, sizeof debit);
        debit.tag = PP_PURSE_DEBIT_TAG;
        debit.timeout = 30;
        debit.amount = BENCH_DEBIT_AMOUNT;
        debit.callerCode = 1234;
        debit.dateTime = kBenchDateTime;
        debit.output = output;
        start = dBenchStart(api, transcript, out);
        out->result = api->debit(&debit);
        out->wallMs = api->nowMs() - start;
        out->logStatus = debit.logStatus;
        return;
    }
    char entry[57];
    out->entries = 0;
    start = dBenchStart(api, transcript, out);
    while ((out->result = api->readLog(entry)) == PP_RC_OK)
        out->entries++;
    out->wallMs = api->nowMs() - start;
}

/* The outcome as "key=value" words on one line. */
inline void vBenchPrint(FILE *file, const BenchOutcome *o)
{
    fprintf(file,
            "getcard=%d result=%d cardKind=%d cvmFlags=%d logStatus=%d entries=%d mark=%ld "
            "wall_ms=%.3f\n",
            o->getCard, o->result, o->cardKind, o->cvmFlags, o->logStatus, o->entries, o->mark,
            o->wallMs);
}

#endif
