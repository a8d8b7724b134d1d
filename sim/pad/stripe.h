// stripe.h - the magnetic stripe reader, polled with "83". A swipe is kept
// until the next poll, which reports it; every other poll answers "no card".
#ifndef PADSIM_STRIPE_H
#define PADSIM_STRIPE_H

#include <deque>
#include <string>

#include "context.h"

namespace padsim
{

struct Swipe {
    std::string track1, track2; // either may be empty
    // Status characters of non-empty tracks; an empty track always has 0x40.
    char status1 = '0', status2 = '0';
};
// Reads "track1", "track2", "status1", "status2" of the object (the caller
// checks for unknown keys).
Swipe ParseSwipe(const Json &value, const std::string &where);

class Stripe
{
  public:
    Stripe(PadContext &ctx, PadHooks *&hooks) : ctx_(ctx), hooks_(hooks) {}
    void Poll(); // "83"
    void Add(const Swipe &swipe);

  private:
    PadContext &ctx_;
    PadHooks *&hooks_;
    std::deque<Swipe> pending_;
    int64_t polls_ = 0;
};

} // namespace padsim

#endif
