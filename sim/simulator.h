// simulator.h - the PIN pad's end of the line: the pseudo-terminal or a TCP
// stream, the frame protocol (acknowledgements, repetitions after NAK, line
// faults, raw answers in place of the model's), the event loop and the
// transcript, around the PinPad device model.
#ifndef PADSIM_SIMULATOR_H
#define PADSIM_SIMULATOR_H

#include <memory>
#include <string>

#include "line/answers.h"
#include "context.h"
#include "line/faults.h"
#include "line/frame.h"
#include "line/line.h"
#include "line/pty.h"
#include "line/tcp.h"
#include "pad/events.h"
#include "pad/pad.h"

namespace padsim
{

class Ui;

struct Options {
    std::string scenarioPath;
    std::string transcriptPath;
    std::string linkPath;
    int64_t bitRate = -1; // -1: as the scenario says
    bool verbose = false;
    int uiPort = -1;            // the interactive page's port (0: any free one); -1: none
    std::string uiConfigFolder; // shown on the page: the library's configuration for this pad
    // The line over TCP instead of the pseudo-terminal: the address to
    // listen on (port 0: any free one); empty host: none.
    std::string tcpHost;
    int tcpPort = 0;
};

// Checks the scenario's top level and returns it; throws ScenarioError.
Json LoadScenario(const std::string &path);

class Simulator : public PadContext
{
  public:
    // Builds the whole device model; throws ScenarioError.
    Simulator(const Options &options, const Json &scenario);
    ~Simulator() override;
    // Opens the pty (or listens on TCP), prints "PTY <path>" (or
    // "TCP <host:port>") and serves until SIGTERM or SIGINT.
    int Run();

    void SendFrame(const std::string &text) override;
    void SetSilent(bool silent) override;
    TimerQueue &Timers() override { return timers_; }
    Transcript &Log() override { return log_; }

    // For the interactive page: whether the pad is switched off, and a
    // wrong LRC on the next answer (its first transmission, or every one).
    bool Silent() const { return silent_; }
    void DamageNextAnswer(bool everyTransmission);

  private:
    void OnGood(const std::string &text);
    void OnDamaged(const std::string &raw, const std::string &reason);
    void OnStray(uint8_t byte);
    void OnEightBit(uint8_t byte, bool inFrame);
    void SendByte(uint8_t byte, bool fault);
    void Queue(const std::string &text, bool raw);
    void Transmit();
    // When the loop must wake (us), or -1; *wantWrite when output is due.
    int64_t NextWake(int64_t nowUs, bool *wantWrite) const;
    bool OpenLine(std::string *error);
    void AcceptClient();
    void DropClient(const char *reason);

    Options options_;
    Transcript log_;
    TimerQueue timers_;
    FaultPlan faults_;
    AnswerPlan answers_;
    int64_t bitRate_ = 0;
    PseudoTerminal pty_;
    std::unique_ptr<TcpLine> tcp_; // with --tcp, instead of pty_
    std::unique_ptr<Line> line_;
    FrameReader reader_;
    PinPad pad_;
    EventScript events_;
    bool silent_ = false;
    int64_t commands_ = 0;
    int64_t framesSent_ = 0;
    struct LastFrame {
        bool valid = false;
        std::string text;
        int64_t number = 0;
        int64_t transmissions = 0;
        bool raw = false;       // a scenario's raw answer
        bool damaged = false;   // by the page's fault button
        bool damageAll = false; // every transmission of it
    } last_;
    int damageNext_ = 0; // 1: the next answer's first transmission, 2: all of them
    std::unique_ptr<Ui> ui_;
};

} // namespace padsim

#endif
