// emv_card.cpp - the EMV card's commands and its transmission behaviour.
//
// On T=0 the card answers as contact cards do: a command with data that
// has response data gets 0x61 xx and the data come with GET RESPONSE
// (00 C0 00 00 xx); a command without data (READ RECORD, GET DATA, GET
// RESPONSE) whose Le is not the length of its data gets 0x6C xx. On T=1 the
// data come with the answer. An application that is blocked answers its
// SELECT with 0x62 0x83 and keeps its FCI for one GET RESPONSE, on either
// protocol.
#include "cards/emv_card.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include <set>

#include "schemes/domestic_scheme.h"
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
};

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
    };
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
        uint16_t sw = a.blocked ? 0x6283 : a.purse ? a.purse->SelectStatus() : 0x9000;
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
    if (a.blocked)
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
    if (!a.acRefuse.empty())
        return StatusOf(a.acRefuse);
    if (a.cdol1Length >= 0 && static_cast<int>(c.data.size()) != a.cdol1Length)
        return Status(0x6700);
    uint16_t atc = ++atc_[index];
    uint8_t cid = a.cid >= 0 ? static_cast<uint8_t>(a.cid) : static_cast<uint8_t>(c.p1 & 0xC0);
    Bytes atcBytes{static_cast<uint8_t>(atc >> 8), static_cast<uint8_t>(atc)};
    Bytes ac = Cryptogram(a, c.data, atc);
    if (a.acFormat == 1)
        return Answer{Tlv(0x80, Cat({{cid}, atcBytes, ac, a.iad})), 0x9000};
    return Answer{Tlv(0x77, Cat({Tlv(0x9F27, {cid}), Tlv(0x9F36, atcBytes), Tlv(0x9F26, ac),
                                 Tlv(0x9F10, a.iad)})),
                  0x9000};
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

// Every card definition of the EMV model anywhere in the scenario.
void CollectEmvCards(const Json &value, std::vector<const Json *> *out)
{
    if (value.is_object()) {
        if (value.contains("model") && value["model"] == "emv") {
            out->push_back(&value);
            return;
        }
        for (const auto &item : value.items())
            CollectEmvCards(item.value(), out);
    } else if (value.is_array()) {
        for (const Json &item : value)
            CollectEmvCards(item, out);
    }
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
