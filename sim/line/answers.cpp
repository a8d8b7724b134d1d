// answers.cpp - parsing and lookup of the scenario's raw answers.
#include "line/answers.h"

namespace padsim
{

namespace
{

// Longer than any answer the terminal could take, and the most the pad's
// own frame reader accepts in the other direction.
constexpr size_t kMaxAnswer = 4096;

} // namespace

// Fills entries_ in scenario order, which Take relies on for precedence. Errors name the entry by
// its index, and a null value leaves the plan empty, so that Take returns false.
AnswerPlan::AnswerPlan(const Json &answers)
{
    if (answers.is_null())
        return;
    if (!answers.is_array())
        throw ScenarioError("answers: expected an array");
    for (size_t i = 0; i < answers.size(); ++i) {
        const Json &a = answers[i];
        std::string where = "answers[" + std::to_string(i) + "]";
        CheckKeys(a, {"command", "answer", "times"}, where);
        if (!a.contains("command"))
            throw ScenarioError(where + ": needs \"command\" (a prefix of the command text)");
        if (!a.contains("answer"))
            throw ScenarioError(where + ": needs \"answer\" (the text to send)");
        Entry e;
        e.name = where;
        e.prefix = RawBytes(a["command"], where + ".command");
        e.text = RawBytes(a["answer"], where + ".answer");
        if (e.text.size() > kMaxAnswer) {
            throw ScenarioError(where + ".answer: at most " + std::to_string(kMaxAnswer) +
                                " characters");
        }
        e.times = GetInt(a, "times", 1, where);
        if (e.times < 0)
            throw ScenarioError(where + ".times: 0 (every matching command) or more");
        entries_.push_back(std::move(e));
    }
}

// An entry that is used up gives way to a later one with the same prefix: with times 2 followed by
// times 0, the first two matches take the first entry and later ones the second.
bool AnswerPlan::Take(const std::string &command, Raw *raw)
{
    for (Entry &e : entries_) {
        // The times > 0 test comes first because 0 means no limit; used still counts up for such
        // an entry.
        if (e.times > 0 && e.used >= e.times)
            continue;
        // compare stops at the end of the command, so a command shorter than the prefix does not
        // match.
        if (command.compare(0, e.prefix.size(), e.prefix) != 0)
            continue;
        ++e.used;
        raw->name = e.name;
        raw->text = e.text;
        raw->use = e.used;
        return true;
    }
    return false;
}

} // namespace padsim
