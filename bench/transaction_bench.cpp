/*
 * transaction_bench.cpp - the transaction benchmark: every kind of
 * transaction a POS runs (the swipe, the EMV card, the EMV card sold online
 * with its authorisation data and completion, the purse card with either
 * SAM, its debit and its log, the EMV purse and its debit) against
 * padsim on a paced line, each compared with its wire limit: the time every
 * character of the timed call takes on the line plus the pauses the library
 * must make in it, both taken from padsim's transcript.
 *
 * Each transaction runs at each bit rate with the Linux library and, when
 * it is given the Windows DLL and its bench program and Wine is there,
 * through the DLL under Wine (COM7 mapped to padsim's pseudo-terminal in a
 * throwaway Wine prefix). It also measures the CPU time the caller spends
 * while PP_iGetCard waits 10 seconds for a card that never comes.
 *
 * Usage: padlink_transaction_bench [--runs N] [--bit-rate N]... [--only SESSION,...]
 *            [--dll PATH] [--win32-exe PATH] [--kcbdrv-dll PATH] [--no-idle] [--keep DIR]
 * --keep DIR keeps a copy of every transcript in DIR.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "padlink.h"
#include "transaction_calls.h"

#ifndef PADLINK_BENCH_PADSIM
#define PADLINK_BENCH_PADSIM "padsim"
#endif
#ifndef PADLINK_BENCH_SCENARIOS
#define PADLINK_BENCH_SCENARIOS "sim/scenarios"
#endif
#ifndef PADLINK_BENCH_RECORDS
#define PADLINK_BENCH_RECORDS "bench"
#endif
#ifndef PADLINK_BENCH_KCBDRV
#define PADLINK_BENCH_KCBDRV "libkcbdrv.so"
#endif
#ifndef PADLINK_BENCH_WIN32_EXE
#define PADLINK_BENCH_WIN32_EXE ""
#endif

namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

/* The terminal row of the EMV cards' credit applications. */
const char kAidRow[] = "AID01=C,CREDITO,A0000009991010,0";
const int kWinePort = 7;
const int kIdleSeconds = 10;
const int kBitRates[] = {19200, 115200};

/*
 * The sessions: padsim with a scenario, PP_iGetCard, and for a purse the
 * listing of its log and a debit, each call timed on its own. sam, when
 * given, is the model put into reader B in place of the scenario's;
 * records names the purse driver's records file (none: no purse driver).
 */
struct Session {
    const char *id;
    const char *card;
    const char *scenario;
    const char *sam;
    const char *records;
    bool readLog;
    bool debit;
    int cardKind;
    int logEntries;
    bool online; /* the sale record, PP_iGetChipData and PP_iFinishChip */
};

const Session kSessions[] = {
    {"swipe", "swipe", "bench-swipe.json", nullptr, nullptr, false, false, PP_CARD_STRIPE, 0,
     false},
    {"emv", "EMV card", "bench-emv.json", nullptr, nullptr, false, false, PP_CARD_EMV, 0, false},
    {"emv-online", "EMV card online", "bench-emv-online.json", nullptr, nullptr, false, false,
     PP_CARD_EMV, 0, true},
    {"purse-prop", "purse card, proprietary SAM", "bench-purse.json", "proprietarySam",
     "purse_records.txt", true, true, PP_CARD_PURSE, 8, false},
    {"purse-iso", "purse card, ISO SAM", "bench-purse.json", "isoSam", "purse_records.txt", true,
     true, PP_CARD_PURSE, 8, false},
    {"emv-purse", "EMV purse", "bench-emv-purse.json", nullptr, "emv_purse_records.txt", false,
     true, PP_CARD_PURSE, 0, false},
};

const char *const kCallTitles[BENCH_CALLS] = {"PP_iGetCard", "PP_iKCReadLog", "PP_iKCDebit",
                                              "PP_iGetChipData", "PP_iFinishChip"};

bool Makes(const Session &s, int call)
{
    return call == BENCH_GETCARD || (call == BENCH_READLOG && s.readLog) ||
           (call == BENCH_DEBIT && s.debit) ||
           ((call == BENCH_CHIPDATA || call == BENCH_FINISH) && s.online);
}

struct Options {
    std::string padsim = PADLINK_BENCH_PADSIM;
    std::string scenarios = PADLINK_BENCH_SCENARIOS;
    std::string records = PADLINK_BENCH_RECORDS;
    std::string kcbdrv = PADLINK_BENCH_KCBDRV;
    std::string dll;
    std::string kcbdrvDll; /* empty: drivers/kcbdrv.dll beside the DLL */
    std::string win32Exe = PADLINK_BENCH_WIN32_EXE;
    std::string keep; /* folder that keeps the transcripts, or empty */
    std::vector<std::string> only;
    std::vector<int> bitRates;
    int runs = 3;
    bool idle = true;
};

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/* ---- child processes ------------------------------------------------- */

/* A name pattern in the temporary folder (TMPDIR or the system's). */
std::string TempName(const char *pattern)
{
    std::error_code error;
    std::string dir = std::filesystem::temp_directory_path(error).string();
    return (dir.empty() ? std::string(".") : dir) + "/" + pattern;
}

std::vector<char *> Argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

/* Waits for a child at most timeoutMs, then kills it; its exit status, or
 * -1 when it had to be killed. */
int Reap(pid_t pid, int timeoutMs)
{
    auto start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (MsSince(start) > timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs a program in folder cwd (empty: here) with its standard output into
 * *out (may be null), bounded by timeoutSeconds; its exit status or -1. */
int RunProgram(const std::vector<std::string> &args, const std::string &cwd, std::string *out,
               int timeoutSeconds)
{
    std::string outName = TempName("padlink-bench-out.XXXXXX");
    int outFd = mkstemp(&outName[0]);
    if (outFd < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(outFd, 1);
        dup2(null, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv = Argv(args);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int rc = pid > 0 ? Reap(pid, timeoutSeconds * 1000) : -1;
    if (out != nullptr) {
        std::ifstream in(outName.c_str());
        std::stringstream text;
        text << in.rdbuf();
        *out = text.str();
    }
    close(outFd);
    unlink(outName.c_str());
    return rc;
}

/* padsim in the background, on a pseudo-terminal. */
struct Sim {
    pid_t pid = -1;
    int out = -1;
    std::string pty;
};

bool StartSim(const std::vector<std::string> &args, Sim *sim)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    sim->pid = fork();
    if (sim->pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv = Argv(args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    sim->out = fds[0];
    std::string line;
    auto start = Clock::now();
    while (MsSince(start) < 10000) {
        struct pollfd p = {sim->out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (read(sim->out, &c, 1) != 1)
            break;
        if (c == '\n') {
            if (line.compare(0, 4, "PTY ") == 0) {
                sim->pty = line.substr(4);
                return true;
            }
            line.clear();
        } else {
            line += c;
        }
    }
    std::fprintf(stderr, "padsim did not start: %s\n", args[0].c_str());
    return false;
}

void StopSim(Sim *sim)
{
    if (sim->pid > 0) {
        kill(sim->pid, SIGTERM);
        Reap(sim->pid, 5000);
    }
    if (sim->out >= 0)
        close(sim->out);
    sim->pid = -1;
    sim->out = -1;
}

std::string MakeTempDir()
{
    std::string name = TempName("padlink-bench.XXXXXX");
    return mkdtemp(&name[0]) != nullptr ? name : "";
}

void RemoveTree(const std::string &path)
{
    std::error_code error;
    if (!path.empty())
        std::filesystem::remove_all(path, error);
}

bool WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

/* ---- the transcript and the wire limit -------------------------------- */

/* Copies a transcript into the --keep folder as NAME.jsonl. */
void KeepTranscript(const std::string &keep, const std::string &path, const std::string &name)
{
    std::error_code error;
    if (!keep.empty())
        std::filesystem::copy_file(path, keep + "/" + name + ".jsonl",
                                   std::filesystem::copy_options::overwrite_existing, error);
}

/* Characters of a transcript text: one per code point (bytes of 0x80 and
 * above appear as U+0080..U+00FF, two bytes in UTF-8). */
long Chars(const std::string &text)
{
    long n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

/* Transcript entries of lines from to before to (-1: the end), without
 * the stop: one timed call. */
std::vector<json> CallWindow(const std::string &path, long from, long to)
{
    std::vector<json> window;
    if (from < 0)
        return window;
    std::ifstream in(path);
    std::string line;
    for (long n = 0; std::getline(in, line) && (to < 0 || n < to); ++n) {
        if (n < from)
            continue;
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("type", "") != "stop")
            window.push_back(entry);
    }
    return window;
}

/* Command frames of the window: one exchange each (the command, its
 * acknowledgement and what the pad sends before the next one). */
int Exchanges(const std::vector<json> &window)
{
    int n = 0;
    for (const json &e : window)
        n += e.value("type", "") == "rx";
    return n;
}

/* Characters one transcript entry puts on the line, either direction. */
long LineChars(const json &e)
{
    const std::string type = e.value("type", "");
    if (type == "rx")
        return Chars(e.value("text", "")) + 3; /* STX, ETX, LRC */
    if (type == "rx_bad")
        return static_cast<long>(e.value("hex", "").size() / 2);
    if (type == "rx_byte")
        return 1;
    if (type == "tx") {
        const std::string kind = e.value("kind", "");
        if (kind == "frame")
            return Chars(e.value("text", "")) + 3;
        if (kind == "noise")
            return e.value("count", 0);
        return 1; /* ACK, NAK */
    }
    return 0;
}

/* The library's own pauses, recognised in the transcript. */
enum PauseKind { KEY_SLICE, STRIPE_GAP, POWER_OFF, WRONG_PIN, BEFORE_NAK, PAUSE_KINDS };
struct PauseRule {
    int ms;
    const char *what;
};
const PauseRule kPauses[PAUSE_KINDS] = {
    {200, "key poll that finds no key (PP_iWaitKey with 0 s: one read slice)"},
    {500, "between two stripe polls (PP_iMagCardWait)"},
    {250, "after a power-off (PP_iSCPower)"},
    {1500, "after a wrong-PIN screen"},
    {250, "before a NAK"}};

struct WireLimit {
    long chars = 0;
    double lineMs = 0;
    int pauses[PAUSE_KINDS] = {};
    double pauseMs = 0;
    double TotalMs() const { return lineMs + pauseMs; }
};

bool IsPowerOff(const std::string &text)
{
    return text.size() == 4 && text.compare(0, 2, "FF") == 0 && text[2] >= 'A' && text[2] <= 'E' &&
           text[3] == '3';
}

/*
 * Which of the library's pauses the run hit:
 * - every run of stripe polls ("83") is one round of the card wait, which
 *   starts with a key poll of 0 seconds (the keyboard drain before the
 *   prompt comes right after the drain's single stripe poll); inside a run
 *   each further poll follows a 500 ms pause;
 * - a menu of two or more items drains the keyboard with one key poll
 *   before its first screen, and so does the debit before its
 *   confirmation screen;
 * - each power-off of a reader is followed by 250 ms;
 * - each wrong-PIN screen by 1,500 ms, each NAK the terminal sends is
 *   preceded by 250 ms.
 */
WireLimit ComputeWireLimit(const std::vector<json> &window, int bitRate)
{
    WireLimit w;
    std::string previousRx;
    bool menuShown = false;
    for (const json &e : window) {
        w.chars += LineChars(e);
        const std::string type = e.value("type", "");
        if (type == "rx") {
            const std::string text = e.value("text", "");
            if (text == "83")
                ++w.pauses[previousRx == "83" ? STRIPE_GAP : KEY_SLICE];
            if (IsPowerOff(text))
                ++w.pauses[POWER_OFF];
            previousRx = text;
        } else if (type == "rx_byte" && e.value("name", "") == "NAK") {
            ++w.pauses[BEFORE_NAK];
        } else if (type == "screen") {
            bool menu = e.value("line2", "").find("Selecionar") != std::string::npos;
            if (menu && !menuShown)
                ++w.pauses[KEY_SLICE];
            menuShown = menu;
            const std::string line1 = e.value("line1", "");
            if (line1.compare(0, 15, "VALOR A DEBITAR") == 0)
                ++w.pauses[KEY_SLICE];
            if (line1.compare(0, 16, "SENHA INCORRETA!") == 0)
                ++w.pauses[WRONG_PIN];
        }
    }
    w.lineMs = w.chars * 10.0 * 1000.0 / bitRate;
    for (int k = 0; k < PAUSE_KINDS; ++k)
        w.pauseMs += w.pauses[k] * kPauses[k].ms;
    return w;
}

/*
 * What sleeping between empty reads costs: the library writes a command and
 * then reads; whenever nothing is there it sleeps one tick, so it sees the
 * end of the pad's answer only at the first tick after it arrived. Each
 * exchange (a command frame and what the pad sends before the next one)
 * then loses tick * ceil(t / tick) - t, t being its time on the line.
 */
struct SleepLoss {
    int exchanges = 0;
    double ms = 0;
};

SleepLoss EstimateSleepLoss(const std::vector<json> &window, int bitRate, double tickMs)
{
    SleepLoss loss;
    long chars = 0;
    bool open = false;
    auto close = [&]() {
        if (!open)
            return;
        double t = chars * 10.0 * 1000.0 / bitRate;
        loss.ms += tickMs * std::ceil(t / tickMs) - t;
        ++loss.exchanges;
    };
    for (const json &e : window) {
        if (e.value("type", "") == "rx") {
            close();
            open = true;
            chars = 0;
        }
        chars += LineChars(e);
    }
    close();
    return loss;
}

void PrintWireLimit(const WireLimit &w, int bitRate)
{
    std::printf("  wire limit %.1f ms: %ld characters at %d bit/s = %.1f ms on the line,\n",
                w.TotalMs(), w.chars, bitRate, w.lineMs);
    std::printf("    plus %.0f ms of the library's own pauses in this run:\n", w.pauseMs);
    for (int k = 0; k < PAUSE_KINDS; ++k) {
        if (w.pauses[k] > 0)
            std::printf("      %d x %4d ms  %s\n", w.pauses[k], kPauses[k].ms, kPauses[k].what);
    }
}

/* ---- one transaction's set-up --------------------------------------- */

/* [EMV] row and CA keys for the scenario, after the [PINPAD] lines. */
std::string IniText(const Options &o, const std::string &scenario, const std::string &pinpadLines,
                    const char *lineEnd)
{
    std::string capk;
    if (RunProgram({o.padsim, "--print-capk", "--scenario", scenario}, "", &capk, 30) != 0) {
        std::fprintf(stderr, "padsim --print-capk failed for %s\n", scenario.c_str());
        return "";
    }
    std::string text = "[PINPAD]\n" + pinpadLines + "[EMV]\n" + kAidRow + "\n" + capk;
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string(lineEnd) : std::string(1, c);
    return out;
}

/* The transaction's scenario; with a SAM of its own, a copy in dir with
 * that SAM in reader B. Empty when it cannot be read. */
std::string ScenarioFile(const Options &o, const Session &t, const std::string &dir)
{
    std::string path = o.scenarios + "/" + t.scenario;
    if (t.sam == nullptr)
        return path;
    std::ifstream in(path);
    json scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object())
        return "";
    scenario["readers"]["B"]["card"]["model"] = t.sam;
    std::string copy = dir + "/scenario.json";
    return WriteFile(copy, scenario.dump(2)) ? copy : "";
}

/* One timed call of a session run: its result, wall time and part of the
 * transcript. */
struct Run {
    bool ok = false; /* went through as it must */
    BenchStep step = {};
    std::vector<json> window;
    WireLimit wire;
    int exchanges = 0;
    /* A call that puts nothing on the line (PP_iGetChipData) has no wire
     * limit: its rows compare wall times. */
    bool OffLine() const { return wire.TotalMs() <= 0.0; }
    double Ratio() const { return OffLine() ? step.wallMs : step.wallMs / wire.TotalMs(); }
};

struct SessionRun {
    BenchOutcome outcome = {};
    Run calls[BENCH_CALLS];
};

/* The call went through as the session's must. */
bool Expected(const Session &s, const BenchOutcome &o, int call)
{
    const BenchStep &step = o.steps[call];
    if (step.mark < 0 || o.steps[BENCH_GETCARD].result != PP_RC_OK || o.cardKind != s.cardKind)
        return false;
    if (call == BENCH_GETCARD)
        return s.cardKind != PP_CARD_EMV || (o.cvmFlags & PP_CVM_OFFLINE_PIN) != 0;
    if (call == BENCH_READLOG)
        return step.result == PP_RC_NO_MORE_LOG && o.entries == s.logEntries;
    if (call == BENCH_CHIPDATA)
        return step.result == PP_RC_OK && o.chipDataLength > 0;
    if (call == BENCH_FINISH) /* the card's TC */
        return step.result == PP_RC_OK && (o.cryptogramType & 0xC0) == 0x40;
    return step.result == PP_RC_OK && o.logStatus == PP_LOG_WRITTEN;
}

/* Each call's part of the transcript and its wire limit. */
void Analyse(const Session &s, const std::string &transcript, int bitRate, SessionRun *run)
{
    for (int call = 0; call < BENCH_CALLS; ++call) {
        Run &r = run->calls[call];
        r.step = run->outcome.steps[call];
        long to = -1;
        for (int next = call + 1; next < BENCH_CALLS && to < 0; ++next)
            to = run->outcome.steps[next].mark;
        r.window = CallWindow(transcript, r.step.mark, to);
        r.wire = ComputeWireLimit(r.window, bitRate);
        r.exchanges = Exchanges(r.window);
        r.ok = Makes(s, call) && Expected(s, run->outcome, call) &&
               (!r.window.empty() || call == BENCH_CHIPDATA);
    }
}

/* ---- the Linux library ---------------------------------------------- */

double NowMs(void)
{
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void SleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

const BenchApi kLinuxApi = {PP_iGetCard,    PP_iKCReadLog, PP_iKCDebit, PP_iGetChipData,
                            PP_iFinishChip, NowMs,         SleepMs};

/* padsim with the scenario (or none), and DEZIZI.INI (with DEDOVADI.INI
 * and the driver's records for a purse) for it in dir; then PP_iOpen. */
bool OpenAgainstSim(const Options &o, const std::string &dir, const std::string &scenario,
                    const char *records, int bitRate, Sim *sim)
{
    std::vector<std::string> args = {o.padsim, "--transcript", dir + "/transcript.jsonl",
                                     "--bit-rate", std::to_string(bitRate)};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    if (!StartSim(args, sim))
        return false;
    std::string ini =
        IniText(o, scenario.empty() ? o.scenarios + "/bench-emv.json" : scenario,
                "Device=" + sim->pty + "\nSpeed=" + std::to_string(bitRate) + "\n", "\n");
    if (ini.empty() || !WriteFile(dir + "/DEZIZI.INI", ini))
        return false;
    if (records != nullptr) {
        if (!WriteFile(dir + "/DEDOVADI.INI", "[KCB]\nDriver32=" + o.kcbdrv + "\n"))
            return false;
        setenv("KCBDRV_RECORDS", (o.records + "/" + records).c_str(), 1);
    }
    setenv("PADLINK_CONFIG_DIR", dir.c_str(), 1);
    int rc = PP_iOpen();
    if (rc != PP_RC_OK)
        std::fprintf(stderr, "PP_iOpen: %d\n", rc);
    return rc == PP_RC_OK;
}

/* The calls the session makes after PP_iGetCard. */
void SessionCalls(const Session &s, int calls[BENCH_CALLS])
{
    for (int call = 0; call < BENCH_CALLS; ++call)
        calls[call] = call != BENCH_GETCARD && Makes(s, call);
}

SessionRun RunLinux(const Options &o, const Session &s, int bitRate, const std::string &name)
{
    SessionRun run;
    std::string dir = MakeTempDir();
    std::string scenario = dir.empty() ? "" : ScenarioFile(o, s, dir);
    std::string transcript = dir + "/transcript.jsonl";
    Sim sim;
    if (!scenario.empty() && OpenAgainstSim(o, dir, scenario, s.records, bitRate, &sim)) {
        int calls[BENCH_CALLS];
        SessionCalls(s, calls);
        vBenchSession(&kLinuxApi, calls, transcript.c_str(), &run.outcome);
        PP_iClose();
        StopSim(&sim);
        KeepTranscript(o.keep, transcript, name);
        Analyse(s, transcript, bitRate, &run);
    }
    StopSim(&sim);
    unsetenv("KCBDRV_RECORDS");
    RemoveTree(dir);
    return run;
}

double CpuMs(const struct rusage &u)
{
    return u.ru_utime.tv_sec * 1000.0 + u.ru_utime.tv_usec / 1000.0 + u.ru_stime.tv_sec * 1000.0 +
           u.ru_stime.tv_usec / 1000.0;
}

bool BenchLinuxIdle(const Options &o)
{
    std::printf("Linux library: PP_iGetCard waiting %d s for a card that never comes\n",
                kIdleSeconds);
    std::string dir = MakeTempDir();
    Sim sim;
    bool ok = !dir.empty() && OpenAgainstSim(o, dir, "", nullptr, o.bitRates[0], &sim);
    if (ok) {
        char track2[40];
        GetCardRecord record;
        std::memset(&record, 0, sizeof record);
        record.tag = PP_GET_CARD_TAG;
        record.timeout = kIdleSeconds;
        record.date = kBenchDate;
        record.track2 = track2;
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        auto start = Clock::now();
        int rc = PP_iGetCard(&record);
        double wall = MsSince(start);
        getrusage(RUSAGE_SELF, &after);
        PP_iClose();
        KeepTranscript(o.keep, dir + "/transcript.jsonl", "Linux-idle");
        double cpu = CpuMs(after) - CpuMs(before);
        std::printf("  result %d after %.1f s; CPU (user + system) %.1f ms = %.2f %% of one core "
                    "(aim: below 1 %%)\n\n",
                    rc, wall / 1000.0, cpu, 100.0 * cpu / wall);
        ok = rc == PP_RC_TIMEOUT;
    }
    StopSim(&sim);
    RemoveTree(dir);
    return ok;
}

/* ---- the DLL under Wine --------------------------------------------- */

bool OnPath(const char *program)
{
    std::string out;
    return RunProgram({"sh", "-c", std::string("command -v ") + program}, "", &out, 10) == 0;
}

/* "key=value" of the Windows program's output, or "". */
std::string Field(const std::string &out, const std::string &key)
{
    size_t at = out.find(key + "=");
    while (at != std::string::npos && at > 0 && out[at - 1] != ' ' && out[at - 1] != '\n')
        at = out.find(key + "=", at + 1);
    if (at == std::string::npos)
        return "";
    size_t from = at + key.size() + 1;
    size_t to = out.find_first_of(" \r\n", from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

double NumberField(const std::string &out, const std::string &key)
{
    std::string v = Field(out, key);
    return v.empty() ? NAN : std::atof(v.c_str());
}

int IntField(const std::string &out, const std::string &key)
{
    return std::atoi(Field(out, key).c_str());
}

/* The Windows name of a path of this machine: Wine's drive Z: is the root. */
std::string WindowsPath(const std::string &path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

struct WinePrefix {
    std::string dir;
    std::string run;      /* the exe, the DLL and DEZIZI.INI */
    std::string link;     /* COM7 */
    std::string dedovadi; /* DEDOVADI.INI in the Windows folder */
    std::string kcbdrv;   /* the purse driver DLL, as a Windows path */
    double tickMs = 25.0; /* what Sleep(25) lasts here */
};

std::string KcbdrvDll(const Options &o)
{
    if (!o.kcbdrvDll.empty())
        return o.kcbdrvDll;
    return std::filesystem::path(o.dll).parent_path().string() + "/drivers/kcbdrv.dll";
}

std::string WineExe(const Options &o, const WinePrefix &w)
{
    return w.run + "/" + std::filesystem::path(o.win32Exe).filename().string();
}

bool SetUpWine(const Options &o, WinePrefix *w)
{
    w->dir = MakeTempDir();
    if (w->dir.empty())
        return false;
    w->run = w->dir + "/run";
    w->link = w->dir + "/pinpad-link";
    w->dedovadi = w->dir + "/prefix/drive_c/windows/DEDOVADI.INI";
    mkdir(w->run.c_str(), 0700);
    setenv("WINEPREFIX", (w->dir + "/prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::printf("  (setting up a Wine prefix)\n");
    if (RunProgram({"wineboot", "-i"}, "", nullptr, 300) != 0)
        return false;
    std::string port = "COM" + std::to_string(kWinePort);
    if (RunProgram(
            {"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", port, "/d", w->link, "/f"},
            "", nullptr, 60) != 0)
        return false;
    RunProgram({"wineserver", "-k"}, "", nullptr, 30); /* ports are read at the next start */
    std::error_code error;
    for (const std::string &file : {o.dll, o.win32Exe, KcbdrvDll(o)}) {
        std::filesystem::path from(file);
        std::filesystem::copy_file(from, std::filesystem::path(w->run) / from.filename(), error);
        if (error) {
            std::printf("  cannot copy %s\n", file.c_str());
            return false;
        }
    }
    w->kcbdrv = WindowsPath(w->run + "/kcbdrv.dll");
    std::string out;
    RunProgram({"wine", WineExe(o, *w), "sleep"}, w->run, &out, 60);
    double tick = NumberField(out, "sleep25_ms");
    if (!std::isnan(tick))
        w->tickMs = tick;
    return true;
}

/* padsim with the scenario (or none) and the Windows program in mode
 * against it; its output. */
std::string RunWineProgram(const Options &o, const WinePrefix &w, const std::string &scenario,
                           const char *records, int bitRate, const std::vector<std::string> &mode,
                           const std::string &name)
{
    std::string transcript = w.dir + "/transcript.jsonl";
    std::string ini = IniText(
        o, scenario.empty() ? o.scenarios + "/bench-emv.json" : scenario,
        "Port=" + std::to_string(kWinePort) + "\nSpeed=" + std::to_string(bitRate) + "\n", "\r\n");
    std::remove(w.dedovadi.c_str());
    if (ini.empty() || !WriteFile(w.run + "/DEZIZI.INI", ini))
        return "";
    if (records != nullptr) {
        if (!WriteFile(w.dedovadi, "[KCB]\r\nDriver32=" + w.kcbdrv + "\r\n"))
            return "";
        setenv("KCBDRV_RECORDS", WindowsPath(o.records + "/" + records).c_str(), 1);
    }
    Sim sim;
    std::string out;
    std::vector<std::string> args = {o.padsim,     "--transcript",          transcript,
                                     "--bit-rate", std::to_string(bitRate), "--link",
                                     w.link};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    std::vector<std::string> wine = {"wine", WineExe(o, w)};
    wine.insert(wine.end(), mode.begin(), mode.end());
    if (StartSim(args, &sim))
        RunProgram(wine, w.run, &out, 180);
    StopSim(&sim);
    unsetenv("KCBDRV_RECORDS");
    KeepTranscript(o.keep, transcript, name);
    return out;
}

SessionRun RunWine(const Options &o, const WinePrefix &w, const Session &s, int bitRate,
                   const std::string &name)
{
    SessionRun run;
    std::string scenario = ScenarioFile(o, s, w.dir);
    if (scenario.empty())
        return run;
    std::vector<std::string> mode = {"session", WindowsPath(w.dir + "/transcript.jsonl")};
    for (int call = BENCH_GETCARD + 1; call < BENCH_CALLS; ++call) {
        if (Makes(s, call))
            mode.push_back(kBenchCallNames[call]);
    }
    std::string out = RunWineProgram(o, w, scenario, s.records, bitRate, mode, name);
    BenchOutcome &r = run.outcome;
    for (int call = 0; call < BENCH_CALLS; ++call) {
        const std::string key = kBenchCallNames[call];
        std::string mark = Field(out, key + "_mark");
        r.steps[call].result = IntField(out, key);
        r.steps[call].mark = mark.empty() ? -1 : std::atol(mark.c_str());
        r.steps[call].wallMs = NumberField(out, key + "_ms");
    }
    r.cardKind = IntField(out, "cardKind");
    r.cvmFlags = IntField(out, "cvmFlags");
    r.logStatus = IntField(out, "logStatus");
    r.entries = IntField(out, "entries");
    r.chipDataLength = IntField(out, "chipDataLength");
    r.cryptogramType = IntField(out, "cryptogramType");
    Analyse(s, w.dir + "/transcript.jsonl", bitRate, &run);
    return run;
}

void BenchWineIdle(const Options &o, const WinePrefix &w)
{
    std::string out = RunWineProgram(o, w, "", nullptr, o.bitRates[0], {"idle"}, "Wine-idle");
    double cpu = NumberField(out, "cpu_ms");
    double wall = NumberField(out, "wall_ms");
    std::printf("Windows DLL under Wine: PP_iGetCard waiting %d s for no card: result %s after "
                "%.1f s;\n  CPU of the Wine process %.1f ms = %.2f %% of one core (wineserver "
                "not counted)\n\n",
                kIdleSeconds, Field(out, "result").c_str(), wall / 1000.0, cpu, 100.0 * cpu / wall);
}

/* ---- the table ------------------------------------------------------ */

struct Row {
    std::string title;
    const char *build;
    int bitRate;
    std::vector<Run> runs;
    int best = -1;     /* the fastest run that went through */
    double tickMs = 0; /* Wine: Sleep(25)'s length; 0 on Linux */
};

std::string CallTitle(const Session &s, int call)
{
    std::string title = kCallTitles[call];
    if (call == BENCH_READLOG)
        title += " (" + std::to_string(s.logEntries) + " entries)";
    return title + ", " + s.card;
}

/* The fastest of the runs that went through, or -1. */
int Fastest(const std::vector<Run> &runs)
{
    int best = -1;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].ok && (best < 0 || runs[i].Ratio() < runs[best].Ratio()))
            best = static_cast<int>(i);
    }
    return best;
}

void PrintRun(int n, const Run &r)
{
    if (r.OffLine()) {
        std::printf("  run %d: wall %.3f ms, nothing on the line  (result %d%s)\n", n,
                    r.step.wallMs, r.step.result, r.ok ? "" : ", not as expected");
        return;
    }
    std::printf("  run %d: wall %.1f ms, wire limit %.1f ms, ratio %.3f, %d exchanges  "
                "(result %d%s)\n",
                n, r.step.wallMs, r.wire.TotalMs(), r.Ratio(), r.exchanges, r.step.result,
                r.ok ? "" : ", not as expected");
}

/* Runs one session o.runs times; prints each call's runs and the fastest's
 * wire limit, and adds a row for each call. */
template <typename RunOnce>
void Bench(const Options &o, const Session &s, const char *build, int bitRate, double tickMs,
           RunOnce runOnce, std::vector<Row> *rows)
{
    std::vector<SessionRun> runs;
    for (int i = 0; i < o.runs; ++i)
        runs.push_back(runOnce(std::string(build) + "-" + s.id + "-" + std::to_string(bitRate) +
                               "-" + std::to_string(i + 1)));
    for (int call = 0; call < BENCH_CALLS; ++call) {
        if (!Makes(s, call))
            continue;
        Row row{CallTitle(s, call), build, bitRate, {}, -1, tickMs};
        std::printf("%s, %s, %d bit/s:\n", row.title.c_str(), build, bitRate);
        for (size_t i = 0; i < runs.size(); ++i) {
            row.runs.push_back(runs[i].calls[call]);
            PrintRun(static_cast<int>(i + 1), row.runs.back());
        }
        const BenchOutcome &first = runs.front().outcome;
        if (first.steps[BENCH_GETCARD].mark >= 0)
            std::printf("  (PP_iGetCard %d, card kind %d, CVM flags 0x%04X, log entries %d, "
                        "log status %d, chip data %d bytes, final CID %d)\n",
                        first.steps[BENCH_GETCARD].result, first.cardKind, first.cvmFlags,
                        first.entries, first.logStatus, first.chipDataLength, first.cryptogramType);
        row.best = Fastest(row.runs);
        if (row.best < 0)
            std::printf("  no run went through\n");
        else if (!row.runs[row.best].OffLine())
            PrintWireLimit(row.runs[row.best].wire, bitRate);
        std::printf("\n");
        rows->push_back(row);
    }
}

/* The pauses of a run as "3x200 2x500". */
std::string PauseList(const WireLimit &w)
{
    std::string text;
    for (int k = 0; k < PAUSE_KINDS; ++k) {
        if (w.pauses[k] > 0)
            text += (text.empty() ? "" : " ") + std::to_string(w.pauses[k]) + "x" +
                    std::to_string(kPauses[k].ms);
    }
    return text.empty() ? "-" : text;
}

/* The other runs' ratios, "1.007/1.009". */
std::string OtherRatios(const Row &row)
{
    std::string text;
    for (size_t i = 0; i < row.runs.size(); ++i) {
        if (static_cast<int>(i) == row.best)
            continue;
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.3f", row.runs[i].Ratio());
        text += (text.empty() ? "" : "/") + std::string(ratio);
    }
    return text.empty() ? "-" : text;
}

void PrintTable(const std::vector<Row> &rows)
{
    std::printf("Transactions: the fastest of each row's runs and the others' ratios; own: the\n"
                "time above the wire limit per exchange, (wall - wire limit) / exchanges; sleeps\n"
                "(Wine): per exchange, what the 25 ms sleeps between empty reads cost, with the\n"
                "length of Sleep(25) there, and their share of the gap\n\n");
    std::printf("%-54s %-5s %6s %8s %8s %6s %-13s %4s %6s %-13s %s\n", "transaction", "build",
                "bit/s", "wall ms", "wire ms", "ratio", "others", "exch", "own ms", "sleeps ms",
                "pauses (count x ms)");
    for (const Row &row : rows) {
        if (row.best < 0) {
            std::printf("%-54s %-5s %6d  no run went through\n", row.title.c_str(), row.build,
                        row.bitRate);
            continue;
        }
        const Run &r = row.runs[row.best];
        if (r.OffLine()) {
            std::printf("%-54s %-5s %6d %8.3f %8s %6s %-13s %4d  nothing on the line\n",
                        row.title.c_str(), row.build, row.bitRate, r.step.wallMs, "-", "-",
                        OtherRatios(row).c_str(), r.exchanges);
            continue;
        }
        double gap = r.step.wallMs - r.wire.TotalMs();
        char sleeps[32] = "-";
        if (row.tickMs > 0) {
            SleepLoss loss = EstimateSleepLoss(r.window, row.bitRate, row.tickMs);
            std::snprintf(sleeps, sizeof sleeps, "%.2f (%.0f%%)", loss.ms / r.exchanges,
                          100.0 * loss.ms / gap);
        }
        std::printf("%-54s %-5s %6d %8.1f %8.1f %6.3f %-13s %4d %6.2f %-13s %s\n",
                    row.title.c_str(), row.build, row.bitRate, r.step.wallMs, r.wire.TotalMs(),
                    r.Ratio(), OtherRatios(row).c_str(), r.exchanges, gap / r.exchanges, sleeps,
                    PauseList(r.wire).c_str());
    }
    std::printf("\npauses: ");
    for (int k = 0; k < PAUSE_KINDS; ++k)
        std::printf("%s%d ms %s", k == 0 ? "" : ";\n        ", kPauses[k].ms, kPauses[k].what);
    std::printf("\n");
}

bool Selected(const Options &o, const Session &s)
{
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), s.id) != o.only.end();
}

/* Why the Wine part cannot run, or "". */
std::string WineMissing(const Options &o)
{
    if (!OnPath("wine") || !OnPath("wineboot") || !OnPath("wineserver"))
        return "Wine is not installed";
    if (o.dll.empty())
        return "no DLL given (--dll; ./dev bench passes build/win32's)";
    if (o.win32Exe.empty())
        return "the Win32 bench program was not built (no mingw-w64)";
    return "";
}

std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--no-idle") {
            o->idle = false;
        } else if (more && a == "--keep") {
            o->keep = argv[++i];
        } else if (more && a == "--padsim") {
            o->padsim = argv[++i];
        } else if (more && a == "--dll") {
            o->dll = argv[++i];
        } else if (more && a == "--kcbdrv-dll") {
            o->kcbdrvDll = argv[++i];
        } else if (more && a == "--win32-exe") {
            o->win32Exe = argv[++i];
        } else if (more && a == "--runs") {
            o->runs = std::max(1, std::atoi(argv[++i]));
        } else if (more && a == "--bit-rate") {
            o->bitRates.push_back(std::max(300, std::atoi(argv[++i])));
        } else if (more && a == "--only") {
            o->only = Split(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--bit-rate N]... [--only SESSION,...] [--dll PATH]"
                         " [--win32-exe PATH] [--kcbdrv-dll PATH] [--no-idle] [--keep DIR]\n"
                         "sessions:",
                         argv[0]);
            for (const Session &s : kSessions)
                std::fprintf(stderr, " %s", s.id);
            std::fprintf(stderr, "\n");
            return false;
        }
    }
    for (const std::string &id : o->only) {
        if (std::none_of(std::begin(kSessions), std::end(kSessions),
                         [&id](const Session &s) { return id == s.id; })) {
            std::fprintf(stderr, "no session %s\n", id.c_str());
            return false;
        }
    }
    if (o->bitRates.empty())
        o->bitRates.assign(std::begin(kBitRates), std::end(kBitRates));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o))
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Transaction benchmark: each kind of transaction against padsim on a paced "
                "line,\n%d runs of each session\n\n",
                o.runs);
    std::vector<Row> rows;
    bool ok = true;
    for (int bitRate : o.bitRates) {
        for (const Session &s : kSessions) {
            if (Selected(o, s))
                Bench(
                    o, s, "Linux", bitRate, 0.0,
                    [&](const std::string &name) { return RunLinux(o, s, bitRate, name); }, &rows);
        }
    }
    if (o.idle)
        ok = BenchLinuxIdle(o) && ok;

    std::string missing = WineMissing(o);
    if (!missing.empty()) {
        std::printf("Windows DLL under Wine: skipped: %s\n\n", missing.c_str());
    } else {
        WinePrefix w;
        if (!SetUpWine(o, &w)) {
            std::printf("  the Wine prefix could not be set up\n\n");
            ok = false;
        } else {
            std::printf("  Sleep(25) lasts %.2f ms here\n\n", w.tickMs);
            for (int bitRate : o.bitRates) {
                for (const Session &s : kSessions) {
                    if (Selected(o, s))
                        Bench(
                            o, s, "Wine", bitRate, w.tickMs,
                            [&](const std::string &name) {
                                return RunWine(o, w, s, bitRate, name);
                            },
                            &rows);
                }
            }
            if (o.idle)
                BenchWineIdle(o, w);
        }
        std::remove(w.dedovadi.c_str());
        RunProgram({"wineserver", "-k"}, "", nullptr, 30);
        RemoveTree(w.dir);
    }
    PrintTable(rows);
    for (const Row &row : rows)
        ok = ok && row.best >= 0;
    return ok ? 0 : 1;
}
