// line.cpp - paced, non-blocking byte transport over the pty master or a
// TCP client.
#include "line/line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util.h"

namespace padsim
{

void Line::SetBitRate(int64_t bitsPerSecond)
{
    bitRate_ = bitsPerSecond > 0 ? bitsPerSecond : 0;
}

void Line::Write(const std::string &bytes)
{
    int64_t nowUs = NowUs();
    for (unsigned char c : bytes) {
        // A byte reaches the far end once its ten bits are on the line,
        // one character time after the line is free.
        int64_t due = bitRate_ == 0 ? nowUs : std::max(nowUs, lastOutUs_) + CharUs();
        lastOutUs_ = due;
        out_.push_back(Timed{c, due});
    }
    while (out_.size() > kMaxQueued)
        out_.pop_front();
}

bool Line::Flush(int64_t nowUs)
{
    std::string chunk;
    for (const Timed &t : out_) {
        if (t.dueUs > nowUs)
            break;
        chunk += static_cast<char>(t.byte);
    }
    if (chunk.empty())
        return true;
    if (fd_ < 0) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(chunk.size()));
        return true;
    }
    ssize_t n = write(fd_, chunk.data(), chunk.size());
    if (n < 0)
        return errno == EAGAIN || errno == EINTR || errno == EIO;
    out_.erase(out_.begin(), out_.begin() + n);
    return true;
}

void Line::Arrive(const std::string &bytes, int64_t nowUs)
{
    for (unsigned char c : bytes) {
        int64_t due = bitRate_ == 0 ? nowUs : std::max(nowUs, lastInUs_) + CharUs();
        lastInUs_ = due;
        in_.push_back(Timed{c, due});
    }
}

bool Line::TakeInput(int64_t nowUs, uint8_t *byte)
{
    if (in_.empty() || in_.front().dueUs > nowUs)
        return false;
    *byte = in_.front().byte;
    in_.pop_front();
    return true;
}

int64_t Line::NextOutputDue() const
{
    return out_.empty() ? -1 : out_.front().dueUs;
}

int64_t Line::NextInputDue() const
{
    return in_.empty() ? -1 : in_.front().dueUs;
}

} // namespace padsim
