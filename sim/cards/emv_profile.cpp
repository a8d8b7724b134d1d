// emv_profile.cpp - reads the EMV card's scenario object into its profile
// and derives the data objects the card makes itself.
#include "cards/emv_profile.h"

#include <algorithm>

#include "schemes/domestic_scheme.h"
#include "schemes/online_scheme.h"
#include "cards/emv_purse_app.h"

namespace padsim
{

// Encodes a tag without leading zero bytes: 0x5A gives 5A and 0x9F32 gives 9F 32. The range
// covered is tags of one to three bytes, which is the limit RecordData enforces on the tags a
// scenario names.
Bytes TagBytes(uint32_t tag)
{
    Bytes out;
    if (tag > 0xFFFF)
        out.push_back(static_cast<uint8_t>(tag >> 16));
    if (tag > 0xFF)
        out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    return out;
}

// Picks the shortest BER length form. 100 bytes take the single byte 64, 200 bytes take 81 C8 and
// 300 bytes take 82 01 2C. The two-byte form carries lengths up to 65535, so values must not be
// longer than that.
Bytes Tlv(uint32_t tag, const Bytes &value)
{
    Bytes out = TagBytes(tag);
    size_t n = value.size();
    if (n > 0xFF) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
    } else if (n > 0x7F) {
        out.push_back(0x81);
    }
    // Shared by the three length forms: it is the whole length in the short form and the low byte
    // after 81 or 82.
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

namespace
{

// Reads a tag at data[*i] (advancing); false when the data end inside it.
bool ReadTag(const Bytes &data, size_t *i, uint32_t *tag)
{
    // Also the normal way out for a caller that loops over a plain tag list, as StaticData does:
    // at the end of the data the result is false and *tag stays untouched.
    if (*i >= data.size())
        return false;
    uint32_t t = data[(*i)++];
    // Five low bits all set mean that the tag goes on in the next byte. 0x8F & 0x1F is 0x0F, so 8F
    // stands alone; 0x9F & 0x1F is 0x1F, so 9F 32 is read as 0x9F32, where the clear top bit of 32
    // ends the tag.
    if ((t & 0x1F) == 0x1F) {
        do {
            if (*i >= data.size())
                return false;
            // Does not advance, because the loop condition tests the top bit of this same byte and
            // only then moves on.
            t = (t << 8) | data[*i];
        } while (data[(*i)++] & 0x80);
    }
    *tag = t;
    return true;
}

} // namespace

// Splits data into its top-level objects in order; a constructed object stays one value and is not
// descended into. Duplicates are all kept. Empty data succeed with no objects. On false, *out
// still holds the objects read before the malformed one, so callers should check the result before
// using it.
bool ParseTlv(const Bytes &data, std::vector<std::pair<uint32_t, Bytes>> *out)
{
    size_t i = 0;
    while (i < data.size()) {
        if (data[i] == 0x00 || data[i] == 0xFF) { // padding between objects
            ++i;
            continue;
        }
        uint32_t tag = 0;
        // A tag as the very last byte is malformed, since at least a length byte must follow.
        // ReadTag has to run first because it moves i.
        if (!ReadTag(data, &i, &tag) || i >= data.size())
            return false;
        size_t length = data[i++];
        if (length & 0x80) {
            size_t count = length & 0x7F;
            // The indefinite form (80) and lengths of more than two bytes are refused, which
            // matches the forms Tlv writes. The length bytes must lie inside the data before the
            // loop reads them.
            if (count == 0 || count > 2 || i + count > data.size())
                return false;
            length = 0;
            for (size_t k = 0; k < count; ++k)
                length = (length << 8) | data[i++];
        }
        if (i + length > data.size())
            return false;
        out->emplace_back(tag, Bytes(data.begin() + static_cast<long>(i),
                                     data.begin() + static_cast<long>(i + length)));
        i += length;
    }
    return true;
}

// A DOL is a run of tags, each with one length byte and no value, so that byte is taken as it is
// and has no long form. 9F 02 06 9F 37 04 gives (0x9F02, 6) and (0x9F37, 4).
bool ParseDol(const Bytes &dol, std::vector<std::pair<uint32_t, size_t>> *out)
{
    size_t i = 0;
    while (i < dol.size()) {
        uint32_t tag = 0;
        if (!ReadTag(dol, &i, &tag) || i >= dol.size())
            return false;
        out->emplace_back(tag, dol[i++]);
    }
    return true;
}

// Sums the lengths that a DOL asks for: 9F 02 06 9F 37 04 needs 10 bytes. An empty DOL needs 0,
// and -1 is kept for a malformed one, so callers must test for a negative result rather than for
// zero.
int DolDataLength(const Bytes &dol)
{
    std::vector<std::pair<uint32_t, size_t>> entries;
    if (!ParseDol(dol, &entries))
        return -1;
    int total = 0;
    for (const auto &e : entries)
        total += static_cast<int>(e.second);
    return total;
}

// Cuts one field out of data laid out by a DOL. The data carry no tags, so the offset is the sum
// of the lengths before the wanted entry: with 9F 02 06 9F 37 04, tag 0x9F37 is bytes 6 to 9. The
// first entry with the tag wins. A malformed DOL, an absent tag or data that end too early give
// nullopt.
std::optional<Bytes> DolValue(const Bytes &dol, const Bytes &data, uint32_t tag)
{
    std::vector<std::pair<uint32_t, size_t>> entries;
    if (!ParseDol(dol, &entries))
        return std::nullopt;
    size_t offset = 0;
    for (const auto &e : entries) {
        if (offset + e.second > data.size())
            return std::nullopt;
        if (e.first == tag)
            return Bytes(data.begin() + static_cast<long>(offset),
                         data.begin() + static_cast<long>(offset + e.second));
        offset += e.second;
    }
    return std::nullopt;
}

// Record numbers start at 1, as in the AFL, while the vector starts at 0. An unknown SFI or a
// number out of range gives nullptr. The pointer refers into the records map, so it must not be
// kept across an append to the same SFI.
const EmvRecord *EmvApplication::Record(int sfi, int number) const
{
    auto it = records.find(sfi);
    if (it == records.end() || number < 1 || number > static_cast<int>(it->second.size()))
        return nullptr;
    return &it->second[static_cast<size_t>(number - 1)];
}

namespace
{

const char kPseName[] = "1PAY.SYS.DDF01";

Bytes TextBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// An absent key gives the fallback, while a key that is present is always parsed and its errors
// are reported under its full path.
Bytes HexField(const Json &object, const char *key, const std::string &where,
               const Bytes &fallback = {})
{
    if (!object.contains(key))
        return fallback;
    return ParseHexValue(object[key], where + "." + key);
}

// An absent key gives empty bytes, which is how ParseOnline recognises that a status is not set. A
// key that is present must hold exactly two bytes, so an empty string is an error and not another
// way to leave the status out.
Bytes StatusField(const Json &object, const char *key, const std::string &where)
{
    Bytes sw = HexField(object, key, where);
    if (object.contains(key) && sw.size() != 2)
        throw ScenarioError(where + "." + key + ": two status bytes");
    return sw;
}

// Record data: hex TLV, or an object of tag -> value (hex both).
Bytes RecordData(const Json &value, const std::string &where)
{
    if (value.is_string())
        return ParseHexValue(value, where);
    if (!value.is_object())
        throw ScenarioError(where + ": hex TLV or an object of tag -> hex value");
    Bytes out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "comment")
            continue;
        Bytes tag;
        // Three bytes is the longest tag that TagBytes can write, so longer keys are rejected here
        // instead of losing their leading bytes.
        if (!ParseHex(it.key(), &tag) || tag.empty() || tag.size() > 3)
            throw ScenarioError(where + "." + it.key() + ": a tag of 1 to 3 hex bytes");
        uint32_t t = 0;
        for (uint8_t b : tag)
            t = (t << 8) | b;
        Bytes encoded = Tlv(t, ParseHexValue(it.value(), where + "." + it.key()));
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

// Takes a short form, where the value is the hex data itself, and a long form with "data" and
// flags. An object is always the long form, so a tag map has to be nested: {"data": {"5A":
// "..."}}.
EmvRecord ParseRecord(const Json &value, const std::string &where)
{
    EmvRecord r;
    if (!value.is_object()) {
        r.data = RecordData(value, where);
        return r;
    }
    CheckKeys(value, {"data", "sda", "template"}, where);
    if (!value.contains("data"))
        throw ScenarioError(where + ": needs \"data\"");
    r.data = RecordData(value["data"], where + ".data");
    r.sda = GetBool(value, "sda", false, where);
    r.templated = GetBool(value, "template", true, where);
    return r;
}

// Takes 64 bits so that the range is checked before the value is narrowed to int. The upper limit
// of 30 also keeps the SFI within the five bits that the AFL gives it.
int ParseSfi(int64_t sfi, const std::string &where)
{
    if (sfi < 1 || sfi > 30)
        throw ScenarioError(where + ": an SFI from 1 to 30");
    return static_cast<int>(sfi);
}

// The first value of a tag in the application's records.
std::optional<Bytes> FindInRecords(const EmvApplication &app, uint32_t tag)
{
    for (const auto &file : app.records) {
        for (const EmvRecord &r : file.second) {
            std::vector<std::pair<uint32_t, Bytes>> objects;
            // Malformed records are passed over here. ParseApplication rejects them with their
            // position before it makes its first lookup.
            if (!ParseTlv(r.data, &objects))
                continue;
            for (const auto &o : objects) {
                if (o.first == tag)
                    return o.second;
            }
        }
    }
    return std::nullopt;
}

// One entry per SFI: all its records, the leading ones marked for SDA.
Bytes DeriveAfl(const EmvApplication &app, const std::string &where)
{
    Bytes afl;
    for (const auto &file : app.records) {
        if (file.second.empty())
            continue;
        // The AFL can only give a count of authenticated records starting at the entry's first
        // record, so the marked ones must form an unbroken run from record 1. The loop below
        // rejects a mark that comes after a gap.
        size_t marked = 0;
        while (marked < file.second.size() && file.second[marked].sda)
            ++marked;
        for (size_t k = marked; k < file.second.size(); ++k) {
            if (file.second[k].sda) {
                throw ScenarioError(where + ".records." + std::to_string(file.first) +
                                    ": records marked \"sda\" must come first in their SFI");
            }
        }
        // The four bytes are the SFI in the upper five bits, the first record, the last record and
        // the number to authenticate. SFI 2 with three records, the first one marked, gives 10 01
        // 03 01.
        afl.insert(afl.end(),
                   {static_cast<uint8_t>(file.first << 3), 1,
                    static_cast<uint8_t>(file.second.size()), static_cast<uint8_t>(marked)});
    }
    return afl;
}

// The records the AFL marks for authentication, as a terminal collects
// them, followed by the values of the tags in the tag list 0x9F4A.
Bytes StaticData(const EmvApplication &app)
{
    Bytes data;
    // Whole entries only: trailing bytes of an AFL given by the scenario that do not fill four are
    // ignored.
    for (size_t e = 0; e + 4 <= app.afl.size(); e += 4) {
        int sfi = app.afl[e] >> 3;
        for (int k = 0; k < app.afl[e + 3]; ++k) {
            // The entry 08 01 03 02 covers records 1 and 2 of SFI 1. A given AFL may name records
            // the card does not have; those add nothing.
            const EmvRecord *r = app.Record(sfi, app.afl[e + 1] + k);
            if (!r)
                continue;
            // EMV signs only the contents of records in SFI 1 to 10, but the record with its
            // template for the higher ones. The order of the parts matters, because a terminal
            // must build the same bytes to verify the signature.
            Bytes part = sfi <= 10 ? r->data : r->Served();
            data.insert(data.end(), part.begin(), part.end());
        }
    }
    std::optional<Bytes> list = FindInRecords(app, 0x9F4A);
    if (list) {
        Bytes tags = *list;
        size_t i = 0;
        uint32_t tag = 0;
        while (ReadTag(tags, &i, &tag)) {
            // The AIP is not a record object, so it comes from the application. It must therefore
            // have its final value before the static data are collected.
            if (tag == 0x82) {
                data.insert(data.end(), app.aip.begin(), app.aip.end());
            } else if (auto value = FindInRecords(app, tag)) {
                data.insert(data.end(), value->begin(), value->end());
            }
        }
    }
    return data;
}

// Accepts one name or a list, and the set merges duplicates. An unknown name, or an element that
// is not a string, stops the load with the list of valid names, so a misspelt knob cannot pass as
// a scenario without a fault.
std::set<std::string> ParseSpoils(const Json &sda, const std::string &where)
{
    std::set<std::string> out;
    if (!sda.contains("spoil"))
        return out;
    Json list = sda["spoil"].is_string() ? Json::array({sda["spoil"]}) : sda["spoil"];
    if (!list.is_array())
        throw ScenarioError(where + ".spoil: a knob name or a list of them");
    const auto &names = SdaSpoilNames();
    for (const Json &k : list) {
        std::string name = k.is_string() ? k.get<std::string>() : "";
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string all;
            for (const auto &n : names)
                all += (all.empty() ? "" : ", ") + n;
            throw ScenarioError(where + ".spoil: \"" + name + "\" is none of " + all);
        }
        out.insert(name);
    }
    return out;
}

// Puts the certificate chain into two records of their own at the end of
// the chosen SFI: 0x8F, 0x9F32, 0x92 and 0x90 in the first, 0x93 in the
// second (one record would not fit the reader's answer).
void AddStaticAuthentication(EmvApplication &app, const Json &sda, const std::string &where,
                             bool aflGiven)
{
    CheckKeys(
        sda, {"ca", "issuer", "index", "expiry", "serial", "issuerIdDigits", "dac", "sfi", "spoil"},
        where);
    // The first five bytes of the AID are the RID, under which the CA key is registered below.
    if (app.aid.size() < 5)
        throw ScenarioError(where + ": the AID needs the 5 bytes of its RID");
    const TestKey *ca = FindTestKey(KeyRole::kCa, GetString(sda, "ca", "1024", where));
    if (!ca)
        throw ScenarioError(where + ".ca: one of " + TestKeyNames(KeyRole::kCa));
    const TestKey *issuer = FindTestKey(KeyRole::kIssuer, GetString(sda, "issuer", "1024", where));
    if (!issuer)
        throw ScenarioError(where + ".issuer: one of " + TestKeyNames(KeyRole::kIssuer));
    SdaParams p;
    p.ca = RsaKeyPair::Of(*ca);
    p.issuer = RsaKeyPair::Of(*issuer);
    p.spoil = ParseSpoils(sda, where);
    uint8_t index =
        sda.contains("index") ? ParseByteValue(sda["index"], where + ".index") : ca->index;
    // Keeps the CA key under its true index even when the "caIndex" knob makes the card name
    // another one further down.
    app.caKey = EmvCaKey{Bytes(app.aid.begin(), app.aid.begin() + 5), index, p.ca};
    // The value already in p serves as the fallback, so an absent key keeps the default of
    // SdaParams.
    p.expiry = HexField(sda, "expiry", where, p.expiry);
    p.serial = HexField(sda, "serial", where, p.serial);
    p.dac = HexField(sda, "dac", where, p.dac);
    if (p.expiry.size() != 2 || p.serial.size() != 3 || p.dac.size() != 2)
        throw ScenarioError(where + ": expiry MMYY (2 bytes), serial 3 bytes, dac 2 bytes");
    p.issuerIdDigits = static_cast<int>(GetInt(sda, "issuerIdDigits", 6, where));
    if (p.issuerIdDigits < 3 || p.issuerIdDigits > 8)
        throw ScenarioError(where + ".issuerIdDigits: 3 to 8");
    if (app.pan.empty())
        throw ScenarioError(where + ": the records need the PAN (tag 5A)");
    p.pan = app.pan;
    // Asked only once the keys and the PAN are in p. The two remainder knobs have nothing to act
    // on when the issuer key fits into the certificate, so that combination is refused.
    bool remainder = NeedsRemainder(p);
    if (!remainder && (p.spoil.count("remainderMissing") || p.spoil.count("remainderLength")))
        throw ScenarioError(where + ".spoil: this issuer key fits the certificate, no remainder");

    // Without "sfi" the chain goes to the lowest SFI in use, or to SFI 1 when the application has
    // no records.
    int sfi = app.records.empty() ? 1 : app.records.begin()->first;
    sfi = ParseSfi(GetInt(sda, "sfi", sfi, where), where + ".sfi");
    std::vector<EmvRecord> &file = app.records[sfi];
    // The two records are added empty before the AFL is derived, so that its last-record number
    // includes them and the terminal will read them. They are filled after signing, since their
    // contents depend on the signature.
    file.emplace_back();
    file.emplace_back();
    // An AFL given by the scenario is kept as it is and is not extended to the new records.
    if (!aflGiven)
        app.afl = DeriveAfl(app, where);
    for (size_t e = 0; e + 4 <= app.afl.size(); e += 4) {
        // The signed range must end before the two new records, because they cannot be part of the
        // data they sign. With three records of the application the file now has five: first 1 and
        // count 3 give 4, which is allowed, while count 4 gives 5 and is refused.
        if ((app.afl[e] >> 3) == sfi && app.afl[e + 1] + app.afl[e + 3] > file.size() - 1)
            throw ScenarioError(where + ": the AFL marks the card's own SDA records");
    }
    SdaObjects objects = BuildSdaObjects(p, StaticData(app));
    // The knob complements the index: 0x01 becomes 0xFE, which differs from the index the key is
    // kept under.
    uint8_t given = p.spoil.count("caIndex") ? static_cast<uint8_t>(~index) : index;
    Bytes &first = file[file.size() - 2].data;
    // The remainder is left out altogether when it is not served; the empty Bytes in its place
    // adds nothing to the record.
    for (const Bytes &part : {Tlv(0x8F, {given}), Tlv(0x9F32, objects.exponent),
                              objects.serveRemainder ? Tlv(0x92, objects.remainder) : Bytes(),
                              Tlv(0x90, objects.certificate)})
        first.insert(first.end(), part.begin(), part.end());
    file.back().data = Tlv(0x93, objects.signedData);
}

// The issuer key and the knobs of the online commands; the knobs only
// with the key.
void ParseOnline(EmvApplication &app, const Json &a, const std::string &where)
{
    app.issuerKey = HexField(a, "issuerKey", where);
    bool knobs =
        a.contains("secondAc") || a.contains("externalAuthenticate") || a.contains("scripts");
    // The three groups of knobs are an error without the key rather than being ignored. An
    // application without both leaves here, before its CDOL2 is examined.
    if (!a.contains("issuerKey")) {
        if (knobs)
            throw ScenarioError(where + ": \"secondAc\", \"externalAuthenticate\" and "
                                        "\"scripts\" need an \"issuerKey\"");
        return;
    }
    if (app.issuerKey.size() != kIssuerKeySize)
        throw ScenarioError(where + ".issuerKey: 16 bytes");
    if (app.cdol1.empty())
        throw ScenarioError(where + ".issuerKey: the records need a CDOL1 (8C), which the "
                                    "issuer host rebuilds the ARQC's data by");
    if (a.contains("purse"))
        throw ScenarioError(where + ".issuerKey: not for a purse application");
    // Only an online application reads its CDOL2; others keep any 8D.
    if (!app.cdol2.empty()) {
        app.cdol2Length = DolDataLength(app.cdol2);
        if (app.cdol2Length < 0)
            throw ScenarioError(where + ".records: a malformed CDOL2 (8D)");
    }

    // value() returns a temporary whose life the const reference extends to the end of the
    // function. The empty object used as default lets the same checks and defaults run when the
    // group is absent.
    const Json &second = a.value("secondAc", Json::object());
    std::string w = where + ".secondAc";
    RequireObject(second, w);
    CheckKeys(second, {"refuse", "declineApprovalWithoutArpc", "declineApproval"}, w);
    app.secondAcRefuse = StatusField(second, "refuse", w);
    app.declineApprovalWithoutArpc = GetBool(second, "declineApprovalWithoutArpc", false, w);
    app.declineApproval = GetBool(second, "declineApproval", false, w);

    const Json &external = a.value("externalAuthenticate", Json::object());
    w = where + ".externalAuthenticate";
    RequireObject(external, w);
    CheckKeys(external, {"refuse"}, w);
    app.externalAuthRefuse = StatusField(external, "refuse", w);

    const Json &scripts = a.value("scripts", Json::object());
    w = where + ".scripts";
    RequireObject(scripts, w);
    CheckKeys(scripts, {"refuse", "warning"}, w);
    app.scriptRefuse = StatusField(scripts, "refuse", w);
    app.scriptWarning = StatusField(scripts, "warning", w);
    if (!app.scriptRefuse.empty() && !app.scriptWarning.empty())
        throw ScenarioError(w + ": \"refuse\" or \"warning\", not both");
}

// The order of the steps matters: the records come first, then the values looked up in them, then
// the AIP and AFL, and the static authentication after all of these because it signs them. A wrong
// value throws ScenarioError with its path, so no half-read application is returned.
EmvApplication ParseApplication(const Json &a, const std::string &where)
{
    CheckKeys(a,
              {"aid", "label", "priority", "pdol", "fci", "blocked", "gpo", "records", "generateAc",
               "sda", "purse", "issuerKey", "secondAc", "externalAuthenticate", "scripts"},
              where);
    EmvApplication app;
    app.aid = HexField(a, "aid", where);
    if (app.aid.size() < 5 || app.aid.size() > 16)
        throw ScenarioError(where + ".aid: 5 to 16 bytes");
    app.label = GetString(a, "label", "", where);
    if (a.contains("priority"))
        app.priority = ParseByteValue(a["priority"], where + ".priority");
    app.pdol = HexField(a, "pdol", where);
    app.pdolLength = DolDataLength(app.pdol);
    if (app.pdolLength < 0)
        throw ScenarioError(where + ".pdol: a malformed DOL");
    app.fciExtra = HexField(a, "fci", where);
    app.blocked = GetBool(a, "blocked", false, where);

    const Json &records = a.value("records", Json::object());
    RequireObject(records, where + ".records");
    for (auto it = records.begin(); it != records.end(); ++it) {
        std::string w = where + ".records." + it.key();
        if (it.key() == "comment")
            continue;
        char *end = nullptr;
        long sfi = std::strtol(it.key().c_str(), &end, 10);
        // The whole key must be a number, so "2x" is refused. Keys such as "1" and "01" mean the
        // same SFI, and their records are appended to one list.
        if (it.key().empty() || *end != '\0')
            throw ScenarioError(w + ": records are keyed by their SFI (1 to 30)");
        ParseSfi(sfi, w);
        if (!it.value().is_array())
            throw ScenarioError(w + ": a list of records");
        for (size_t k = 0; k < it.value().size(); ++k)
            app.records[static_cast<int>(sfi)].push_back(
                ParseRecord(it.value()[k], w + "[" + std::to_string(k) + "]"));
    }
    // Checks all records before the lookups below, which skip malformed data without a message.
    for (const auto &file : app.records) {
        for (size_t k = 0; k < file.second.size(); ++k) {
            std::vector<std::pair<uint32_t, Bytes>> objects;
            if (!ParseTlv(file.second[k].data, &objects)) {
                throw ScenarioError(where + ".records." + std::to_string(file.first) + "[" +
                                    std::to_string(k) + "]: malformed TLV data");
            }
        }
    }
    // These lookups go through the SFIs in ascending order and take the first match, so when a tag
    // occurs twice the one in the lower SFI counts.
    if (auto v = FindInRecords(app, 0x5A))
        app.pan = *v;
    if (auto v = FindInRecords(app, 0x5F28))
        app.issuerCountry = *v;
    if (auto v = FindInRecords(app, 0x5F34))
        app.panSequence = *v;
    if (auto v = FindInRecords(app, 0x8C)) {
        app.cdol1 = *v;
        app.cdol1Length = DolDataLength(*v);
        if (app.cdol1Length < 0)
            throw ScenarioError(where + ".records: a malformed CDOL1 (8C)");
    }
    if (auto v = FindInRecords(app, 0x8D))
        app.cdol2 = *v;

    const Json &gpo = a.value("gpo", Json::object());
    RequireObject(gpo, where + ".gpo");
    CheckKeys(gpo, {"format", "refuse", "aip", "afl"}, where + ".gpo");
    app.gpoFormat = static_cast<int>(GetInt(gpo, "format", 2, where + ".gpo"));
    if (app.gpoFormat != 1 && app.gpoFormat != 2)
        throw ScenarioError(where + ".gpo.format: 1 or 2");
    app.gpoRefuse = StatusField(gpo, "refuse", where + ".gpo");
    // The default AIP follows from what the scenario contains: with a CVM list (8E) and "sda" the
    // first byte is 0x08 | 0x10 | 0x40 = 0x58, with neither it is 0x08. An explicit "aip" replaces
    // it entirely.
    uint8_t aip1 = 0x08;
    if (FindInRecords(app, 0x8E))
        aip1 |= 0x10;
    if (a.contains("sda"))
        aip1 |= 0x40;
    app.aip = HexField(gpo, "aip", where + ".gpo", Bytes{aip1, 0x00});
    if (app.aip.size() != 2)
        throw ScenarioError(where + ".gpo.aip: 2 bytes");
    // Remembered for the static authentication, which derives the AFL again after adding its
    // records, but only when the scenario gave none.
    bool aflGiven = gpo.contains("afl");
    app.afl = aflGiven ? HexField(gpo, "afl", where + ".gpo") : DeriveAfl(app, where);

    const Json &ac = a.value("generateAc", Json::object());
    std::string w = where + ".generateAc";
    RequireObject(ac, w);
    CheckKeys(ac, {"format", "cid", "iad", "atc", "masterKey", "spoilCryptogram", "refuse"}, w);
    app.acFormat = static_cast<int>(GetInt(ac, "format", 2, w));
    if (app.acFormat != 1 && app.acFormat != 2)
        throw ScenarioError(w + ".format: 1 or 2");
    std::string cid =
        ac.contains("cid") && ac["cid"].is_string() ? ac["cid"].get<std::string>() : "";
    // -1 lies outside the range of a byte, so it cannot be confused with a fixed CID, not even
    // with AAC, which is 0x00.
    if (!ac.contains("cid") || cid == "asked")
        app.cid = -1;
    else if (cid == "ARQC")
        app.cid = 0x80;
    else if (cid == "TC")
        app.cid = 0x40;
    else if (cid == "AAC")
        app.cid = 0x00;
    else
        app.cid = ParseByteValue(ac["cid"], w + ".cid");
    app.iad = HexField(ac, "iad", w, Bytes{0x06, 0x01, 0x0A, 0x03, 0xA0, 0x00, 0x00});
    int64_t atc = GetInt(ac, "atc", 0, w);
    if (atc < 0 || atc > 0xFFFF)
        throw ScenarioError(w + ".atc: 0 to 65535");
    app.atc = static_cast<uint16_t>(atc);
    app.masterKey = HexField(ac, "masterKey", w, DomesticTestMasterKey());
    if (app.masterKey.size() != 16)
        throw ScenarioError(w + ".masterKey: 16 bytes");
    app.spoilCryptogram = GetBool(ac, "spoilCryptogram", false, w);
    app.acRefuse = StatusField(ac, "refuse", w);
    // Checked at load time, so that a scenario lacking the PAN, the country or the sequence number
    // fails here with a message and not later during a transaction.
    if (app.Domestic() &&
        (app.pan.empty() || app.issuerCountry.size() != 2 || app.panSequence.empty())) {
        throw ScenarioError(w + ".iad: the domestic cryptogram needs 5A, 5F28 and 5F34 in the "
                                "records");
    }

    ParseOnline(app, a, where);

    // The AIP, AFL and records are settled by now. This call adds two records and may replace the
    // AFL, so a step that changes signed data must stay above it.
    if (a.contains("sda")) {
        RequireObject(a["sda"], where + ".sda");
        AddStaticAuthentication(app, a["sda"], where + ".sda", aflGiven);
    }
    if (a.contains("purse")) {
        app.purse = std::make_shared<EmvPurseApp>(RequireObject(a["purse"], where + ".purse"),
                                                  app.aid, where + ".purse");
    }
    return app;
}

// A directory record's entry: an application, a nested directory or raw data.
Bytes DirectoryEntry(const Json &e, const EmvProfile &card, const Json &ddfs,
                     const std::string &where)
{
    RequireObject(e, where);
    CheckKeys(e, {"app", "ddf", "raw", "label", "priority"}, where);
    Bytes value;
    // When several kinds are given, "raw" wins over "ddf" and "ddf" over "app". Raw bytes replace
    // only the contents; the 0x61 template is still put around them.
    if (e.contains("raw")) {
        value = ParseHexValue(e["raw"], where + ".raw");
    } else if (e.contains("ddf")) {
        std::string name = GetString(e, "ddf", "", where);
        if (!ddfs.contains(name))
            throw ScenarioError(where + ".ddf: no directory \"" + name + "\" in \"ddfs\"");
        value = Tlv(0x9D, TextBytes(name));
    } else if (e.contains("app")) {
        Bytes aid = ParseHexValue(e["app"], where + ".app");
        std::string label;
        int priority = -1;
        // Label and priority default to those of the card's application with this AID, the last
        // one if several share it. An AID that the card does not have is accepted too, so a
        // directory can list an absent application.
        for (const EmvApplication &a : card.applications) {
            if (a.aid == aid) {
                label = a.label;
                priority = a.priority;
            }
        }
        label = GetString(e, "label", label, where);
        if (e.contains("priority"))
            priority = ParseByteValue(e["priority"], where + ".priority");
        value = Tlv(0x4F, aid);
        // An explicit empty "label" in the entry therefore drops 0x50, even if the application has
        // a label.
        if (!label.empty()) {
            Bytes l = Tlv(0x50, TextBytes(label));
            value.insert(value.end(), l.begin(), l.end());
        }
        // A negative priority means none, and the 0x87 object is left out.
        if (priority >= 0) {
            Bytes p = Tlv(0x87, {static_cast<uint8_t>(priority)});
            value.insert(value.end(), p.begin(), p.end());
        }
    } else {
        throw ScenarioError(where + ": needs \"app\", \"ddf\" or \"raw\"");
    }
    return Tlv(0x61, value);
}

EmvDirectory ParseDirectory(const std::string &name, const Json &d, const EmvProfile &card,
                            const Json &ddfs, const std::string &where)
{
    EmvDirectory dir;
    dir.name = TextBytes(name);
    Json entries = Json::array();
    if (d.is_object()) {
        CheckKeys(d, {"sfi", "fci", "entries"}, where);
        dir.sfi = ParseSfi(GetInt(d, "sfi", 1, where), where + ".sfi");
        dir.fciExtra = HexField(d, "fci", where);
        if (d.contains("entries")) {
            entries = d["entries"];
            if (!entries.is_array())
                throw ScenarioError(where + ".entries: a list");
        }
    } else if (!d.is_boolean()) {
        throw ScenarioError(where + ": true or a directory object");
    }
    if (!d.is_object() || !d.contains("entries")) {
        // Without a list of its own the directory names each application in card order, one per
        // record. Only the AID is passed on, as DirectoryEntry looks up the label and priority. An
        // explicit empty list stays empty.
        for (const EmvApplication &a : card.applications)
            entries.push_back({{"app", ToHex(a.aid)}});
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        std::string w = where + ".entries[" + std::to_string(k) + "]";
        // An inner list puts several entries into one record: [A, [B, C]] makes two records, the
        // second with two 0x61 templates. A single entry is wrapped so that both cases share the
        // loop.
        Json group = entries[k].is_array() ? entries[k] : Json::array({entries[k]});
        Bytes record;
        for (size_t g = 0; g < group.size(); ++g) {
            Bytes entry =
                DirectoryEntry(group[g], card, ddfs,
                               entries[k].is_array() ? w + "[" + std::to_string(g) + "]" : w);
            record.insert(record.end(), entry.begin(), entry.end());
        }
        dir.records.push_back(record);
    }
    return dir;
}

} // namespace

// Applications are read before the directories, since directory entries take their defaults from
// them. The PSE, if there is one, comes first in the directory list.
EmvProfile ParseEmvProfile(const Json &definition, const std::string &where)
{
    CheckKeys(definition,
              {"model", "atr", "protocol", "blocked", "pin", "pinTries", "pinTryCounter", "pse",
               "ddfs", "applications"},
              where);
    EmvProfile card;
    card.atr = ParseHexValue(definition.value("atr", Json("3B021450")), where + ".atr");
    if (definition.contains("protocol")) {
        card.protocol = static_cast<int>(GetInt(definition, "protocol", 0, where));
        if (card.protocol != 0 && card.protocol != 1)
            throw ScenarioError(where + ".protocol: 0 or 1");
    }
    card.blocked = GetBool(definition, "blocked", false, where);
    card.pin = GetString(definition, "pin", card.pin, where);
    if (card.pin.size() < 4 || card.pin.size() > 12 ||
        card.pin.find_first_not_of("0123456789") != std::string::npos)
        throw ScenarioError(where + ".pin: 4 to 12 digits");
    card.pinTries = static_cast<int>(GetInt(definition, "pinTries", 3, where));
    if (card.pinTries < 0 || card.pinTries > 15)
        throw ScenarioError(where + ".pinTries: 0 to 15");
    card.pinTryCounterReadable = GetBool(definition, "pinTryCounter", true, where);

    const Json &apps = definition.value("applications", Json::array());
    if (!apps.is_array())
        throw ScenarioError(where + ".applications: a list");
    for (size_t i = 0; i < apps.size(); ++i) {
        std::string w = where + ".applications[" + std::to_string(i) + "]";
        card.applications.push_back(ParseApplication(RequireObject(apps[i], w), w));
    }

    const Json &ddfs = definition.value("ddfs", Json::object());
    RequireObject(ddfs, where + ".ddfs");
    // Both a missing "pse" and an explicit false give a card without the PSE; true gives one with
    // default contents.
    if (definition.contains("pse") && definition["pse"] != false) {
        card.directories.push_back(
            ParseDirectory(kPseName, definition["pse"], card, ddfs, where + ".pse"));
    }
    for (auto it = ddfs.begin(); it != ddfs.end(); ++it) {
        if (it.key() == "comment")
            continue;
        std::string w = where + ".ddfs." + it.key();
        // The name is limited to the 16 bytes of a DF name. The PSE's own name is refused because
        // that directory is described by "pse", and two directories would otherwise answer to it.
        if (it.key().empty() || it.key().size() > 16 || it.key() == kPseName)
            throw ScenarioError(w + ": a DDF name of 1 to 16 characters, not the PSE's");
        card.directories.push_back(ParseDirectory(it.key(), it.value(), card, ddfs, w));
    }
    return card;
}

// Walks the whole scenario depth first and appends to *out without clearing it. The pointers refer
// into value, so it must outlive them and stay unchanged; the loops use references for the same
// reason, as a copy would leave the pointers dangling.
void CollectEmvCards(const Json &value, std::vector<const Json *> *out)
{
    if (value.is_object()) {
        if (value.contains("model") && value["model"] == "emv") {
            out->push_back(&value);
            // A card is not searched any further, so a nested object with the same model inside it
            // is not collected.
            return;
        }
        for (const auto &item : value.items())
            CollectEmvCards(item.value(), out);
    } else if (value.is_array()) {
        for (const Json &item : value)
            CollectEmvCards(item, out);
    }
}

} // namespace padsim
