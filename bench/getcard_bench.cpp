/*
 * getcard_bench.cpp - the transaction benchmark: one whole PP_iGetCard of an
 * EMV card (payment system directory, two applications, static data
 * authentication, offline PIN) against padsim on a paced line, compared with
 * its wire limit: the time every character of the run takes on the line
 * plus the pauses the library must make in that run, both taken from
 * padsim's transcript.
 *
 * It also measures the CPU time the caller spends while PP_iGetCard waits
 * 10 seconds for a card that never comes, and, when it is given the Windows
 * DLL and its bench program and Wine is there, runs the same transaction
 * through the DLL under Wine (COM7 mapped to padsim's pseudo-terminal in a
 * throwaway Wine prefix).
 *
 * Usage: padlink_getcard_bench [--padsim PATH] [--scenario FILE] [--runs N]
 *            [--bit-rate N] [--dll PATH] [--win32-exe PATH] [--no-idle] [--keep DIR]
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

#ifndef PADLINK_BENCH_PADSIM
#define PADLINK_BENCH_PADSIM "padsim"
#endif
#ifndef PADLINK_BENCH_SCENARIO
#define PADLINK_BENCH_SCENARIO "sim/scenarios/bench-emv.json"
#endif
#ifndef PADLINK_BENCH_WIN32_EXE
#define PADLINK_BENCH_WIN32_EXE ""
#endif

namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

/* The terminal row of the bench card's two applications. */
const char kAidRow[] = "AID01=C,CREDITO,A0000009991010,0";
const char kDate[] = "20250615";
const int kWinePort = 7;
const int kIdleSeconds = 10;

struct Options {
    std::string padsim = PADLINK_BENCH_PADSIM;
    std::string scenario = PADLINK_BENCH_SCENARIO;
    std::string dll;
    std::string win32Exe = PADLINK_BENCH_WIN32_EXE;
    std::string keep; /* folder that keeps the transcripts, or empty */
    int runs = 3;
    int bitRate = 19200;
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

std::vector<json> ReadTranscript(const std::string &path)
{
    std::vector<json> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object())
            entries.push_back(entry);
    }
    return entries;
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

/* The entries of the PP_iGetCard call: everything after the greeting's
 * last command ("8A0") and its acknowledgement (PP_iClose sends nothing). */
std::vector<json> CallWindow(const std::vector<json> &entries)
{
    size_t from = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].value("type", "") == "rx" && entries[i].value("text", "") == "8A0")
            from = i + 1;
    }
    if (from < entries.size() && entries[from].value("type", "") == "tx" &&
        entries[from].value("kind", "") == "ack")
        ++from;
    std::vector<json> window;
    for (size_t i = from; i < entries.size(); ++i) {
        if (entries[i].value("type", "") != "stop")
            window.push_back(entries[i]);
    }
    return window;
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
 *   before its first screen;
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
            if (e.value("line1", "").compare(0, 16, "SENHA INCORRETA!") == 0)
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

/* ---- the terminal's configuration ----------------------------------- */

/* [EMV] row and CA keys for the scenario, after the [PINPAD] lines. */
std::string IniText(const Options &o, const std::string &pinpadLines, const char *lineEnd)
{
    std::string capk;
    if (RunProgram({o.padsim, "--print-capk", "--scenario", o.scenario}, "", &capk, 30) != 0) {
        std::fprintf(stderr, "padsim --print-capk failed for %s\n", o.scenario.c_str());
        return "";
    }
    std::string text = "[PINPAD]\n" + pinpadLines + "[EMV]\n" + kAidRow + "\n" + capk;
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string(lineEnd) : std::string(1, c);
    return out;
}

/* ---- the Linux library ---------------------------------------------- */

struct CardRun {
    bool ok = false;
    int result = 0;
    int cardKind = 0;
    int cvmFlags = 0;
    double wallMs = 0;
    WireLimit wire;
    std::vector<json> window;
};

struct Buffers {
    char track1[80];
    char track2[40];
    char pan[21];
    char name[31];
    char discretionary[61];
};

GetCardRecord MakeRecord(Buffers *b, int16_t timeout)
{
    GetCardRecord r;
    std::memset(&r, 0, sizeof r);
    r.tag = PP_GET_CARD_TAG;
    r.timeout = timeout;
    r.date = kDate;
    r.track1 = b->track1;
    r.track2 = b->track2;
    r.pan = b->pan;
    r.name = b->name;
    r.track1Discretionary = b->discretionary;
    return r;
}

/* padsim with the given scenario (or none) and DEZIZI.INI for it in dir;
 * then PP_iOpen. */
bool OpenAgainstSim(const Options &o, const std::string &dir, const std::string &scenario, Sim *sim)
{
    std::vector<std::string> args = {o.padsim, "--transcript", dir + "/transcript.jsonl",
                                     "--bit-rate", std::to_string(o.bitRate)};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    if (!StartSim(args, sim))
        return false;
    std::string ini = IniText(o, "Device=" + sim->pty + "\n", "\n");
    if (ini.empty() || !WriteFile(dir + "/DEZIZI.INI", ini))
        return false;
    setenv("PADLINK_CONFIG_DIR", dir.c_str(), 1);
    int rc = PP_iOpen();
    if (rc != PP_RC_OK)
        std::fprintf(stderr, "PP_iOpen: %d\n", rc);
    return rc == PP_RC_OK;
}

CardRun RunLinuxCard(const Options &o, const std::string &name)
{
    CardRun run;
    std::string dir = MakeTempDir();
    Sim sim;
    if (!dir.empty() && OpenAgainstSim(o, dir, o.scenario, &sim)) {
        Buffers b;
        GetCardRecord record = MakeRecord(&b, 60);
        auto start = Clock::now();
        run.result = PP_iGetCard(&record);
        run.wallMs = MsSince(start);
        run.cardKind = record.cardKind;
        run.cvmFlags = record.cvmFlags;
        PP_iClose();
        StopSim(&sim);
        KeepTranscript(o.keep, dir + "/transcript.jsonl", name);
        run.window = CallWindow(ReadTranscript(dir + "/transcript.jsonl"));
        run.wire = ComputeWireLimit(run.window, o.bitRate);
        run.ok = true;
    }
    StopSim(&sim);
    RemoveTree(dir);
    return run;
}

/* A transaction that went through: EMV card, PIN verified offline. */
bool Expected(const CardRun &r)
{
    return r.ok && r.result == PP_RC_OK && r.cardKind == PP_CARD_EMV &&
           (r.cvmFlags & PP_CVM_OFFLINE_PIN) != 0;
}

void PrintRun(int n, const CardRun &r)
{
    std::printf("  run %d: wall %.1f ms, wire limit %.1f ms, ratio %.3f"
                "  (result %d, card kind %d, CVM flags 0x%04X)\n",
                n, r.wallMs, r.wire.TotalMs(), r.wallMs / r.wire.TotalMs(), r.result, r.cardKind,
                r.cvmFlags);
}

/* The fastest of the runs that went through, or -1. */
int Fastest(const std::vector<CardRun> &runs)
{
    int best = -1;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (Expected(runs[i]) && (best < 0 || runs[i].wallMs / runs[i].wire.TotalMs() <
                                                  runs[best].wallMs / runs[best].wire.TotalMs()))
            best = static_cast<int>(i);
    }
    return best;
}

bool BenchLinuxCard(const Options &o)
{
    std::printf("Linux library: PP_iGetCard of the EMV card, %d runs\n", o.runs);
    std::vector<CardRun> runs;
    for (int i = 0; i < o.runs; ++i) {
        runs.push_back(RunLinuxCard(o, "linux-card-" + std::to_string(i + 1)));
        PrintRun(i + 1, runs.back());
    }
    int best = Fastest(runs);
    if (best < 0) {
        std::printf("  no run went through (expected result 0, an EMV card and offline PIN)\n");
        return false;
    }
    PrintWireLimit(runs[best].wire, o.bitRate);
    const CardRun &r = runs[best];
    std::printf("  fastest run: wall %.1f ms, %.1f ms above the wire limit, ratio %.3f "
                "(aim: at most 1.05)\n\n",
                r.wallMs, r.wallMs - r.wire.TotalMs(), r.wallMs / r.wire.TotalMs());
    return true;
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
    bool ok = !dir.empty() && OpenAgainstSim(o, dir, "", &sim);
    if (ok) {
        Buffers b;
        GetCardRecord record = MakeRecord(&b, kIdleSeconds);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        auto start = Clock::now();
        int rc = PP_iGetCard(&record);
        double wall = MsSince(start);
        getrusage(RUSAGE_SELF, &after);
        PP_iClose();
        KeepTranscript(o.keep, dir + "/transcript.jsonl", "linux-idle");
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

struct WinePrefix {
    std::string dir;
    std::string run;  /* the exe, the DLL and DEZIZI.INI */
    std::string link; /* COM7 */
};

bool SetUpWine(const Options &o, WinePrefix *w)
{
    w->dir = MakeTempDir();
    if (w->dir.empty())
        return false;
    w->run = w->dir + "/run";
    w->link = w->dir + "/pinpad-link";
    mkdir(w->run.c_str(), 0700);
    setenv("WINEPREFIX", (w->dir + "/prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::printf("  (setting up a Wine prefix)\n");
    std::fflush(stdout);
    if (RunProgram({"wineboot", "-i"}, "", nullptr, 300) != 0)
        return false;
    std::string port = "COM" + std::to_string(kWinePort);
    if (RunProgram(
            {"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", port, "/d", w->link, "/f"},
            "", nullptr, 60) != 0)
        return false;
    RunProgram({"wineserver", "-k"}, "", nullptr, 30); /* ports are read at the next start */
    std::string ini = IniText(o, "Port=" + std::to_string(kWinePort) + "\n", "\r\n");
    std::error_code error;
    for (const std::string &file : {o.dll, o.win32Exe}) {
        std::filesystem::path from(file);
        std::filesystem::copy_file(from, std::filesystem::path(w->run) / from.filename(), error);
        if (error)
            return false;
    }
    return !ini.empty() && WriteFile(w->run + "/DEZIZI.INI", ini);
}

std::string WineExe(const Options &o, const WinePrefix &w)
{
    return w.run + "/" + o.win32Exe.substr(o.win32Exe.find_last_of('/') + 1);
}

/* One run of the Windows program in mode "card" or "idle" against padsim. */
std::string RunWine(const Options &o, const WinePrefix &w, const std::string &mode,
                    const std::string &scenario, std::vector<json> *window, const std::string &name)
{
    Sim sim;
    std::string out;
    std::string transcript = w.dir + "/transcript.jsonl";
    std::vector<std::string> args = {
        o.padsim, "--transcript", transcript, "--bit-rate", std::to_string(o.bitRate),
        "--link", w.link};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    if (StartSim(args, &sim))
        RunProgram({"wine", WineExe(o, w), mode}, w.run, &out, 180);
    StopSim(&sim);
    KeepTranscript(o.keep, transcript, name);
    if (window != nullptr)
        *window = CallWindow(ReadTranscript(transcript));
    return out;
}

bool BenchWine(const Options &o)
{
    std::printf("Windows DLL under Wine: PP_iGetCard of the EMV card, %d runs\n", o.runs);
    if (!OnPath("wine") || !OnPath("wineboot") || !OnPath("wineserver")) {
        std::printf("  skipped: Wine is not installed\n\n");
        return true;
    }
    if (o.dll.empty() || o.win32Exe.empty()) {
        std::printf("  skipped: %s\n\n",
                    o.dll.empty() ? "no DLL given (--dll; ./dev bench passes build/win32's)"
                                  : "the Win32 bench program was not built (no mingw-w64)");
        return true;
    }
    WinePrefix w;
    bool ok = SetUpWine(o, &w);
    if (!ok)
        std::printf("  the Wine prefix could not be set up\n");
    std::vector<CardRun> runs;
    for (int i = 0; ok && i < o.runs; ++i) {
        CardRun r;
        std::string out =
            RunWine(o, w, "card", o.scenario, &r.window, "wine-card-" + std::to_string(i + 1));
        r.wallMs = NumberField(out, "wall_ms");
        r.ok = !std::isnan(r.wallMs);
        r.result = std::atoi(Field(out, "result").c_str());
        r.cardKind = std::atoi(Field(out, "cardKind").c_str());
        r.cvmFlags = std::atoi(Field(out, "cvmFlags").c_str());
        r.wire = ComputeWireLimit(r.window, o.bitRate);
        runs.push_back(r);
        PrintRun(i + 1, r);
    }
    int best = ok ? Fastest(runs) : -1;
    if (ok && best < 0) {
        std::printf("  no run went through\n");
        ok = false;
    }
    if (ok) {
        const CardRun &r = runs[best];
        PrintWireLimit(r.wire, o.bitRate);
        double gap = r.wallMs - r.wire.TotalMs();
        std::printf("  fastest run: wall %.1f ms, %.1f ms above the wire limit, ratio %.3f\n",
                    r.wallMs, gap, r.wallMs / r.wire.TotalMs());
        std::string out = RunWine(o, w, "sleep", "", nullptr, "wine-sleep");
        double tick = NumberField(out, "sleep25_ms");
        if (std::isnan(tick))
            tick = 25.0;
        SleepLoss nominal = EstimateSleepLoss(r.window, o.bitRate, 25.0);
        SleepLoss measured = EstimateSleepLoss(r.window, o.bitRate, tick);
        std::printf("  25 ms sleeps between empty reads: %d exchanges, each waiting for the\n"
                    "    first tick after the pad's answer is complete: %.0f ms with 25 ms ticks\n"
                    "    (%.0f %% of the gap); Sleep(25) lasts %.2f ms here, which gives %.0f ms"
                    " (%.0f %%)\n",
                    nominal.exchanges, nominal.ms, 100.0 * nominal.ms / gap, tick, measured.ms,
                    100.0 * measured.ms / gap);
        if (o.idle) {
            out = RunWine(o, w, "idle", "", nullptr, "wine-idle");
            double cpu = NumberField(out, "cpu_ms");
            double wall = NumberField(out, "wall_ms");
            std::printf("  waiting %d s for no card: result %s after %.1f s; CPU of the Wine "
                        "process %.1f ms = %.2f %% of one core (wineserver not counted)\n",
                        kIdleSeconds, Field(out, "result").c_str(), wall / 1000.0, cpu,
                        100.0 * cpu / wall);
        }
    }
    std::printf("\n");
    RunProgram({"wineserver", "-k"}, "", nullptr, 30);
    RemoveTree(w.dir);
    return ok;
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
        } else if (more && a == "--scenario") {
            o->scenario = argv[++i];
        } else if (more && a == "--dll") {
            o->dll = argv[++i];
        } else if (more && a == "--win32-exe") {
            o->win32Exe = argv[++i];
        } else if (more && a == "--runs") {
            o->runs = std::max(1, std::atoi(argv[++i]));
        } else if (more && a == "--bit-rate") {
            o->bitRate = std::max(300, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--padsim PATH] [--scenario FILE] [--runs N] [--bit-rate N]"
                         " [--dll PATH] [--win32-exe PATH] [--no-idle] [--keep DIR]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o))
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Transaction benchmark: PP_iGetCard of an EMV card (directory, two "
                "applications,\nstatic data authentication, offline PIN) against padsim at %d "
                "bit/s\n\n",
                o.bitRate);
    bool ok = BenchLinuxCard(o);
    if (o.idle)
        ok = BenchLinuxIdle(o) && ok;
    ok = BenchWine(o) && ok;
    return ok ? 0 : 1;
}
