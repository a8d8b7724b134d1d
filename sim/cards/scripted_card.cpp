// scripted_card.cpp - the table-driven card model.
#include "cards/scripted_card.h"

namespace padsim
{

bool ScriptedCard::Pattern::Matches(const Bytes &command) const
{
    if (command.size() < bytes.size())
        return false;
    if (!prefix && command.size() != bytes.size())
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] >= 0 && bytes[i] != command[i])
            return false;
    }
    return true;
}

bool ScriptedCard::ParsePattern(const std::string &text, Pattern *out)
{
    std::string compact;
    for (char c : text) {
        if (c != ' ' && c != '\t')
            compact += c;
    }
    Pattern p;
    if (!compact.empty() && compact.back() == '*') {
        p.prefix = true;
        compact.pop_back();
    }
    if (compact.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < compact.size(); i += 2) {
        if (compact[i] == '?' && compact[i + 1] == '?') {
            p.bytes.push_back(-1);
            continue;
        }
        int hi = HexDigitValue(compact[i]);
        int lo = HexDigitValue(compact[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        p.bytes.push_back((hi << 4) | lo);
    }
    *out = std::move(p);
    return true;
}

ScriptedCard::ScriptedCard(const Json &definition, const std::string &where)
{
    CheckKeys(definition, {"model", "atr", "protocol", "apdus", "default"}, where);
    atr_ = ParseHexValue(definition.value("atr", Json("3B021450")), where + ".atr");
    if (definition.contains("protocol")) {
        protocol_ = static_cast<int>(GetInt(definition, "protocol", 0, where));
        if (protocol_ < 0 || protocol_ > 15)
            throw ScenarioError(where + ".protocol: 0 to 15");
    }
    default_ = ParseHexValue(definition.value("default", Json("6D00")), where + ".default");
    if (default_.size() < 2)
        throw ScenarioError(where + ".default: at least the two status bytes");
    const Json &apdus = definition.value("apdus", Json::array());
    if (!apdus.is_array())
        throw ScenarioError(where + ".apdus: expected an array");
    for (size_t i = 0; i < apdus.size(); ++i) {
        std::string w = where + ".apdus[" + std::to_string(i) + "]";
        const Json &a = apdus[i];
        CheckKeys(a, {"command", "response", "responses", "times"}, w);
        Entry e;
        if (!ParsePattern(GetString(a, "command", "", w), &e.pattern)) {
            throw ScenarioError(
                w + ".command: hex bytes, \"??\" for any byte, \"*\" at the end for any rest");
        }
        if (a.contains("response"))
            e.responses.push_back(ParseHexValue(a["response"], w + ".response"));
        if (a.contains("responses")) {
            if (!a["responses"].is_array())
                throw ScenarioError(w + ".responses: expected an array");
            for (size_t k = 0; k < a["responses"].size(); ++k) {
                e.responses.push_back(
                    ParseHexValue(a["responses"][k], w + ".responses[" + std::to_string(k) + "]"));
            }
        }
        if (e.responses.empty())
            throw ScenarioError(w + ": needs \"response\" or \"responses\"");
        for (const Bytes &r : e.responses) {
            if (r.size() < 2)
                throw ScenarioError(w + ": a response needs at least the two status bytes");
        }
        e.times = GetInt(a, "times", 0, w);
        if (e.times < 0)
            throw ScenarioError(w + ".times: 0 (unlimited) or more");
        entries_.push_back(std::move(e));
    }
}

int ScriptedCard::Protocol() const
{
    return protocol_ >= 0 ? protocol_ : CardModel::Protocol();
}

Bytes ScriptedCard::Exchange(const Bytes &command)
{
    for (Entry &e : entries_) {
        if (e.times > 0 && e.used >= e.times)
            continue;
        if (!e.pattern.Matches(command))
            continue;
        size_t index = static_cast<size_t>(e.used) < e.responses.size()
                           ? static_cast<size_t>(e.used)
                           : e.responses.size() - 1;
        ++e.used;
        return e.responses[index];
    }
    return default_;
}

void RegisterScriptedCard(std::map<std::string, CardFactory> &registry)
{
    registry["scripted"] = [](const Json &definition, const std::string &where) {
        return std::make_shared<ScriptedCard>(definition, where);
    };
}

} // namespace padsim
