// timers.cpp - one-shot timers, run in the order they fall due.
#include "timers.h"

#include "util.h"

namespace padsim
{

// Keeps pending actions in a map by id with absolute due times, a negative delay counting as zero,
// and finds the earliest by scanning.
TimerQueue::Id TimerQueue::After(int64_t delayMs, std::function<void()> action)
{
    Id id = next_++;
    timers_[id] = Entry{NowMs() + (delayMs > 0 ? delayMs : 0), std::move(action)};
    return id;
}

void TimerQueue::Cancel(Id id)
{
    timers_.erase(id);
}

int64_t TimerQueue::Next() const
{
    int64_t next = -1;
    for (const auto &t : timers_) {
        if (next < 0 || t.second.due < next)
            next = t.second.due;
    }
    return next;
}

void TimerQueue::RunDue(int64_t nowMs)
{
    while (true) {
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            // The strict comparison lets the lower id, added earlier, win a tie.
            if (it->second.due <= nowMs &&
                (due == timers_.end() || it->second.due < due->second.due))
                due = it;
        }
        if (due == timers_.end())
            return;
        // Taken out and erased before running, since the action may add or cancel timers and so
        // change the map.
        std::function<void()> action = std::move(due->second.action);
        timers_.erase(due);
        action();
    }
}

} // namespace padsim
