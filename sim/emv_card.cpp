// emv_card.cpp - the simulated EMV contact card (model "emv").
#include "emv_card.h"

namespace padsim
{

void RegisterEmvCard(std::map<std::string, CardFactory> &) {}

} // namespace padsim
