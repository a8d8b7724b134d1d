// stripe.cpp - stripe polls and swipes.
#include "pad/stripe.h"

namespace padsim
{

namespace
{

// Queues swipes and answers each poll with one frame, holding the oldest swipe or two empty tracks
// when none waits. ParseSwipe checks the characters that Add later queues and Poll copies into the
// frame.
void CheckTrack(const std::string &track, const std::string &where)
{
    for (unsigned char c : track) {
        if (c < 0x20 || c > 0x7E)
            throw ScenarioError(where + ": track characters must be printable ASCII");
    }
}

char StatusChar(const Json &value, const char *key, const std::string &where)
{
    // '@' is 0x40, the character Poll sends for an empty track, so a filled track must not use it.
    std::string s = GetString(value, key, "0", where);
    if (s.size() != 1 || s[0] == '@' || static_cast<unsigned char>(s[0]) < 0x20 ||
        static_cast<unsigned char>(s[0]) > 0x7E) {
        throw ScenarioError(where + "." + key + ": one printable character other than '@'");
    }
    return s[0];
}

} // namespace

Swipe ParseSwipe(const Json &value, const std::string &where)
{
    RequireObject(value, where);
    Swipe s;
    s.track1 = GetString(value, "track1", "", where);
    s.track2 = GetString(value, "track2", "", where);
    CheckTrack(s.track1, where + ".track1");
    CheckTrack(s.track2, where + ".track2");
    s.status1 = StatusChar(value, "status1", where);
    s.status2 = StatusChar(value, "status2", where);
    return s;
}

void Stripe::Add(const Swipe &swipe)
{
    pending_.push_back(swipe);
    ctx_.Log().Write({{"type", "swipe"},
                      {"track1", swipe.track1},
                      {"track2", swipe.track2},
                      {"fate", "pending"}});
}

void Stripe::Poll()
{
    // The hook sees the first poll as 1 and runs before the queue is tested, so a swipe it adds
    // goes out in this same answer.
    ++polls_;
    if (hooks_)
        hooks_->StripePolled(polls_);
    const char kEmpty = 0x40, kSeparator = 0x1C;
    if (pending_.empty()) {
        ctx_.SendFrame(std::string("84") + kEmpty + kSeparator + kEmpty);
        return;
    }
    Swipe s = pending_.front();
    pending_.pop_front();
    std::string text = "84";
    // The separator is sent even when a track is empty: track 2 "123" alone gives "84", '@', 0x1C,
    // '0', "123".
    text += s.track1.empty() ? kEmpty : s.status1;
    text += s.track1;
    text += kSeparator;
    text += s.track2.empty() ? kEmpty : s.status2;
    text += s.track2;
    ctx_.Log().Write(
        {{"type", "swipe"}, {"track1", s.track1}, {"track2", s.track2}, {"fate", "sent"}});
    ctx_.SendFrame(text);
}

} // namespace padsim
