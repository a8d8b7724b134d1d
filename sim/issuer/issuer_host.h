// issuer_host.h - the issuer host of a scenario: it knows the issuer keys
// of the scenario's online EMV cards and answers an authorisation request
// (the PAN and field 55, the card's authorisation data) by the rules of the
// scenario's "issuer" section, after checking the ARQC. The demo, the till
// and the tests share it; sim/README.md describes the rules.
#ifndef PADSIM_ISSUER_HOST_H
#define PADSIM_ISSUER_HOST_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace padsim
{

struct IssuerAnswer {
    enum class Outcome { Approved, Declined, NoAnswer };
    Outcome outcome = Outcome::NoAnswer;
    std::string responseCode; // two characters ("00", "05", ...); empty with NoAnswer
    Bytes issuerAuth;         // the value of 91 (ARPC || ARC); empty when none
    Bytes scripts;            // templates 71 and 72 as BER-TLV; empty when none
    std::string reason;       // one line on what the host decided and why
};

class IssuerHost
{
  public:
    // The issuer of a scenario: its cards' keys and its rules ("issuer"
    // section); throws ScenarioError.
    explicit IssuerHost(const Json &scenario);
    static IssuerHost FromFile(const std::string &scenarioPath);
    // One authorisation request: the PAN the card record gave, and field 55
    // (BER-TLV, as PP_iGetChipData wrote it).
    IssuerAnswer Authorise(const std::string &pan, const Bytes &field55) const;

    // An issuer script command of a rule.
    struct ScriptCommand {
        enum class Kind { BlockApplication, SetLimit, FailingCommand, BadMac };
        Kind kind = Kind::BlockApplication;
        uint16_t tag = 0x9F59; // SetLimit
        uint8_t value = 0;     // SetLimit
    };
    struct Script {
        uint8_t templateTag = 0x71;
        Bytes id; // 9F18, 4 bytes; empty: none
        std::vector<ScriptCommand> commands;
    };

  private:
    // An application with an issuer key.
    struct Account {
        std::string pan; // digits
        Bytes aid;
        Bytes issuerKey;
        Bytes cdol1;
    };
    struct Rule {
        std::string pan; // empty: any
        std::optional<uint64_t> amountMin, amountMax;
        IssuerAnswer::Outcome outcome = IssuerAnswer::Outcome::Approved;
        std::string responseCode;
        bool wrongArpc = false;
        bool noArpc = false;
        std::vector<Script> scripts;
    };

    const Account *FindAccount(const std::string &pan, const Bytes *aid) const;
    static Rule ParseRule(const Json &rule, const std::string &where);

    std::vector<Account> accounts_;
    std::vector<Rule> rules_;
};

} // namespace padsim

#endif
