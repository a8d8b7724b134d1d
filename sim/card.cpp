// card.cpp - card model registry, answer-to-reset protocol, named cards.
#include "card.h"

#include "cards/emv_card.h"
#include "cards/purse_card.h"
#include "sams/sam_models.h"
#include "cards/scripted_card.h"

namespace padsim
{

namespace
{

// A function-local map exists by the time of its first use, even when a static initializer in
// another source file registers a model. The built-in models are added on that first call.
std::map<std::string, CardFactory> &Registry()
{
    static std::map<std::string, CardFactory> registry;
    static bool builtins = false;
    if (!builtins) {
        builtins = true;
        RegisterScriptedCard(registry);
        RegisterEmvCard(registry);
        RegisterPurseCard(registry);
        RegisterSamModels(registry);
    }
    return registry;
}

} // namespace

int CardModel::Protocol() const
{
    int p = ProtocolFromAtr(AnswerToReset());
    // An empty (mute) or truncated answer to reset gives -1, which callers see here as T=0.
    return p < 0 ? 0 : p;
}

void RegisterCardModel(const std::string &model, CardFactory factory)
{
    // Registry() has already added the built-ins, so registering an existing name replaces that
    // model.
    Registry()[model] = std::move(factory);
}

std::shared_ptr<CardModel> MakeCard(const Json &definition, const std::string &where)
{
    RequireObject(definition, where);
    std::string model = GetString(definition, "model", "scripted", where);
    auto &registry = Registry();
    auto it = registry.find(model);
    if (it == registry.end())
        throw ScenarioError(where + ".model: no card model \"" + model + "\"");
    return it->second(definition, where);
}

int ProtocolFromAtr(const Bytes &atr)
{
    if (atr.size() < 2)
        return -1;
    int protocol = 0;
    // i stays on the last byte consumed. For 3B 90 11 01, T0 = 90 announces one interface byte (i
    // = 2) and a TD; i = 3 reads 01, which announces nothing more, so the result is 1.
    size_t i = 1;
    uint8_t indicator = atr[1];
    while (true) {
        size_t count = 0;
        for (uint8_t bit : {0x10, 0x20, 0x40})
            count += (indicator & bit) ? 1 : 0;
        i += count;
        if (!(indicator & 0x80))
            break;
        ++i; // TD
        if (i >= atr.size())
            return -1;
        indicator = atr[i];
        protocol = indicator & 0x0F;
    }
    // Only the interface bytes are checked against the length; missing historical bytes go
    // unnoticed.
    if (i >= atr.size())
        return -1;
    return protocol;
}

CardLibrary::CardLibrary(const Json &cards)
{
    if (cards.is_null())
        return;
    RequireObject(cards, "cards");
    for (auto it = cards.begin(); it != cards.end(); ++it) {
        // Every named card is built here, so a bad definition fails at load even if no reader uses
        // it.
        named_[it.key()] = MakeCard(it.value(), "cards." + it.key());
    }
}

std::shared_ptr<CardModel> CardLibrary::Resolve(const Json &ref, const std::string &where) const
{
    if (ref.is_string()) {
        auto it = named_.find(ref.get<std::string>());
        if (it == named_.end())
            throw ScenarioError(where + ": no card named \"" + ref.get<std::string>() + "\"");
        return it->second;
    }
    return MakeCard(ref, where);
}

} // namespace padsim
