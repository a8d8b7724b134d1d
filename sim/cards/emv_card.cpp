// emv_card.cpp - the EMV card's commands and its transmission behaviour.
//
// On T=0 the card answers as contact cards do: a command with data that
// has response data gets 0x61 xx and the data come with GET RESPONSE
// (00 C0 00 00 xx); a command without data (READ RECORD, GET DATA, GET
// RESPONSE) whose Le is not the length of its data gets 0x6C xx. On T=1 the
// data come with the answer. An application that is blocked answers its
// SELECT with 0x62 0x83 and keeps its FCI for one GET RESPONSE, on either
// protocol.
//
// An application with an issuer key takes part in online processing: its
// ARQC stays outstanding until a second GENERATE AC with the CDOL2 data
// gives the final TC or AAC; EXTERNAL AUTHENTICATE (or 91 in the CDOL2
// data) checks the issuer's ARPC against it, and issuer script commands
// (class 0x84) are carried out when their MAC, over the ATC and that ARQC,
// is right. The cryptograms are those of schemes/online_scheme.h.
#include "cards/emv_card.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include <set>

#include "schemes/domestic_scheme.h"
#include "schemes/online_scheme.h"
#include "cards/emv_profile.h"
#include "cards/emv_purse_app.h"

namespace padsim
{

namespace
{

struct Answer {
    Bytes data;
    uint16_t sw = 0x9000;
};

Answer Status(uint16_t sw)
{
    return Answer{{}, sw};
}

Answer StatusOf(const Bytes &sw)
{
    return Status(static_cast<uint16_t>((sw[0] << 8) | sw[1]));
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class EmvCard : public CardModel
{
  public:
    EmvCard(const Json &definition, const std::string &where)
        : profile_(ParseEmvProfile(definition, where)), pinTries_(profile_.pinTries)
    {
        for (const EmvApplication &a : profile_.applications)
            atc_.push_back(a.atc);
        scriptBlocked_.assign(profile_.applications.size(), false);
        limits_.resize(profile_.applications.size());
    }

    std::string Model() const override { return "emv"; }
    Bytes AnswerToReset() const override { return profile_.atr; }
    int Protocol() const override
    {
        return profile_.protocol >= 0 ? profile_.protocol : CardModel::Protocol();
    }
    void PowerOn() override { PowerCycle(); }
    void PowerOff() override { PowerCycle(); }
    Bytes Exchange(const Bytes &command) override;

  private:
    struct Command {
        uint8_t cla, ins, p1, p2;
        Bytes data;
        bool hasData = false; // carries Lc and data (case 3 or 4)
        int le = -1;          // -1: none; 256 for a Le byte of 0
    };

    void Reset()
    {
        directory_ = -1;
        application_ = -1;
        processing_ = false;
        pending_.clear();
        online_ = OnlineTransaction{};
    }
    Answer Handle(const Command &c);
    // A command for the purse of the selected application, if it has one.
    std::optional<EmvPurseAnswer> PurseCommand(const Command &c);
    void PowerCycle()
    {
        for (const EmvApplication &a : profile_.applications)
            if (a.purse)
                a.purse->Reset();
        Reset();
    }
    Answer Select(const Command &c);
    Answer ReadRecord(const Command &c);
    Answer GetProcessingOptions(const Command &c);
    Answer GenerateAc(const Command &c);
    Answer SecondGenerateAc(const Command &c);
    Answer AcAnswer(const EmvApplication &app, uint8_t cid, uint16_t atc, const Bytes &ac) const;
    Answer ExternalAuthenticate(const Command &c);
    Answer ScriptCommand(const Command &c);
    // The selected application when it takes part in online processing.
    const EmvApplication *OnlineApplication() const;
    bool Blocked(size_t index) const
    {
        return profile_.applications[index].blocked || scriptBlocked_[index];
    }
    // ARPC || ARC against the outstanding ARQC.
    bool IssuerAuthenticates(const EmvApplication &app, const Bytes &issuerAuth) const;
    Answer GetData(const Command &c);
    Answer Verify(const Command &c);
    Bytes Cryptogram(const EmvApplication &app, const Bytes &data, uint16_t atc) const;
    Bytes Fci(const EmvDirectory &d) const;
    Bytes Fci(const EmvApplication &a) const;

    EmvProfile profile_;
    int pinTries_;
    std::vector<uint16_t> atc_; // per application
    int directory_ = -1;        // the selected directory, or
    int application_ = -1;      // the selected application
    bool processing_ = false;   // GET PROCESSING OPTIONS done for it
    Bytes pending_;             // data held for GET RESPONSE

    // Per application, for as long as the card lives: blocked by an issuer
    // script, and the limits PUT DATA set (by tag).
    std::vector<bool> scriptBlocked_;
    std::vector<std::map<uint16_t, uint8_t>> limits_;

    // The online transaction of the selected application; a new selection
    // or a power cycle ends it.
    enum Phase { kNoAc, kArqcOutstanding, kDecided };
    struct OnlineTransaction {
        Phase phase = kNoAc;
        Bytes arqc; // the ARQC given, for the ARPC and the script MACs
        uint16_t atc = 0;
        Bytes un;                    // the unpredictable number of the first GENERATE AC
        bool issuerAuthSeen = false; // EXTERNAL AUTHENTICATE, or 91 in the CDOL2 data
        bool arpcVerified = false;
    } online_;
};

// Instructions of online processing; other applications do not know them.
bool IsOnlineInstruction(uint8_t ins)
{
    return ins == 0x82 || ins == 0x1E || ins == 0xDA;
}

// The cryptogram type of a CID byte (ARQC, TC or AAC).
uint8_t CryptogramType(uint8_t cid)
{
    return static_cast<uint8_t>(cid & 0xC0);
}
constexpr uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;

Bytes Append(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

bool IsWarning(uint16_t sw)
{
    return (sw >> 8) == 0x62 || (sw >> 8) == 0x63;
}

Bytes EmvCard::Exchange(const Bytes &raw)
{
    if (raw.size() < 4)
        return Append({}, 0x6700);
    Command c{raw[0], raw[1], raw[2], raw[3], {}, false, -1};
    if (raw.size() == 5) {
        c.le = raw[4] == 0 ? 256 : raw[4];
    } else if (raw.size() > 5) {
        size_t lc = raw[4];
        if (lc == 0 || (raw.size() != 5 + lc && raw.size() != 6 + lc))
            return Append({}, 0x6700);
        c.hasData = true;
        c.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
        if (raw.size() == 6 + lc)
            c.le = raw.back() == 0 ? 256 : raw.back();
    }
    bool t0 = Protocol() == 0;

    if (c.ins == 0xC0) { // GET RESPONSE
        if (c.cla != 0x00)
            return Append({}, 0x6E00);
        if (pending_.empty() || c.hasData)
            return Append({}, 0x6985);
        if (t0 && c.le != static_cast<int>(pending_.size()))
            return Append({}, static_cast<uint16_t>(0x6C00 | (pending_.size() & 0xFF)));
        Bytes data;
        data.swap(pending_);
        return Append(data, 0x9000);
    }
    pending_.clear();
    // The purse application's answers may skip the T=0 rules or be lost.
    std::optional<EmvPurseAnswer> purse = PurseCommand(c);
    if (purse && purse->mute)
        return {};
    if (purse && purse->direct)
        return Append(purse->data, purse->sw);
    Answer a = purse ? Answer{purse->data, purse->sw} : Handle(c);
    if (a.data.empty())
        return Append({}, a.sw);
    if (!t0) {
        if (IsWarning(a.sw))
            pending_ = a.data;
        return Append(a.data, a.sw);
    }
    if (c.hasData) {
        // Case 4 on T=0: the data wait for GET RESPONSE.
        pending_ = a.data;
        if (a.sw == 0x9000)
            return Append({}, static_cast<uint16_t>(0x6100 | (a.data.size() & 0xFF)));
        return Append({}, a.sw);
    }
    if (c.le != static_cast<int>(a.data.size()))
        return Append({}, static_cast<uint16_t>(0x6C00 | (a.data.size() & 0xFF)));
    return Append(a.data, a.sw);
}

std::optional<EmvPurseAnswer> EmvCard::PurseCommand(const Command &c)
{
    if (application_ < 0)
        return std::nullopt;
    const EmvApplication &a = profile_.applications[static_cast<size_t>(application_)];
    if (!a.purse)
        return std::nullopt;
    return a.purse->Command(c.cla, c.ins, c.p1, c.p2, c.data, c.hasData);
}

Answer EmvCard::Handle(const Command &c)
{
    struct Ins {
        uint8_t ins, cla;
        Answer (EmvCard::*run)(const Command &);
    };
    static const Ins table[] = {
        {0xA4, 0x00, &EmvCard::Select},
        {0xB2, 0x00, &EmvCard::ReadRecord},
        {0xA8, 0x80, &EmvCard::GetProcessingOptions},
        {0xAE, 0x80, &EmvCard::GenerateAc},
        {0xCA, 0x80, &EmvCard::GetData},
        {0x20, 0x00, &EmvCard::Verify},
        {0x82, 0x00, &EmvCard::ExternalAuthenticate},
        {0x1E, 0x84, &EmvCard::ScriptCommand},
        {0xDA, 0x84, &EmvCard::ScriptCommand},
    };
    if (IsOnlineInstruction(c.ins) && !OnlineApplication())
        return Status(0x6D00);
    for (const Ins &i : table) {
        if (i.ins == c.ins)
            return c.cla == i.cla ? (this->*i.run)(c) : Status(0x6E00);
    }
    return Status(0x6D00);
}

Bytes EmvCard::Fci(const EmvDirectory &d) const
{
    Bytes a5 = Cat({Tlv(0x88, {static_cast<uint8_t>(d.sfi)}), d.fciExtra});
    return Tlv(0x6F, Cat({Tlv(0x84, d.name), Tlv(0xA5, a5)}));
}

Bytes EmvCard::Fci(const EmvApplication &a) const
{
    if (a.purse)
        return a.purse->SelectAnswer();
    Bytes a5;
    if (!a.label.empty())
        a5 = Tlv(0x50, Bytes(a.label.begin(), a.label.end()));
    if (a.priority >= 0)
        a5 = Cat({a5, Tlv(0x87, {static_cast<uint8_t>(a.priority)})});
    if (!a.pdol.empty())
        a5 = Cat({a5, Tlv(0x9F38, a.pdol)});
    a5 = Cat({a5, a.fciExtra});
    return Tlv(0x6F, Cat({Tlv(0x84, a.aid), Tlv(0xA5, a5)}));
}

Answer EmvCard::Select(const Command &c)
{
    if (c.p1 != 0x04 || (c.p2 != 0x00 && c.p2 != 0x02) || !c.hasData)
        return Status(0x6A86);
    if (profile_.blocked)
        return Status(0x6A81);
    const Bytes &name = c.data;
    if (c.p2 == 0x00) {
        for (size_t i = 0; i < profile_.directories.size(); ++i) {
            if (profile_.directories[i].name == name) {
                Reset();
                directory_ = static_cast<int>(i);
                return Answer{Fci(profile_.directories[i]), 0x9000};
            }
        }
    }
    // Applications whose AID begins with the name; P2 0x02 takes the one
    // after the current selection.
    size_t from = 0;
    if (c.p2 == 0x02 && application_ >= 0)
        from = static_cast<size_t>(application_) + 1;
    for (size_t i = from; i < profile_.applications.size(); ++i) {
        const EmvApplication &a = profile_.applications[i];
        if (a.aid.size() < name.size() || !std::equal(name.begin(), name.end(), a.aid.begin()))
            continue;
        Reset();
        application_ = static_cast<int>(i);
        uint16_t sw = Blocked(i) ? 0x6283 : a.purse ? a.purse->SelectStatus() : 0x9000;
        return Answer{Fci(a), sw};
    }
    return Status(0x6A82);
}

Answer EmvCard::ReadRecord(const Command &c)
{
    if ((c.p2 & 0x07) != 0x04 || c.hasData)
        return Status(0x6A86);
    int sfi = c.p2 >> 3;
    if (directory_ >= 0) {
        const EmvDirectory &d = profile_.directories[static_cast<size_t>(directory_)];
        if (sfi != d.sfi)
            return Status(0x6A82);
        if (c.p1 < 1 || c.p1 > d.records.size())
            return Status(0x6A83);
        return Answer{Tlv(0x70, d.records[c.p1 - 1u]), 0x9000};
    }
    if (application_ < 0)
        return Status(0x6985);
    const EmvApplication &a = profile_.applications[static_cast<size_t>(application_)];
    if (!a.records.count(sfi))
        return Status(0x6A82);
    const EmvRecord *r = a.Record(sfi, c.p1);
    if (!r)
        return Status(0x6A83);
    return Answer{r->Served(), 0x9000};
}

Answer EmvCard::GetProcessingOptions(const Command &c)
{
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return Status(0x6A86);
    if (application_ < 0)
        return Status(0x6985);
    const EmvApplication &a = profile_.applications[static_cast<size_t>(application_)];
    if (Blocked(static_cast<size_t>(application_)))
        return Status(0x6985);
    if (!a.gpoRefuse.empty())
        return StatusOf(a.gpoRefuse);
    if (c.data.size() < 2 || c.data[0] != 0x83 || c.data[1] != c.data.size() - 2 ||
        c.data[1] != a.pdolLength)
        return Status(0x6700);
    processing_ = true;
    if (a.gpoFormat == 1)
        return Answer{Tlv(0x80, Cat({a.aip, a.afl})), 0x9000};
    return Answer{Tlv(0x77, Cat({Tlv(0x82, a.aip), Tlv(0x94, a.afl)})), 0x9000};
}

Bytes EmvCard::Cryptogram(const EmvApplication &app, const Bytes &data, uint16_t atc) const
{
    Bytes atcBytes{static_cast<uint8_t>(atc >> 8), static_cast<uint8_t>(atc)};
    Bytes ac;
    if (app.Domestic()) {
        // The domestic scheme: a card key from the issuer master key, a
        // retail MAC over CDOL1 data, AIP, ATC and IAD bytes 4 to 7.
        Bytes key = DomesticCardKey(app.masterKey, DomesticBlockA(app.pan, app.issuerCountry),
                                    DomesticBlockB(app.pan, app.panSequence[0]));
        Bytes input =
            Cat({data, app.aip, atcBytes, Bytes(app.iad.begin() + 3, app.iad.begin() + 7)});
        ac = RetailMac(key, Bytes(8, 0x00), PadToBlocks(input));
    } else {
        // Any other version: a MAC under the master key over the same kind
        // of input, so that the same data give the same cryptogram.
        Bytes input = Cat({app.aid, data, app.aip, atcBytes, app.iad});
        ac = RetailMac(app.masterKey, Bytes(8, 0x00), PadToBlocks(input));
    }
    if (ac.size() != 8)
        ac.assign(8, 0x00);
    if (app.spoilCryptogram)
        ac[7] ^= 0x01;
    return ac;
}

Answer EmvCard::GenerateAc(const Command &c)
{
    if ((c.p1 & 0xC0) == 0xC0 || c.p2 != 0x00)
        return Status(0x6A86);
    if (application_ < 0 || !processing_)
        return Status(0x6985);
    size_t index = static_cast<size_t>(application_);
    const EmvApplication &a = profile_.applications[index];
    if (a.Online() && online_.phase != kNoAc)
        return SecondGenerateAc(c);
    if (!a.acRefuse.empty())
        return StatusOf(a.acRefuse);
    if (a.cdol1Length >= 0 && static_cast<int>(c.data.size()) != a.cdol1Length)
        return Status(0x6700);
    uint16_t atc = ++atc_[index];
    uint8_t cid = a.cid >= 0 ? static_cast<uint8_t>(a.cid) : static_cast<uint8_t>(c.p1 & 0xC0);
    if (!a.Online())
        return AcAnswer(a, cid, atc, Cryptogram(a, c.data, atc));

    // The unpredictable number where the CDOL1 asks for it, else zeros.
    online_.un = DolValue(a.cdol1, c.data, 0x9F37).value_or(Bytes(4, 0x00));
    online_.atc = atc;
    Bytes ac = OnlineCryptogram(a.issuerKey, CryptogramType(cid), c.data, atc, online_.un);
    if (a.spoilCryptogram)
        ac[7] ^= 0x01;
    if (CryptogramType(cid) == kArqc) {
        online_.phase = kArqcOutstanding;
        online_.arqc = ac;
    } else {
        online_.phase = kDecided;
    }
    return AcAnswer(a, cid, atc, ac);
}

// The second GENERATE AC: a TC or AAC, as asked, unless the card's rules
// turn an approval down (blocked by a script, ARPC not verified, or always).
Answer EmvCard::SecondGenerateAc(const Command &c)
{
    size_t index = static_cast<size_t>(application_);
    const EmvApplication &a = profile_.applications[index];
    if (online_.phase != kArqcOutstanding)
        return Status(0x6985);
    if (CryptogramType(c.p1) == kArqc)
        return Status(0x6A86);
    if (!a.secondAcRefuse.empty())
        return StatusOf(a.secondAcRefuse);
    if (a.cdol2Length >= 0 && static_cast<int>(c.data.size()) != a.cdol2Length)
        return Status(0x6700);
    // Issuer authentication data in the CDOL2 data, when the terminal had any.
    std::optional<Bytes> issuerAuth = DolValue(a.cdol2, c.data, 0x91);
    if (issuerAuth &&
        std::any_of(issuerAuth->begin(), issuerAuth->end(), [](uint8_t b) { return b != 0x00; })) {
        online_.issuerAuthSeen = true;
        online_.arpcVerified = IssuerAuthenticates(a, *issuerAuth);
    }
    bool approve = CryptogramType(c.p1) == kTc && !scriptBlocked_[index] && !a.declineApproval &&
                   !(a.declineApprovalWithoutArpc && !online_.arpcVerified);
    uint8_t type = approve ? kTc : kAac;
    Bytes un = DolValue(a.cdol2, c.data, 0x9F37).value_or(online_.un);
    Bytes ac = OnlineCryptogram(a.issuerKey, type, c.data, online_.atc, un);
    if (a.spoilCryptogram)
        ac[7] ^= 0x01;
    online_.phase = kDecided;
    return AcAnswer(a, type, online_.atc, ac);
}

Answer EmvCard::AcAnswer(const EmvApplication &a, uint8_t cid, uint16_t atc, const Bytes &ac) const
{
    Bytes atcBytes{static_cast<uint8_t>(atc >> 8), static_cast<uint8_t>(atc)};
    if (a.acFormat == 1)
        return Answer{Tlv(0x80, Cat({{cid}, atcBytes, ac, a.iad})), 0x9000};
    return Answer{Tlv(0x77, Cat({Tlv(0x9F27, {cid}), Tlv(0x9F36, atcBytes), Tlv(0x9F26, ac),
                                 Tlv(0x9F10, a.iad)})),
                  0x9000};
}

const EmvApplication *EmvCard::OnlineApplication() const
{
    if (application_ < 0)
        return nullptr;
    const EmvApplication &a = profile_.applications[static_cast<size_t>(application_)];
    return a.Online() ? &a : nullptr;
}

bool EmvCard::IssuerAuthenticates(const EmvApplication &a, const Bytes &issuerAuth) const
{
    if (issuerAuth.size() != kIssuerAuthSize || online_.arqc.empty())
        return false;
    Bytes arpc(issuerAuth.begin(), issuerAuth.begin() + kOnlineMacSize);
    Bytes arc(issuerAuth.begin() + kOnlineMacSize, issuerAuth.end());
    return arpc == OnlineArpc(a.issuerKey, online_.arqc, arc);
}

// EXTERNAL AUTHENTICATE with 91 (ARPC || ARC), once, while the ARQC is
// outstanding; the outcome counts at the second GENERATE AC.
Answer EmvCard::ExternalAuthenticate(const Command &c)
{
    const EmvApplication &a = *OnlineApplication();
    if (c.p1 != 0x00 || c.p2 != 0x00 || !c.hasData)
        return Status(0x6A86);
    if (!a.externalAuthRefuse.empty())
        return StatusOf(a.externalAuthRefuse);
    if (online_.phase != kArqcOutstanding || online_.issuerAuthSeen)
        return Status(0x6985);
    if (c.data.size() != kIssuerAuthSize)
        return Status(0x6700);
    online_.issuerAuthSeen = true;
    online_.arpcVerified = IssuerAuthenticates(a, c.data);
    return Status(online_.arpcVerified ? 0x9000 : 0x6300);
}

// An issuer script command: header, Lc and data ending in the 8-byte MAC
// over the ATC, the ARQC of this transaction and the command before it.
// APPLICATION BLOCK (84 1E 00 00) blocks the application for good; PUT
// DATA (84 DA) sets the lower (9F58) or upper (9F59) consecutive offline
// limit, one byte.
Answer EmvCard::ScriptCommand(const Command &c)
{
    size_t index = static_cast<size_t>(application_);
    const EmvApplication &a = *OnlineApplication();
    if (online_.arqc.empty())
        return Status(0x6985);
    if (!c.hasData || c.data.size() < kOnlineMacSize)
        return Status(0x6700);
    if (!a.scriptRefuse.empty())
        return StatusOf(a.scriptRefuse);
    Bytes value(c.data.begin(), c.data.end() - static_cast<long>(kOnlineMacSize));
    Bytes mac(c.data.end() - static_cast<long>(kOnlineMacSize), c.data.end());
    Bytes macInput = Cat({{c.cla, c.ins, c.p1, c.p2, static_cast<uint8_t>(c.data.size())}, value});
    if (mac != OnlineScriptMac(a.issuerKey, online_.atc, online_.arqc, macInput))
        return Status(0x6988);
    if (c.ins == 0x1E) {
        if (c.p1 != 0x00 || c.p2 != 0x00)
            return Status(0x6A86);
        if (!value.empty())
            return Status(0x6700);
        scriptBlocked_[index] = true;
    } else {
        uint16_t tag = static_cast<uint16_t>((c.p1 << 8) | c.p2);
        if (tag != 0x9F58 && tag != 0x9F59)
            return Status(0x6A88);
        if (value.size() != 1)
            return Status(0x6700);
        limits_[index][tag] = value[0];
    }
    return a.scriptWarning.empty() ? Status(0x9000) : StatusOf(a.scriptWarning);
}

Answer EmvCard::GetData(const Command &c)
{
    if (c.hasData)
        return Status(0x6A86);
    uint16_t tag = static_cast<uint16_t>((c.p1 << 8) | c.p2);
    if (tag == 0x9F17 && profile_.pinTryCounterReadable)
        return Answer{Tlv(0x9F17, {static_cast<uint8_t>(pinTries_)}), 0x9000};
    if (tag == 0x9F36 && application_ >= 0) {
        uint16_t atc = atc_[static_cast<size_t>(application_)];
        return Answer{Tlv(0x9F36, {static_cast<uint8_t>(atc >> 8), static_cast<uint8_t>(atc)}),
                      0x9000};
    }
    if (OnlineApplication()) {
        const auto &limits = limits_[static_cast<size_t>(application_)];
        auto it = limits.find(tag);
        if (it != limits.end())
            return Answer{Tlv(tag, {it->second}), 0x9000};
    }
    return Status(0x6A88);
}

Answer EmvCard::Verify(const Command &c)
{
    if (c.p1 != 0x00 || !c.hasData)
        return Status(0x6A86);
    std::string pin;
    // A purse application takes the PIN block on P2 0x01 as well.
    const bool purse =
        application_ >= 0 && profile_.applications[static_cast<size_t>(application_)].purse;
    if (c.p2 == 0x80 || (c.p2 == 0x01 && purse)) {
        // Plaintext PIN block: 0x2N, N digits, F padding; 8 bytes.
        std::string digits = ToHex(c.data);
        size_t n = digits.size() == 16 && digits[0] == '2'
                       ? std::stoul(digits.substr(1, 1), nullptr, 16)
                       : 0;
        if (n < 4 || n > 12 || digits.find_first_not_of("0123456789", 2) != 2 + n ||
            digits.find_first_not_of('F', 2 + n) != std::string::npos)
            return Status(0x6A80);
        pin = digits.substr(2, n);
    } else if (c.p2 == 0x01) {
        // The digits as ASCII, padded with 0xFF.
        for (uint8_t b : c.data) {
            if (b == 0xFF)
                break;
            pin += static_cast<char>(b);
        }
    } else {
        return Status(0x6A86);
    }
    if (pinTries_ == 0)
        return Status(0x6983);
    if (pin == profile_.pin) {
        pinTries_ = profile_.pinTries;
        return Status(0x9000);
    }
    --pinTries_;
    return Status(static_cast<uint16_t>(0x63C0 | pinTries_));
}

} // namespace

void RegisterEmvCard(std::map<std::string, CardFactory> &registry)
{
    registry["emv"] = [](const Json &definition, const std::string &where) {
        return std::make_shared<EmvCard>(definition, where);
    };
}

std::string EmvApplicationIni(const Json &scenario)
{
    std::vector<const Json *> cards;
    CollectEmvCards(scenario, &cards);
    std::vector<Bytes> seen;
    std::string rows;
    for (size_t i = 0; i < cards.size(); ++i) {
        EmvProfile card = ParseEmvProfile(*cards[i], "emv card " + std::to_string(i + 1));
        for (const EmvApplication &a : card.applications) {
            if (std::find(seen.begin(), seen.end(), a.aid) != seen.end())
                continue;
            if (seen.size() == kMaxTerminalApplications)
                throw ScenarioError("more EMV applications than the terminal table's " +
                                    std::to_string(kMaxTerminalApplications) + " rows");
            seen.push_back(a.aid);
            // Debit when the PIX starts with 0x20, as in the built-in rows.
            char kind = a.aid.size() > 5 && a.aid[5] == 0x20 ? 'D' : 'C';
            std::string label = a.label.empty() ? "APP " + std::to_string(seen.size()) : a.label;
            label = label.substr(0, 14);
            for (char &c : label)
                if (c == ',' || c < 0x20 || c > 0x7E)
                    c = ' ';
            char key[8];
            std::snprintf(key, sizeof key, "AID%02zu", seen.size());
            rows += std::string(key) + "=" + kind + "," + label + "," + ToHex(a.aid) + ",0\n";
        }
    }
    return rows.empty() ? rows : "[EMV]\n" + rows;
}

std::string EmvCapkIni(const Json &scenario)
{
    std::vector<const Json *> cards;
    CollectEmvCards(scenario, &cards);
    std::map<std::string, std::shared_ptr<const RsaKeyPair>> sections;
    for (size_t i = 0; i < cards.size(); ++i) {
        EmvProfile card = ParseEmvProfile(*cards[i], "emv card " + std::to_string(i + 1));
        for (const EmvApplication &a : card.applications) {
            if (!a.caKey)
                continue;
            Bytes id = Cat({a.caKey->rid, {a.caKey->index}});
            auto &slot = sections[ToHex(id)];
            if (slot && slot != a.caKey->key)
                throw ScenarioError("two CA keys under RID and index " + ToHex(id));
            slot = a.caKey->key;
        }
    }
    std::string ini;
    for (const auto &s : sections) {
        ini += "[" + s.first + "]\n";
        ini += "Exp=" + ToHex(s.second->Exponent()) + "\n";
        const Bytes &mod = s.second->Modulus();
        for (size_t k = 0; k * 32 < mod.size(); ++k) {
            char key[8];
            std::snprintf(key, sizeof(key), "Mod%02zu", k);
            Bytes part(mod.begin() + static_cast<long>(k * 32),
                       mod.begin() + static_cast<long>(std::min(mod.size(), (k + 1) * 32)));
            ini += std::string(key) + "=" + ToHex(part) + "\n";
        }
    }
    return ini;
}

} // namespace padsim
