/*
 * padsim_fixture.h - GoogleTest fixture that runs the PIN-pad simulator
 * (padsim) on a pseudo-terminal for the integration tests, writes the
 * library's DEZIZI.INI for it and reads back the simulator's transcript.
 *
 * Transcript entries are JSON objects (one a line, see sim/README.md); the
 * helpers below pick the common ones out of it.
 */
#ifndef PADSIM_FIXTURE_H
#define PADSIM_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_bytes.h"

class PadsimFixture : public ::testing::Test
{
  protected:
    // Makes a temporary folder and points PADLINK_CONFIG_DIR at it.
    void SetUp() override;
    // PP_iClose() (result ignored), stops padsim, removes the temporary folder.
    // When the test failed, the tail of the transcript is printed first.
    void TearDown() override;

    // Starts padsim with the scenario (written to the temporary folder), waits
    // at most 10 s for its "PTY <path>" line and writes DEZIZI.INI with
    // [PINPAD] Device=<pty path> and extraIni appended (raw INI text). When
    // extraIni has its own [PINPAD] section the Device line goes into it.
    // With --tcp among the arguments the line is "TCP <host:port>" and
    // DEZIZI.INI is extraIni alone.
    // Returns false (after ADD_FAILURE) when the simulator does not come up.
    bool StartSim(const nlohmann::json &scenario, const std::string &extraIni = "");
    // Stops the simulator (SIGTERM, bounded wait); its transcript stays readable.
    void StopSim();
    // Runs "padsim --check" on a scenario file: its exit status, -1 when it
    // could not be run.
    static int CheckScenario(const std::string &scenarioPath);
    // The DEZIZI.INI sections of the CA keys that the scenario's EMV cards
    // use ("padsim --print-capk"), to be passed as extra INI text; empty
    // (with a failure recorded) when padsim refuses the scenario.
    std::string CapkIni(const nlohmann::json &scenario) const;
    // StartSim, then PP_iOpen; false (with a failure recorded) when either fails.
    bool Open(const nlohmann::json &scenario, const std::string &extraIni = "");
    // PP_iClose (result ignored), then StopSim.
    void Close();
    // Texts of the command frames received after the greeting ("72", "87", "8A0").
    std::vector<std::string> Commands() const;
    // Extra command-line arguments for the next StartSim (e.g. {"--link", path}).
    void SetSimArgs(std::vector<std::string> args) { simArgs_ = std::move(args); }
    // Rewrites DEZIZI.INI; the Device line is added as in StartSim.
    void WriteIni(const std::string &iniText);

    std::string TempPath(const std::string &name) const;
    // The bytes of a file in the temporary folder, in *content; false when
    // the file cannot be opened.
    bool ReadTempFile(const std::string &name, std::string *content) const;
    // The library's trace file, trace.txt in the temporary folder (the tests
    // name it in [Debug] FileName); empty when there is none.
    std::string Trace() const
    {
        std::string text;
        return ReadTempFile("trace.txt", &text) ? text : std::string();
    }
    const std::string &PtyPath() const { return ptyPath_; }
    // With SetSimArgs({"--tcp", ...}): the address padsim listens on.
    const std::string &TcpAddress() const { return tcpAddress_; }
    std::string TranscriptPath() const { return TempPath("transcript.jsonl"); }

    // All complete transcript lines so far, parsed.
    std::vector<nlohmann::json> Transcript() const;
    // Waits (bounded) until the transcript holds an entry for which pred is
    // true; returns it, or a null json when the time ran out.
    nlohmann::json WaitFor(std::function<bool(const nlohmann::json &)> pred,
                           int timeoutMs = 10000) const;
    // Texts of the good command frames padsim received, in order.
    std::vector<std::string> Received() const;
    // Texts of the answer frames padsim sent (first transmissions and repeats).
    std::vector<std::string> Sent() const;
    // Screens shown, each "line1\nline2" with trailing blanks of each line removed.
    std::vector<std::string> Screens() const;
    // Uppercase hex of the APDUs the card in reader 'A'..'E' received, in order.
    std::vector<std::string> Apdus(char reader) const;

  private:
    std::string tempDir_;
    std::string ptyPath_;
    std::string tcpAddress_;
    std::vector<std::string> simArgs_;
    pid_t pid_ = -1;
};

// Hex (each byte as two uppercase hexadecimal digits, from test_bytes.h);
// Hex4 applies it twice, as the PIN pad's card commands do (0x3F -> "3346").
using testbytes::Hex;
inline std::string Hex4(const std::string &bytes)
{
    return Hex(Hex(bytes));
}
inline std::string Hex4(const std::vector<uint8_t> &bytes)
{
    return Hex(Hex(bytes));
}

// A bare client for the simulator's pseudo-terminal, for tests of the
// simulator itself (raw mode, no library involved).
class PadsimRawPort
{
  public:
    PadsimRawPort() = default;
    ~PadsimRawPort();
    PadsimRawPort(const PadsimRawPort &) = delete;
    PadsimRawPort &operator=(const PadsimRawPort &) = delete;

    bool Open(const std::string &path);
    void Close();
    bool WriteBytes(const std::string &bytes);
    // STX text ETX LRC, with the LRC made wrong when damageLrc is set.
    bool WriteFrame(const std::string &text, bool damageLrc = false);
    // One byte within timeoutMs: 0..255, or -1 when none came.
    int ReadByte(int timeoutMs);
    // Skips bytes up to an STX and reads one frame; true with its text when the
    // frame is complete within timeoutMs; lrcOk tells whether its LRC held.
    bool ReadFrame(std::string *text, bool *lrcOk, int timeoutMs);
    // Frame helpers shared with the tests.
    static uint8_t Lrc(const std::string &textAndEtx);
    static std::string Frame(const std::string &text);

  private:
    int fd_ = -1;
};

#endif
