// keypad.h - the PIN pad's keys and its asynchronous key wait ("FF83"). A
// key that fires while a wait is pending is reported at once with the key
// status frame "FF83" + key code in hex4 + "00"; a key that fires while no
// wait is pending is kept for the next wait (or dropped, as configured).
// Scripted answers ("keys") answer successive key waits.
#ifndef PADSIM_KEYPAD_H
#define PADSIM_KEYPAD_H

#include <deque>
#include <string>

#include "context.h"
#include "pad/display.h"

namespace padsim
{

// Key names: "confirm" 0x3F, "previous" 0x3A, "next" 0xFF, "cancel" 0x3D,
// "0".."9" their ASCII codes; or any code as a number or "0x..".
uint8_t ParseKey(const Json &value, const std::string &where);

class Keypad
{
  public:
    // scenario: the whole scenario ("keys", "keyWhileIdle").
    Keypad(PadContext &ctx, const Display &display, const Json &scenario);

    void StartWait();         // "FF83"
    void Abort();             // "72"
    void Press(uint8_t code); // a scripted key event
    void ScreenChanged();     // a held scripted answer may be due now
    bool Waiting() const { return waiting_; }

  private:
    struct Answer {
        uint8_t code;
        int64_t delayMs;
        std::string whenScreen;
    };
    void Arm();
    void Deliver(uint8_t code, const char *source);

    PadContext &ctx_;
    const Display &display_;
    std::deque<Answer> script_;
    std::deque<uint8_t> buffered_;
    bool dropWhileIdle_ = false;
    bool waiting_ = false;
    TimerQueue::Id timer_ = 0;
};

} // namespace padsim

#endif
