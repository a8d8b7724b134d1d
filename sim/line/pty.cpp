// pty.cpp - pseudo-terminal set-up and the published symlink.
#include "line/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace padsim
{

// The link goes first, while slavePath_ is still there to compare it with. Descriptors left by a
// failed Open are closed here too.
PseudoTerminal::~PseudoTerminal()
{
    RemoveLink();
    if (holder_ >= 0)
        close(holder_);
    if (master_ >= 0)
        close(master_);
}

bool PseudoTerminal::Open(std::string *error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    slavePath_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The slave can only be opened after grantpt and unlockpt, and its path must be known.
    ReopenHolder();
    if (holder_ < 0) {
        *error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw line: no echo, no translation, 8 bits. A client may change the
    // settings; the line discipline of a pty ignores parity and speed anyway.
    struct termios tio;
    // The settings are made through the slave descriptor. With echo on, the master would read back
    // its own answers; in line mode, clients would wait for a newline that frames do not contain.
    if (tcgetattr(holder_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(holder_, TCSANOW, &tio);
    }
    return true;
}

void PseudoTerminal::ReopenHolder()
{
    if (holder_ >= 0)
        close(holder_);
    // O_NOCTTY keeps the slave from becoming the simulator's controlling terminal.
    holder_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// rename replaces an existing link in one step, so a client opening the path finds the old target
// or the new one, never a gap. link_ is set only on success, so RemoveLink ignores a link that was
// not published.
bool PseudoTerminal::PublishLink(const std::string &link, std::string *error)
{
    std::string temp = link + ".tmp." + std::to_string(getpid());
    // A leftover of the same name would make symlink fail, as it does not overwrite.
    unlink(temp.c_str());
    if (symlink(slavePath_.c_str(), temp.c_str()) != 0) {
        *error = "symlink " + temp + ": " + std::strerror(errno);
        return false;
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        *error = "rename to " + link + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    link_ = link;
    return true;
}

void PseudoTerminal::RemoveLink()
{
    if (link_.empty())
        return;
    std::vector<char> target(512);
    ssize_t n = readlink(link_.c_str(), target.data(), target.size() - 1);
    // readlink adds no terminating zero, hence the length n. If another process has since pointed
    // the link at its own terminal, the targets differ and the link stays.
    if (n > 0 && std::string(target.data(), static_cast<size_t>(n)) == slavePath_)
        unlink(link_.c_str());
    link_.clear();
}

} // namespace padsim
