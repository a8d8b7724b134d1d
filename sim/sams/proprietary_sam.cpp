// proprietary_sam.cpp - the class 0x01 SAM: its files, key chain and
// cryptogram and MAC commands.
#include "sams/proprietary_sam.h"

#include "schemes/domestic_scheme.h"
#include "cards/emv_purse_app.h"

namespace padsim
{

namespace
{

// 12 historical bytes ("PADSIM-SAM", 01 00), T=0.
const Bytes kDefaultAtr = {0x3B, 0x6C, 0x00, 0x00, 0x50, 0x41, 0x44, 0x53,
                           0x49, 0x4D, 0x2D, 0x53, 0x41, 0x4D, 0x01, 0x00};

// These four identifiers pass the base's DF test (0x0000 or high byte 0x6F), so selecting one sets
// the key context as well as the current file.
constexpr uint16_t kDomesticDf = 0x6F62;
constexpr uint16_t kPurseProfileDf = 0x6F52;
constexpr uint16_t kMasterFile = 0x0000;
constexpr uint16_t kEmvPurseDf = 0x6F82;
constexpr uint8_t kPurseDerivation = 0x00;

uint16_t FileId(const std::string &text, const std::string &where)
{
    Bytes id;
    if (!ParseHex(text, &id) || id.size() != 2)
        throw ScenarioError(where + ": a file identifier is 4 hex digits");
    return static_cast<uint16_t>(id[0] << 8 | id[1]);
}

} // namespace

ProprietarySam::ProprietarySam(const Json &definition, const std::string &where)
    : SamBase(definition, where, kDefaultAtr)
{
    CheckKeys(definition, {"model", "atr", "masterKey", "purseKey", "files", "fail"}, where);
    // The master file, the purse profile DFs (0x6F62 also the domestic DF),
    // the key information EF (key 2 usable) and the serial number EF.
    SetFile(kMasterFile, {});
    SetFile(kPurseProfileDf, {});
    SetFile(kDomesticDf, {});
    SetFile(kEmvPurseDf, {});
    // The high bytes here are 0xC3 and 0xCC, so selecting one of these files changes the current
    // file but leaves the key context at the DF selected before.
    SetFile(0xC300, {0xC3, 0x90});
    SetFile(0xCC40, {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78});
    // Applied after the defaults, so an entry can replace a default file's contents, add a file,
    // or with null take a default away, after which selecting it answers 6A 82.
    if (definition.contains("files")) {
        const Json &files = RequireObject(definition["files"], where + ".files");
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (it.key() == "comment")
                continue;
            std::string w = where + ".files." + it.key();
            uint16_t id = FileId(it.key(), w);
            if (it.value().is_null())
                RemoveFile(id);
            else
                SetFile(id, ParseHexValue(it.value(), w));
        }
    }
    Bytes master = DomesticTestMasterKey();
    if (definition.contains("masterKey")) {
        master = ParseHexValue(definition["masterKey"], where + ".masterKey");
        if (master.size() != 16)
            throw ScenarioError(where + ".masterKey: 16 bytes");
    }
    // Stored under the domestic DF alone: a first derivation with P2 other than 0x00 under 0x0000
    // or 0x6F52 finds no master key here and answers 6A 88.
    masterKeys_[kDomesticDf] = master;
    purse_ = PurseScheme::FromScenario(definition, where);
    for (uint8_t mode : {0, 2})
        emvPurseKeys_[mode] = EmvPurseMasterKey(purse_, false, mode, 0);

    const uint8_t c = kProprietarySamClass;
    Register(c, 0xA4, Direction::kIn, [this](const Apdu &a) { return SelectFile(a); });
    Register(c, 0xA0, Direction::kOut, [this](const Apdu &a) { return ReadData(a); });
    Register(c, 0x86, Direction::kIn, [this](const Apdu &a) { return LoadBlock(a); });
    Register(c, 0xE8, Direction::kIn, [this](const Apdu &a) { return DeriveKey(a); });
    Register(c, 0x4E, Direction::kIn, [this](const Apdu &a) { return VerifyCryptogram(a); });
    Register(c, 0x54, Direction::kIn, [this](const Apdu &a) { return ComputeMac(a); });
    Register(c, 0x5A, Direction::kOut, [this](const Apdu &a) { return GetMac(a); });
    Register(c, 0xB0, Direction::kOut, [this](const Apdu &a) { return ReadBinary(a); });
}

// The result points into a map filled by the constructor, and DeriveKey copies the key at once.
// Under DF 0x6F82 key number 1 gives null, since the map holds modes 0 and 2.
const Bytes *ProprietarySam::MasterKey(uint16_t df, uint8_t keyNumber) const
{
    if (df == kEmvPurseDf) {
        auto emv = emvPurseKeys_.find(keyNumber);
        return emv == emvPurseKeys_.end() ? nullptr : &emv->second;
    }
    auto it = masterKeys_.find(df);
    return it == masterKeys_.end() ? nullptr : &it->second;
}

// df is an int so that -1, no DF selected, can be told from a real identifier. DF 0x6F52 with key
// number 3 asks for the MAC master key of {0x52, 3}.
Bytes ProprietarySam::PurseMasterKey(int df, uint8_t keyNumber) const
{
    if (df < 0 || df == kMasterFile)
        return purse_.AuthMasterKey(keyNumber);
    if ((df >> 8) == 0x6F)
        return purse_.MacMasterKey({static_cast<uint8_t>(df & 0xFF), keyNumber});
    return {};
}

Bytes ProprietarySam::SelectFile(const Apdu &a)
{
    if (a.data.size() != 1 && a.data.size() != 2)
        return Sw(kSwWrongLength);
    if (a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    uint16_t id = static_cast<uint16_t>(a.data[0] << 8 | (a.data.size() == 2 ? a.data[1] : 0));
    return Sw(Select(id) ? kSwOk : kSwFileNotFound);
}

Bytes ProprietarySam::ReadData(const Apdu &a)
{
    if (a.p1 != 0x00 || a.p2 != 0x00)
        return Sw(kSwWrongParameters);
    const Bytes *contents = SelectedContents();
    if (!contents)
        return Sw(kSwNoCurrentFile);
    // A four-byte command leaves le at -1 and a P3 of 0x00 makes it 256; for the two default bytes
    // of 0xC300 both answer 67 00, while Le 0x02 returns C3 90.
    if (a.le < 0 || static_cast<size_t>(a.le) > contents->size())
        return Sw(kSwWrongLength);
    return WithSw(Bytes(contents->begin(), contents->begin() + a.le), kSwOk);
}

Bytes ProprietarySam::LoadBlock(const Apdu &a)
{
    if (a.data.size() != 8)
        return Sw(kSwWrongLength);
    SamSession &s = Session();
    s.block = a.data;
    s.haveBlock = true;
    return Sw(kSwOk);
}

Bytes ProprietarySam::DeriveKey(const Apdu &a)
{
    if (!a.data.empty())
        return Sw(kSwWrongLength);
    SamSession &s = Session();
    if (!s.haveBlock)
        return Sw(kSwNotAllowed);
    // A key left by an earlier derivation takes precedence, and then P1 and P2 are not looked at.
    Bytes from = s.derivedKey;
    if (from.empty() && a.p2 == kPurseDerivation) {
        from = PurseMasterKey(s.keyDf, a.p1);
        if (from.empty())
            return Sw(kSwKeyNotFound);
    } else if (from.empty()) {
        const Bytes *master =
            s.keyDf < 0 ? nullptr : MasterKey(static_cast<uint16_t>(s.keyDf), a.p1);
        if (!master)
            return Sw(kSwKeyNotFound);
        from = *master;
    }
    s.derivedKey = DomesticDeriveStep(from, s.block);
    // Using up the block forces a fresh load before the next derivation or MAC; the failed lookups
    // above return earlier and leave it loaded.
    s.haveBlock = false;
    s.block.clear();
    return Sw(kSwOk);
}

Bytes ProprietarySam::ChainMac(const Bytes &data)
{
    SamSession &s = Session();
    if (s.derivedKey.empty() || !s.haveBlock)
        return {};
    Bytes mac = RetailMac(s.derivedKey, s.block, PadToBlocks(data));
    // Must follow the MAC computation, as it clears the key and block that go into it. The next
    // MAC then needs a new derivation, starting from a master key again.
    s.EndChain();
    return mac;
}

Bytes ProprietarySam::VerifyCryptogram(const Apdu &a)
{
    if (a.data.size() < 9)
        return Sw(kSwWrongLength);
    Bytes data(a.data.begin(), a.data.end() - 8);
    Bytes cryptogram(a.data.end() - 8, a.data.end());
    Bytes mac = ChainMac(data);
    if (mac.empty())
        return Sw(kSwNotAllowed);
    return Sw(mac == cryptogram ? kSwOk : kSwWrongData);
}

Bytes ProprietarySam::ComputeMac(const Apdu &a)
{
    if (a.data.empty())
        return Sw(kSwWrongLength);
    Bytes mac = ChainMac(a.data);
    if (mac.empty())
        return Sw(kSwNotAllowed);
    // Stored after ChainMac returns, because the EndChain in there would wipe it.
    Session().mac = mac;
    return Sw(kSwOk);
}

Bytes ProprietarySam::GetMac(const Apdu &a)
{
    SamSession &s = Session();
    if (s.mac.empty())
        return Sw(kSwNotAllowed);
    // A wrong Le returns before the MAC is taken, so the terminal can ask again; a successful
    // fetch empties it, and a second one answers 69 85.
    if (a.le != 8)
        return Sw(kSwWrongLength);
    Bytes mac = std::move(s.mac);
    s.mac.clear();
    return WithSw(mac, kSwOk);
}

Bytes ProprietarySam::ReadBinary(const Apdu &a)
{
    const Bytes *contents = SelectedContents();
    if (!contents)
        return Sw(kSwNoCurrentFile);
    size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
    // An offset equal to the size gets past this test but fails the next. For the 8 default bytes
    // of 0xCC40, offset 8 answers 67 00, offset 9 answers 6B 00, and offset 4 with Le 4 returns 12
    // 34 56 78.
    if (offset > contents->size())
        return Sw(kSwWrongOffset);
    if (a.le < 0 || offset + static_cast<size_t>(a.le) > contents->size())
        return Sw(kSwWrongLength);
    auto from = contents->begin() + static_cast<long>(offset);
    return WithSw(Bytes(from, from + a.le), kSwOk);
}

} // namespace padsim
