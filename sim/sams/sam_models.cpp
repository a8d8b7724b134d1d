// sam_models.cpp - registration of the simulated SAMs.
#include "sams/sam_models.h"

#include "sams/iso_sam.h"
#include "sams/proprietary_sam.h"

namespace padsim
{

// Assigning by name replaces a factory already registered under that name and leaves other entries
// alone. A SAM object is built only when its factory is called, from that call's arguments.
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
