// timers.h - one-shot timers of the single-threaded event loop.
#ifndef PADSIM_TIMERS_H
#define PADSIM_TIMERS_H

#include <cstdint>
#include <functional>
#include <map>

namespace padsim
{

class TimerQueue
{
  public:
    using Id = uint64_t; // 0 is never a timer
    Id After(int64_t delayMs, std::function<void()> action);
    void Cancel(Id id);
    // Time of the earliest timer, or -1.
    int64_t Next() const;
    // Runs every timer that is due (and those they add that are due too).
    void RunDue(int64_t nowMs);

  private:
    struct Entry {
        int64_t due;
        std::function<void()> action;
    };
    std::map<Id, Entry> timers_;
    Id next_ = 1;
};

} // namespace padsim

#endif
