// sam_models.cpp - the simulated SAMs.
#include "sam_models.h"

namespace padsim
{

void RegisterSamModels(std::map<std::string, CardFactory> &) {}

} // namespace padsim
