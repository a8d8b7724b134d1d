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

} // namespace padsim

#endif
