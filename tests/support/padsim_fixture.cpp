/*
 * padsim_fixture.cpp - runs padsim for the integration tests: temporary
 * folder, DEZIZI.INI, start and stop of the simulator process, reading of its
 * transcript, and a bare raw-mode client for the simulator's own tests.
 */
#include "padsim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "padlink.h"

#ifndef PADSIM_PATH
#error "PADSIM_PATH must name the padsim binary"
#endif

namespace
{

using Clock = std::chrono::steady_clock;

// Clamps at zero because poll() takes a negative timeout as "wait for ever"; the cast truncates,
// so a remainder below 1 ms already counts as expired.
int MsLeft(Clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string TrimRight(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Inserts the Device line into the ini text: into its [PINPAD] section when
// it has one, else as a [PINPAD] section of its own in front.
std::string WithDevice(const std::string &iniText, const std::string &device)
{
    // getline drops each newline and the loop puts one back, so a text without a final newline
    // gains one. For "[X]\nA=1" and /dev/pts/3 the result is
    // "[PINPAD]\nDevice=/dev/pts/3\n[X]\nA=1\n".
    std::string line = "Device=" + device + "\n";
    std::istringstream in(iniText);
    std::string out, row;
    bool placed = false;
    while (std::getline(in, row)) {
        out += row + "\n";
        std::string key = row;
        // On a blank row find_first_not_of gives npos, and erase(0, npos) then simply empties the
        // key.
        key.erase(0, key.find_first_not_of(" \t"));
        // Only the first matching header counts, in any letter case and with leading blanks. The
        // Device line goes right below it, ahead of the keys the section already has.
        if (!placed && strncasecmp(key.c_str(), "[PINPAD]", 8) == 0) {
            out += line;
            placed = true;
        }
    }
    if (!placed)
        out = "[PINPAD]\n" + line + out;
    return out;
}

} // namespace

void PadsimFixture::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "padsim-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy rather than
    // the string itself.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // A failed assertion returns from SetUp before tempDir_ is set, and TearDown skips the removal
    // when tempDir_ is empty.
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << "mkdtemp: " << strerror(errno);
    tempDir_ = buf.data();
    setenv("PADLINK_CONFIG_DIR", tempDir_.c_str(), 1);
}

void PadsimFixture::TearDown()
{
    (void)PP_iClose();
    // The simulator is stopped before the transcript is read, so the dump below holds everything
    // it wrote, and before the folder with its files is removed. A failure to stop also counts for
    // HasFailure().
    StopSim();
    if (HasFailure()) {
        std::vector<nlohmann::json> lines = Transcript();
        // With 75 entries this starts at index 15; with 60 or fewer it starts at 0, and the test
        // keeps the unsigned subtraction from wrapping.
        size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
        std::cerr << "--- padsim transcript (last " << (lines.size() - from) << " of "
                  << lines.size() << " lines) ---\n";
        for (size_t i = from; i < lines.size(); ++i)
            std::cerr << lines[i].dump() << "\n";
        std::ifstream err(TempPath("padsim.err"));
        std::string row;
        while (std::getline(err, row))
            std::cerr << "padsim: " << row << "\n";
    }
    if (!tempDir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(tempDir_, ec);
    }
}

std::string PadsimFixture::TempPath(const std::string &name) const
{
    return (std::filesystem::path(tempDir_) / name).string();
}

// Returns false and leaves content as it was when the file cannot be opened; binary mode keeps the
// bytes unchanged.
bool PadsimFixture::ReadTempFile(const std::string &name, std::string *content) const
{
    std::ifstream in(TempPath(name), std::ios::binary);
    if (!in)
        return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Writes the scenario, starts the simulator, waits for the address on its first output line, and
// writes the ini last, since the device path is known only then. Each failure is also recorded as
// a test failure.
bool PadsimFixture::StartSim(const nlohmann::json &scenario, const std::string &extraIni)
{
    if (pid_ > 0) {
        ADD_FAILURE() << "padsim is already running";
        return false;
    }
    {
        // The inner block closes the stream, so the file is complete on disk before the child
        // opens it.
        std::ofstream out(TempPath("scenario.json"));
        out << scenario.dump(2) << "\n";
    }
    // Without this, Transcript() and WaitFor() could match entries of a former run in the same
    // folder.
    std::remove(TranscriptPath().c_str());

    int pipeFds[2];
    // Close-on-exec drops both original pipe ends in the child at execv; the copy that dup2 makes
    // on stdout does not inherit the flag and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
    }
    std::string scenarioPath = TempPath("scenario.json");
    std::string transcriptPath = TranscriptPath();
    std::string errPath = TempPath("padsim.err");
    std::vector<std::string> args = {"padsim", "--scenario", scenarioPath, "--transcript",
                                     transcriptPath};
    args.insert(args.end(), simArgs_.begin(), simArgs_.end());
    // The pointers lead into the strings of args, so args must not change or go away before execv
    // has used them. All of it is built before fork, which leaves the child few calls to make.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        execv(PADSIM_PATH, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process; the parent then sees end of file on the pipe.
        _exit(127);
    }
    // While the parent held its own write end, read() would not report end of file if the child
    // died early.
    close(pipeFds[1]);
    // Stored before the address arrives, so that StopSim() can end and reap the child when the
    // wait below fails.
    pid_ = pid;

    // The first line is "PTY <path>".
    std::string line;
    // One deadline covers the whole line, not each byte. Timeout, end of file or an error leaves
    // done false, even if part of the line has come.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (!done) {
        int left = MsLeft(deadline);
        if (left == 0)
            break;
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char c;
        ssize_t n = read(pipeFds[0], &c, 1);
        if (n <= 0)
            break;
        if (c == '\n') {
            done = true;
        } else {
            line += c;
        }
    }
    // Nothing reads the simulator's stdout from here on; a later write there would meet a broken
    // pipe.
    close(pipeFds[0]);
    // "TCP <host:port>" instead with --tcp; DEZIZI.INI then gets no Device.
    bool tcp = done && line.compare(0, 4, "TCP ") == 0;
    if (!done || (line.compare(0, 4, "PTY ") != 0 && !tcp)) {
        ADD_FAILURE() << "padsim did not report its pseudo-terminal (got \"" << line << "\")";
        StopSim();
        return false;
    }
    // Both prefixes are four characters long, so "PTY /dev/pts/5" gives "/dev/pts/5". The other
    // address is cleared, and an empty ptyPath_ tells WriteIni() to add no Device line.
    ptyPath_ = tcp ? "" : line.substr(4);
    tcpAddress_ = tcp ? line.substr(4) : "";
    WriteIni(extraIni);
    return true;
}

// Asks with SIGTERM, polls for up to five seconds, then kills. Either way the child is reaped, so
// no zombie is left behind.
void PadsimFixture::StopSim()
{
    // Also keeps kill() from getting 0 or -1, which would signal the test's own process group or
    // every process it may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // A result of 0 means still running. An error other than EINTR, such as no such child,
        // ends the wait too.
        if (r == pid_ || (r < 0 && errno != EINTR))
            break;
        if (MsLeft(deadline) == 0) {
            ADD_FAILURE() << "padsim did not stop on SIGTERM";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Lets StartSim() run again and turns a second StopSim() into a no-op.
    pid_ = -1;
}

// Gives the simulator's exit status, or -1 when it could not be spawned or ended by a signal. It
// leaves pid_ alone, so a running simulator is not disturbed.
int PadsimFixture::CheckScenario(const std::string &scenarioPath)
{
    std::vector<std::string> args = {"padsim", "--check", "--scenario", scenarioPath};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, PADSIM_PATH, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string PadsimFixture::CapkIni(const nlohmann::json &scenario) const
{
    // File names of its own keep the scenario of a running simulator from being overwritten.
    std::string scenarioPath = TempPath("capk-scenario.json");
    std::string outPath = TempPath("capk.ini");
    {
        std::ofstream out(scenarioPath);
        out << scenario.dump(2) << "\n";
    }
    std::vector<std::string> args = {"padsim", "--print-capk", "--scenario", scenarioPath};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The child's stdout goes straight to a file that is read after it exits, so output of any
    // length cannot block on a full pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int spawned = posix_spawn(&pid, PADSIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is used only when the spawn succeeded, and status only when waitpid
    // returned this child.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "padsim --print-capk failed";
        return "";
    }
    std::ifstream in(outPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// When PP_iOpen fails the simulator keeps running, until TearDown() or Close() stops it.
bool PadsimFixture::Open(const nlohmann::json &scenario, const std::string &extraIni)
{
    if (!StartSim(scenario, extraIni))
        return false;
    int rc = PP_iOpen();
    EXPECT_EQ(rc, 0) << "PP_iOpen";
    return rc == 0;
}

void PadsimFixture::Close()
{
    // The library closes first, while the simulator is still there to take whatever it sends.
    PP_iClose();
    StopSim();
}

// Drops the first three received texts by count, not by content: five received give the last two,
// three or fewer give an empty list.
std::vector<std::string> PadsimFixture::Commands() const
{
    std::vector<std::string> all = Received();
    if (all.size() <= 3)
        return {};
    return std::vector<std::string>(all.begin() + 3, all.end());
}

void PadsimFixture::WriteIni(const std::string &iniText)
{
    std::ofstream out(TempPath("DEZIZI.INI"));
    out << (ptyPath_.empty() ? iniText : WithDevice(iniText, ptyPath_));
}

// Reads and parses the whole file on each call, so it can be used while the simulator is still
// writing. Rows that are empty or not valid JSON are left out.
std::vector<nlohmann::json> PadsimFixture::Transcript() const
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(TranscriptPath());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (true) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        std::string row = content.substr(start, end - start);
        start = end + 1;
        if (row.empty())
            continue;
        nlohmann::json entry = nlohmann::json::parse(row, nullptr, false);
        if (!entry.is_discarded())
            lines.push_back(std::move(entry));
    }
    return lines;
}

// Each pass searches from the start of the transcript, so an entry written before the call matches
// too and the earliest match wins. The deadline is checked after the search, so a timeout of 0
// still looks once; a null value means no match.
nlohmann::json PadsimFixture::WaitFor(std::function<bool(const nlohmann::json &)> pred,
                                      int timeoutMs) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        for (const nlohmann::json &entry : Transcript()) {
            if (pred(entry))
                return entry;
        }
        if (MsLeft(deadline) == 0)
            return nlohmann::json();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> PadsimFixture::Received() const
{
    std::vector<std::string> texts;
    for (const nlohmann::json &e : Transcript()) {
        // value() supplies the default for a missing key, but throws if the entry is not an object
        // or the key holds another type.
        if (e.value("type", "") == "rx")
            texts.push_back(e.value("text", ""));
    }
    return texts;
}

std::vector<std::string> PadsimFixture::Sent() const
{
    std::vector<std::string> texts;
    for (const nlohmann::json &e : Transcript()) {
        // Entries of type "tx" with another kind, or none, are left out.
        if (e.value("type", "") == "tx" && e.value("kind", "") == "frame")
            texts.push_back(e.value("text", ""));
    }
    return texts;
}

std::vector<std::string> PadsimFixture::Screens() const
{
    std::vector<std::string> screens;
    for (const nlohmann::json &e : Transcript()) {
        if (e.value("type", "") == "screen") {
            // Each screen becomes one string without trailing blanks: "HELLO   " and "" give
            // "HELLO\n".
            screens.push_back(TrimRight(e.value("line1", "")) + "\n" +
                              TrimRight(e.value("line2", "")));
        }
    }
    return screens;
}

std::vector<std::string> PadsimFixture::Apdus(char reader) const
{
    std::vector<std::string> apdus;
    std::string letter(1, reader);
    for (const nlohmann::json &e : Transcript()) {
        if (e.value("type", "") == "apdu" && e.value("reader", "") == letter) {
            apdus.push_back(e.value("command", ""));
        }
    }
    return apdus;
}

// --- PadsimRawPort ---------------------------------------------------------

PadsimRawPort::~PadsimRawPort()
{
    Close();
}

bool PadsimRawPort::Open(const std::string &path)
{
    // Opening again releases the former descriptor instead of leaking it.
    Close();
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    struct termios tio;
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        // With both at 0, read() returns at once even without data, so the waiting is left to
        // poll() in ReadByte().
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &tio);
    }
    // Discards bytes queued before this open, so the first read does not pick up leftovers.
    tcflush(fd_, TCIOFLUSH);
    return true;
}

void PadsimRawPort::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool PadsimRawPort::WriteBytes(const std::string &bytes)
{
    size_t done = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped.
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// XOR of the text and the closing 0x03, without the leading 0x02. For "A" that is 0x41 ^ 0x03 =
// 0x42, so Frame("A") is 02 41 03 42.
uint8_t PadsimRawPort::Lrc(const std::string &textAndEtx)
{
    uint8_t lrc = 0;
    for (unsigned char c : textAndEtx)
        lrc ^= c;
    return lrc;
}

std::string PadsimRawPort::Frame(const std::string &text)
{
    std::string body = text + '\x03';
    return std::string(1, '\x02') + body + static_cast<char>(Lrc(body));
}

bool PadsimRawPort::WriteFrame(const std::string &text, bool damageLrc)
{
    std::string frame = Frame(text);
    // Flipping one bit of the last byte, such as 0x42 to 0x43, makes the check fail while text and
    // framing stay intact.
    if (damageLrc)
        frame.back() = static_cast<char>(frame.back() ^ 0x01);
    return WriteBytes(frame);
}

// Returns the byte as 0 to 255, or -1 on timeout, poll failure or a closed port; the unsigned char
// keeps 0xFF apart from -1.
int PadsimRawPort::ReadByte(int timeoutMs)
{
    if (fd_ < 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        unsigned char c;
        ssize_t n = read(fd_, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // An empty read or another error, as after a hangup, is tried again until the time is up.
        if (MsLeft(deadline) == 0)
            return -1;
    }
}

// One deadline spans the whole frame. True means a complete frame came, even with a wrong check
// byte, which only lrcOk tells; on false both outputs are untouched.
bool PadsimRawPort::ReadFrame(std::string *text, bool *lrcOk, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int c;
    // Bytes ahead of the 0x02 are skipped, so replies outside a frame are lost to the caller.
    do {
        c = ReadByte(MsLeft(deadline));
        if (c < 0)
            return false;
    } while (c != 0x02);
    std::string body;
    while (true) {
        c = ReadByte(MsLeft(deadline));
        if (c < 0)
            return false;
        body += static_cast<char>(c);
        if (c == 0x03)
            break;
    }
    // Read apart from the loop above because the check byte may itself be 0x03.
    c = ReadByte(MsLeft(deadline));
    if (c < 0)
        return false;
    // body still ends in 0x03, which Lrc() needs but the caller's text must not contain.
    text->assign(body, 0, body.size() - 1);
    *lrcOk = (Lrc(body) == static_cast<uint8_t>(c));
    return true;
}
