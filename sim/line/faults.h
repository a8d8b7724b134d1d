// faults.h - line faults a scenario can ask for: damaged answer LRCs, noise
// before answers, missing or negative acknowledgements, and a PIN pad that
// falls silent. Command frames are numbered from 1 in the order received
// (every reception counts, a repetition too); the frames the PIN pad sends
// are numbered from 1 in the order first sent (a repetition keeps its number).
#ifndef PADSIM_FAULTS_H
#define PADSIM_FAULTS_H

#include <cstdint>
#include <vector>

#include "util.h"

namespace padsim
{

enum class AckAction { kAck, kNak, kNone };

class FaultPlan
{
  public:
    // faults: the scenario's "faults" array (or null).
    explicit FaultPlan(const Json &faults);

    struct AckDecision {
        AckAction action = AckAction::kAck;
        bool carryOut = true; // whether the command is carried out
    };
    AckDecision ForCommand(int64_t command) const;
    // transmission: 1 for the first sending of the frame, 2 for its first
    // repetition, and so on.
    bool DamageLrc(int64_t frame, int64_t transmission) const;
    // Noise written before the first transmission of the frame.
    std::string NoiseBefore(int64_t frame) const;
    // Silent (switched off) once this many command frames were received; -1 never.
    int64_t SilentAfter() const { return silentAfter_; }

  private:
    struct LrcFault {
        Range frames;
        int64_t transmissions; // 0: every transmission
    };
    struct NoiseFault {
        Range frames;
        int64_t count;
        uint8_t byte;
    };
    struct AckFault {
        Range commands;
        AckAction action;
        bool carryOut;
    };
    std::vector<LrcFault> lrc_;
    std::vector<NoiseFault> noise_;
    std::vector<AckFault> ack_;
    int64_t silentAfter_ = -1;
};

} // namespace padsim

#endif
