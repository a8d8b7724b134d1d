// emv_card.h - the simulated EMV contact card (model "emv"): directories,
// applications, processing options, records, offline PIN, GENERATE AC with
// the domestic cryptogram, and static data authentication with the
// simulator's test keys; T=0 or T=1 as its answer to reset says.
#ifndef PADSIM_EMV_CARD_H
#define PADSIM_EMV_CARD_H

#include <map>

#include "card.h"

namespace padsim
{

void RegisterEmvCard(std::map<std::string, CardFactory> &registry);

// The terminal configuration (DEZIZI.INI sections "RID+index", keys Exp and
// Mod00, Mod01 ...) of the CA keys that the EMV cards of a scenario use.
std::string EmvCapkIni(const Json &scenario);
// The [EMV] section with one AIDnn row for each application of the
// scenario's EMV cards (kind D when the PIX starts with 0x20, else C; the
// card's label), empty when there is none; throws ScenarioError when they
// are more than the terminal table holds.
constexpr size_t kMaxTerminalApplications = 10;
std::string EmvApplicationIni(const Json &scenario);

} // namespace padsim

#endif
