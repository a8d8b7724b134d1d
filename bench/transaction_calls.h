/*
 * transaction_calls.h - the calls of one benchmark session, shared by the
 * Linux benchmark (the library linked in) and its Windows program (the
 * DLL's exports looked up at run time): PP_iGetCard, then, for a purse, the
 * listing of its whole log (PP_iKCReadLog until -100) and a debit
 * (PP_iKCDebit), for an EMV card online its authorisation data
 * (PP_iGetChipData, the default set) and the completion (PP_iFinishChip)
 * with a fixed approval that carries no issuer data, each timed, with what
 * the caller got back. Before each
 * timed call the line is left quiet for a moment and the lines of padsim's
 * transcript are counted, so that the benchmark finds each call's part of
 * the transcript.
 */
#ifndef TRANSACTION_CALLS_H
#define TRANSACTION_CALLS_H

#include <stdio.h>
#include <string.h>

#include "padlink.h"

enum BenchCall {
    BENCH_GETCARD,
    BENCH_READLOG,
    BENCH_DEBIT,
    BENCH_CHIPDATA,
    BENCH_FINISH,
    BENCH_CALLS
};

static const char *const kBenchCallNames[BENCH_CALLS] = {"getcard", "readlog", "debit", "chipdata",
                                                         "finish"};

/* The exports and the clock of the build that runs the calls. */
struct BenchApi {
    ResultCode(PP_STDCALL *getCard)(void *record); /* GetCardRecord */
    ResultCode(PP_STDCALL *readLog)(char *entry);
    ResultCode(PP_STDCALL *debit)(PurseDebitRecord *record);
    ResultCode(PP_STDCALL *getChipData)(const uint8_t *tags, uint16_t tagsLength, uint8_t *buffer,
                                        uint16_t bufferSize, uint16_t *length);
    ResultCode(PP_STDCALL *finishChip)(ChipCompletionRecord *record);
    double (*nowMs)(void);
    void (*sleepMs)(int ms);
};

/* One timed call; mark -1 when it was not made. */
struct BenchStep {
    int result; /* PP_iKCReadLog: its last result */
    long mark;  /* transcript lines before the call */
    double wallMs;
};

struct BenchOutcome {
    BenchStep steps[BENCH_CALLS];
    int cardKind;
    int cvmFlags;
    int entries;        /* log entries listed */
    int logStatus;      /* of the debit */
    int chipDataLength; /* bytes of the authorisation data */
    int cryptogramType; /* the card's final CID */
    int online;         /* PP_iGetCard with the sale record */
};

static const char kBenchDate[] = "20250615";
static const char kBenchDateTime[] = "20250615103045";
enum {
    BENCH_CARD_TIMEOUT = 60,
    BENCH_DEBIT_AMOUNT = 250,
    BENCH_SALE_AMOUNT = 2590,
    BENCH_QUIET_MS = 50,
    BENCH_CHIP_DATA_SIZE = 512
};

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
inline double dBenchStart(const BenchApi *api, const char *transcript, BenchStep *step)
{
    api->sleepMs(BENCH_QUIET_MS);
    step->mark = lBenchLines(transcript);
    return api->nowMs();
}

/* PP_iGetCard timed with a record of either layout, its tag and date set. */
template <typename Record>
inline void vBenchGetCard(const BenchApi *api, const char *transcript, Record *record,
                          BenchOutcome *out)
{
    char track1[80], track2[40], pan[21], name[31], discretionary[61];
    BenchStep *step = &out->steps[BENCH_GETCARD];
    record->timeout = BENCH_CARD_TIMEOUT;
    record->track1 = track1;
    record->track2 = track2;
    record->pan = pan;
    record->name = name;
    record->track1Discretionary = discretionary;
    double start = dBenchStart(api, transcript, step);
    step->result = api->getCard(record);
    step->wallMs = api->nowMs() - start;
    out->cardKind = record->cardKind;
    out->cvmFlags = record->cvmFlags;
}

/* One timed call. */
inline void vBenchCall(const BenchApi *api, int call, const char *transcript, BenchOutcome *out)
{
    BenchStep *step = &out->steps[call];
    double start;
    if (call == BENCH_GETCARD && out->online) {
        /* The sale record: the card's cryptogram covers the amount. */
        GetCardSaleRecord record;
        memset(&record, 0, sizeof record);
        record.tag = PP_GET_CARD_SALE_TAG;
        record.date = kBenchDateTime;
        record.amount = BENCH_SALE_AMOUNT;
        record.transactionType = PP_TRANSACTION_GOODS;
        vBenchGetCard(api, transcript, &record, out);
    } else if (call == BENCH_GETCARD) {
        GetCardRecord record;
        memset(&record, 0, sizeof record);
        record.tag = PP_GET_CARD_TAG;
        record.date = kBenchDate;
        vBenchGetCard(api, transcript, &record, out);
    } else if (call == BENCH_READLOG) {
        char entry[57];
        out->entries = 0;
        start = dBenchStart(api, transcript, step);
        while ((step->result = api->readLog(entry)) == PP_RC_OK)
            out->entries++;
        step->wallMs = api->nowMs() - start;
    } else if (call == BENCH_CHIPDATA) {
        uint8_t buffer[BENCH_CHIP_DATA_SIZE];
        uint16_t length = 0;
        start = dBenchStart(api, transcript, step);
        step->result = api->getChipData(NULL, 0, buffer, sizeof buffer, &length);
        step->wallMs = api->nowMs() - start;
        out->chipDataLength = length;
    } else if (call == BENCH_FINISH) {
        /* An approval without issuer authentication data or scripts. */
        ChipCompletionRecord completion;
        memset(&completion, 0, sizeof completion);
        completion.tag = PP_CHIP_COMPLETION_TAG;
        completion.hostOutcome = PP_HOST_APPROVED;
        completion.responseCode[0] = '0';
        completion.responseCode[1] = '0';
        start = dBenchStart(api, transcript, step);
        step->result = api->finishChip(&completion);
        step->wallMs = api->nowMs() - start;
        out->cryptogramType = completion.cryptogramType;
    } else {
        char output[100];
        PurseDebitRecord debit;
        memset(&debit, 0, sizeof debit);
        debit.tag = PP_PURSE_DEBIT_TAG;
        debit.timeout = 30;
        debit.amount = BENCH_DEBIT_AMOUNT;
        debit.callerCode = 1234;
        debit.dateTime = kBenchDateTime;
        debit.output = output;
        start = dBenchStart(api, transcript, step);
        step->result = api->debit(&debit);
        step->wallMs = api->nowMs() - start;
        out->logStatus = debit.logStatus;
    }
}

/* 1 for the calls that follow PP_iGetCard for a card of the kind. */
inline int iBenchCallFor(int call, int cardKind)
{
    if (call == BENCH_READLOG || call == BENCH_DEBIT)
        return cardKind == PP_CARD_PURSE;
    return cardKind == PP_CARD_EMV;
}

/* PP_iGetCard (with the sale record when the online calls are asked for),
 * then the calls asked for (calls[i] != 0) that fit the card it read: the
 * purse calls for a purse, the online ones for an EMV card. */
inline void vBenchSession(const BenchApi *api, const int calls[BENCH_CALLS], const char *transcript,
                          BenchOutcome *out)
{
    memset(out, 0, sizeof *out);
    for (int i = 0; i < BENCH_CALLS; i++)
        out->steps[i].mark = -1;
    out->entries = -1;
    out->logStatus = -1;
    out->chipDataLength = -1;
    out->cryptogramType = -1;
    out->online = calls[BENCH_CHIPDATA] || calls[BENCH_FINISH];
    vBenchCall(api, BENCH_GETCARD, transcript, out);
    if (out->steps[BENCH_GETCARD].result != PP_RC_OK)
        return;
    for (int call = BENCH_GETCARD + 1; call < BENCH_CALLS; call++) {
        if (calls[call] && iBenchCallFor(call, out->cardKind))
            vBenchCall(api, call, transcript, out);
    }
}

/* The outcome as "key=value" words on one line. */
inline void vBenchPrint(FILE *file, const BenchOutcome *o)
{
    for (int i = 0; i < BENCH_CALLS; i++) {
        const BenchStep *s = &o->steps[i];
        fprintf(file, "%s=%d %s_mark=%ld %s_ms=%.3f ", kBenchCallNames[i], s->result,
                kBenchCallNames[i], s->mark, kBenchCallNames[i], s->wallMs);
    }
    fprintf(file,
            "cardKind=%d cvmFlags=%d entries=%d logStatus=%d chipDataLength=%d "
            "cryptogramType=%d\n",
            o->cardKind, o->cvmFlags, o->entries, o->logStatus, o->chipDataLength,
            o->cryptogramType);
}

#endif
