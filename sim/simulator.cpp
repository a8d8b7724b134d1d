// simulator.cpp - link protocol of the PIN pad side and the event loop, on
// the pseudo-terminal or a TCP stream.
#include "simulator.h"

#include "issuer/issuer_host.h"
#include "ui/ui.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace padsim
{

namespace
{

const char *ByteName(uint8_t b)
{
    switch (b) {
    case kAck:
        return "ACK";
    case kNak:
        return "NAK";
    case kEtx:
        return "ETX";
    default:
        return "noise";
    }
}

// Accepts a plain number or an object with "bitRate"; without either the result is 0, which turns
// pacing off.
int64_t ParseBitRate(const Json &scenario)
{
    if (!scenario.contains("pacing"))
        return 0;
    const Json &p = scenario["pacing"];
    int64_t rate = 0;
    if (p.is_number_integer()) {
        rate = p.get<int64_t>();
    } else {
        CheckKeys(p, {"bitRate"}, "pacing");
        rate = GetInt(p, "bitRate", 0, "pacing");
    }
    if (rate < 0 || rate > 10000000)
        throw ScenarioError("pacing: a bit rate from 0 (off) to 10000000");
    return rate;
}

} // namespace

Json LoadScenario(const std::string &path)
{
    // Without a file the scenario is an empty object, so every section takes its default.
    if (path.empty())
        return Json::object();
    Json scenario = ReadJsonFile(path);
    CheckKeys(scenario,
              {"description", "identity", "pacing", "faults", "keys", "keyWhileIdle", "swipes",
               "pin", "offlinePin", "cards", "readers", "events", "answers", "ui", "issuer"},
              "scenario");
    // The issuer host's rules are checked with the rest, though padsim
    // itself does not answer for the issuer.
    if (scenario.contains("issuer"))
        IssuerHost check(scenario);
    return scenario;
}

// A bit rate of 0 or more from the options wins, and the scenario's pacing is then not parsed or
// checked at all. The reader's handlers capture this and lead into the On... methods below.
Simulator::Simulator(const Options &options, const Json &scenario)
    : options_(options), faults_(scenario.value("faults", Json())),
      answers_(scenario.value("answers", Json())),
      bitRate_(options.bitRate >= 0 ? options.bitRate : ParseBitRate(scenario)),
      reader_(FrameReader::Handlers{
          [this](const std::string &t) { OnGood(t); },
          [this](const std::string &raw, const std::string &why) { OnDamaged(raw, why); },
          [this](uint8_t b) { OnStray(b); },
          [this](uint8_t b, bool inFrame) { OnEightBit(b, inFrame); }}),
      pad_(*this, scenario), events_(*this, pad_, scenario)
{
    // The events are built with the pad, so the pad can be told of them only afterwards.
    pad_.SetHooks(&events_);
    // Zero means switched off from the start; a positive count is handled in OnGood as commands
    // come in.
    silent_ = faults_.SilentAfter() == 0;
    CheckUiSection(scenario);
    // A negative port means no page. Otherwise the page takes the pad's hooks over from the
    // scripted events, which it is given itself, and receives each transcript line through the
    // listener.
    if (options.uiPort >= 0) {
        ui_ = std::make_unique<Ui>(*this, pad_, events_, scenario);
        pad_.SetHooks(ui_.get());
        log_.SetListener([this](const Json &line) { ui_->Recorded(line); });
    }
}

// Defined here, where Ui is a complete type, as the unique_ptr needs to delete it.
Simulator::~Simulator() = default;

void Simulator::DamageNextAnswer(bool everyTransmission)
{
    // 1 damages the first transmission only, so a repeat goes out intact; 2 damages the repeats as
    // well. Queue hands the value to the next frame and resets it to 0.
    damageNext_ = everyTransmission ? 2 : 1;
}

int Simulator::Run()
{
    std::string error;
    // Signals are taken through a descriptor; blocked before the page's
    // server starts its threads, which so inherit the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Works only because the signals are blocked above; otherwise their default action would end
    // the process before the loop could write the stop entry.
    int sigFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    // Writing to a client that has gone then fails with an error, which the loop turns into a
    // disconnect, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (sigFd < 0) {
        std::fprintf(stderr, "padsim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    // The page's port first: a pad refused for a port in use leaves the
    // transcript and the link of the pad that has it alone.
    if (ui_ && !ui_->Start(options_.uiPort, options_.uiConfigFolder, &error)) {
        std::fprintf(stderr, "padsim: --ui: %s\n", error.c_str());
        return 1;
    }
    if (!options_.transcriptPath.empty() && !log_.Open(options_.transcriptPath)) {
        std::fprintf(stderr, "padsim: cannot write %s\n", options_.transcriptPath.c_str());
        return 1;
    }
    log_.SetEcho(options_.verbose);
    if (!OpenLine(&error)) {
        std::fprintf(stderr, "padsim: %s\n", error.c_str());
        return 1;
    }
    line_->SetBitRate(bitRate_);
    if (ui_ && tcp_)
        ui_->SetLine("TCP " + tcp_->Address());
    else if (ui_)
        ui_->SetLine(options_.linkPath.empty() ? pty_.SlavePath() : options_.linkPath);

    if (tcp_)
        std::printf("TCP %s\n", tcp_->Address().c_str());
    else
        std::printf("PTY %s\n", pty_.SlavePath().c_str());
    if (ui_)
        std::printf("UI http://127.0.0.1:%d/\n", ui_->Port());
    // Output to a pipe is buffered, so without the flush a program waiting for the address would
    // not see it.
    std::fflush(stdout);
    Json start = {{"type", "start"}};
    if (tcp_)
        start["tcp"] = tcp_->Address();
    else
        start["pty"] = pty_.SlavePath();
    start["link"] = options_.linkPath;
    start["bitRate"] = bitRate_;
    start["silent"] = silent_;
    log_.Write(start);
    events_.Start();

    if (ui_)
        ui_->Refresh(); // a page that connects now gets the whole state at once

    std::string stopReason = "?";
    while (true) {
        int64_t nowUs = NowUs();
        bool wantWrite = false;
        int64_t wake = NextWake(nowUs, &wantWrite);
        // A wake time already past gives 0, so the poll returns at once; -1 means nothing is due
        // and selects the endless wait below. A wait of 1500250 us becomes 1 s and 500250000 ns.
        int64_t waitUs = wake < 0 ? -1 : std::max<int64_t>(wake - nowUs, 0);
        struct timespec timeout = {static_cast<time_t>(waitUs / 1000000),
                                   static_cast<long>(waitUs % 1000000) * 1000};
        // Asked for again on each pass, since a TCP client can come and go. Without one it is
        // negative, and poll skips negative descriptors.
        int lineFd = tcp_ ? tcp_->ClientFd() : pty_.MasterFd();
        struct pollfd fds[4] = {{lineFd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                                {sigFd, POLLIN, 0},
                                {ui_ ? ui_->WakeFd() : -1, POLLIN, 0},
                                {tcp_ ? tcp_->ListenFd() : -1, POLLIN, 0}};
        int r = ppoll(fds, 4, waitUs < 0 ? nullptr : &timeout, nullptr);
        // An interrupted wait is no failure: the pass goes on without descriptor results and still
        // runs whatever is due.
        if (r < 0 && errno != EINTR) {
            stopReason = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            struct signalfd_siginfo info;
            ssize_t n = read(sigFd, &info, sizeof info);
            stopReason = n == static_cast<ssize_t>(sizeof info)
                             ? strsignal(static_cast<int>(info.ssi_signo))
                             : "signal";
            break;
        }
        // The wait may have been long, so the time is taken again; the steps below share this
        // value, in microseconds for the line and in milliseconds for the reader and timers.
        nowUs = NowUs();
        int64_t now = nowUs / 1000;
        // Hang-up and error also lead to the read, because its result tells a closed client from a
        // pseudo-terminal whose slave was closed.
        if (r > 0 && lineFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n = read(lineFd, buf, sizeof buf);
            if (n > 0) {
                // The bytes enter with their arrival time and come out through TakeInput once due,
                // which is how pacing delays them.
                line_->Arrive(std::string(buf, static_cast<size_t>(n)), nowUs);
            } else if (tcp_ && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                DropClient(n == 0 ? "closed" : std::strerror(errno));
            } else if (!tcp_ && n < 0 && errno == EIO) {
                // No slave open any more: take the line again so that it stays usable.
                pty_.ReopenHolder();
            }
        }
        // After the read, so that a client that closed and connected again
        // is seen gone before its new connection is taken.
        if (r > 0 && (fds[3].revents & POLLIN))
            AcceptClient();
        uint8_t byte;
        // Due bytes go to the reader before its timeout is checked; the other way round, a frame
        // whose remaining bytes have already arrived could be given up as late.
        while (line_->TakeInput(nowUs, &byte))
            reader_.Push(byte, now);
        reader_.CheckTimeout(now);
        timers_.RunDue(now);
        if (ui_) {
            if (r > 0 && (fds[2].revents & POLLIN))
                ui_->Drain();
            // Runs on every pass, after input and timers, so the page gets the changes made in
            // this one.
            ui_->Refresh();
        }
        // Uses a fresh time, as the handling above may have taken a while and queued output. A
        // failed pseudo-terminal ends the run, whereas a failed client is dropped and the pad
        // keeps listening.
        if (!line_->Flush(NowUs())) {
            if (!tcp_) {
                stopReason = "pseudo-terminal failed";
                break;
            }
            DropClient(std::strerror(errno));
        }
    }
    if (ui_)
        ui_->Stop();
    log_.Write({{"type", "stop"}, {"reason", stopReason}});
    close(sigFd);
    // Once the loop has started the result is 0 whatever stopped it; the cause is in the
    // transcript. Only failures during start return 1.
    return 0;
}

bool Simulator::OpenLine(std::string *error)
{
    // An empty host selects the pseudo-terminal. It must be open before its link is published, and
    // a failed publication counts as a failed start.
    if (options_.tcpHost.empty()) {
        if (!pty_.Open(error) ||
            (!options_.linkPath.empty() && !pty_.PublishLink(options_.linkPath, error)))
            return false;
        line_ = std::make_unique<Line>(pty_.MasterFd());
        return true;
    }
    tcp_ = std::make_unique<TcpLine>();
    if (!tcp_->Listen(options_.tcpHost, options_.tcpPort, error))
        return false;
    // No client yet: the line has no descriptor until AcceptClient sets one.
    line_ = std::make_unique<Line>(-1);
    return true;
}

// One client at a time: the line is the client's socket while it stays.
void Simulator::AcceptClient()
{
    std::string peer;
    while (true) {
        // Several connections may be waiting behind one poll event, so the loop runs until Accept
        // names no peer. A named peer with a false result was turned away because the line is
        // taken.
        bool taken = tcp_->Accept(&peer);
        if (peer.empty())
            return;
        if (taken) {
            line_->SetFd(tcp_->ClientFd());
            log_.Write({{"type", "tcp"}, {"event", "connected"}, {"peer", peer}});
        } else {
            log_.Write({{"type", "tcp"},
                        {"event", "refused"},
                        {"peer", peer},
                        {"reason", "another client is connected"}});
        }
    }
}

void Simulator::DropClient(const char *reason)
{
    tcp_->DropClient();
    // The line must let go of the descriptor, or later writes would go to a closed socket or to
    // whatever reuses its number.
    line_->SetFd(-1);
    log_.Write({{"type", "tcp"}, {"event", "disconnected"}, {"reason", reason}});
}

// Returns the earliest due time in microseconds, or -1 when nothing is pending. The caller must
// set *wantWrite to false beforehand, as it is only ever set to true here.
int64_t Simulator::NextWake(int64_t nowUs, bool *wantWrite) const
{
    int64_t wake = -1;
    auto consider = [&wake](int64_t t) {
        if (t >= 0 && (wake < 0 || t < wake))
            wake = t;
    };
    // Timers and the reader count in milliseconds, the line in microseconds. Negative values mean
    // "none" and pass unchanged, so that consider ignores them.
    auto us = [](int64_t ms) { return ms < 0 ? ms : ms * 1000; };
    consider(us(timers_.Next()));
    consider(line_->NextInputDue());
    consider(us(reader_.Deadline()));
    int64_t out = line_->NextOutputDue();
    // Output due later is a wake time. Output already due is not, since it would make every wait 0
    // and spin the loop while the descriptor is full; POLLOUT wakes the loop instead.
    if (out >= 0 && out > nowUs) {
        consider(out);
    } else if (out >= 0) {
        *wantWrite = true; // due already: wait until the pty takes it
    }
    return wake;
}

void Simulator::OnGood(const std::string &text)
{
    // Commands are counted and logged even while the pad is off, so the numbers used by the fault
    // plan keep matching what the terminal sent.
    ++commands_;
    log_.Write({{"type", "rx"}, {"n", commands_}, {"text", TextField(text)}});
    // The fault switches the pad off once; a switchOn event may bring it back.
    if (faults_.SilentAfter() > 0 && commands_ == faults_.SilentAfter() + 1 && !silent_) {
        // With a count of 3 the fourth command is the first to go unanswered. The test is for
        // equality, so a pad switched on again later is not switched off by the next command.
        silent_ = true;
        log_.Write({{"type", "power_switch"}, {"on", false}, {"reason", "fault"}});
    }
    if (silent_)
        return;
    FaultPlan::AckDecision d = faults_.ForCommand(commands_);
    if (d.action == AckAction::kNak) {
        // A refused command ends here: neither the pad nor the scripted events see it, and the
        // terminal is expected to send it again.
        SendByte(kNak, true);
        return;
    }
    if (d.action == AckAction::kNone) {
        log_.Write({{"type", "fault"},
                    {"what", "acknowledgement withheld"},
                    {"n", commands_},
                    {"carriedOut", d.carryOut}});
        // With carryOut set the command still takes effect and may be answered, though the
        // terminal got no acknowledgement.
        if (!d.carryOut)
            return;
    } else {
        // Sent before the command is carried out, so that the ACK precedes any answer on the line.
        SendByte(kAck, false);
    }
    AnswerPlan::Raw raw;
    if (answers_.Take(text, &raw)) {
        // The raw answer replaces the model's: the model does not see the
        // command at all, while scripted events still do.
        events_.CommandReceived(text);
        log_.Write(
            {{"type", "raw_answer"}, {"answer", raw.name}, {"n", commands_}, {"use", raw.use}});
        // Goes through Queue like a normal frame, so a NAK repeats it and the damage faults apply;
        // the flag only marks it in the transcript.
        Queue(raw.text, true);
        return;
    }
    pad_.Carry(text);
}

void Simulator::OnDamaged(const std::string &raw, const std::string &reason)
{
    log_.Write(
        {{"type", "rx_bad"}, {"reason", reason}, {"hex", ToHex(Bytes(raw.begin(), raw.end()))}});
    // Damage for any other reason is logged but gets no reply.
    if (reason == "lrc" || reason == "8bit" || reason == "too_long")
        SendByte(kNak, false);
}

void Simulator::OnStray(uint8_t byte)
{
    log_.Write({{"type", "rx_byte"}, {"byte", Hex2(byte)}, {"name", ByteName(byte)}});
    // A NAK repeats the last frame, and nothing happens before the first one has been queued. An
    // ACK needs no action, as the frame is kept until the next replaces it.
    if (byte == kNak && last_.valid)
        Transmit();
}

void Simulator::OnEightBit(uint8_t byte, bool inFrame)
{
    log_.Write({{"type", "rx_8bit"}, {"byte", Hex2(byte)}, {"inFrame", inFrame}});
}

void Simulator::SendByte(uint8_t byte, bool fault)
{
    if (silent_)
        return;
    line_->Write(std::string(1, static_cast<char>(byte)));
    Json entry = {{"type", "tx"}, {"kind", byte == kAck ? "ack" : "nak"}};
    if (fault)
        entry["fault"] = true;
    log_.Write(entry);
}

void Simulator::SendFrame(const std::string &text)
{
    Queue(text, false);
}

void Simulator::Queue(const std::string &text, bool raw)
{
    // The frame is dropped, not held back for later. The previous frame stays the one to repeat,
    // and a pending DamageNextAnswer waits for the next frame that is really queued.
    if (silent_) {
        log_.Note("switched off: frame not sent: " + text);
        return;
    }
    last_.valid = true;
    last_.text = text;
    // Numbers count frames, not transmissions, so a repeat keeps its number and the fault plan can
    // tell the two apart.
    last_.number = ++framesSent_;
    last_.transmissions = 0;
    last_.raw = raw;
    last_.damaged = damageNext_ > 0;
    last_.damageAll = damageNext_ == 2;
    // Cleared once taken over, so the request affects this frame alone.
    damageNext_ = 0;
    Transmit();
}

void Simulator::Transmit()
{
    if (silent_)
        return;
    ++last_.transmissions;
    // Noise precedes the first transmission only; repeats go out without it.
    if (last_.transmissions == 1) {
        std::string noise = faults_.NoiseBefore(last_.number);
        if (!noise.empty()) {
            line_->Write(noise);
            log_.Write(
                {{"type", "tx"}, {"kind", "noise"}, {"count", noise.size()}, {"fault", true}});
        }
    }
    // Either source is enough: the scenario's fault for this frame and transmission, or the
    // request stored by Queue. The text stays intact in last_, so a later repeat can be undamaged.
    bool damage = faults_.DamageLrc(last_.number, last_.transmissions) ||
                  (last_.damaged && (last_.damageAll || last_.transmissions == 1));
    line_->Write(BuildFrame(last_.text, damage));
    Json entry = {{"type", "tx"},
                  {"kind", "frame"},
                  {"n", last_.number},
                  {"text", TextField(last_.text)},
                  {"repeat", last_.transmissions > 1}};
    if (damage)
        entry["lrcDamaged"] = true;
    if (last_.raw)
        entry["raw"] = true;
    log_.Write(entry);
}

void Simulator::SetSilent(bool silent)
{
    // Counters and the last frame are kept, so after switching on again a NAK still repeats the
    // frame sent before the pad went off.
    silent_ = silent;
    log_.Write({{"type", "power_switch"}, {"on", !silent}, {"reason", "event"}});
}

} // namespace padsim
