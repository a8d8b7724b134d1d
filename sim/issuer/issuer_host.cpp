// issuer_host.cpp - the issuer host: the scenario's online accounts and
// rules, the ARQC check over the CDOL1 data rebuilt from field 55, and the
// answer with its ARPC and issuer scripts.
#include "issuer/issuer_host.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "cards/emv_profile.h"
#include "schemes/online_scheme.h"

namespace padsim
{

namespace
{

using Objects = std::map<uint32_t, Bytes>;

// Data objects of numeric format (n), which a DOL pads and cuts on the left.
bool IsNumeric(uint32_t tag)
{
    static const uint32_t numeric[] = {0x9F02, 0x9F03, 0x9F1A, 0x5F2A, 0x9A,   0x9C,
                                       0x9F21, 0x5F36, 0x9F41, 0x9F42, 0x5F24, 0x5F25,
                                       0x5F28, 0x9F15, 0x9F44, 0x9F11, 0x5F34, 0x9F3C};
    return std::find(std::begin(numeric), std::end(numeric), tag) != std::end(numeric);
}

// The data a terminal gives for a DOL from the objects it has: each value
// fitted to its entry's length (numeric ones padded with zeros and cut on
// the left, others on the right), zeros for an object it has not.
Bytes BuildDolData(const Bytes &dol, const Objects &objects)
{
    std::vector<std::pair<uint32_t, size_t>> entries;
    ParseDol(dol, &entries);
    Bytes out;
    for (const auto &e : entries) {
        Bytes value(e.second, 0x00);
        auto it = objects.find(e.first);
        if (it != objects.end()) {
            const Bytes &v = it->second;
            size_t n = std::min(v.size(), e.second);
            if (IsNumeric(e.first))
                std::copy(v.end() - static_cast<long>(n), v.end(),
                          value.end() - static_cast<long>(n));
            else
                std::copy(v.begin(), v.begin() + static_cast<long>(n), value.begin());
        }
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

std::string PanDigits(const std::string &pan)
{
    std::string digits;
    for (char c : pan) {
        if (c >= '0' && c <= '9')
            digits += c;
        else
            break;
    }
    return digits;
}

// The PAN as a receipt shows it: the first 6 and the last 4 digits.
std::string MaskedPan(const std::string &pan)
{
    if (pan.size() <= 10)
        return std::string(pan.size(), '*');
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// An amount of n12 BCD; nullopt when a nibble is not a digit.
std::optional<uint64_t> BcdAmount(const Bytes &bcd)
{
    uint64_t value = 0;
    for (uint8_t b : bcd) {
        if ((b >> 4) > 9 || (b & 0x0F) > 9)
            return std::nullopt;
        value = value * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    return value;
}

uint64_t GetAmount(const Json &value, const std::string &where)
{
    if (!value.is_number_integer() || value.get<int64_t>() < 0)
        throw ScenarioError(where + ": an amount in the currency's minor unit (0 or more)");
    return value.get<uint64_t>();
}

Bytes Command(const Bytes &header, const Bytes &value, const Bytes &key, uint16_t atc,
              const Bytes &arqc, bool spoilMac)
{
    Bytes command = header;
    command.push_back(static_cast<uint8_t>(value.size() + kOnlineMacSize));
    command.insert(command.end(), value.begin(), value.end());
    Bytes mac = OnlineScriptMac(key, atc, arqc, command);
    if (spoilMac)
        mac[0] ^= 0xFF;
    command.insert(command.end(), mac.begin(), mac.end());
    return command;
}

// The command of a script with its MAC over this transaction's ATC and ARQC.
Bytes ScriptCommandBytes(const IssuerHost::ScriptCommand &c, const Bytes &key, uint16_t atc,
                         const Bytes &arqc)
{
    using Kind = IssuerHost::ScriptCommand::Kind;
    switch (c.kind) {
    case Kind::SetLimit:
        return Command({0x84, 0xDA, static_cast<uint8_t>(c.tag >> 8), static_cast<uint8_t>(c.tag)},
                       {c.value}, key, atc, arqc, false);
    case Kind::FailingCommand: // PUT DATA of an object the card does not keep: 6A 88
        return Command({0x84, 0xDA, 0xDF, 0x01}, {0x00}, key, atc, arqc, false);
    case Kind::BadMac:
        return Command({0x84, 0x1E, 0x00, 0x00}, {}, key, atc, arqc, true);
    case Kind::BlockApplication:
    default:
        return Command({0x84, 0x1E, 0x00, 0x00}, {}, key, atc, arqc, false);
    }
}

IssuerHost::ScriptCommand ParseScriptCommand(const Json &value, const std::string &where)
{
    using Kind = IssuerHost::ScriptCommand::Kind;
    static const std::map<std::string, Kind> kinds = {{"blockApplication", Kind::BlockApplication},
                                                      {"setLimit", Kind::SetLimit},
                                                      {"failingCommand", Kind::FailingCommand},
                                                      {"badMac", Kind::BadMac}};
    Json object = value.is_string() ? Json{{"command", value}} : value;
    RequireObject(object, where);
    CheckKeys(object, {"command", "tag", "value"}, where);
    std::string name = GetString(object, "command", "", where);
    auto it = kinds.find(name);
    if (it == kinds.end())
        throw ScenarioError(where + ": \"blockApplication\", \"setLimit\", \"failingCommand\" or "
                                    "\"badMac\"");
    IssuerHost::ScriptCommand c;
    c.kind = it->second;
    if (c.kind != Kind::SetLimit) {
        if (object.contains("tag") || object.contains("value"))
            throw ScenarioError(where + ": \"tag\" and \"value\" are for \"setLimit\"");
        return c;
    }
    Bytes tag =
        object.contains("tag") ? ParseHexValue(object["tag"], where + ".tag") : Bytes{0x9F, 0x59};
    if (tag != Bytes{0x9F, 0x58} && tag != Bytes{0x9F, 0x59})
        throw ScenarioError(where + ".tag: 9F58 or 9F59");
    c.tag = static_cast<uint16_t>((tag[0] << 8) | tag[1]);
    Bytes limit =
        object.contains("value") ? ParseHexValue(object["value"], where + ".value") : Bytes{0x05};
    if (limit.size() != 1)
        throw ScenarioError(where + ".value: one byte in hex");
    c.value = limit[0];
    return c;
}

IssuerHost::Script ParseScript(const Json &value, const std::string &where)
{
    RequireObject(value, where);
    CheckKeys(value, {"template", "id", "commands"}, where);
    IssuerHost::Script s;
    std::string t = GetString(value, "template", "71", where);
    if (t != "71" && t != "72")
        throw ScenarioError(where + ".template: \"71\" (before the second GENERATE AC) or \"72\"");
    s.templateTag = t == "71" ? 0x71 : 0x72;
    if (value.contains("id")) {
        s.id = ParseHexValue(value["id"], where + ".id");
        if (s.id.size() != 4)
            throw ScenarioError(where + ".id: 4 bytes (9F18)");
    }
    const Json &commands = value.value("commands", Json::array());
    if (!commands.is_array() || commands.empty())
        throw ScenarioError(where + ".commands: a list of one or more commands");
    for (size_t k = 0; k < commands.size(); ++k)
        s.commands.push_back(
            ParseScriptCommand(commands[k], where + ".commands[" + std::to_string(k) + "]"));
    return s;
}

} // namespace

IssuerHost::Rule IssuerHost::ParseRule(const Json &r, const std::string &where)
{
    RequireObject(r, where);
    CheckKeys(r, {"pan", "amount", "answer", "responseCode", "wrongArpc", "noArpc", "scripts"},
              where);
    Rule rule;
    rule.pan = GetString(r, "pan", "", where);
    if (r.contains("pan") &&
        (rule.pan.empty() || rule.pan.find_first_not_of("0123456789") != std::string::npos))
        throw ScenarioError(where + ".pan: the PAN's digits");
    if (r.contains("amount")) {
        const Json &a = r["amount"];
        if (a.is_object()) {
            CheckKeys(a, {"min", "max"}, where + ".amount");
            if (a.contains("min"))
                rule.amountMin = GetAmount(a["min"], where + ".amount.min");
            if (a.contains("max"))
                rule.amountMax = GetAmount(a["max"], where + ".amount.max");
        } else {
            rule.amountMin = rule.amountMax = GetAmount(a, where + ".amount");
        }
    }
    std::string answer = GetString(r, "answer", "approve", where);
    if (answer == "approve") {
        rule.outcome = IssuerAnswer::Outcome::Approved;
        rule.responseCode = "00";
    } else if (answer == "decline") {
        rule.outcome = IssuerAnswer::Outcome::Declined;
        rule.responseCode = "05";
    } else if (answer == "noAnswer") {
        rule.outcome = IssuerAnswer::Outcome::NoAnswer;
    } else {
        throw ScenarioError(where + ".answer: \"approve\", \"decline\" or \"noAnswer\"");
    }
    bool answered = rule.outcome != IssuerAnswer::Outcome::NoAnswer;
    if (!answered && (r.contains("responseCode") || r.contains("wrongArpc") ||
                      r.contains("noArpc") || r.contains("scripts")))
        throw ScenarioError(where + ": a host that does not answer sends nothing else");
    rule.responseCode = GetString(r, "responseCode", rule.responseCode, where);
    if (answered && (rule.responseCode.size() != 2 ||
                     !std::all_of(rule.responseCode.begin(), rule.responseCode.end(),
                                  [](char c) { return std::isalnum(static_cast<uint8_t>(c)); })))
        throw ScenarioError(where + ".responseCode: two letters or digits");
    rule.wrongArpc = GetBool(r, "wrongArpc", false, where);
    rule.noArpc = GetBool(r, "noArpc", false, where);
    if (rule.wrongArpc && rule.noArpc)
        throw ScenarioError(where + ": \"wrongArpc\" or \"noArpc\", not both");
    const Json &scripts = r.value("scripts", Json::array());
    if (!scripts.is_array())
        throw ScenarioError(where + ".scripts: a list");
    for (size_t k = 0; k < scripts.size(); ++k)
        rule.scripts.push_back(
            ParseScript(scripts[k], where + ".scripts[" + std::to_string(k) + "]"));
    return rule;
}

IssuerHost::IssuerHost(const Json &scenario)
{
    std::vector<const Json *> cards;
    CollectEmvCards(scenario, &cards);
    for (size_t i = 0; i < cards.size(); ++i) {
        EmvProfile card = ParseEmvProfile(*cards[i], "emv card " + std::to_string(i + 1));
        for (const EmvApplication &a : card.applications) {
            if (!a.Online())
                continue;
            std::string pan = PanDigits(ToHex(a.pan));
            if (pan.empty())
                throw ScenarioError("emv card " + std::to_string(i + 1) +
                                    ": an application with an issuer key needs its PAN (5A)");
            accounts_.push_back({pan, a.aid, a.issuerKey, a.cdol1});
        }
    }
    if (!scenario.is_object() || !scenario.contains("issuer"))
        return;
    const Json &issuer = RequireObject(scenario["issuer"], "issuer");
    CheckKeys(issuer, {"rules"}, "issuer");
    const Json &rules = issuer.value("rules", Json::array());
    if (!rules.is_array())
        throw ScenarioError("issuer.rules: a list");
    for (size_t k = 0; k < rules.size(); ++k) {
        std::string where = "issuer.rules[" + std::to_string(k) + "]";
        Rule rule = ParseRule(rules[k], where);
        if (!rule.pan.empty() && !FindAccount(rule.pan, nullptr))
            throw ScenarioError(where + ".pan: no EMV application with an issuer key has it");
        rules_.push_back(rule);
    }
}

IssuerHost IssuerHost::FromFile(const std::string &scenarioPath)
{
    return IssuerHost(ReadJsonFile(scenarioPath));
}

const IssuerHost::Account *IssuerHost::FindAccount(const std::string &pan, const Bytes *aid) const
{
    const Account *found = nullptr;
    for (const Account &a : accounts_) {
        if (a.pan != pan)
            continue;
        if (aid && a.aid == *aid)
            return &a;
        if (!found)
            found = &a;
    }
    return aid ? nullptr : found;
}

IssuerAnswer IssuerHost::Authorise(const std::string &panText, const Bytes &field55) const
{
    IssuerAnswer answer;
    auto decline = [&answer](const std::string &code, const std::string &why) {
        answer.outcome = IssuerAnswer::Outcome::Declined;
        answer.responseCode = code;
        answer.reason = why;
        return answer;
    };
    std::string pan = PanDigits(panText);
    std::vector<std::pair<uint32_t, Bytes>> list;
    if (!ParseTlv(field55, &list))
        return decline("30", "declined: the authorisation data are not BER-TLV");
    Objects objects;
    for (const auto &o : list)
        objects.emplace(o.first, o.second); // the first of each tag counts
    auto dfName = objects.find(0x84);
    const Account *account = FindAccount(pan, dfName != objects.end() ? &dfName->second : nullptr);
    if (!account)
        return decline("14",
                       "declined: no account for card " + MaskedPan(pan) +
                           (dfName != objects.end() ? " and application " + ToHex(dfName->second)
                                                    : std::string()));

    const Bytes &cid = objects[0x9F27];
    const Bytes &arqc = objects[0x9F26];
    const Bytes &atcBytes = objects[0x9F36];
    if (cid.size() != 1 || (cid[0] & 0xC0) != 0x80 || arqc.size() != kOnlineMacSize ||
        atcBytes.size() != 2)
        return decline("05", "declined: the authorisation data hold no ARQC (9F27, 9F26, 9F36)");
    uint16_t atc = static_cast<uint16_t>((atcBytes[0] << 8) | atcBytes[1]);
    Bytes cdolData = BuildDolData(account->cdol1, objects);
    Bytes un = DolValue(account->cdol1, cdolData, 0x9F37).value_or(Bytes(4, 0x00));
    if (OnlineCryptogram(account->issuerKey, 0x80, cdolData, atc, un) != arqc)
        return decline("05", "declined: the ARQC is wrong for the card's key and CDOL1 data");

    std::optional<uint64_t> amount;
    auto amountObject = objects.find(0x9F02);
    if (amountObject != objects.end())
        amount = BcdAmount(amountObject->second);
    const Rule *rule = nullptr;
    size_t number = 0;
    for (size_t k = 0; k < rules_.size() && !rule; ++k) {
        const Rule &r = rules_[k];
        if (!r.pan.empty() && r.pan != pan)
            continue;
        if ((r.amountMin || r.amountMax) && (!amount || (r.amountMin && *amount < *r.amountMin) ||
                                             (r.amountMax && *amount > *r.amountMax)))
            continue;
        rule = &r;
        number = k + 1;
    }
    if (!rule)
        return decline("05", "declined: ARQC verified, no rule of the issuer matches");

    std::string which = "rule " + std::to_string(number);
    answer.outcome = rule->outcome;
    if (rule->outcome == IssuerAnswer::Outcome::NoAnswer) {
        answer.reason = "no answer (" + which + "); ARQC verified";
        return answer;
    }
    answer.responseCode = rule->responseCode;
    Bytes arc(rule->responseCode.begin(), rule->responseCode.end());
    if (!rule->noArpc) {
        answer.issuerAuth = OnlineArpc(account->issuerKey, arqc, arc);
        if (rule->wrongArpc)
            answer.issuerAuth[kOnlineMacSize - 1] ^= 0x01;
        answer.issuerAuth.insert(answer.issuerAuth.end(), arc.begin(), arc.end());
    }
    for (const Script &s : rule->scripts) {
        Bytes body = s.id.empty() ? Bytes() : Tlv(0x9F18, s.id);
        for (const ScriptCommand &c : s.commands) {
            Bytes command = Tlv(0x86, ScriptCommandBytes(c, account->issuerKey, atc, arqc));
            body.insert(body.end(), command.begin(), command.end());
        }
        Bytes script = Tlv(s.templateTag, body);
        answer.scripts.insert(answer.scripts.end(), script.begin(), script.end());
    }
    answer.reason =
        std::string(rule->outcome == IssuerAnswer::Outcome::Approved ? "approved" : "declined") +
        " " + rule->responseCode + " (" + which + "); ARQC verified" +
        (rule->noArpc      ? "; no ARPC"
         : rule->wrongArpc ? "; ARPC spoiled"
                           : "") +
        (rule->scripts.empty() ? "" : "; " + std::to_string(rule->scripts.size()) + " script(s)");
    return answer;
}

} // namespace padsim
