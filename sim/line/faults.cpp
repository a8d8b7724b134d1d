// faults.cpp - parsing and lookup of the scenario's line faults.
#include "line/faults.h"

namespace padsim
{

// Sorts the entries by type into one list per question asked later: lrc_ for DamageLrc, noise_ for
// NoiseBefore, ack_ for ForCommand. A null value leaves the lists empty and silentAfter_ at -1,
// which is a line without faults.
FaultPlan::FaultPlan(const Json &faults)
{
    if (faults.is_null())
        return;
    if (!faults.is_array())
        throw ScenarioError("faults: expected an array");
    for (size_t i = 0; i < faults.size(); ++i) {
        const Json &f = faults[i];
        std::string where = "faults[" + std::to_string(i) + "]";
        RequireObject(f, where);
        std::string type = GetString(f, "type", "", where);
        if (type == "badLrc") {
            CheckKeys(f, {"type", "frames", "transmissions"}, where);
            int64_t tx = 1;
            if (f.contains("transmissions")) {
                const Json &t = f["transmissions"];
                if (t.is_string() && t.get<std::string>() == "all") {
                    // 0 stands for every transmission. A number given in the scenario must be 1 or
                    // more, so it cannot be mistaken for this marker.
                    tx = 0;
                } else {
                    tx = GetInt(f, "transmissions", 1, where);
                    if (tx < 1)
                        throw ScenarioError(where + ".transmissions: 1 or more, or \"all\"");
                }
            }
            lrc_.push_back(
                LrcFault{ParseRange(f.value("frames", Json("all")), where + ".frames"), tx});
        } else if (type == "noise") {
            CheckKeys(f, {"type", "frames", "count", "byte"}, where);
            int64_t count = GetInt(f, "count", 1, where);
            if (count < 0 || count > 100000)
                throw ScenarioError(where + ".count: 0 to 100000");
            uint8_t byte = f.contains("byte") ? ParseByteValue(f["byte"], where + ".byte") : 0x55;
            noise_.push_back(
                NoiseFault{ParseRange(f.value("frames", Json(1)), where + ".frames"), count, byte});
        } else if (type == "noAck" || type == "nak") {
            CheckKeys(f, {"type", "commands", "carryOut"}, where);
            AckFault a;
            a.commands = ParseRange(f.value("commands", Json("all")), where + ".commands");
            // noAck and nak share their keys and differ only in the action. Unless carryOut is
            // given, the command is not carried out, the reverse of the default in AckDecision.
            a.action = type == "nak" ? AckAction::kNak : AckAction::kNone;
            a.carryOut = GetBool(f, "carryOut", false, where);
            ack_.push_back(a);
        } else if (type == "silent") {
            CheckKeys(f, {"type", "afterFrames"}, where);
            // A single value rather than a list: a later silent entry replaces an earlier one.
            // Without afterFrames it is 0, which differs from -1, the value for never.
            silentAfter_ = GetInt(f, "afterFrames", 0, where);
            if (silentAfter_ < 0)
                throw ScenarioError(where + ".afterFrames: 0 or more");
        } else {
            throw ScenarioError(where + ".type: one of badLrc, noise, noAck, nak, silent");
        }
    }
}

// The first matching entry decides alone. With noAck for command 3 listed before nak for all
// commands, command 3 gets no acknowledgement and the others a NAK. Without a match the default
// stands: acknowledge and carry out.
FaultPlan::AckDecision FaultPlan::ForCommand(int64_t command) const
{
    AckDecision d;
    for (const AckFault &a : ack_) {
        if (a.commands.Contains(command)) {
            d.action = a.action;
            d.carryOut = a.carryOut;
            return d;
        }
    }
    return d;
}

// Here one matching entry is enough, whatever its place. With transmissions 2, sendings 1 and 2 of
// a frame are damaged and the third goes out with the correct LRC.
bool FaultPlan::DamageLrc(int64_t frame, int64_t transmission) const
{
    for (const LrcFault &f : lrc_) {
        if (f.frames.Contains(frame) && (f.transmissions == 0 || transmission <= f.transmissions))
            return true;
    }
    return false;
}

std::string FaultPlan::NoiseBefore(int64_t frame) const
{
    std::string noise;
    // Matching entries add up in scenario order, unlike in ForCommand, where the first one wins.
    for (const NoiseFault &f : noise_) {
        if (f.frames.Contains(frame))
            noise.append(static_cast<size_t>(f.count), static_cast<char>(f.byte));
    }
    return noise;
}

} // namespace padsim
