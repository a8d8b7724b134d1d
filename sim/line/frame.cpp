// frame.cpp - frame building and the byte-by-byte frame reader.
#include "line/frame.h"

namespace padsim
{

// The sum covers ETX but not STX: the text "A" gives 0x41 ^ 0x03 = 0x42.
uint8_t Lrc(const std::string &textAndEtx)
{
    uint8_t lrc = 0;
    for (unsigned char c : textAndEtx)
        lrc ^= c;
    return lrc;
}

std::string BuildFrame(const std::string &text, bool damageLrc)
{
    std::string body = text;
    body += static_cast<char>(kEtx);
    uint8_t lrc = Lrc(body);
    // Exclusive-or with a nonzero constant changes every value, so the LRC is sure to be wrong.
    // Bit 7 is clear in 0x5A, so the fault does not also turn a 7-bit LRC into an 8-bit byte.
    if (damageLrc)
        lrc ^= 0x5A;
    return std::string(1, static_cast<char>(kStx)) + body + static_cast<char>(lrc);
}

void FrameReader::Push(uint8_t byte, int64_t nowMs)
{
    lastByteMs_ = nowMs;
    if (byte & 0x80)
        h_.eightBit(byte, state_ != State::kIdle);
    switch (state_) {
    case State::kIdle:
        if (byte == kStx) {
            raw_.assign(1, static_cast<char>(byte));
            eightBit_ = tooLong_ = false;
            state_ = State::kText;
        } else if (!(byte & 0x80)) {
            // Bytes with bit 7 set were already reported through eightBit above, so they are not
            // reported again as stray.
            h_.stray(byte);
        }
        return;
    case State::kText:
        if (byte == kStx) {
            // A new frame starts before the old one ended.
            Damage("restart");
            raw_.assign(1, static_cast<char>(byte));
            eightBit_ = tooLong_ = false;
            state_ = State::kText;
            return;
        }
        if (byte & 0x80)
            eightBit_ = true;
        // raw_ also holds STX, so 4096 text characters make 4097 bytes and ETX still fits. One
        // more character fills that place, and the ETX after it sets tooLong_. Further bytes are
        // dropped, but the reader goes on looking for ETX.
        if (raw_.size() <= kMaxText + 1) {
            raw_ += static_cast<char>(byte);
        } else {
            tooLong_ = true;
        }
        if (byte == kEtx)
            state_ = State::kLrc;
        return;
    // Whatever arrives here is the LRC, even 0x02 or 0x03, since the exclusive-or can yield any
    // value.
    case State::kLrc:
        if (byte & 0x80)
            eightBit_ = true;
        Finish(byte);
        return;
    }
}

void FrameReader::Finish(uint8_t lrc)
{
    std::string body = raw_.substr(1);
    raw_ += static_cast<char>(lrc);
    if (tooLong_) {
        // This goes first because an overlong body was cut short, and its LRC would say nothing
        // about the frame.
        Damage("too_long");
    } else if (eightBit_) {
        Damage("8bit");
    } else if (Lrc(body) != lrc) {
        Damage("lrc");
    } else {
        state_ = State::kIdle;
        body.pop_back(); // ETX
        h_.good(body);
    }
    state_ = State::kIdle;
}

// Copies raw_ and resets the reader before calling the handler, which therefore sees an idle
// reader and still gets the damaged bytes.
void FrameReader::Damage(const std::string &reason)
{
    std::string raw = raw_;
    state_ = State::kIdle;
    raw_.clear();
    h_.damaged(raw, reason);
}

void FrameReader::CheckTimeout(int64_t nowMs)
{
    if (state_ != State::kIdle && nowMs - lastByteMs_ >= kByteTimeoutMs)
        Damage("incomplete");
}

} // namespace padsim
