// context.h - what the PIN pad's parts see of the simulator around them:
// sending a frame to the terminal, timers, the transcript, and the hooks by
// which scripted events learn what happens on the pad.
#ifndef PADSIM_CONTEXT_H
#define PADSIM_CONTEXT_H

#include <string>

#include "timers.h"
#include "transcript.h"

namespace padsim
{

class PadContext
{
  public:
    virtual ~PadContext() = default;
    // Sends a frame (an answer or a key status frame) to the terminal.
    virtual void SendFrame(const std::string &text) = 0;
    // Switches the PIN pad off (silent) or on again.
    virtual void SetSilent(bool silent) = 0;
    virtual TimerQueue &Timers() = 0;
    virtual Transcript &Log() = 0;
};

class Display;

// Called by the parts of the pad when something happens that a scripted
// event may wait for. Each is called before the pad answers.
class PadHooks
{
  public:
    virtual ~PadHooks() = default;
    virtual void CommandReceived(const std::string &text) = 0;
    virtual void ScreenShown(const Display &display) = 0;
    virtual void StripePolled(int64_t polls) = 0;
    virtual void PresencePolled(char reader, int64_t polls) = 0;
    virtual void PoweredOff(char reader, int64_t count) = 0;
};

} // namespace padsim

#endif
