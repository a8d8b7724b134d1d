// iso_sam.cpp - the class 0x00 SAM: selection with its FCI, security
// environment, challenges, external authentication, checksums and the T=0
// answer rules.
#include "sams/iso_sam.h"

#include <algorithm>
#include <map>

#include <openssl/rand.h>

#include "schemes/domestic_scheme.h"
#include "cards/emv_purse_app.h"

namespace padsim
{

namespace
{

// 15 historical bytes: 80 31 80 65, "PADSIM", 01 00, then 83 90 00; T=0.
const Bytes kDefaultAtr = {0x3B, 0x6F, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0x50, 0x41,
                           0x44, 0x53, 0x49, 0x4D, 0x01, 0x00, 0x83, 0x90, 0x00};
const Bytes kDefaultSamId = {0x31, 0x42};
const Bytes kDefaultKey = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                           0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};

// A BER-TLV object with a one- or two-byte tag.
Bytes Tlv(uint16_t tag, const Bytes &value)
{
    Bytes out;
    // A tag above 0xFF goes out high byte first, so 0xDF50 becomes DF 50.
    if (tag > 0xFF)
        out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag & 0xFF));
    // A value of 200 bytes gets the length 81 C8. Values must stay below 256 bytes, as only one
    // length byte follows the 81.
    if (value.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Key16(const Json &definition, const char *name, const std::string &where)
{
    // A key left out of the scenario takes the built-in default; one that is given must be exactly
    // 16 bytes, or construction fails.
    if (!definition.contains(name))
        return kDefaultKey;
    Bytes key = ParseHexValue(definition[name], where + "." + name);
    if (key.size() != 16)
        throw ScenarioError(where + "." + name + ": 16 bytes");
    return key;
}

// Data objects of one-byte tags and lengths, as the security environment
// carries them; false when one runs past the end or a tag comes twice.
bool SimpleObjects(const Bytes &data, std::map<uint8_t, Bytes> *out)
{
    for (size_t i = 0; i < data.size();) {
        // The first test makes sure that data[i + 1] exists before the second one reads it. For 84
        // 01 42 94 08 and eight bytes, i runs 0, 3, 13 and two objects result. Empty data succeeds
        // with none; after a failure the map may be partly filled.
        if (i + 2 > data.size() || i + 2 + data[i + 1] > data.size())
            return false;
        Bytes value(data.begin() + static_cast<long>(i + 2),
                    data.begin() + static_cast<long>(i + 2 + data[i + 1]));
        if (!out->emplace(data[i], std::move(value)).second)
            return false;
        i += 2 + data[i + 1];
    }
    return true;
}

// True when the objects are exactly these tags with a value length each
// allows.
bool HasExactly(const std::map<uint8_t, Bytes> &objects,
                std::initializer_list<std::pair<uint8_t, std::vector<size_t>>> wanted)
{
    // With equal counts, finding each wanted tag below also proves that there is no extra one; the
    // wanted tags must differ from each other.
    if (objects.size() != wanted.size())
        return false;
    for (const auto &w : wanted) {
        auto it = objects.find(w.first);
        if (it == objects.end() ||
            std::find(w.second.begin(), w.second.end(), it->second.size()) == w.second.end())
            return false;
    }
    return true;
}

// The length byte of 61 xx and 6C xx (256 as 0x00).
uint16_t LengthSw(uint16_t sw1, size_t n)
{
    // 20 bytes with 0x61 give 6114, and 256 bytes with 0x6C give 6C00.
    return static_cast<uint16_t>(sw1 << 8 | (n & 0xFF));
}

} // namespace

IsoSam::IsoSam(const Json &definition, const std::string &where)
    : SamBase(definition, where, kDefaultAtr)
{
    CheckKeys(definition,
              {"model", "atr", "samId", "fci", "names", "challenges", "authKey", "checksumKey",
               "purseKey", "fail"},
              where);
    samId_ = definition.contains("samId") ? ParseHexValue(definition["samId"], where + ".samId")
                                          : kDefaultSamId;
    // With 100 bytes here and a 16-byte name, the content of the built FCI is 105 + 18 = 123
    // bytes, so its lengths still fit in the short form.
    if (samId_.size() > 100)
        throw ScenarioError(where + ".samId: at most 100 bytes");
    if (definition.contains("fci"))
        fci_ = ParseHexValue(definition["fci"], where + ".fci");
    const Json &names = definition.value("names", Json::array());
    if (!names.is_array())
        throw ScenarioError(where + ".names: expected an array");
    for (size_t i = 0; i < names.size(); ++i) {
        std::string w = where + ".names[" + std::to_string(i) + "]";
        Bytes name = ParseHexValue(names[i], w);
        if (name.empty() || name.size() > 16)
            throw ScenarioError(w + ": 1 to 16 bytes");
        names_.push_back(name);
    }
    const Json &challenges = definition.value("challenges", Json::array());
    if (!challenges.is_array())
        throw ScenarioError(where + ".challenges: expected an array");
    for (size_t i = 0; i < challenges.size(); ++i) {
        std::string w = where + ".challenges[" + std::to_string(i) + "]";
        Bytes challenge = ParseHexValue(challenges[i], w);
        // GetChallenge answers eight bytes and nothing else, so a scripted challenge of another
        // size could not be handed out.
        if (challenge.size() != 8)
            throw ScenarioError(w + ": 8 bytes");
        challenges_.push_back(challenge);
    }
    authKey_ = Key16(definition, "authKey", where);
    checksumKey_ = Key16(definition, "checksumKey", where);
    purse_ = PurseScheme::FromScenario(definition, where);

    const uint8_t c = kIsoSamClass;
    // The handlers capture this, so a copy of the object would still run them on the original; it
    // has to stay where it was built.
    Register(c, 0xA4, Direction::kIn, [this](const Apdu &a) { return SelectCommand(a); });
    Register(c, 0x22, Direction::kIn, [this](const Apdu &a) { return SetSecurityEnvironment(a); });
    Register(c, 0x84, Direction::kOut, [this](const Apdu &a) { return GetChallenge(a); });
    Register(c, 0x82, Direction::kIn, [this](const Apdu &a) { return ExternalAuthenticate(a); });
    Register(c, 0x2A, Direction::kIn, [this](const Apdu &a) { return ComputeChecksum(a); });
    Register(c, 0xC0, Direction::kOut, [this](const Apdu &a) { return GetResponse(a); });
}

// The clearing comes before the dispatch, so the handler that runs next can store new answer data.
// SELECT, GET CHALLENGE, then GET RESPONSE therefore ends in "not allowed", as the FCI was dropped
// by the second command.
Bytes IsoSam::Exchange(const Bytes &command)
{
    // Answer data wait for the very next command only.
    if (command.size() < 2 || command[0] != kIsoSamClass || command[1] != 0xC0)
        Session().pending.clear();
    return SamBase::Exchange(command);
}

Bytes IsoSam::ExpectedAuthentication(const Bytes &data, const Bytes &challenge) const
{
    // The MAC runs over the command data followed by the challenge, so the same data give another
    // cryptogram for each new challenge.
    Bytes input(data);
    input.insert(input.end(), challenge.begin(), challenge.end());
    return RetailMac(authKey_, Bytes(8, 0x00), PadToBlocks(input));
}

// On protocol 0 a command that brought data cannot return data in the same exchange, so the answer
// is parked and only its length is told: 20 bytes give 6114 and GetResponse fetches them. Other
// protocols get the data at once.
Bytes IsoSam::AnswerWithData(Bytes data)
{
    if (Protocol() != 0)
        return WithSw(std::move(data), kSwOk);
    // The size is taken before the move, after which data can no longer be relied on.
    size_t n = data.size();
    Session().pending = std::move(data);
    return Sw(LengthSw(0x61, n));
}

// The expected length must match exactly. Asking for 4 bytes when 8 are there gives 6C08 without
// data, and the terminal has to repeat the command with that length.
Bytes IsoSam::AnswerOutgoing(const Apdu &a, const Bytes &data)
{
    if (a.le != static_cast<int>(data.size()))
        return Sw(LengthSw(0x6C, data.size()));
    return WithSw(data, kSwOk);
}

Bytes IsoSam::Fci(const Bytes *name) const
{
    // The scenario's FCI stands in only for a selection without a name; a selection by name gets
    // one built around that name. With samId 31 42 and no name, the built one is 6F 07 A5 05 DF 50
    // 02 31 42.
    if (!name && !fci_.empty())
        return fci_;
    Bytes inner;
    if (name)
        inner = Tlv(0x84, *name);
    Bytes proprietary = Tlv(0xA5, Tlv(0xDF50, samId_));
    inner.insert(inner.end(), proprietary.begin(), proprietary.end());
    return Tlv(0x6F, inner);
}

Bytes IsoSam::SelectCommand(const Apdu &a)
{
    if (a.p2 != 0x00 && a.p2 != 0x0C)
        return Sw(kSwWrongParameters);
    const Bytes *found = nullptr;
    if (a.p1 == 0x04) {
        if (a.data.empty())
            return Sw(kSwWrongLength);
        // A name may be given in part: A0 00 selects a listed A0 00 00 01, but a longer request
        // than the name does not match. The first hit wins, so list order decides between names
        // that start alike.
        for (const Bytes &name : names_) {
            if (name.size() >= a.data.size() &&
                std::equal(a.data.begin(), a.data.end(), name.begin())) {
                // Points at the full listed name, so the FCI shows that and not the shortened form
                // from the command.
                found = &name;
                break;
            }
        }
        if (!found)
            return Sw(kSwFileNotFound);
    } else if (a.p1 != 0x00 || !a.data.empty()) {
        return Sw(kSwWrongParameters);
    }
    // P2 0x0C asks for the selection without an FCI, so nothing is left pending for GET RESPONSE.
    if (a.p2 == 0x0C)
        return Sw(kSwOk);
    return AnswerWithData(Fci(found));
}

Bytes IsoSam::SetSecurityEnvironment(const Apdu &a)
{
    if (a.p1 != 0x41)
        return Sw(kSwWrongParameters);
    SamSession &s = Session();
    // The purse keys go before the new environment is examined, so even a refused command leaves
    // no earlier purse key in use. The stored environment itself changes only on success.
    s.purseAuthKey.clear();
    s.purseMacKey.clear();
    s.purseMacIv.clear();
    // 0 means that the data are not in a purse form. They are then stored and accepted as they
    // are, and later commands fall back to authKey_ and checksumKey_.
    uint16_t purse = PurseEnvironment(a.p2, a.data);
    if (purse != 0 && purse != kSwOk)
        return Sw(purse);
    s.securityEnvP2 = a.p2;
    s.securityEnv = a.data;
    return Sw(kSwOk);
}

uint16_t IsoSam::PurseEnvironment(uint8_t p2, const Bytes &data)
{
    std::map<uint8_t, Bytes> o;
    if (!SimpleObjects(data, &o))
        return 0;
    SamSession &s = Session();
    if (p2 == 0xA4 && HasExactly(o, {{0x84, {1}}, {0x94, {8}}})) {
        // The key reference is an ASCII digit, so 0x31 selects 1.
        s.purseAuthKey = purse_.CardAuthKey(o[0x84][0] - '0', o[0x94]);
        return s.purseAuthKey.empty() ? kSwKeyNotFound : kSwOk;
    }
    // This goes before the general 0xB4 form because a 16-byte object 94 fits both; the complement
    // test and the key reference tell them apart.
    if (uint16_t emv = EmvPurseEnvironment(p2, o))
        return emv;
    if (p2 == 0xB4 && HasExactly(o, {{0x84, {1}}, {0x87, {8}}, {0x94, {8, 16}}})) {
        PurseKeyPair pair;
        if (!PurseKeyOfReference(o[0x84][0], &pair))
            return kSwKeyNotFound;
        const Bytes &template94 = o[0x94];
        // The first eight bytes of object 94 are the identity and the rest is c1, which is empty
        // when the object has only eight bytes.
        Bytes identity(template94.begin(), template94.begin() + 8);
        Bytes c1(template94.begin() + 8, template94.end());
        s.purseMacKey = purse_.SessionKey(pair, identity, c1);
        s.purseMacIv = o[0x87];
        return kSwOk;
    }
    return 0;
}

uint16_t IsoSam::EmvPurseEnvironment(uint8_t p2, std::map<uint8_t, Bytes> &o)
{
    // The EMV purse's forms: 94 holds d and d complemented; A4 for the
    // application's authentication under key K, B4 (with a zero chaining
    // value in 87) for the debit's MAC under key 0x42.
    auto it = o.find(0x94);
    if (it == o.end() || it->second.size() != 16)
        return 0;
    const Bytes &d2 = it->second;
    // A byte 12 must have ED eight places later. The cast is needed because ~ works on int and
    // would otherwise never equal a byte.
    for (size_t i = 0; i < 8; ++i)
        if (d2[i + 8] != static_cast<uint8_t>(~d2[i]))
            return 0;
    Bytes d(d2.begin(), d2.begin() + 8);
    SamSession &s = Session();
    if (p2 == 0xA4 && HasExactly(o, {{0x84, {1}}, {0x94, {16}}})) {
        s.purseAuthKey = DomesticDeriveStep(EmvPurseMasterKey(purse_, true, 0, o[0x84][0]), d);
        return s.purseAuthKey.empty() ? kSwKeyNotFound : kSwOk;
    }
    if (p2 == 0xB4 && HasExactly(o, {{0x84, {1}}, {0x87, {8}}, {0x94, {16}}}) &&
        o[0x84][0] == 0x42) {
        s.purseMacKey = DomesticDeriveStep(EmvPurseMasterKey(purse_, true, 2, 0x42), d);
        s.purseMacIv = o[0x87];
        return s.purseMacKey.empty() ? kSwKeyNotFound : kSwOk;
    }
    return 0;
}

Bytes IsoSam::GetChallenge(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    // A wrong length is refused before a scripted challenge is taken, so the repeated command
    // still gets that one.
    if (a.le != 8)
        return Sw(LengthSw(0x6C, 8));
    Bytes challenge(8);
    // Scripted challenges are used up in order, each once; after the last one they are random.
    if (!challenges_.empty()) {
        challenge = challenges_.front();
        challenges_.pop_front();
    } else if (RAND_bytes(challenge.data(), 8) != 1) {
        return Sw(0x6F00);
    }
    Session().challenge = challenge;
    return AnswerOutgoing(a, challenge);
}

Bytes IsoSam::ExternalAuthenticate(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    if (a.data.size() < 8)
        return Sw(kSwWrongLength);
    SamSession &s = Session();
    // External authentication needs a GET CHALLENGE before it in the same session.
    if (s.challenge.empty())
        return Sw(kSwNotAllowed);
    // The last eight bytes are the cryptogram and what comes before is the data: 24 bytes split
    // into 16 and 8, and exactly 8 leave the data empty.
    Bytes data(a.data.begin(), a.data.end() - 8);
    Bytes cryptogram(a.data.end() - 8, a.data.end());
    // A purse key set by the last security environment takes over from the scenario's authKey, and
    // with it the MAC method: there the challenge is passed on its own, not appended to the data.
    Bytes expected = s.purseAuthKey.empty() ? ExpectedAuthentication(data, s.challenge)
                                            : PurseMac(s.purseAuthKey, s.challenge, data);
    // A challenge serves one comparison, right or wrong, so a second try needs a new one.
    s.challenge.clear();
    return Sw(expected == cryptogram ? kSwOk : kSwVerifyFailed);
}

Bytes IsoSam::ComputeChecksum(const Apdu &a)
{
    if (a.p1 != 0x8E || a.p2 != 0x80)
        return Sw(kSwWrongParameters);
    if (a.data.empty())
        return Sw(kSwWrongLength);
    const SamSession &s = Session();
    // The purse key works with the chaining value from object 87 of the environment; without such
    // a key the scenario's checksumKey is used with a zero start value and padding.
    if (!s.purseMacKey.empty())
        return AnswerWithData(PurseMac(s.purseMacKey, s.purseMacIv, a.data));
    return AnswerWithData(RetailMac(checksumKey_, Bytes(8, 0x00), PadToBlocks(a.data)));
}

Bytes IsoSam::GetResponse(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    SamSession &s = Session();
    if (s.pending.empty())
        return Sw(kSwNotAllowed);
    size_t want = static_cast<size_t>(a.le);
    // Asking for too much removes nothing, so the terminal can repeat with the length it is told.
    // With 20 bytes pending, 30 gives 6C14, 8 gives eight bytes and 610C, and 12 then gives the
    // rest with the OK status.
    if (want > s.pending.size())
        return Sw(LengthSw(0x6C, s.pending.size()));
    Bytes data(s.pending.begin(), s.pending.begin() + static_cast<long>(want));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(want));
    if (!s.pending.empty())
        return WithSw(data, LengthSw(0x61, s.pending.size()));
    return WithSw(data, kSwOk);
}

} // namespace padsim
