// answers.h - raw answers a scenario puts in place of the device model's:
// a command whose text starts with an entry's prefix is answered with the
// entry's text, framed with a correct LRC, and the model does not carry the
// command out. This is how the terminal is fed answers that no well-behaved
// PIN pad sends (too short, too long, wrong echo, lengths that lie).
#ifndef PADSIM_ANSWERS_H
#define PADSIM_ANSWERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "util.h"

namespace padsim
{

class AnswerPlan
{
  public:
    // answers: the scenario's "answers" array (or null).
    explicit AnswerPlan(const Json &answers);

    struct Raw {
        std::string name; // its place in the scenario, e.g. "answers[1]"
        std::string text; // the frame text to send
        int64_t use = 0;  // 1 for the entry's first use, 2 for its second, ...
    };
    // The first entry, in scenario order, whose prefix starts the command and
    // that has uses left; counts the use. false: the model answers.
    bool Take(const std::string &command, Raw *raw);

  private:
    struct Entry {
        std::string name;
        std::string prefix;
        std::string text;
        int64_t times = 1; // 0: every matching command
        int64_t used = 0;
    };
    std::vector<Entry> entries_;
};

} // namespace padsim

#endif
