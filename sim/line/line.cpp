// line.cpp - paced, non-blocking byte transport over the pty master.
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
    int64_t nowUs = NowMs() * 1000;
    for (unsigned char c : bytes) {
        int64_t due = std::max(nowUs, lastOutUs_ + CharUs());
        if (bitRate_ == 0)
            due = nowUs;
        lastOutUs_ = due;
        out_.push_back(Timed{c, due});
    }
    while (out_.size() > kMaxQueued)
        out_.pop_front();
}

bool Line::Flush(int64_t nowMs)
{
    int64_t nowUs = nowMs * 1000;
    std::string chunk;
    for (const Timed &t : out_) {
        if (t.dueUs > nowUs)
            break;
        chunk += static_cast<char>(t.byte);
    }
    if (chunk.empty())
        return true;
    ssize_t n = write(fd_, chunk.data(), chunk.size());
    if (n < 0)
        return errno == EAGAIN || errno == EINTR || errno == EIO;
    out_.erase(out_.begin(), out_.begin() + n);
    return true;
}

void Line::Arrive(const std::string &bytes, int64_t nowMs)
{
    int64_t nowUs = nowMs * 1000;
    for (unsigned char c : bytes) {
        int64_t due = bitRate_ == 0 ? nowUs : std::max(nowUs, lastInUs_ + CharUs());
        lastInUs_ = due;
        in_.push_back(Timed{c, due});
    }
}

bool Line::TakeInput(int64_t nowMs, uint8_t *byte)
{
    if (in_.empty() || in_.front().dueUs > nowMs * 1000)
        return false;
    *byte = in_.front().byte;
    in_.pop_front();
    return true;
}

int64_t Line::NextOutputDue() const
{
    return out_.empty() ? -1 : (out_.front().dueUs + 999) / 1000;
}

int64_t Line::NextInputDue() const
{
    return in_.empty() ? -1 : (in_.front().dueUs + 999) / 1000;
}

} // namespace padsim
