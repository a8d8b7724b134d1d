// frame.h - the frame protocol as the PIN pad sees it: STX text ETX LRC,
// LRC = exclusive-or of the bytes after STX up to and including ETX. The
// reader takes the received bytes one by one and reports good frames,
// damaged frames and bytes outside any frame.
#ifndef PADSIM_FRAME_H
#define PADSIM_FRAME_H

#include <cstdint>
#include <functional>
#include <string>

namespace padsim
{

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

uint8_t Lrc(const std::string &textAndEtx);
// STX text ETX LRC; with damageLrc the LRC byte is made wrong.
std::string BuildFrame(const std::string &text, bool damageLrc = false);

class FrameReader
{
  public:
    struct Handlers {
        std::function<void(const std::string &text)> good;
        // raw: every byte from STX on; reason: "lrc", "8bit", "restart",
        // "incomplete" or "too_long".
        std::function<void(const std::string &raw, const std::string &reason)> damaged;
        // A byte outside a frame (ACK, NAK, noise).
        std::function<void(uint8_t byte)> stray;
        // A byte with bit 7 set, inside or outside a frame.
        std::function<void(uint8_t byte, bool inFrame)> eightBit;
    };

    // The longest frame text accepted; longer frames are damaged.
    static constexpr size_t kMaxText = 4096;
    // A frame that stops for this long is given up as incomplete.
    static constexpr int64_t kByteTimeoutMs = 1500;

    explicit FrameReader(Handlers handlers) : h_(std::move(handlers)) {}

    void Push(uint8_t byte, int64_t nowMs);
    // Gives up a frame that stopped; call when Deadline() has passed.
    void CheckTimeout(int64_t nowMs);
    // When CheckTimeout has something to do, or -1.
    int64_t Deadline() const { return state_ == State::kIdle ? -1 : lastByteMs_ + kByteTimeoutMs; }

  private:
    enum class State { kIdle, kText, kLrc };
    void Finish(uint8_t lrc);
    void Damage(const std::string &reason);

    Handlers h_;
    State state_ = State::kIdle;
    std::string raw_; // STX and what followed
    bool eightBit_ = false;
    bool tooLong_ = false;
    int64_t lastByteMs_ = 0;
};

} // namespace padsim

#endif
