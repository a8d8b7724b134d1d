// purse_card.cpp - the purse card model: scenario reading, the file tree
// with its FCIs, the plain commands of class 0xA0, the card authentication
// and the secured commands with their MAC check.
#include "cards/purse_card.h"

#include <algorithm>

#include <openssl/rand.h>

#include "schemes/pinblock.h"

namespace padsim
{

namespace
{

constexpr uint8_t kClass = 0xA0;
constexpr uint16_t kSwInvalidated = 0x6284;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwSecurity = 0x6982; // MAC or authentication data refused
constexpr size_t kMacSize = 8;
// The MAC input: header (4), plain Lc, the 24-bit counter, then the data.
constexpr size_t kMacInputHead = 8;
// Card keys a SET KEY may name: the bits of the key file's bitmap.
constexpr uint8_t kCardKeys = 8;
// The identification file's track text lies in its first 79 bytes.
constexpr size_t kTrackTextMax = 79;
constexpr size_t kFciSize = 32;
// A transparent file's FCI byte 4 counts its contents and this header.
constexpr size_t kFciHeader = 19;
// FCI types of the purse's files.
constexpr uint8_t kPurseFileType = 0xC8;
constexpr uint8_t kValueFileType = 0xC4;
constexpr uint8_t kRecordFileType = 0xCA;
// The MAC input's counter of INVALIDATE.
constexpr uint32_t kInvalidateCounter = 0x6E5200;
// Debit block: amount (3), check byte, transaction number (3), five 0x00.
constexpr size_t kDebitBlockSize = 12;
constexpr uint16_t kSwStaleNumber = 0x6984; // not the transaction number after the last
// A value file's plain contents, unless the scenario gives them.
constexpr size_t kValueDataSize = 24;
// Value file FCI: access byte, expiry word, balance.
constexpr size_t kValueAccess = 11;
constexpr size_t kValueExpiry = 20;
constexpr size_t kValueBalance = 22;
// Purse file FCI: the last transaction number.
constexpr size_t kPurseLastNumber = 28;
// Access byte bits 6-3 of a value file that may be debited.
constexpr uint8_t kDebitAccess = 0x10;

uint32_t Be24(const uint8_t *b)
{
    return static_cast<uint32_t>(b[0] << 16 | b[1] << 8 | b[2]);
}

void PutBe24(uint8_t *b, uint32_t v)
{
    b[0] = static_cast<uint8_t>(v >> 16);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v);
}

uint16_t ParseFileId(const Json &value, const std::string &where)
{
    Bytes id = ParseHexValue(value, where);
    if (id.size() != 2)
        throw ScenarioError(where + ": a file identifier is 2 bytes in hex");
    return static_cast<uint16_t>(id[0] << 8 | id[1]);
}

// Two BCD digits a byte, high nibble first; false for a non-digit.
bool PackDigits(const std::string &digits, Bytes *out)
{
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!isdigit(static_cast<unsigned char>(digits[i])) ||
            !isdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        out->push_back(static_cast<uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
    }
    return true;
}

// An "expiry" YYMMDD (default 991231) as the FCI's expiry word at bytes
// 20-21: year bits 15-9, month 8-5, day 4-0.
void PutExpiryWord(const Json &def, const std::string &where, Bytes *fci)
{
    std::string expiry = GetString(def, "expiry", "991231", where);
    Bytes ymd;
    if (expiry.size() != 6 || !PackDigits(expiry, &ymd))
        throw ScenarioError(where + ".expiry: expected YYMMDD");
    int year = std::stoi(expiry.substr(0, 2)), month = std::stoi(expiry.substr(2, 2)),
        day = std::stoi(expiry.substr(4, 2));
    uint16_t word = static_cast<uint16_t>(year << 9 | month << 5 | day);
    (*fci)[20] = static_cast<uint8_t>(word >> 8);
    (*fci)[21] = static_cast<uint8_t>(word);
}

// The purse fields of a purse file's FCI: expiry word (bytes 20-21), the
// currency digits (25-26) and the last transaction number (28-30).
void PutPurseFields(const Json &purse, const std::string &where, Bytes *fci)
{
    RequireObject(purse, where);
    CheckKeys(purse, {"expiry", "currency", "transactionNumber"}, where);
    PutExpiryWord(purse, where, fci);
    Bytes currency;
    std::string digits = GetString(purse, "currency", "9862", where);
    if (digits.size() != 4 || !PackDigits(digits, &currency))
        throw ScenarioError(where + ".currency: expected 4 digits");
    (*fci)[25] = currency[0];
    (*fci)[26] = currency[1];
    int64_t number = GetInt(purse, "transactionNumber", 0, where);
    if (number < 0 || number > 0xFFFFFF)
        throw ScenarioError(where + ".transactionNumber: 0 to 16777215");
    (*fci)[28] = static_cast<uint8_t>(number >> 16);
    (*fci)[29] = static_cast<uint8_t>(number >> 8);
    (*fci)[30] = static_cast<uint8_t>(number);
}

// A value file's FCI fields: the access byte (11) from "access", or bits
// 6-3 0010 with "pin" (bit 7) and "cardKey" (bits 2-0); the expiry word;
// the balance (22-24) when "balance" gives one, else the product's.
void PutValueFields(const Json &value, const std::string &where, PurseFile *f)
{
    RequireObject(value, where);
    CheckKeys(value, {"expiry", "access", "pin", "cardKey", "balance"}, where);
    int64_t cardKey = GetInt(value, "cardKey", 0, where);
    if (cardKey < 0 || cardKey > 7)
        throw ScenarioError(where + ".cardKey: 0 to 7");
    uint8_t access = static_cast<uint8_t>(kDebitAccess | cardKey);
    if (GetBool(value, "pin", false, where))
        access |= 0x80;
    if (value.contains("access"))
        access = ParseByteValue(value["access"], where + ".access");
    f->fci[kValueAccess] = access;
    PutExpiryWord(value, where, &f->fci);
    if (value.contains("balance")) {
        int64_t balance = GetInt(value, "balance", 0, where);
        if (balance < 0 || balance > 0xFFFFFF)
            throw ScenarioError(where + ".balance: 0 to 16777215");
        PutBe24(&f->fci[kValueBalance], static_cast<uint32_t>(balance));
        f->ownBalance = true;
    }
}

// "macKey": {"profile": "52", "key": 1} or a list of them.
std::vector<PurseKeyPair> ParseMacKeys(const Json &value, const std::string &where)
{
    std::vector<PurseKeyPair> keys;
    const bool list = value.is_array();
    const size_t n = list ? value.size() : 1;
    for (size_t i = 0; i < n; ++i) {
        const Json &k = list ? value[i] : value;
        std::string w = list ? where + "[" + std::to_string(i) + "]" : where;
        RequireObject(k, w);
        CheckKeys(k, {"profile", "key"}, w);
        if (!k.contains("profile") || !k.contains("key"))
            throw ScenarioError(w + ": needs \"profile\" and \"key\"");
        Bytes profile = ParseHexValue(k["profile"], w + ".profile");
        if (profile.size() != 1)
            throw ScenarioError(w + ".profile: one byte in hex");
        keys.push_back({profile[0], ParseByteValue(k["key"], w + ".key")});
    }
    if (keys.empty())
        throw ScenarioError(where + ": at least one key");
    return keys;
}

PurseFile ParseFile(const Json &def, const std::string &where);

std::vector<PurseFile> ParseFiles(const Json &files, const std::string &where)
{
    if (!files.is_array())
        throw ScenarioError(where + ": expected an array of files");
    std::vector<PurseFile> out;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string w = where + "[" + std::to_string(i) + "]";
        out.push_back(ParseFile(files[i], w));
        for (size_t j = 0; j + 1 < out.size(); ++j)
            if (out[j].id == out.back().id)
                throw ScenarioError(w + ".id: the directory already has this file");
    }
    return out;
}

PurseFile ParseFile(const Json &def, const std::string &where)
{
    RequireObject(def, where);
    CheckKeys(def,
              {"id", "files", "text", "data", "records", "fci", "fciType", "cardPin", "pinRequired",
               "purse", "invalidated", "macKey", "value", "keyBitmap", "recordSize", "maxRecords"},
              where);
    if (!def.contains("id"))
        throw ScenarioError(where + ": needs \"id\"");
    PurseFile f;
    f.id = ParseFileId(def["id"], where + ".id");
    int kinds = def.contains("files") + (def.contains("data") || def.contains("text")) +
                def.contains("records");
    if (kinds > 1)
        throw ScenarioError(where + ": a file has \"files\", \"data\"/\"text\" or \"records\"");
    if (def.contains("value") && (def.contains("files") || def.contains("records")))
        throw ScenarioError(where + ".value: a value file is a transparent file");
    uint8_t type = 0xCC;
    if (def.contains("files")) {
        f.directory = true;
        f.children = ParseFiles(def["files"], where + ".files");
        type = 0x38;
    }
    if (def.contains("text")) {
        if (!def["text"].is_string())
            throw ScenarioError(where + ".text: expected a string");
        const std::string text = def["text"].get<std::string>();
        f.data.assign(text.begin(), text.end());
    }
    if (def.contains("data")) {
        Bytes tail = ParseHexValue(def["data"], where + ".data");
        f.data.insert(f.data.end(), tail.begin(), tail.end());
    }
    if (def.contains("records")) {
        const Json &records = def["records"];
        if (!records.is_array())
            throw ScenarioError(where + ".records: expected an array of hex records");
        for (size_t i = 0; i < records.size(); ++i)
            f.records.push_back(
                ParseHexValue(records[i], where + ".records[" + std::to_string(i) + "]"));
        f.recordFile = true;
        f.recordSize = f.records.empty() ? 0 : f.records[0].size();
        if (def.contains("recordSize")) {
            int64_t size = GetInt(def, "recordSize", 0, where);
            if (size < 1 || size > 255)
                throw ScenarioError(where + ".recordSize: 1 to 255");
            f.recordSize = static_cast<size_t>(size);
        }
        if (f.recordSize == 0)
            throw ScenarioError(where + ".recordSize: needed for a file without records");
        for (size_t i = 0; i < f.records.size(); ++i)
            if (f.records[i].size() != f.recordSize)
                throw ScenarioError(where + ".records[" + std::to_string(i) +
                                    "]: every record has the record size");
        int64_t most = GetInt(def, "maxRecords", std::max<int64_t>(1, f.records.size()), where);
        if (most < static_cast<int64_t>(std::max<size_t>(1, f.records.size())) || most > 255)
            throw ScenarioError(where + ".maxRecords: the records given to 255");
        f.maxRecords = static_cast<size_t>(most);
        type = kRecordFileType;
    } else if (def.contains("recordSize") || def.contains("maxRecords")) {
        throw ScenarioError(where + ": \"recordSize\" and \"maxRecords\" belong to \"records\"");
    }
    if (def.contains("value")) {
        f.value = true;
        if (f.data.empty())
            f.data.assign(kValueDataSize, 0x00);
        type = kValueFileType;
    }
    if (def.contains("purse"))
        type = 0xC8;
    if (def.contains("fciType"))
        type = ParseByteValue(def["fciType"], where + ".fciType");

    if (def.contains("fci")) {
        f.fci = ParseHexValue(def["fci"], where + ".fci");
        if (f.fci.size() > 253)
            throw ScenarioError(where + ".fci: at most 253 bytes");
        f.builtFci = false;
    } else {
        f.fci.assign(kFciSize, 0);
        f.fci[0] = type;
        f.fci[1] = static_cast<uint8_t>(f.id >> 8);
        f.fci[2] = static_cast<uint8_t>(f.id);
        if (f.recordFile) {
            f.fci[3] = static_cast<uint8_t>(f.recordSize);
            f.fci[4] = static_cast<uint8_t>(f.records.size());
        } else if (!f.directory) {
            f.fci[4] = static_cast<uint8_t>(std::min<size_t>(255, f.data.size() + kFciHeader));
        }
        if (GetBool(def, "pinRequired", false, where))
            f.fci[8] |= 0x80;
        if (GetBool(def, "cardPin", false, where))
            f.fci[19] |= 0x02;
        if (def.contains("purse"))
            PutPurseFields(def["purse"], where + ".purse", &f.fci);
        if (def.contains("value"))
            PutValueFields(def["value"], where + ".value", &f);
        if (def.contains("keyBitmap"))
            f.fci[8] = ParseByteValue(def["keyBitmap"], where + ".keyBitmap");
    }
    f.invalidated = GetBool(def, "invalidated", false, where);
    if (def.contains("macKey"))
        f.macKeys = ParseMacKeys(def["macKey"], where + ".macKey");
    return f;
}

PurseFile *Child(PurseFile &dir, uint16_t id)
{
    for (PurseFile &f : dir.children)
        if (f.id == id)
            return &f;
    return nullptr;
}

// The directory that holds target; null for the top level itself.
const PurseFile *ParentOf(const PurseFile &dir, const PurseFile *target)
{
    for (const PurseFile &f : dir.children) {
        if (&f == target)
            return &dir;
        if (const PurseFile *p = ParentOf(f, target))
            return p;
    }
    return nullptr;
}

const PurseFile *FindTransparent(const PurseFile &dir, uint16_t id)
{
    for (const PurseFile &f : dir.children) {
        if (f.id == id && !f.directory && !f.recordFile)
            return &f;
        if (const PurseFile *found = FindTransparent(f, id))
            return found;
    }
    return nullptr;
}

PurseFile *MutableParentOf(PurseFile &root, const PurseFile *target)
{
    return const_cast<PurseFile *>(ParentOf(root, target));
}

// The purse file of a product directory: its data start with the balance
// and its FCI holds the last transaction number. Null when there is none.
PurseFile *PurseFileIn(PurseFile &dir)
{
    for (PurseFile &f : dir.children)
        if (!f.directory && !f.recordFile && f.data.size() >= 3 &&
            f.fci.size() >= kPurseLastNumber + 3 && f.fci[0] == kPurseFileType)
            return &f;
    return nullptr;
}

bool HasBalanceField(const PurseFile &f)
{
    return f.value && f.fci.size() >= kValueBalance + 3;
}

// The value files of a directory show the balance in their built FCIs; at
// the start a value file keeps a balance of its own.
void ShowBalance(PurseFile &dir, uint32_t balance, bool start)
{
    for (PurseFile &f : dir.children)
        if (HasBalanceField(f) && f.builtFci && !(start && f.ownBalance))
            PutBe24(&f.fci[kValueBalance], balance);
}

void ShowBalances(PurseFile &dir)
{
    if (PurseFile *purse = PurseFileIn(dir))
        ShowBalance(dir, Be24(purse->data.data()), true);
    for (PurseFile &f : dir.children)
        if (f.directory)
            ShowBalances(f);
}

// FaultKind of a "lose" value.
bool ParseLoss(const std::string &text, int *kind)
{
    const char *names[] = {"answer", "command", "pulled"};
    for (int i = 0; i < 3; ++i)
        if (text == names[i]) {
            *kind = i;
            return true;
        }
    return false;
}

bool IsBcdInRange(uint8_t byte, int low, int high)
{
    if ((byte >> 4) > 9 || (byte & 0x0F) > 9)
        return false;
    int v = (byte >> 4) * 10 + (byte & 0x0F);
    return v >= low && v <= high;
}

// YYMMDDhhmmss as 6 BCD bytes, then two 0x00 bytes.
bool IsDateTimeBlock(const Bytes &d)
{
    return d.size() == 8 && IsBcdInRange(d[0], 0, 99) && IsBcdInRange(d[1], 1, 12) &&
           IsBcdInRange(d[2], 1, 31) && IsBcdInRange(d[3], 0, 23) && IsBcdInRange(d[4], 0, 59) &&
           IsBcdInRange(d[5], 0, 59) && d[6] == 0x00 && d[7] == 0x00;
}

} // namespace

void PurseCardState::ResetSession()
{
    levels.assign(1, &root);
    current = &root;
    recordPointer = 0;
    pinVerified = false;
    challenge.clear();
    cardKeySet = false;
    cardKeyNumber = 0;
    cardKeyChallenge.clear();
    certificateRequest.clear();
    pending.clear();
    lastDebit.clear();
    debited = nullptr;
    mute = false;
}

PurseFile *PurseCardState::CurrentDirectory() const
{
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        if ((*it)->directory)
            return *it;
    return levels.front();
}

PurseCard::PurseCard(const Json &definition, const std::string &where)
{
    RequireObject(definition, where);
    CheckKeys(definition,
              {"model", "atr", "cardStatus", "files", "pin", "pinControl", "pinTries", "purseKey",
               "fail"},
              where);
    Bytes status = {0x90, 0x00};
    if (definition.contains("cardStatus")) {
        status = ParseHexValue(definition["cardStatus"], where + ".cardStatus");
        if (status.size() != 2)
            throw ScenarioError(where + ".cardStatus: expected 2 bytes in hex");
    }
    // 3B, six historical bytes: category, two free bytes, the purse family
    // mark 3, then the card status word.
    state_.atr = {0x3B, 0x06, 0x81, 0x31, 0x00, 0x03, status[0], status[1]};
    if (definition.contains("atr")) {
        state_.atr = ParseHexValue(definition["atr"], where + ".atr");
        if (ProtocolFromAtr(state_.atr) < 0)
            throw ScenarioError(where + ".atr: the interface bytes run past its end");
    }
    state_.root.directory = true;
    if (definition.contains("files"))
        state_.root.children = ParseFiles(definition["files"], where + ".files");
    ShowBalances(state_.root);
    if (definition.contains("fail"))
        ParseFaults(definition["fail"], where + ".fail");
    state_.pin = GetString(definition, "pin", "", where);
    for (char c : state_.pin)
        if (!isdigit(static_cast<unsigned char>(c)))
            throw ScenarioError(where + ".pin: digits only");
    if (state_.pin.size() > 12 || (!state_.pin.empty() && state_.pin.size() < 4))
        throw ScenarioError(where + ".pin: 4 to 12 digits");
    state_.pinControl = static_cast<int>(GetInt(definition, "pinControl", 2, where));
    if (state_.pinControl < 0 || state_.pinControl > 15)
        throw ScenarioError(where + ".pinControl: 0 to 15");
    state_.pinTriesMax = static_cast<int>(GetInt(definition, "pinTries", 3, where));
    if (state_.pinTriesMax < 1 || state_.pinTriesMax > 15)
        throw ScenarioError(where + ".pinTries: 1 to 15");
    state_.pinTriesLeft = state_.pinTriesMax;
    state_.scheme = PurseScheme::FromScenario(definition, where);
    state_.ResetSession();

    Register(0xA4, Direction::kIn, [this](const Apdu &a) { return Select(a); });
    Register(0xC0, Direction::kOut, [this](const Apdu &a) { return GetResponse(a); });
    Register(0xB0, Direction::kOut, [this](const Apdu &a) { return ReadBinary(a); });
    Register(0xB2, Direction::kOut, [this](const Apdu &a) { return ReadRecord(a); });
    Register(0x84, Direction::kOut, [this](const Apdu &a) { return GetChallenge(a); });
    Register(0x20, Direction::kIn, [this](const Apdu &a) { return Verify(a); });
    Register(0x88, Direction::kIn, [this](const Apdu &a) { return InternalAuthenticate(a); });
    Register(0x86, Direction::kIn, [this](const Apdu &a) { return ExternalAuthenticate(a); });
    Register(0xE6, Direction::kNone, [this](const Apdu &a) { return SetKey(a); });
    RegisterSecured(0xD6, [this](const PurseSecuredCommand &c) { return UpdateBinary(c); });
    RegisterSecured(0xDC, [this](const PurseSecuredCommand &c) { return UpdateRecord(c); });
    RegisterSecured(0x04, [this](const PurseSecuredCommand &c) { return Invalidate(c); });
}

void PurseCard::Register(uint8_t ins, Direction direction, Handler handler)
{
    commands_[ins] = Entry{direction, std::move(handler)};
}

void PurseCard::RegisterSecured(uint8_t ins, SecuredHandler handler)
{
    secured_[ins] = std::move(handler);
    Register(ins, Direction::kIn, [this](const Apdu &a) { return Secured(a); });
}

// "fail": {"D6": {"lose": "answer", "skip": 0, "times": 1}, "86": "6982"}:
// by INS, an answer (any bytes, even none) in place of the card's, the
// command not carried out, or with "carryOut" carried out first; or
// "lose": "answer" (carried out, no answer), "command" (not carried out,
// no answer) or "pulled" (no answer, and none to any command until the
// next power-on; "carryOut": whether the card finished the command
// first). "skip" and "times" as for the SAMs.
void PurseCard::ParseFaults(const Json &fail, const std::string &where)
{
    RequireObject(fail, where);
    for (auto it = fail.begin(); it != fail.end(); ++it) {
        if (it.key() == "comment")
            continue;
        std::string w = where + "." + it.key();
        Bytes key;
        if (!ParseHex(it.key(), &key) || key.size() != 1)
            throw ScenarioError(w + ": the key is the INS in hex");
        Fault f;
        f.ins = key[0];
        const Json &v = it.value();
        if (v.is_string()) {
            f.answer = ParseHexValue(v, w);
        } else {
            CheckKeys(v, {"answer", "lose", "carryOut", "skip", "times"}, w);
            if (v.contains("answer") == v.contains("lose"))
                throw ScenarioError(w + ": needs \"answer\" or \"lose\"");
            f.carryOut = GetBool(v, "carryOut", false, w);
            if (v.contains("answer")) {
                f.answer = ParseHexValue(v["answer"], w + ".answer");
            } else {
                int kind = 0;
                if (!ParseLoss(GetString(v, "lose", "", w), &kind))
                    throw ScenarioError(w + ".lose: answer, command or pulled");
                f.kind = static_cast<FaultKind>(kind + 1);
                if (v.contains("carryOut") && f.kind != FaultKind::kPulled)
                    throw ScenarioError(w + ".carryOut: with \"answer\" or \"lose\": \"pulled\"");
            }
            f.skip = GetInt(v, "skip", 0, w);
            f.times = GetInt(v, "times", 0, w);
            if (f.skip < 0 || f.times < 0)
                throw ScenarioError(w + ": \"skip\" and \"times\" are 0 or more");
        }
        faults_.push_back(std::move(f));
    }
}

const PurseCard::Fault *PurseCard::FaultFor(uint8_t ins)
{
    for (Fault &f : faults_) {
        if (f.ins != ins)
            continue;
        if (++f.seen <= f.skip || (f.times > 0 && f.used >= f.times))
            continue;
        ++f.used;
        return &f;
    }
    return nullptr;
}

// An empty answer is no answer at all (the reader finds the card mute),
// unless the fault knob gives it as the answer.
Bytes PurseCard::Exchange(const Bytes &c)
{
    answeredEmpty_ = false;
    if (state_.mute)
        return {};
    const Fault *f = c.size() >= 2 && c[0] == kClass ? FaultFor(c[1]) : nullptr;
    if (!f)
        return Handle(c);
    switch (f->kind) {
    case FaultKind::kAnswer:
        if (f->carryOut)
            Handle(c);
        state_.pending.clear();
        answeredEmpty_ = f->answer.empty();
        return f->answer;
    case FaultKind::kAnswerLost:
        Handle(c);
        return {};
    case FaultKind::kCommandLost:
        return {};
    case FaultKind::kPulled:
        if (f->carryOut)
            Handle(c);
        state_.mute = true;
        return {};
    }
    return {};
}

Bytes PurseCard::Handle(const Bytes &c)
{
    Bytes pending;
    pending.swap(state_.pending); // only the next command may fetch it
    if (c.size() < 4)
        return Sw(kSwWrongLength);
    if (c[0] != kClass)
        return Sw(kSwUnknownClass);
    auto it = commands_.find(c[1]);
    if (it == commands_.end())
        return Sw(kSwUnknownIns);
    Apdu a;
    a.cla = c[0];
    a.ins = c[1];
    a.p1 = c[2];
    a.p2 = c[3];
    size_t p3 = c.size() > 4 ? c[4] : 0;
    switch (it->second.direction) {
    case Direction::kNone:
        if (c.size() > 5 || p3 != 0)
            return Sw(kSwWrongLength);
        break;
    case Direction::kIn:
        if (c.size() != 5 + p3 && !(c.size() == 4 && p3 == 0))
            return Sw(kSwWrongLength);
        if (c.size() > 5)
            a.data.assign(c.begin() + 5, c.end());
        break;
    case Direction::kOut:
        if (c.size() != 5)
            return Sw(kSwWrongLength);
        a.le = p3 == 0 ? 256 : static_cast<int>(p3);
        break;
    }
    if (a.ins == 0xC0)
        state_.pending = std::move(pending);
    return it->second.handler(a);
}

// P1 P2 03 00: back to the parent level. 00 F1: a file of the current
// level. 01 F1 and 02 F1: a file of the current directory (the selected
// file when it is one, else the current level), entered as a new level.
Bytes PurseCard::Select(const Apdu &a)
{
    PurseFile *found = nullptr;
    if (a.p1 == 0x03 && a.p2 == 0x00) {
        if (!a.data.empty())
            return Sw(kSwWrongLength);
        if (state_.levels.size() > 1)
            state_.levels.pop_back();
        found = state_.levels.back();
    } else {
        if (a.p2 != 0xF1 || a.p1 > 0x02)
            return Sw(kSwWrongParameters);
        if (a.data.size() != 2)
            return Sw(kSwWrongLength);
        uint16_t id = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
        // An entered file that is no directory counts as a level (the
        // terminal's depth counts it too), but files are looked up in the
        // innermost directory.
        PurseFile *dir = state_.CurrentDirectory();
        if (a.p1 != 0x00 && state_.current->directory)
            dir = state_.current;
        found = Child(*dir, id);
        if (!found)
            return Sw(kSwFileNotFound);
        if (a.p1 != 0x00)
            state_.levels.push_back(found);
    }
    state_.current = found;
    state_.recordPointer = 0;
    state_.pending = {0x85, static_cast<uint8_t>(found->fci.size())};
    state_.pending.insert(state_.pending.end(), found->fci.begin(), found->fci.end());
    if (found->invalidated)
        return Sw(kSwInvalidated);
    return Sw(static_cast<uint16_t>(0x6100 | state_.pending.size()));
}

Bytes PurseCard::GetResponse(const Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(kSwWrongParameters);
    if (state_.pending.empty())
        return Sw(kSwNotAllowed);
    if (static_cast<size_t>(a.le) != state_.pending.size())
        return Sw(kSwWrongLength);
    Bytes answer;
    answer.swap(state_.pending);
    return WithSw(std::move(answer), kSwOk);
}

// A value file after a debit and EXTERNAL AUTHENTICATE gives its
// certificate contents instead of its own.
Bytes PurseCard::ReadBinary(const Apdu &a)
{
    const PurseFile *f = state_.current;
    if (f->directory || f->recordFile)
        return Sw(kSwNoCurrentFile);
    const Bytes certificate = CertificateContents(*f);
    const Bytes &contents = certificate.empty() ? f->data : certificate;
    size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
    if (offset > contents.size())
        return Sw(kSwWrongOffset);
    if (offset + static_cast<size_t>(a.le) > contents.size())
        return Sw(kSwWrongLength);
    Bytes out(contents.begin() + static_cast<long>(offset),
              contents.begin() + static_cast<long>(offset) + a.le);
    return WithSw(std::move(out), kSwOk);
}

// The date-time block, then C1 = MAC(K, IV 0, the debit block) and
// C2 = MAC(K, IV C1, the date-time block), with K the card key 0 of the
// card authentication (Derive(A[0], card identifier)).
Bytes PurseCard::CertificateContents(const PurseFile &f) const
{
    const PurseFile *id = IdentificationFile();
    if (&f != state_.debited || state_.certificateRequest.empty() || !id)
        return {};
    Bytes identifier = PurseCardIdentifier(id->data);
    Bytes key = identifier.empty() ? Bytes() : state_.scheme.CardAuthKey(0, identifier);
    if (key.empty())
        return {};
    Bytes c1 = PurseMac(key, Bytes(8, 0x00), state_.lastDebit);
    Bytes c2 = PurseMac(key, c1, state_.certificateRequest);
    Bytes out = state_.certificateRequest;
    out.insert(out.end(), c1.begin(), c1.end());
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}

// P2 02: the next record; 04: record P1 (0: the current one); 05: the
// records from P1 to the last, one after the other.
Bytes PurseCard::ReadRecord(const Apdu &a)
{
    const PurseFile *f = state_.current;
    if (f->directory || !f->recordFile)
        return Sw(kSwNoCurrentFile);
    int count = static_cast<int>(f->records.size());
    int first = 0, last = 0;
    switch (a.p2) {
    case 0x02:
        first = last = state_.recordPointer + 1;
        break;
    case 0x04:
        first = last = a.p1 == 0 ? state_.recordPointer : a.p1;
        break;
    case 0x05:
        first = a.p1;
        last = count;
        break;
    default:
        return Sw(kSwWrongParameters);
    }
    if (first < 1 || first > count || last > count)
        return Sw(kSwRecordNotFound);
    Bytes out;
    for (int n = first; n <= last; ++n)
        out.insert(out.end(), f->records[n - 1].begin(), f->records[n - 1].end());
    // Records P1 to the last may be asked for in part: the first Le bytes.
    if (a.p2 == 0x05 && static_cast<size_t>(a.le) < out.size())
        out.resize(static_cast<size_t>(a.le));
    if (static_cast<size_t>(a.le) != out.size())
        return Sw(kSwWrongLength);
    state_.recordPointer = last;
    return WithSw(std::move(out), kSwOk);
}

Bytes PurseCard::GetChallenge(const Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(kSwWrongParameters);
    if (a.le != 8)
        return Sw(kSwWrongLength);
    Bytes challenge(8);
    if (RAND_bytes(challenge.data(), 8) != 1)
        return Sw(0x6F00);
    state_.challenge = challenge;
    return WithSw(std::move(challenge), kSwOk);
}

// VERIFY 00 01 with the 8 bytes of PIN data the PIN pad builds for the
// card's control byte: 90 00, 63 0n with n tries left, 63 00 once blocked.
Bytes PurseCard::Verify(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x01)
        return Sw(kSwWrongParameters);
    if (a.data.size() != 8)
        return Sw(kSwWrongLength);
    if (state_.pin.empty())
        return Sw(kSwNotAllowed);
    if (state_.pinTriesLeft == 0)
        return Sw(kSwVerifyFailed);
    if (a.data == OfflinePinData(state_.pin, state_.pinControl)) {
        state_.pinTriesLeft = state_.pinTriesMax;
        state_.pinVerified = true;
        return Sw(kSwOk);
    }
    state_.pinVerified = false;
    --state_.pinTriesLeft;
    return Sw(static_cast<uint16_t>(kSwVerifyFailed | state_.pinTriesLeft));
}

const PurseFile *PurseCard::IdentificationFile() const
{
    return FindTransparent(state_.root, kPurseIdentificationFile);
}

// The track text (the first 79 bytes without '%', up to '?'), past a
// format code, up to the field separator.
std::string PurseCard::Pan() const
{
    const PurseFile *f = IdentificationFile();
    if (!f)
        return "";
    std::string text;
    for (size_t i = 0; i < f->data.size() && i < kTrackTextMax; ++i) {
        char c = static_cast<char>(f->data[i]);
        if (c == '?' || c == '\0')
            break;
        if (c != '%')
            text.push_back(c);
    }
    size_t from = !text.empty() && static_cast<unsigned char>(text[0]) > '9' ? 1 : 0;
    size_t end = text.find_first_of("^>", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// INTERNAL AUTHENTICATE 00 n 0A, challenge, 2-byte value: the card's
// cryptogram under card key n waits for GET RESPONSE in template 0x85.
Bytes PurseCard::InternalAuthenticate(const Apdu &a)
{
    if (a.p1 != 0x00)
        return Sw(kSwWrongParameters);
    if (a.data.size() != 10)
        return Sw(kSwWrongLength);
    const PurseFile *f = IdentificationFile();
    Bytes id = f ? PurseCardIdentifier(f->data) : Bytes();
    Bytes key = id.empty() ? Bytes() : state_.scheme.CardAuthKey(a.p2, id);
    if (key.empty())
        return Sw(kSwKeyNotFound);
    Bytes challenge(a.data.begin(), a.data.begin() + 8);
    Bytes cryptogram = PurseMac(key, challenge, Bytes(f->data.begin(), f->data.begin() + 8));
    state_.pending = {0x85, static_cast<uint8_t>(cryptogram.size())};
    state_.pending.insert(state_.pending.end(), cryptogram.begin(), cryptogram.end());
    return Sw(static_cast<uint16_t>(0x6100 | state_.pending.size()));
}

// EXTERNAL AUTHENTICATE with the terminal's date and time (YYMMDDhhmmss in
// BCD, then 00 00), which the card keeps for its certificate; anything else
// is refused.
Bytes PurseCard::ExternalAuthenticate(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    if (a.data.size() != 8)
        return Sw(kSwWrongLength);
    if (!IsDateTimeBlock(a.data))
        return Sw(kSwSecurity);
    state_.certificateRequest = a.data;
    return Sw(kSwOk);
}

// SET KEY 00 n: card key n for the next secured command, with the last
// challenge as c1.
Bytes PurseCard::SetKey(const Apdu &a)
{
    if (a.p1 != 0x00)
        return Sw(kSwWrongParameters);
    if (a.p2 >= kCardKeys)
        return Sw(kSwKeyNotFound);
    if (state_.challenge.empty())
        return Sw(kSwNotAllowed);
    state_.cardKeySet = true;
    state_.cardKeyNumber = a.p2;
    state_.cardKeyChallenge.swap(state_.challenge);
    state_.challenge.clear();
    return Sw(kSwOk);
}

// Default keys: UPDATE BINARY (a debit) key 1 or 4 of the file's profile, or
// key 2 of profile 0x62; UPDATE RECORD (the log) key 2; INVALIDATE key 0.
std::vector<PurseKeyPair> PurseCard::MacKeysFor(uint8_t ins, const PurseFile &target) const
{
    if (!target.macKeys.empty())
        return target.macKeys;
    const uint8_t profile = static_cast<uint8_t>(target.id >> 8);
    switch (ins) {
    case 0xD6:
        return {{profile, 1}, {profile, 4}, {0x62, 2}};
    case 0xDC:
        return {{profile, 2}};
    default:
        return {{profile, 0}};
    }
}

// The secured layout: header, m, then the MAC input (header, plain Lc, the
// 24-bit counter, the data, 0x00 up to m - 8 bytes) and the 8-byte MAC.
Bytes PurseCard::Secured(const Apdu &a)
{
    PurseCardState &s = state_;
    Bytes c2, c1;
    c2.swap(s.challenge);
    if (s.cardKeySet)
        c1.swap(s.cardKeyChallenge);
    s.cardKeySet = false;
    s.cardKeyChallenge.clear();
    if (c2.empty())
        return Sw(kSwNotAllowed);

    const Bytes &d = a.data;
    if (d.size() < kMacInputHead + kMacSize)
        return Sw(kSwWrongLength);
    const size_t lc = d[4];
    if (d.size() != (lc + kMacInputHead + kMacSize + 7) / 8 * 8)
        return Sw(kSwWrongLength);
    const size_t inputLength = d.size() - kMacSize;
    if (d[0] != a.cla || d[1] != a.ins || d[2] != a.p1 || d[3] != a.p2)
        return Sw(kSwWrongData);
    if (std::any_of(d.begin() + static_cast<long>(kMacInputHead + lc),
                    d.begin() + static_cast<long>(inputLength), [](uint8_t b) { return b != 0; }))
        return Sw(kSwWrongData);

    Bytes input(d.begin(), d.begin() + static_cast<long>(inputLength));
    Bytes mac(d.begin() + static_cast<long>(inputLength), d.end());
    PurseFile *target = s.current;
    const PurseFile *parent = ParentOf(s.root, target);
    Bytes identity = PurseIdentityBlock(parent ? parent->id : 0, Pan());
    bool accepted = false;
    for (PurseKeyPair pair : MacKeysFor(a.ins, *target))
        accepted = accepted || PurseMac(s.scheme.SessionKey(pair, identity, c1), c2, input) == mac;
    if (!accepted)
        return Sw(kSwSecurity);

    PurseSecuredCommand c;
    c.ins = a.ins;
    c.p1 = a.p1;
    c.p2 = a.p2;
    c.counter = static_cast<uint32_t>(d[5] << 16 | d[6] << 8 | d[7]);
    c.data.assign(d.begin() + kMacInputHead, d.begin() + static_cast<long>(kMacInputHead + lc));
    c.target = target;
    return secured_.at(a.ins)(c);
}

// A file of FCI type 0xC4 takes only the counter 0xC4 and its FCI bytes
// 1-2; on a value file the data are a debit block.
Bytes PurseCard::UpdateBinary(const PurseSecuredCommand &c)
{
    PurseFile &f = *c.target;
    if (f.directory || f.recordFile)
        return Sw(kSwNoCurrentFile);
    if (f.fci.size() >= 3 && f.fci[0] == kValueFileType &&
        c.counter != (static_cast<uint32_t>(kValueFileType) << 16 | (Be24(f.fci.data()) & 0xFFFF)))
        return Sw(kSwSecurity);
    if (f.value)
        return Debit(c);
    size_t offset = static_cast<size_t>(c.p1 << 8 | c.p2);
    if (offset > f.data.size())
        return Sw(kSwWrongOffset);
    if (offset + c.data.size() > f.data.size())
        return Sw(kSwWrongLength);
    std::copy(c.data.begin(), c.data.end(), f.data.begin() + static_cast<long>(offset));
    return Sw(kSwOk);
}

// P2 02 (P1 0): the log's way, the new record becomes record 1 and, once
// the file holds its most, the oldest is dropped; P2 04: record P1 (0: the
// current one) is replaced. The record pointer goes back before the first
// record. A file of FCI type 0xCA takes only the counter 0xCA and its
// identifier.
Bytes PurseCard::UpdateRecord(const PurseSecuredCommand &c)
{
    PurseFile &f = *c.target;
    if (f.directory || !f.recordFile)
        return Sw(kSwNoCurrentFile);
    if (!f.fci.empty() && f.fci[0] == kRecordFileType &&
        c.counter != (static_cast<uint32_t>(kRecordFileType) << 16 | f.id))
        return Sw(kSwSecurity);
    if (c.data.size() != f.recordSize)
        return Sw(kSwWrongLength);
    const int count = static_cast<int>(f.records.size());
    if (c.p2 == 0x02 && c.p1 == 0x00) {
        if (f.records.size() >= f.maxRecords)
            f.records.pop_back();
        f.records.insert(f.records.begin(), c.data);
        if (f.builtFci && f.fci.size() > 4)
            f.fci[4] = static_cast<uint8_t>(f.records.size());
    } else if (c.p2 == 0x04) {
        int n = c.p1 == 0 ? state_.recordPointer : c.p1;
        if (n < 1 || n > count)
            return Sw(kSwRecordNotFound);
        f.records[n - 1] = c.data;
    } else {
        return Sw(kSwWrongParameters);
    }
    state_.recordPointer = 0;
    return Sw(kSwOk);
}

// The current file or directory answers its later SELECTs with 62 84.
Bytes PurseCard::Invalidate(const PurseSecuredCommand &c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return Sw(kSwWrongParameters);
    if (!c.data.empty())
        return Sw(kSwWrongLength);
    if (c.counter != kInvalidateCounter)
        return Sw(kSwSecurity);
    c.target->invalidated = true;
    return Sw(kSwOk);
}

// The debit block at offset 0: its check byte makes the XOR of the 12
// bytes 0 and its last five bytes are 0x00 (else 6A 80); the transaction
// number follows the purse file's last one (else 69 84); the amount is not
// above the product's balance (else 69 85). Then the balance of the purse
// file (data bytes 0-2) and of every value file of the product (FCI bytes
// 22-24) goes down by the amount, and the number becomes the last one.
Bytes PurseCard::Debit(const PurseSecuredCommand &c)
{
    PurseFile &f = *c.target;
    if (c.p1 != 0 || c.p2 != 0)
        return Sw(kSwWrongOffset);
    if (c.data.size() != kDebitBlockSize)
        return Sw(kSwWrongLength);
    uint8_t check = 0;
    for (uint8_t b : c.data)
        check ^= b;
    const uint32_t amount = Be24(&c.data[0]), number = Be24(&c.data[4]);
    if (check != 0 || amount == 0 ||
        std::any_of(c.data.begin() + 7, c.data.end(), [](uint8_t b) { return b != 0; }))
        return Sw(kSwWrongData);
    PurseFile *dir = MutableParentOf(state_.root, &f);
    PurseFile *purse = dir ? PurseFileIn(*dir) : nullptr;
    if (!purse && !HasBalanceField(f))
        return Sw(kSwNotAllowed);
    if (purse && number != ((Be24(&purse->fci[kPurseLastNumber]) + 1) & 0xFFFFFF))
        return Sw(kSwStaleNumber);
    const uint32_t balance = purse ? Be24(purse->data.data()) : Be24(&f.fci[kValueBalance]);
    if (amount > balance)
        return Sw(kSwNotAllowed);
    if (purse) {
        PutBe24(purse->data.data(), balance - amount);
        PutBe24(&purse->fci[kPurseLastNumber], number);
        ShowBalance(*dir, balance - amount, false);
    } else {
        PutBe24(&f.fci[kValueBalance], balance - amount);
    }
    state_.lastDebit = c.data;
    state_.debited = &f;
    state_.certificateRequest.clear();
    return Sw(kSwOk);
}

void RegisterPurseCard(std::map<std::string, CardFactory> &registry)
{
    registry["purseCard"] = [](const Json &definition, const std::string &where) {
        return std::make_shared<PurseCard>(definition, where);
    };
}

} // namespace padsim
