// emv_purse_app.cpp - the EMV card's purse application: its data, its
// commands and the checks of the MACs its SAM-secured commands carry.
#include "cards/emv_purse_app.h"

#include <map>

#include "schemes/domestic_scheme.h"
#include "cards/emv_profile.h"

namespace padsim
{

namespace
{

// Plays a stored-value purse inside a simulated EMV card. The constructor turns scenario settings
// into state; Command then routes an APDU to its handler, or returns nullopt for one the purse
// does not take. Reads and INTERNAL AUTHENTICATE are const, so UpdateRecord is the handler that
// moves the balance, the two counters and the log, and it does so only once the MAC and the
// amounts agree. Both MAC-based commands work on counter_ + 1, so a terminal has to follow the
// counter, which GET DATA returns, to compute a matching value. Keys are derived afresh for each
// command from a master key and the card's id.
constexpr uint8_t kModeAuthenticate = 0;
constexpr uint8_t kModeDebit = 2;
constexpr uint8_t kIsoDebitReference = 0x42;
// Compared with the low nibble of P2 in INTERNAL AUTHENTICATE: 0x98 picks the proprietary variant,
// any other 0x9k the ISO one.
constexpr uint8_t kProprietaryKeyNumber = 8;
// The SFI in P2 of UPDATE RECORD picks the key and padding: P2 0x1B is SFI 3, 0x2B is SFI 5.
constexpr int kIsoSfi = 3;
constexpr int kProprietarySfi = 5;
// 24 bytes of numeric fields and what lies between them, then 13 bytes copied to the log. With the
// MAC the command carries 45 bytes.
constexpr size_t kDebitDataSize = 37;
constexpr size_t kMacSize = 8;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, low-order bytes only: Number(41, 2) gives 00 29, and anything above count bytes is
// dropped without an error.
Bytes Number(uint32_t value, int count)
{
    Bytes out(static_cast<size_t>(count));
    for (int i = count - 1; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return out;
}

// Big-endian read without a bounds check: the caller must ensure at + count bytes exist, and count
// above 4 would lose the leading bytes.
uint32_t NumberOf(const Bytes &b, size_t at, size_t count)
{
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i)
        v = v << 8 | b[at + i];
    return v;
}

// Data filled with 0x80 and then 0x00 bytes to whole blocks.
Bytes FillWith80(Bytes data)
{
    // The 0x80 is added even to whole blocks, so 8 bytes of data become 16.
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    return data;
}

// The size check applies to configured values only. The fallback is returned as it is, which lets
// callers pass an empty one to detect a missing key.
Bytes Fixed(const Json &object, const char *key, size_t size, const Bytes &fallback,
            const std::string &where)
{
    if (!object.contains(key))
        return fallback;
    Bytes b = ParseHexValue(object[key], where + "." + key);
    if (b.size() != size)
        throw ScenarioError(where + "." + key + ": " + std::to_string(size) + " bytes");
    return b;
}

// Every primitive object of BER-TLV data, templates opened, by tag.
void CollectObjects(const Bytes &data, std::map<uint32_t, Bytes> *out)
{
    std::vector<std::pair<uint32_t, Bytes>> objects;
    if (!ParseTlv(data, &objects))
        return;
    for (const auto &o : objects) {
        // The constructed bit 0x20 sits in the first tag byte, so a two-byte tag is shifted down
        // first: 0xBF0C gives 0xBF and is opened, 0xDF5D gives 0xDF and is stored.
        uint8_t first = static_cast<uint8_t>(o.first > 0xFF ? o.first >> 8 : o.first);
        if (first & 0x20)
            CollectObjects(o.second, out);
        else
            out->emplace(o.first, o.second);
    }
}

} // namespace

// For a debit the profile byte is 0xE8 | 2 = 0xEA in the ISO variant and 0xE0 | 2 = 0xE2 in the
// proprietary one, which also replaces the reference by 0.
Bytes EmvPurseMasterKey(const PurseScheme &scheme, bool isoSam, uint8_t mode, uint8_t reference)
{
    uint8_t profile = static_cast<uint8_t>((isoSam ? 0xE8 : 0xE0) | mode);
    return scheme.MacMasterKey({profile, isoSam ? reference : uint8_t{0}});
}

EmvPurseApp::EmvPurseApp(const Json &p, const Bytes &aid, const std::string &where)
    : aid_(aid), scheme_(PurseScheme::FromScenario(p, where))
{
    CheckKeys(p,
              {"id",
               "currency",
               "exponent",
               "balance",
               "transactionCounter",
               "counter",
               "expiry",
               "expiryInE5",
               "effective",
               "name",
               "authenticate",
               "authTags",
               "authList",
               "e6",
               "record",
               "log",
               "selectStatus",
               "updateStatus",
               "certificate",
               "loseUpdateAnswer",
               "spoilCryptogram",
               "purseKey"},
              where);
    // CardKey reads aid_[0] and aid_[1] without checking again.
    if (aid_.size() < 2)
        throw ScenarioError(where + ": the purse needs an AID of 2 bytes at least");
    id_ = Fixed(p, "id", 10, Bytes{0x99, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF},
                where);
    currency_ = Fixed(p, "currency", 2, Bytes{0x09, 0x86}, where);
    exponent_ = Fixed(p, "exponent", 1, Bytes{0x02}, where);
    int64_t balance = GetInt(p, "balance", 10000, where);
    int64_t tc = GetInt(p, "transactionCounter", 41, where);
    int64_t counter = GetInt(p, "counter", 7, where);
    // Checked while still 64 bits wide, because the casts below would silently cut an oversized
    // value.
    if (balance < 0 || balance > 0xFFFFFFFF || tc < 0 || tc > 0xFFFF || counter < 0 ||
        counter > 0xFFFFFF)
        throw ScenarioError(where + ": balance 32 bits, transactionCounter 16, counter 24");
    balance_ = static_cast<uint32_t>(balance);
    transactionCounter_ = static_cast<uint16_t>(tc);
    counter_ = static_cast<uint32_t>(counter);
    expiry_ = Fixed(p, "expiry", 3, Bytes{0x30, 0x12, 0x31}, where);
    expiryInE5_ = GetBool(p, "expiryInE5", true, where);

    if (p.contains("authList")) {
        // Taken whole, flag byte included, whereas authTags gets its flag byte put in front below.
        authList_ = ParseHexValue(p["authList"], where + ".authList");
    } else {
        Bytes tags = p.contains("authTags") ? ParseHexValue(p["authTags"], where + ".authTags")
                                            : Bytes{0xDF, 0x5D, 0xC3, 0x5F, 0x32};
        uint8_t flags = GetBool(p, "authenticate", false, where) ? 0x80 : 0x00;
        // With the defaults this is 00 DF 5D C3 5F 32; "authenticate" turns the first byte into
        // 80.
        authList_ = Cat({{flags}, tags});
    }
    e6Overrides_ = p.value("e6", Json::object());
    RequireObject(e6Overrides_, where + ".e6");

    haveRecord_ = GetBool(p, "record", true, where);
    Bytes effective = Fixed(p, "effective", 3, Bytes{0x20, 0x01, 0x01}, where);
    if (p.contains("effective") && p["effective"].is_null())
        effective.clear();
    std::string name = GetString(p, "name", "CLIENTE DA CARTEIRA", where);
    if (!effective.empty())
        record_ = Tlv(0x5F25, effective);
    if (!name.empty())
        record_ = Cat({record_, Tlv(0x5F20, Bytes(name.begin(), name.end()))});

    if (p.contains("log")) {
        if (!p["log"].is_array())
            throw ScenarioError(where + ".log: a list of entries (hex), newest first");
        for (size_t i = 0; i < p["log"].size(); ++i)
            log_.push_back(ParseHexValue(p["log"][i], where + ".log[" + std::to_string(i) + "]"));
    }
    Bytes sw = Fixed(p, "selectStatus", 2, Bytes{0x90, 0x00}, where);
    selectStatus_ = static_cast<uint16_t>(sw[0] << 8 | sw[1]);
    // "updateStatus": "6982" refuses a well-MACed update with that status;
    // {"status": "6581", "carryOut": true} carries it out first.
    if (p.contains("updateStatus") && p["updateStatus"].is_object()) {
        const std::string w = where + ".updateStatus";
        CheckKeys(p["updateStatus"], {"status", "carryOut"}, w);
        // The empty fallback marks a missing "status", since a configured one must have 2 bytes.
        // UpdateRecord likewise reads an empty updateStatus_ as no status of its own.
        updateStatus_ = Fixed(p["updateStatus"], "status", 2, {}, w);
        if (updateStatus_.empty())
            throw ScenarioError(w + ": needs \"status\"");
        updateCarriedOut_ = GetBool(p["updateStatus"], "carryOut", false, w);
    } else if (p.contains("updateStatus")) {
        updateStatus_ = Fixed(p, "updateStatus", 2, {}, where);
    }
    certificate_ = GetString(p, "certificate", certificate_, where);
    if (certificate_ != "getResponse" && certificate_ != "direct" && certificate_ != "none")
        throw ScenarioError(where + ".certificate: \"getResponse\", \"direct\" or \"none\"");
    loseAnswer_ = GetString(p, "loseUpdateAnswer", "", where);
    if (!loseAnswer_.empty() && loseAnswer_ != "before" && loseAnswer_ != "after" &&
        loseAnswer_ != "afterThenMute")
        throw ScenarioError(where +
                            ".loseUpdateAnswer: \"before\", \"after\" or \"afterThenMute\"");
    spoilCryptogram_ = GetBool(p, "spoilCryptogram", false, where);
}

// Built from the current balance and counter at each call, so an answer after a debit shows the
// new values. Overrides change only what is presented here: UpdateRecord and GetData keep using
// the real members.
Bytes EmvPurseApp::PurseTemplate() const
{
    // The objects in their order; "e6" replaces a value or (null) drops it.
    std::vector<std::pair<uint32_t, Bytes>> objects = {
        {0x9F42, currency_},         {0x9F44, exponent_},
        {0xC3, Number(balance_, 4)}, {0x5F32, Number(transactionCounter_, 2)},
        {0xDF09, authList_},         {0x5F24, expiry_},
    };
    Bytes e6, e5;
    for (auto &o : objects) {
        std::string key = ToHex(TagBytes(o.first));
        if (e6Overrides_.contains(key)) {
            if (e6Overrides_[key].is_null())
                continue;
            o.second = ParseHexValue(e6Overrides_[key], "e6." + key);
        }
        Bytes tlv = Tlv(o.first, o.second);
        // The expiry is held back so that its E5 template comes last. If an override drops it, e5
        // stays empty and no E5 is written.
        if (o.first == 0x5F24 && expiryInE5_)
            e5 = tlv;
        else
            e6 = Cat({e6, tlv});
    }
    if (!e5.empty())
        e6 = Cat({e6, Tlv(0xE5, e5)});
    return e6;
}

Bytes EmvPurseApp::SelectAnswer() const
{
    Bytes fci = Tlv(0x6F, Cat({Tlv(0x84, aid_), Tlv(0xA5, Tlv(0xBF0C, Tlv(0xDF5D, id_)))}));
    return Cat({fci, Tlv(0xE6, PurseTemplate())});
}

// Joins the values, without tags or lengths, in the order authList_ names them. They come from the
// SELECT answer itself, so "e6" overrides enter the cryptogram too and it matches what the
// terminal was shown. A listed tag the card does not hold adds nothing.
Bytes EmvPurseApp::ListedValues() const
{
    std::map<uint32_t, Bytes> objects;
    CollectObjects(SelectAnswer(), &objects);
    // CollectObjects keeps the first value found for a tag, so the SELECT answer wins over the
    // record.
    if (haveRecord_)
        CollectObjects(record_, &objects);
    Bytes out;
    // Starts at 1 because byte 0 holds the flags.
    for (size_t i = 1; i < authList_.size(); ++i) {
        uint32_t tag = authList_[i];
        // Low five bits all set mean a second tag byte follows: DF 5D is read as one tag, C3
        // stands alone, 5F 32 is one tag again.
        if ((tag & 0x1F) == 0x1F && i + 1 < authList_.size())
            tag = tag << 8 | authList_[++i];
        auto it = objects.find(tag);
        if (it != objects.end())
            out = Cat({out, it->second});
    }
    return out;
}

// The ISO variant derives once, from the last 8 of the id's 10 bytes. The proprietary one first
// derives with a block of 3 id bytes and 2 AID bytes, so its key also depends on the application.
// The reference counts in the ISO variant only.
Bytes EmvPurseApp::CardKey(bool isoSam, uint8_t mode, uint8_t reference) const
{
    Bytes master = EmvPurseMasterKey(scheme_, isoSam, mode, reference);
    Bytes d(id_.begin() + 2, id_.end());
    if (isoSam)
        return DomesticDeriveStep(master, d);
    Bytes blockA{id_[0], id_[1], id_[2], static_cast<uint8_t>(aid_[0] & 0x0F), aid_[1], 0, 0, 0};
    return DomesticDeriveStep(DomesticDeriveStep(master, blockA), d);
}

// nullopt leaves the command to the caller, while a purse error is an answer with its own status.
// READ RECORD is claimed for SFI 1 and 4 only.
std::optional<EmvPurseAnswer> EmvPurseApp::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                                   const Bytes &data, bool hasData)
{
    // Comes before the routing, so a mute card loses the answer to every command, even one that is
    // not the purse's.
    if (mute_)
        return EmvPurseAnswer{{}, 0, false, true};
    if (cla == 0x00 && ins == 0xCA)
        return GetData(p1, p2, hasData);
    if (cla == 0x00 && ins == 0xB2 && ((p2 >> 3) == 1 || (p2 >> 3) == 4))
        return ReadRecord(p1, p2);
    if (cla == 0x00 && ins == 0x88)
        return InternalAuthenticate(p1, p2, data);
    if (cla == 0xA4 && ins == 0xDC)
        return UpdateRecord(p1, p2, data);
    return std::nullopt;
}

EmvPurseAnswer EmvPurseApp::GetData(uint8_t p1, uint8_t p2, bool hasData) const
{
    if (hasData)
        return {{}, 0x6A86};
    switch (p1 << 8 | p2) {
    case 0x00CF:
        return {Number(counter_, 3)};
    case 0x0118:
    case 0x0128:
        return {Tlv(0xE5, Cat({Tlv(0xC4, Number(balance_, 4)), Tlv(0x5F24, expiry_)}))};
    case 0x0108:
        return {Tlv(0xCA, {static_cast<uint8_t>(log_.size())})};
    default:
        return {{}, 0x6A88};
    }
}

EmvPurseAnswer EmvPurseApp::ReadRecord(uint8_t p1, uint8_t p2) const
{
    if ((p2 & 0x07) != 0x04)
        return {{}, 0x6A86};
    if ((p2 >> 3) == 4) {
        if (!haveRecord_ || p1 != 1)
            return {{}, 0x6A83};
        return {Tlv(0x70, record_)};
    }
    // Record 1 is the newest entry, as log_ is filled at the front; the numbers of older entries
    // shift with each debit.
    if (p1 < 1 || p1 > log_.size())
        return {{}, 0x6A83};
    return {log_[p1 - 1u]};
}

EmvPurseAnswer EmvPurseApp::InternalAuthenticate(uint8_t p1, uint8_t p2, const Bytes &data) const
{
    if (p1 != 0x00 || (p2 & 0xF0) != 0x90)
        return {{}, 0x6A86};
    if (data.size() != 8)
        return {{}, 0x6700};
    const uint8_t k = p2 & 0x0F;
    const bool iso = k != kProprietaryKeyNumber;
    Bytes header{0x00, 0x88, 0x00, p2, 0x08};
    // The next counter value is used but not stored, so the same challenge gives the same
    // cryptogram until a debit is carried out.
    Bytes input = Cat({header, Number((counter_ + 1) & 0xFFFFFF, 3)});
    Bytes cryptogram;
    if (iso) {
        // P2 0x91 gives reference 0x41.
        Bytes key = CardKey(true, kModeAuthenticate, static_cast<uint8_t>(0x40 + k));
        cryptogram = PurseMac(key, data, Cat({input, ListedValues()}));
    } else {
        Bytes key = CardKey(false, kModeAuthenticate, 0);
        cryptogram = RetailMac(key, Bytes(8, 0x00), FillWith80(Cat({input, data, ListedValues()})));
    }
    // Must precede the spoiling below, which writes to byte 7.
    if (cryptogram.size() != kMacSize)
        return {{}, 0x6F00};
    if (spoilCryptogram_)
        cryptogram[7] ^= 0x01;
    return {Tlv(0x80, cryptogram)};
}

// Checks run from format to MAC to amounts, and nothing in the purse's balance, counters or log
// changes before the last has passed.
EmvPurseAnswer EmvPurseApp::UpdateRecord(uint8_t p1, uint8_t p2, const Bytes &data)
{
    const int sfi = p2 >> 3;
    if (p1 != 0x00 || (p2 & 0x07) != 0x03)
        return {{}, 0x6A86};
    if (sfi != kIsoSfi && sfi != kProprietarySfi)
        return {{}, 0x6A82};
    if (data.size() != kDebitDataSize + kMacSize)
        return {{}, 0x6700};
    // Placed after the length check, so a malformed command does not use up the loss. It is
    // cleared so that a repeat of the command is handled normally.
    if (loseAnswer_ == "before") {
        loseAnswer_.clear();
        return {{}, 0, false, true};
    }

    // The MAC covers the header, the counter the card expects next and the
    // debit data.
    const bool iso = sfi == kIsoSfi;
    Bytes debit(data.begin(), data.begin() + static_cast<long>(kDebitDataSize));
    Bytes mac(data.end() - static_cast<long>(kMacSize), data.end());
    Bytes input = Cat({{0xA4, 0xDC, p1, p2, static_cast<uint8_t>(data.size())},
                       Number((counter_ + 1) & 0xFFFFFF, 3),
                       debit});
    // The debit reference matters for the ISO key only; EmvPurseMasterKey drops it for the other.
    Bytes key = CardKey(iso, kModeDebit, kIsoDebitReference);
    Bytes expected = iso ? RetailMac(key, Bytes(8, 0x00), PadToBlocks(input))
                         : RetailMac(key, Bytes(8, 0x00), FillWith80(input));
    if (expected != mac)
        return {{}, 0x6982};
    const bool ownStatus = !updateStatus_.empty();
    const uint16_t status =
        ownStatus ? static_cast<uint16_t>(updateStatus_[0] << 8 | updateStatus_[1]) : 0;
    // Comes after the MAC check, so a wrong MAC still gets 6982. With carryOut the amount checks
    // below also apply first, and their errors take precedence over the configured status.
    if (ownStatus && !updateCarriedOut_)
        return {{}, status};

    const uint32_t amount = NumberOf(debit, 0, 4);
    const uint16_t tc = static_cast<uint16_t>(NumberOf(debit, 4, 2));
    const uint32_t after = NumberOf(debit, 20, 4);
    // Must come before the subtraction below, which would wrap around for an amount above the
    // balance.
    if (amount > balance_)
        return {{}, 0x9602};
    if (after != balance_ - amount)
        return {{}, 0x9603};
    // With the default 10000 and 41, a debit of 250 must carry 250 at offsets 0 and 16, 42 at
    // offset 4 and 9750 at offset 20. The cast lets the counter go from 65535 to 0.
    if (tc != static_cast<uint16_t>(transactionCounter_ + 1) || NumberOf(debit, 16, 4) != amount)
        return {{}, 0x6A80};

    balance_ = after;
    transactionCounter_ = tc;
    // Moving the counter makes the MAC just accepted stale: the same command sent again is checked
    // against the next value and refused.
    counter_ = (counter_ + 1) & 0xFFFFFF;
    // The log entry: number, type 3, amount, balance, then the 15 digits
    // of the terminal's number, its caller code and the packed date-time
    // (the nibble between the digits and the caller code is 0).
    Bytes tail(debit.begin() + 24, debit.end());
    // 15 digits fill seven and a half bytes, so the spare nibble is the low half of byte 7.
    tail[7] &= 0xF0;
    log_.push_front(Cat({Number(tc, 2), {0x03}, Number(amount, 4), Number(after, 4), tail}));

    // The debit stands although its answer is lost; a terminal can find out from the balance, the
    // counters or the log, unless the card goes mute.
    if (loseAnswer_ == "after" || loseAnswer_ == "afterThenMute") {
        mute_ = loseAnswer_ == "afterThenMute";
        loseAnswer_.clear();
        return {{}, 0, false, true};
    }
    if (ownStatus)
        return {{}, status};
    if (certificate_ == "none")
        return {{}, 0x9000, true};
    // Made with the key that checked the command, but over the debit data alone, without header or
    // counter, and padded by PadToBlocks in both variants.
    Bytes certificate = RetailMac(key, Bytes(8, 0x00), PadToBlocks(debit));
    return {Cat({Number(tc, 2), certificate}), 0x9000, certificate_ == "direct"};
}

} // namespace padsim
