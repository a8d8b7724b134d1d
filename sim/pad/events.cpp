// events.cpp - parsing and firing of scripted events.
#include "pad/events.h"

namespace padsim
{

namespace
{

// Turns the scenario's events and swipes into one list and fires them at the pad. Parsing happens
// wholly in the constructor, so a bad entry throws before the script can start. Timed events are
// armed by Start; the others wait for the pad's hook calls, which pick the matching entries and
// pass their indexes to Occur for counting, and Occur calls Run, at once or through a timer. The
// list does not change size after construction, so the indexes held by timers stay valid.
const char *const kTriggerKeys[] = {
    "at", "whenScreen", "onCommand", "afterStripePolls", "afterPresencePolls", "onPowerOff"};
const char *const kActionKeys[] = {"key",    "swipe",     "insert",  "remove",
                                   "status", "switchOff", "switchOn"};

} // namespace

EventScript::EventScript(PadContext &ctx, PinPad &pad, const Json &scenario) : ctx_(ctx), pad_(pad)
{
    // value() returns a new Json, not a reference into the scenario; binding it to a const
    // reference keeps it alive for the whole constructor.
    const Json &events = scenario.value("events", Json::array());
    if (!events.is_array())
        throw ScenarioError("events: expected an array");
    for (size_t i = 0; i < events.size(); ++i) {
        events_.push_back(Parse(events[i], "events[" + std::to_string(i) + "]", false));
    }
    const Json &swipes = scenario.value("swipes", Json::array());
    if (!swipes.is_array())
        throw ScenarioError("swipes: expected an array");
    for (size_t i = 0; i < swipes.size(); ++i) {
        events_.push_back(Parse(swipes[i], "swipes[" + std::to_string(i) + "]", true));
    }
}

EventScript::Event EventScript::Parse(const Json &e, const std::string &where, bool swipeShorthand)
{
    if (swipeShorthand) {
        CheckKeys(e,
                  {"track1", "track2", "status1", "status2", "at", "whenScreen", "onCommand",
                   "afterStripePolls", "afterPresencePolls", "onPowerOff", "pollReader", "nth",
                   "times", "delayMs"},
                  where);
    } else {
        CheckKeys(e,
                  {"at", "whenScreen", "onCommand", "afterStripePolls", "afterPresencePolls",
                   "onPowerOff", "pollReader", "nth", "times", "delayMs", "key", "swipe", "insert",
                   "remove", "status", "switchOff", "switchOn"},
                  where);
    }
    Event ev;
    ev.name = where;
    int triggers = 0;
    for (const char *k : kTriggerKeys)
        triggers += e.contains(k) ? 1 : 0;
    // No trigger at all is accepted: the entry falls through to the timed branch below with at 0
    // and so fires when the script starts.
    if (triggers > 1)
        throw ScenarioError(where + ": more than one trigger");
    ev.nth = GetInt(e, "nth", 1, where);
    ev.times = GetInt(e, "times", 1, where);
    ev.delayMs = GetInt(e, "delayMs", 0, where);
    if (ev.nth < 1 || ev.times < 0 || ev.delayMs < 0) {
        throw ScenarioError(where +
                            ": nth 1 or more, times 0 (unlimited) or more, delayMs 0 or more");
    }
    if (e.contains("whenScreen")) {
        ev.trigger = Trigger::kScreen;
        ev.text = GetString(e, "whenScreen", "", where);
    } else if (e.contains("onCommand")) {
        ev.trigger = Trigger::kCommand;
        ev.text = GetString(e, "onCommand", "", where);
    } else if (e.contains("afterStripePolls")) {
        ev.trigger = Trigger::kStripePolls;
        // The poll count takes the place of nth: afterStripePolls 3 lets two polls pass and fires
        // on the third. An nth given beside it is overwritten.
        ev.nth = GetInt(e, "afterStripePolls", 1, where);
    } else if (e.contains("afterPresencePolls")) {
        ev.trigger = Trigger::kPresencePolls;
        ev.nth = GetInt(e, "afterPresencePolls", 1, where);
        if (e.contains("pollReader"))
            ev.reader = ParseReaderLetter(e["pollReader"], where + ".pollReader");
    } else if (e.contains("onPowerOff")) {
        ev.trigger = Trigger::kPowerOff;
        ev.reader = ParseReaderLetter(e["onPowerOff"], where + ".onPowerOff");
    } else {
        ev.trigger = Trigger::kAt;
        ev.at = GetInt(e, "at", 0, where);
        if (ev.at < 0)
            throw ScenarioError(where + ".at: 0 or more milliseconds");
    }
    // Needed a second time because the two poll branches have replaced nth since the first test.
    if (ev.nth < 1)
        throw ScenarioError(where + ": the poll count starts at 1");
    if (swipeShorthand) {
        ev.action = Action::kSwipe;
        ev.swipe = ParseSwipe(e, where);
    } else {
        ParseAction(e, where, &ev);
    }
    return ev;
}

void EventScript::ParseAction(const Json &e, const std::string &where, Event *ev)
{
    int actions = 0;
    for (const char *k : kActionKeys)
        actions += e.contains(k) ? 1 : 0;
    if (actions != 1)
        throw ScenarioError(where +
                            ": needs exactly one action (key, swipe, insert, remove, status, "
                            "switchOff, switchOn)");
    if (e.contains("key")) {
        ev->action = Action::kKey;
        ev->key = ParseKey(e["key"], where + ".key");
    } else if (e.contains("swipe")) {
        ev->action = Action::kSwipe;
        CheckKeys(e["swipe"], {"track1", "track2", "status1", "status2"}, where + ".swipe");
        ev->swipe = ParseSwipe(e["swipe"], where + ".swipe");
    } else if (e.contains("insert")) {
        ev->action = Action::kInsert;
        const Json &ins = e["insert"];
        // Three forms are accepted: a text, an object that is itself the card, or a wrapper with
        // card and perhaps reader. The presence of card marks the wrapper; otherwise the whole
        // value goes to the library and the target stays A.
        Json ref = ins;
        if (ins.is_object() && ins.contains("card")) {
            CheckKeys(ins, {"reader", "card"}, where + ".insert");
            if (ins.contains("reader"))
                ev->target = ParseReaderLetter(ins["reader"], where + ".insert.reader");
            ref = ins["card"];
        }
        // Resolved while parsing, so firing has only to hand over the pointer. The pad's card
        // library must therefore be filled before the script is built.
        ev->card = pad_.Cards().Resolve(ref, where + ".insert");
        ev->label = ref.is_string() ? ref.get<std::string>() : ev->card->Model();
    } else if (e.contains("remove")) {
        ev->action = Action::kRemove;
        ev->target = ParseReaderLetter(e["remove"], where + ".remove");
    } else if (e.contains("status")) {
        ev->action = Action::kStatus;
        const Json &s = e["status"];
        RequireObject(s, where + ".status");
        if (s.contains("reader"))
            ev->target = ParseReaderLetter(s["reader"], where + ".status.reader");
        ev->override = ParseOverride(s, where + ".status");
    } else if (e.contains("switchOff")) {
        ev->action = Action::kSwitchOff;
    } else {
        ev->action = Action::kSwitchOn;
    }
}

void EventScript::Start()
{
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].trigger == Trigger::kAt) {
            // Goes to Run without passing Occur, so a timed event fires once for each call of
            // Start. The lambda holds this, so the script must outlive its pending timers.
            ctx_.Timers().After(events_[i].at, [this, i] { Run(i); });
        }
    }
}

void EventScript::Occur(size_t index)
{
    Event &ev = events_[index];
    ++ev.occurrences;
    // With nth 2 and times 2, the first occurrence returns here, the second and third fire, and
    // the fourth stops at the limit below.
    if (ev.occurrences < ev.nth)
        return;
    if (ev.times > 0 && ev.fired >= ev.times)
        return;
    // Counted when scheduled, not when run, so further occurrences during a delay cannot exceed
    // times.
    ++ev.fired;
    if (ev.delayMs > 0) {
        ctx_.Timers().After(ev.delayMs, [this, index] { Run(index); });
    } else {
        Run(index);
    }
}

void EventScript::Run(size_t index)
{
    const Event &ev = events_[index];
    Json entry = {{"type", "event"}, {"event", ev.name}};
    // In every case below the entry is written before the action, so the transcript shows the
    // event ahead of whatever the action itself logs.
    switch (ev.action) {
    case Action::kKey:
        entry["action"] = "key";
        entry["key"] = Hex2(ev.key);
        ctx_.Log().Write(entry);
        pad_.PressKey(ev.key);
        break;
    case Action::kSwipe:
        entry["action"] = "swipe";
        ctx_.Log().Write(entry);
        pad_.AddSwipe(ev.swipe);
        break;
    case Action::kInsert:
        entry["action"] = "insert";
        entry["reader"] = std::string(1, ev.target);
        ctx_.Log().Write(entry);
        pad_.InsertCard(ev.target, ev.card, ev.label);
        break;
    case Action::kRemove:
        entry["action"] = "remove";
        entry["reader"] = std::string(1, ev.target);
        ctx_.Log().Write(entry);
        pad_.RemoveCard(ev.target);
        break;
    case Action::kStatus:
        entry["action"] = "status";
        entry["reader"] = std::string(1, ev.target);
        ctx_.Log().Write(entry);
        pad_.AddOverride(ev.target, ev.override);
        break;
    case Action::kSwitchOff:
    case Action::kSwitchOn:
        entry["action"] = ev.action == Action::kSwitchOff ? "switchOff" : "switchOn";
        ctx_.Log().Write(entry);
        ctx_.SetSilent(ev.action == Action::kSwitchOff);
        break;
    }
}

void EventScript::CommandReceived(const std::string &text)
{
    for (size_t i = 0; i < events_.size(); ++i) {
        // A prefix match: FF84 fires on a command that begins so. A command shorter than the
        // prefix compares unequal, and an empty prefix matches every command.
        if (events_[i].trigger == Trigger::kCommand &&
            text.compare(0, events_[i].text.size(), events_[i].text) == 0) {
            Occur(i);
        }
    }
}

void EventScript::ScreenShown(const Display &display)
{
    for (size_t i = 0; i < events_.size(); ++i) {
        // Counts each report of a matching screen, not each change of text, so the same text shown
        // twice is two occurrences.
        if (events_[i].trigger == Trigger::kScreen && display.Shows(events_[i].text))
            Occur(i);
    }
}

void EventScript::StripePolled(int64_t)
{
    // The poll total passed in is left unused; every event keeps its own count in Occur.
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].trigger == Trigger::kStripePolls)
            Occur(i);
    }
}

void EventScript::PresencePolled(char reader, int64_t)
{
    for (size_t i = 0; i < events_.size(); ++i) {
        // The reader is compared before counting, so polls of another reader do not bring nth
        // closer.
        if (events_[i].trigger == Trigger::kPresencePolls && events_[i].reader == reader)
            Occur(i);
    }
}

void EventScript::PoweredOff(char reader, int64_t)
{
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].trigger == Trigger::kPowerOff && events_[i].reader == reader)
            Occur(i);
    }
}

} // namespace padsim
