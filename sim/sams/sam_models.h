// sam_models.h - the simulated SAMs: the proprietary SAM (model
// "proprietarySam") and the ISO SAM (model "isoSam").
#ifndef PADSIM_SAM_MODELS_H
#define PADSIM_SAM_MODELS_H

#include <map>

#include "card.h"

namespace padsim
{

void RegisterSamModels(std::map<std::string, CardFactory> &registry);

} // namespace padsim

#endif
