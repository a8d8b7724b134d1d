// sam_models.cpp - registration of the simulated SAMs.
#include "sam_models.h"

#include "iso_sam.h"
#include "proprietary_sam.h"

namespace padsim
{

// Registers a factory for each SAM model under its scenario name; each call builds a new card, and
// registering a name again replaces its factory.
void RegisterSamModels(std::map<std::string, CardFactory> &registry)
{
    registry["proprietarySam"] = [](const Json &definition, const std::string &where) {
        return std::make_shared<ProprietarySam>(definition, where);
    };
    registry["isoSam"] = [](const Json &definition, const std::string &where) {
        return std::make_shared<IsoSam>(definition, where);
    };
}

} // namespace padsim
