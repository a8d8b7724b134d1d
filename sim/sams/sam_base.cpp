// sam_base.cpp - command dispatch, command parsing, files and fault knobs of
// the simulated SAMs.
#include "sams/sam_base.h"

namespace padsim
{

Bytes Sw(uint16_t sw)
{
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

Bytes WithSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

// The selected file and the key DF stay, so a new chain can start under the same DF without
// another select.
void SamSession::EndChain()
{
    haveBlock = false;
    block.clear();
    derivedKey.clear();
    mac.clear();
}

namespace
{

// Splits a command by the direction of its data; false when its length does
// not fit (the SAM answers a wrong length).
bool ParseApdu(const Bytes &c, Direction direction, Apdu *out)
{
    // Exchange has already turned away commands shorter than four bytes, so these reads stay in
    // range.
    Apdu a;
    a.cla = c[0];
    a.ins = c[1];
    a.p1 = c[2];
    a.p2 = c[3];
    if (c.size() == 4) {
        *out = a;
        return true;
    }
    size_t p3 = c[4];
    switch (direction) {
    case Direction::kNone:
        if (c.size() != 5 || p3 != 0)
            return false;
        break;
    case Direction::kIn:
        // With P3 0x08, 13 bytes are header and data, and a 14th is taken as Le, where 0x00 means
        // 256.
        if (c.size() == 6 + p3)
            a.le = c.back() == 0 ? 256 : c.back();
        else if (c.size() != 5 + p3)
            return false;
        a.data.assign(c.begin() + 5, c.begin() + 5 + static_cast<long>(p3));
        break;
    case Direction::kOut:
        if (c.size() != 5)
            return false;
        a.le = p3 == 0 ? 256 : static_cast<int>(p3);
        break;
    }
    *out = std::move(a);
    return true;
}

} // namespace

SamBase::SamBase(const Json &definition, const std::string &where, const Bytes &defaultAtr)
    : atr_(defaultAtr)
{
    RequireObject(definition, where);
    if (definition.contains("atr")) {
        atr_ = ParseHexValue(definition["atr"], where + ".atr");
        if (ProtocolFromAtr(atr_) < 0)
            throw ScenarioError(where + ".atr: the interface bytes run past its end");
    }
    if (definition.contains("fail"))
        ParseFaults(definition["fail"], where + ".fail");
}

void SamBase::ParseFaults(const Json &fail, const std::string &where)
{
    RequireObject(fail, where);
    for (auto it = fail.begin(); it != fail.end(); ++it) {
        if (it.key() == "comment")
            continue;
        std::string w = where + "." + it.key();
        Bytes key;
        if (!ParseHex(it.key(), &key) || key.empty() || key.size() > 2)
            throw ScenarioError(w + ": the key is the INS or the class and INS in hex");
        Fault f;
        if (key.size() == 2)
            f.cla = key[0];
        f.ins = key.back();
        const Json &v = it.value();
        if (v.is_string()) {
            f.answer = ParseHexValue(v, w);
        } else {
            CheckKeys(v, {"answer", "skip", "times"}, w);
            if (!v.contains("answer"))
                throw ScenarioError(w + ": needs \"answer\"");
            f.answer = ParseHexValue(v["answer"], w + ".answer");
            f.skip = GetInt(v, "skip", 0, w);
            f.times = GetInt(v, "times", 0, w);
            if (f.skip < 0 || f.times < 0)
                throw ScenarioError(w + ": \"skip\" and \"times\" are 0 or more");
        }
        if (f.answer.size() < 2)
            throw ScenarioError(w + ": an answer needs at least the two status bytes");
        faults_.push_back(std::move(f));
    }
}

// The counts go on over power cycles, as powering on or off resets just the session. With skip 1
// and times 1, the first match raises seen to 1 and passes, the second raises it to 2 and gets the
// answer, and the third finds used at 1 and passes.
const Bytes *SamBase::FaultFor(uint8_t cla, uint8_t ins)
{
    for (Fault &f : faults_) {
        if (f.ins != ins || (f.cla >= 0 && f.cla != cla))
            continue;
        // A fault that lets the command through does not end the search, so a later entry for the
        // same INS can still answer; one that answers keeps the entries after it from counting
        // this command.
        if (++f.seen <= f.skip || (f.times > 0 && f.used >= f.times))
            continue;
        ++f.used;
        return &f.answer;
    }
    return nullptr;
}

void SamBase::Register(uint8_t cla, uint8_t ins, Direction direction, Handler handler)
{
    commands_[{cla, ins}] = Entry{direction, std::move(handler)};
    classes_.insert(cla);
}

Bytes SamBase::Exchange(const Bytes &command)
{
    if (command.size() < 4)
        return Sw(kSwWrongLength);
    // Faults come before the lookup and the parsing, so they also answer for unregistered
    // commands, and the session stays as it was.
    if (const Bytes *answer = FaultFor(command[0], command[1]))
        return *answer;
    auto it = commands_.find({command[0], command[1]});
    // A class with at least one registered command answers 6D 00 for an unknown INS, other classes
    // 6E 00.
    if (it == commands_.end())
        return Sw(classes_.count(command[0]) ? kSwUnknownIns : kSwUnknownClass);
    Apdu apdu;
    if (!ParseApdu(command, it->second.direction, &apdu))
        return Sw(kSwWrongLength);
    return it->second.handler(apdu);
}

bool SamBase::Select(uint16_t id)
{
    // A failed select changes nothing: the current file, key context and chain remain.
    if (!files_.count(id))
        return false;
    session_.selectedFile = id;
    if (IsDf(id))
        session_.keyDf = id;
    // Reached for an EF too, so a chain has to be built after the last select; a block or key from
    // before is gone.
    session_.EndChain();
    return true;
}

const Bytes *SamBase::SelectedContents() const
{
    if (session_.selectedFile < 0)
        return nullptr;
    // The result points into the file table, so it must not be kept past a RemoveFile of that
    // file.
    auto it = files_.find(static_cast<uint16_t>(session_.selectedFile));
    return it == files_.end() ? nullptr : &it->second;
}

} // namespace padsim
