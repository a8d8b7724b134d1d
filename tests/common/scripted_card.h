/*
 * scripted_card.h - an in-process card reader for tests: a list of the
 * commands a test expects, each with the answer the card gives, plugged
 * into the card channel's reader seam. A command that differs from the
 * next expected one, or one past the end of the list, is recorded and
 * answered with a reader failure, so the test sees where the sequence
 * went off. Tests that list the commands they expect apart from the
 * card's answers build the script with Answered.
 */
#ifndef PADLINK_TEST_SCRIPTED_CARD_H
#define PADLINK_TEST_SCRIPTED_CARD_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card/channel.h"
#include "padlink.h"
#include "test_bytes.h"

namespace testcard
{

struct Exchange {
    int slot;
    std::string command; // hex, blanks allowed
    std::string answer;  // hex, status bytes included
    int result = PP_RC_OK;
};

// The card's answers to a command pattern ("??" any byte, "*" at the end
// any rest): successive answers, the last repeating.
struct Answers {
    std::string command;
    std::vector<std::string> responses;
};

inline bool MatchesPattern(const std::string &pattern, const std::string &command)
{
    std::string p = testbytes::Compact(pattern);
    const bool prefix = !p.empty() && p.back() == '*';
    if (prefix)
        p.pop_back();
    const std::string c = testbytes::Compact(command);
    if (prefix ? c.size() < p.size() : c.size() != p.size())
        return false;
    for (size_t i = 0; i < p.size(); i += 2) {
        if (p.compare(i, 2, "??") != 0 && p.compare(i, 2, c, i, 2) != 0)
            return false;
    }
    return true;
}

// Each expected command on slot with the answer of the first entry of
// script that takes it, or 6D00 (an instruction the card does not know)
// when none does; readerResult, when not 0, is the reader's failure on
// each of them instead.
inline std::vector<Exchange> Answered(int slot, const std::vector<Answers> &script,
                                      const std::vector<std::string> &commands,
                                      int readerResult = PP_RC_OK)
{
    std::vector<Exchange> exchanges;
    std::vector<size_t> used(script.size(), 0);
    for (const std::string &command : commands) {
        std::string answer = "6D00";
        for (size_t i = 0; i < script.size(); i++) {
            const std::vector<std::string> &r = script[i].responses;
            if (r.empty() || !MatchesPattern(script[i].command, command))
                continue;
            answer = r[std::min(used[i]++, r.size() - 1)];
            break;
        }
        exchanges.push_back({slot, command, answer, readerResult});
    }
    return exchanges;
}

class ScriptedCard
{
  public:
    explicit ScriptedCard(std::vector<Exchange> script) : script_(std::move(script))
    {
        reader_.context = this;
        reader_.transmit = &ScriptedCard::Transmit;
        vCardReaderUse(&reader_);
    }
    ~ScriptedCard() { vCardReaderUse(nullptr); }
    ScriptedCard(const ScriptedCard &) = delete;
    ScriptedCard &operator=(const ScriptedCard &) = delete;

    // Every exchange of the script was asked for, in order, and nothing else.
    bool Done() const { return next_ == script_.size() && unexpected_.empty(); }
    // The commands that did not follow the script ("slot: hex").
    const std::vector<std::string> &Unexpected() const { return unexpected_; }
    // Every command sent, in order ("slot: hex").
    const std::vector<std::string> &Sent() const { return sent_; }

  private:
    static int Transmit(void *context, int slot, const uint8_t *command, int commandLength,
                        uint8_t *answer, int *answerLength)
    {
        return static_cast<ScriptedCard *>(context)->Answer(slot, command, commandLength, answer,
                                                            answerLength);
    }

    int Answer(int slot, const uint8_t *command, int commandLength, uint8_t *answer,
               int *answerLength)
    {
        const std::string got = std::to_string(slot) + ": " +
                                testbytes::Hex(command, static_cast<size_t>(commandLength));
        sent_.push_back(got);
        if (next_ >= script_.size() || script_[next_].slot != slot ||
            testbytes::Compact(script_[next_].command) != got.substr(got.find(' ') + 1)) {
            unexpected_.push_back(got);
            return PP_RC_CARD_ERROR;
        }
        const Exchange &e = script_[next_++];
        if (e.result != PP_RC_OK)
            return e.result;
        const testbytes::Bytes bytes = testbytes::H(e.answer);
        if (static_cast<int>(bytes.size()) > *answerLength) {
            // An answer longer than the room is reported as it is: the
            // channel must notice it.
            *answerLength = static_cast<int>(bytes.size());
            return PP_RC_OK;
        }
        if (!bytes.empty())
            std::memcpy(answer, bytes.data(), bytes.size());
        *answerLength = static_cast<int>(bytes.size());
        return PP_RC_OK;
    }

    std::vector<Exchange> script_;
    size_t next_ = 0;
    std::vector<std::string> unexpected_;
    std::vector<std::string> sent_;
    CardReader reader_{};
};

} // namespace testcard

#endif
