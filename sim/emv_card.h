// emv_card.h - the simulated EMV contact card (model "emv").
#ifndef PADSIM_EMV_CARD_H
#define PADSIM_EMV_CARD_H

#include <map>

#include "card.h"

namespace padsim
{

void RegisterEmvCard(std::map<std::string, CardFactory> &registry);

} // namespace padsim

#endif
