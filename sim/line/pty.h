// pty.h - the pseudo-terminal the simulator listens on. The master side is
// the PIN pad's end of the cable; the slave's path is what clients open.
#ifndef PADSIM_PTY_H
#define PADSIM_PTY_H

#include <string>

namespace padsim
{

class PseudoTerminal
{
  public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Opens the master (non-blocking), sets the line raw and keeps one slave
    // descriptor of its own open, so that clients may close and reopen the
    // slave without the master seeing a hang-up. false with a message in error.
    bool Open(std::string *error);
    // Points `link` at the slave (a new symlink renamed over the old one).
    bool PublishLink(const std::string &link, std::string *error);
    // Removes the published link if it still points at this slave.
    void RemoveLink();
    // Reopens the slave holder after the master reported a hang-up.
    void ReopenHolder();

    int MasterFd() const { return master_; }
    const std::string &SlavePath() const { return slavePath_; }

  private:
    int master_ = -1;
    int holder_ = -1;
    std::string slavePath_;
    std::string link_;
};

} // namespace padsim

#endif
