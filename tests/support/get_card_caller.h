/*
 * get_card_caller.h - the caller's side of PP_iGetCard for the integration
 * tests: the five text outputs in guarded buffers, the record in either
 * layout with its gaps kept under a pattern, a chip card inserted during
 * the wait, and the sample EMV card's first application.
 */
#ifndef PADLINK_GET_CARD_CALLER_H
#define PADLINK_GET_CARD_CALLER_H

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "guarded_text.h"
#include "padlink.h"

namespace getcardcaller
{

/* The caller's output buffers, each followed by a guard pattern. */
using Output = testbytes::GuardedText;

/* The five text outputs of a record, pre-filled with a former card's texts. */
struct Outputs {
    Output track1{80}, track2{40}, pan{21}, name{31}, discretionary{61};
    Outputs()
    {
        for (Output *o : {&track1, &track2, &pan, &name, &discretionary})
            std::strcpy(o->data(), "FORMER");
    }
    bool GuardsIntact() const
    {
        return track1.GuardIntact() && track2.GuardIntact() && pan.GuardIntact() &&
               name.GuardIntact() && discretionary.GuardIntact();
    }
    bool AllEmpty() const
    {
        return track1.Text().empty() && track2.Text().empty() && pan.Text().empty() &&
               name.Text().empty() && discretionary.Text().empty();
    }
};

/* Either layout of the caller's record, in a buffer whose bytes outside
 * the fields (alignment gaps, and a guard after the record) keep a pattern
 * that the library must leave alone. */
constexpr uint8_t kRecordPattern = 0x5A;

/* The fields every layout of the record shares, as a caller fills them:
 * the text outputs, and the results under a pattern of their own. */
template <typename Record>
inline void FillCallerFields(Record *r, uint16_t tag, int16_t timeout, uint16_t family,
                             const char *date, Outputs *out)
{
    r->tag = tag;
    r->timeout = timeout;
    r->abortCallback = nullptr;
    r->family = family;
    r->date = date;
    r->track1 = out->track1.data();
    r->track2 = out->track2.data();
    r->pan = out->pan.data();
    r->name = out->name.data();
    r->track1Discretionary = out->discretionary.data();
    r->cardKind = 0x7777;
    r->cvmFlags = 0x7777;
    r->appCode = 0x7777;
    r->appByte = 0x77;
}

/* True when every byte of raw in the gaps [first, second) keeps the pattern. */
inline bool GapsKeepPattern(const uint8_t *raw, const std::vector<std::pair<size_t, size_t>> &gaps)
{
    for (const auto &g : gaps) {
        for (size_t i = g.first; i < g.second; i++) {
            if (raw[i] != kRecordPattern)
                return false;
        }
    }
    return true;
}

class CallerRecord
{
  public:
    CallerRecord(bool packed, int16_t timeout, uint16_t family, const char *date, Outputs *out)
        : packed_(packed)
    {
        std::memset(raw_, kRecordPattern, sizeof raw_);
        if (packed_)
            FillCallerFields(new (raw_) GetCardRecordPacked, PP_GET_CARD_PACKED_TAG, timeout,
                             family, date, out);
        else
            FillCallerFields(new (raw_) GetCardRecord, PP_GET_CARD_TAG, timeout, family, date, out);
    }

    void *Pointer() { return raw_; }
    GetCardRecord *Current() { return reinterpret_cast<GetCardRecord *>(raw_); }
    GetCardRecordPacked *Packed() { return reinterpret_cast<GetCardRecordPacked *>(raw_); }

    void SetCallback(PP_AbortCallback callback)
    {
        if (packed_)
            Packed()->abortCallback = callback;
        else
            Current()->abortCallback = callback;
    }

    uint16_t CardKind() { return packed_ ? Packed()->cardKind : Current()->cardKind; }
    uint16_t CvmFlags() { return packed_ ? Packed()->cvmFlags : Current()->cvmFlags; }
    uint16_t AppCode() { return packed_ ? Packed()->appCode : Current()->appCode; }
    uint8_t AppByte() { return packed_ ? Packed()->appByte : Current()->appByte; }
    uint16_t Family() { return packed_ ? Packed()->family : Current()->family; }
    const char *Date() { return packed_ ? Packed()->date : Current()->date; }

    /* The bytes that belong to no field are as they were. */
    bool GapsIntact() const
    {
        std::vector<std::pair<size_t, size_t>> gaps;
        if (packed_) {
            gaps.push_back({sizeof(GetCardRecordPacked), sizeof raw_});
        } else {
            gaps.push_back({offsetof(GetCardRecord, family) + 2, offsetof(GetCardRecord, date)});
            gaps.push_back({offsetof(GetCardRecord, appByte) + 1, sizeof raw_});
        }
        return GapsKeepPattern(raw_, gaps);
    }

  private:
    bool packed_;
    alignas(8) uint8_t raw_[sizeof(GetCardRecord) + Output::kGuard];
};

/* A card put into reader A at the second presence poll of the wait; the
 * cards and events of extra are kept, after it. */
inline nlohmann::json InsertedCard(const nlohmann::json &card,
                                   nlohmann::json extra = nlohmann::json::object())
{
    extra["cards"]["chip"] = card;
    nlohmann::json events = {{{"afterPresencePolls", 2}, {"insert", "chip"}}};
    if (extra.contains("events"))
        events.insert(events.end(), extra["events"].begin(), extra["events"].end());
    extra["events"] = events;
    return extra;
}

/* The first application of the sample card scenario, with its records. */
inline nlohmann::json SampleCreditApplication()
{
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" /
                     "scenarios" / "emv-card.json");
    nlohmann::json sample = nlohmann::json::parse(in, nullptr, false);
    if (sample.is_discarded())
        return nlohmann::json();
    return sample["cards"]["emv"]["applications"][0];
}

} // namespace getcardcaller

#endif
