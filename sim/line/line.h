// line.h - the serial line at the master side of the pseudo-terminal:
// non-blocking output with an optional emulated bit rate in both directions
// (10 bits a character, as for 7E1), so that a client sees realistic timing.
#ifndef PADSIM_LINE_H
#define PADSIM_LINE_H

#include <cstdint>
#include <deque>
#include <string>

namespace padsim
{

class Line
{
  public:
    explicit Line(int fd) : fd_(fd) {}
    // Another descriptor (a TCP client); -1: nobody listens, and output
    // falls on the floor as on an unplugged cable.
    void SetFd(int fd) { fd_ = fd; }

    // 0 switches pacing off.
    void SetBitRate(int64_t bitsPerSecond);

    // Output: queued, written as soon as due and the pty takes it.
    void Write(const std::string &bytes);
    bool HasOutput() const { return !out_.empty(); }
    // Writes what is due; returns false when the descriptor failed for good
    // (on a socket: the client went away).
    bool Flush(int64_t nowUs);

    // Input: bytes read from the pty, handed on when due.
    void Arrive(const std::string &bytes, int64_t nowUs);
    bool TakeInput(int64_t nowUs, uint8_t *byte);

    // When the first queued output or input byte falls due (us), or -1.
    // Microseconds, because at 115,200 bit/s a character takes 87 us.
    int64_t NextOutputDue() const;
    int64_t NextInputDue() const;

  private:
    struct Timed {
        uint8_t byte;
        int64_t dueUs;
    };
    int64_t CharUs() const { return bitRate_ > 0 ? (10 * 1000000 + bitRate_ - 1) / bitRate_ : 0; }

    int fd_;
    int64_t bitRate_ = 0;
    std::deque<Timed> out_;
    std::deque<Timed> in_;
    int64_t lastOutUs_ = 0;
    int64_t lastInUs_ = 0;
    // Output kept while no client drains the pty is bounded.
    static constexpr size_t kMaxQueued = 1 << 16;
};

} // namespace padsim

#endif
