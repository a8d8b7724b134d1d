// ui.cpp - the interactive mode's side on the event loop: the page's
// actions carried out on the PinPad, its state, and the transcript view.
#include "ui/ui.h"

#include "pad/keypad.h"
#include "pad/readers.h"
#include "simulator.h"
#include "ui/ui_view.h"

namespace padsim
{

namespace
{

// Carries out what the page asks for on the pad and the simulator, and publishes the resulting
// state back to it. A request goes through Act, which picks the action, and then Refresh, which
// sends a fresh State. What the readers hold is a mirror: the constructor fills it from the
// scenario, and afterwards Recorded updates it from transcript lines, not the actions themselves.
// The armed tear, the PIN digits and the silence timer outlive a request and are settled by later
// commands, keys or timer runs.
constexpr size_t kPinMaxDigits = 12;
constexpr size_t kPinMinDigits = 4;
constexpr int64_t kSilenceMaxSeconds = 300;

// Maps a key name sent by the page to the code given to PressKey, or to PinKey while a PIN is
// being collected.
struct PageKey {
    const char *name;
    uint8_t code;
};
const PageKey kPageKeys[] = {
    {"0", '0'},      {"1", '1'},         {"2", '2'},         {"3", '3'},
    {"4", '4'},      {"5", '5'},         {"6", '6'},         {"7", '7'},
    {"8", '8'},      {"9", '9'},         {"confirm", 0x3F},  {"cancel", 0x3D},
    {"clear", 0x2C}, {"function", 0x3E}, {"previous", 0x3A}, {"next", 0xFF},
};

// Sets the status to 400 and builds the answer. It undoes nothing, so callers check their input
// before they change any state.
Json Error(int *status, const std::string &text)
{
    *status = 400;
    return Json{{"error", text}};
}

// Leaves the status as the caller preset it.
Json Ok()
{
    return Json{{"ok", true}};
}

std::string KeyList()
{
    std::string list;
    for (const PageKey &k : kPageKeys)
        list += (list.empty() ? "" : ", ") + std::string(k.name);
    return list;
}

// The card a reader holds at the start: its name, or the model of a card
// written in place.
std::string InitialCard(const Json &reader)
{
    // The presence test must come first: operator[] on a const object may not be used with a
    // missing key.
    if (!reader.is_object() || !reader.contains("card") || reader["card"].is_null())
        return "";
    const Json &ref = reader["card"];
    if (ref.is_string())
        return ref.get<std::string>();
    // A card written in place without a "model" counts as "scripted".
    return ref.is_object() ? ref.value("model", "scripted") : "";
}

std::string SwipePan(const Swipe &s)
{
    // Without a separator there is no telling where the number ends, so nothing is shown rather
    // than the raw track.
    size_t sep = s.track2.find('=');
    return sep == std::string::npos ? "" : MaskPan(s.track2.substr(0, sep));
}

// A service code beginning with 2 or 6 marks a chip card, which the
// terminal asks to be inserted instead of swiped.
bool SwipeIsChipCard(const Swipe &s)
{
    // Four expiry digits stand between the separator and the service code. With '=' at index 16
    // the code begins at index 21, so the track needs at least 22 characters.
    size_t sep = s.track2.find('=');
    if (sep == std::string::npos || s.track2.size() < sep + 6)
        return false;
    char service = s.track2[sep + 5];
    return service == '2' || service == '6';
}

} // namespace

// Throws on a bad "ui" section and returns nothing. A scenario without the section passes.
void CheckUiSection(const Json &scenario)
{
    if (!scenario.contains("ui"))
        return;
    const Json &ui = RequireObject(scenario["ui"], "ui");
    CheckKeys(ui, {"swipes", "labels"}, "ui");
    const Json &swipes = ui.value("swipes", Json::object());
    RequireObject(swipes, "ui.swipes");
    for (auto it = swipes.begin(); it != swipes.end(); ++it) {
        std::string where = "ui.swipes." + it.key();
        CheckKeys(it.value(), {"track1", "track2", "status1", "status2", "label"}, where);
        // The parsed swipe is dropped here; the call is made for its checks, and the constructor
        // parses again to keep the result.
        ParseSwipe(it.value(), where);
        GetString(it.value(), "label", "", where);
    }
    const Json &labels = ui.value("labels", Json::object());
    RequireObject(labels, "ui.labels");
    const Json &cards = scenario.value("cards", Json::object());
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        if (!it.value().is_string())
            throw ScenarioError("ui.labels." + it.key() + ": expected a text");
        // Labels are looked up by card name, so one for an unknown card would never be shown.
        if (!cards.is_object() || !cards.contains(it.key()))
            throw ScenarioError("ui.labels." + it.key() + ": no card of that name in \"cards\"");
    }
}

Ui::Ui(Simulator &sim, PinPad &pad, PadHooks &next, const Json &scenario)
    : sim_(sim), pad_(pad), next_(next)
{
    // Runs before anything is read from the section, so that the label texts below can be fetched
    // without testing their type again.
    CheckUiSection(scenario);
    const Json &ui = scenario.value("ui", Json::object());
    const Json &labels = ui.value("labels", Json::object());
    for (auto it = labels.begin(); it != labels.end(); ++it)
        labels_[it.key()] = it.value().get<std::string>();
    const Json &cards = scenario.value("cards", Json::object());
    for (auto it = cards.begin(); it != cards.end(); ++it) {
        std::string model = it.value().is_object() ? it.value().value("model", "scripted") : "";
        cards_.push_back({it.key(), model, labels_.count(it.key()) ? labels_[it.key()] : ""});
    }
    const Json &listed = scenario.value("swipes", Json::array());
    for (size_t i = 0; i < listed.size(); ++i) {
        // Swipes in the scenario's list have no name of their own, so the position serves as one:
        // the second becomes "swipes[1]". They precede the named ones, and the lookup in Act takes
        // the first match.
        std::string name = "swipes[" + std::to_string(i) + "]";
        swipes_.push_back({name, "", ParseSwipe(listed[i], name)});
    }
    const Json &named = ui.value("swipes", Json::object());
    for (auto it = named.begin(); it != named.end(); ++it) {
        swipes_.push_back({it.key(), GetString(it.value(), "label", "", "ui.swipes"),
                           ParseSwipe(it.value(), "ui.swipes." + it.key())});
    }
    const Json &readers = scenario.value("readers", Json::object());
    for (auto it = readers.begin(); it != readers.end(); ++it) {
        // The letter gives the index, "C" being 2. The length is tested first so that longer keys
        // starting with a reader letter are passed over.
        if (it.key().size() == 1 && IsReaderLetter(it.key()[0]))
            readerCard_[it.key()[0] - 'A'] = InitialCard(it.value());
    }
    pad_.PinFromPage(true);
}

// The server's callback holds this object, so the server is stopped before the members go.
Ui::~Ui()
{
    Stop();
}

bool Ui::Start(int port, const std::string &configFolder, std::string *error)
{
    configFolder_ = configFolder;
    return server_.Start(
        port,
        [this](const std::string &action, const Json &body, int *status) {
            // The result is computed before the state is published, so the page sees the effect of
            // the action. Publishing also happens after a refused action.
            Json result = Act(action, body, status);
            Refresh();
            return result;
        },
        error);
}

void Ui::Stop()
{
    server_.Stop();
}

// Page actions are recorded under their own type, "event", which Recorded does not take for a card
// or power change.
void Ui::Log(Json entry)
{
    entry["type"] = "event";
    entry["event"] = "page";
    sim_.Log().Write(entry);
}

// Follows the session through its transcript lines, so card changes that did not come from the
// page reach the mirror too.
void Ui::Recorded(const Json &line)
{
    std::string type = line.value("type", "");
    if (type == "card") {
        char r = line.value("reader", "A")[0];
        if (IsReaderLetter(r)) {
            // An action other than "insert" empties the slot.
            readerCard_[r - 'A'] =
                line.value("action", "") == "insert" ? line.value("card", "") : "";
            // Whichever way the card moved, the reader counts as unpowered until a "power" line
            // says otherwise.
            readerPowered_[r - 'A'] = false;
        }
    } else if (type == "power") {
        char r = line.value("reader", "A")[0];
        if (IsReaderLetter(r))
            readerPowered_[r - 'A'] = line.value("on", false);
    } else if (type == "tx" && line.value("lrcDamaged", false) && !line.value("repeat", false)) {
        // The first damaged transmission uses up the request, so the page's mark goes out here,
        // even for "all", where repetitions may still be damaged.
        damage_.clear();
    }
    Json view = ViewEntry(line);
    if (!view.is_null())
        server_.PublishEntry(view);
}

void Ui::CommandReceived(const std::string &text)
{
    next_.CommandReceived(text);
    // The tear knob: the card leaves reader A as the next command to it
    // (other than a status poll or a power-off) arrives, before the pad
    // carries it out.
    bool cardCommand =
        text.compare(0, 3, "FFA") == 0 && text.size() > 3 && text[3] != '7' && text[3] != '3';
    // With reader A empty the tear stays armed for a later command. By the test above, "FFA1"
    // would trigger it, while "FFA7", "FFA3" and a bare "FFA" would not.
    if (tear_ && cardCommand && !readerCard_[0].empty()) {
        // Disarmed before the card is pulled, so one arming tears one card.
        tear_ = false;
        Log({{"action", "tear"}, {"reader", "A"}});
        pad_.RemoveCard('A');
    }
}

// Builds the whole state anew at each call. For a PIN it gives the number of digits, not the
// digits, and card numbers pass through MaskPan.
Json Ui::State() const
{
    Json readers = Json::array();
    for (int i = 0; i < 5; ++i) {
        readers.push_back({{"reader", std::string(1, static_cast<char>('A' + i))},
                           {"card", readerCard_[i]},
                           {"powered", readerPowered_[i]}});
    }
    Json cards = Json::array();
    for (const OfferedCard &c : cards_)
        cards.push_back({{"name", c.name}, {"model", c.model}, {"label", c.label}});
    Json swipes = Json::array();
    for (const NamedSwipe &s : swipes_)
        swipes.push_back({{"name", s.name},
                          {"label", s.label},
                          {"pan", SwipePan(s.swipe)},
                          {"chip", SwipeIsChipCard(s.swipe)}});
    // Rounded up, so the countdown reaches 0 only when the time is over: 1500 ms left shows as 2,
    // and 1 ms as 1.
    int64_t silence = silentUntil_ > NowMs() ? (silentUntil_ - NowMs() + 999) / 1000 : 0;
    // The display may hold any byte: its lines travel as the transcript's do.
    return Json{{"display", {TextField(pad_.Screen().Line(0)), TextField(pad_.Screen().Line(1))}},
                {"keyWait", pad_.KeyWaiting()},
                {"pin", {{"collecting", pad_.CollectingPin()}, {"digits", pinDigits_.size()}}},
                {"padOn", !sim_.Silent()},
                {"silenceSeconds", silence > 0 ? silence : 0},
                {"tear", tear_},
                {"damage", damage_},
                {"readers", readers},
                {"cards", cards},
                {"swipes", swipes},
                {"connect", {{"folder", configFolder_}, {"line", line_}}}};
}

void Ui::Refresh()
{
    // An entry may end without a key from the page. Digits left from it must not become the start
    // of the next PIN.
    if (!pad_.CollectingPin())
        pinDigits_.clear();
    server_.PublishState(State());
}

// Answers with the result as JSON; bad input sets status 400 and an unknown action 404. Each
// branch validates before it logs and acts.
Json Ui::Act(const std::string &action, const Json &body, int *status)
{
    if (action == "state")
        return State();
    if (action == "key")
        return Key(body, status);
    if (action == "swipe") {
        // The type is looked at first because value() with a text default throws when the field
        // holds something else. Any other type becomes an empty name.
        std::string name = body.value("swipe", Json("")).is_string() ? body.value("swipe", "") : "";
        for (const NamedSwipe &s : swipes_) {
            if (s.name == name) {
                Log({{"action", "swipe"}, {"swipe", name}});
                pad_.AddSwipe(s.swipe);
                return Ok();
            }
        }
        return Error(status, "unknown stripe card \"" + name + "\"");
    }
    if (action == "insert")
        return Insert(body, status);
    if (action == "remove") {
        Json r = body.value("reader", Json("A"));
        // The length is tested before the first character is used, and a missing "reader" means A.
        if (!r.is_string() || r.get<std::string>().size() != 1 ||
            !IsReaderLetter(r.get<std::string>()[0]))
            return Error(status, "reader: a letter A to E");
        char letter = r.get<std::string>()[0];
        if (readerCard_[letter - 'A'].empty())
            return Error(status, std::string("reader ") + letter + " holds no card");
        Log({{"action", "remove"}, {"reader", std::string(1, letter)}});
        // The mirror is left alone here; Recorded empties the slot when the card's line is
        // written.
        pad_.RemoveCard(letter);
        return Ok();
    }
    if (action == "tear") {
        if (!body.value("on", Json(true)).is_boolean())
            return Error(status, "on: true or false");
        // A request without "on" arms the tear.
        tear_ = body.value("on", true);
        Log({{"action", tear_ ? "tear armed" : "tear disarmed"}});
        return Ok();
    }
    if (action == "damage") {
        if (!body.value("all", Json(false)).is_boolean())
            return Error(status, "all: true or false");
        bool all = body.value("all", false);
        // This text is just what the page shows; the simulator keeps its own request, set by the
        // next call.
        damage_ = all ? "all" : "once";
        sim_.DamageNextAnswer(all);
        Log({{"action", all ? "damage next answer, every transmission" : "damage next answer"}});
        return Ok();
    }
    if (action == "silence") {
        Json s = body.value("seconds", Json());
        // The range is checked before the multiplication, which therefore stays at or below 300000
        // ms.
        if (!s.is_number_integer() || s.get<int64_t>() < 1 || s.get<int64_t>() > kSilenceMaxSeconds)
            return Error(status,
                         "seconds: a whole number from 1 to " + std::to_string(kSilenceMaxSeconds));
        int64_t ms = s.get<int64_t>() * 1000;
        Log({{"action", "silence"}, {"seconds", s}});
        // An earlier silence must not end this one. After 60 seconds were asked for and then 300,
        // the old timer would switch the pad on again too soon.
        if (silenceTimer_)
            sim_.Timers().Cancel(silenceTimer_);
        sim_.SetSilent(true);
        silentUntil_ = NowMs() + ms;
        silenceTimer_ = sim_.Timers().After(ms, [this] {
            // The timer is gone once it runs, so its id is reset to 0, which is never a timer, and
            // later actions do not cancel it.
            silenceTimer_ = 0;
            silentUntil_ = 0;
            sim_.SetSilent(false);
        });
        return Ok();
    }
    if (action == "power") {
        Json on = body.value("on", Json());
        if (!on.is_boolean())
            return Error(status, "on: true or false");
        // A switch by hand overrides a timed silence. Were the timer left running, it would turn a
        // pad switched off here back on.
        if (silenceTimer_)
            sim_.Timers().Cancel(silenceTimer_);
        silenceTimer_ = 0;
        // With no end time, State reports 0 seconds, so the pad shows as off without a countdown.
        silentUntil_ = 0;
        Log({{"action", on.get<bool>() ? "switch on" : "switch off"}});
        sim_.SetSilent(!on.get<bool>());
        return Ok();
    }
    *status = 404;
    return Json{{"error", "unknown action \"" + action + "\""}};
}

Json Ui::Key(const Json &body, int *status)
{
    Json k = body.value("key", Json());
    std::string name = k.is_string() ? k.get<std::string>() : "";
    for (const PageKey &key : kPageKeys) {
        if (name != key.name)
            continue;
        // Branches off before the log line below, which would otherwise put the PIN's digits in
        // the transcript.
        if (pad_.CollectingPin())
            return PinKey(key.code, status);
        Log({{"action", "key"}, {"key", Hex2(key.code)}});
        pad_.PressKey(key.code);
        return Ok();
    }
    return Error(status, "unknown key \"" + name + "\" (one of " + KeyList() + ")");
}

// A key while the pad collects a PIN: digits are kept (never logged),
// clear forgets them, confirm hands them to the entry, cancel cancels it.
Json Ui::PinKey(uint8_t code, int *status)
{
    if (code >= '0' && code <= '9') {
        // A thirteenth digit is refused and the twelve already held are kept.
        if (pinDigits_.size() >= kPinMaxDigits)
            return Error(status, "a PIN has at most 12 digits");
        pinDigits_ += static_cast<char>(code);
        return Ok();
    }
    PinOutcome outcome;
    if (code == 0x2C) {
        pinDigits_.clear();
        return Ok();
    }
    if (code == 0x3D) {
        outcome.kind = PinOutcome::Kind::kCancel;
        Log({{"action", "PIN cancelled"}});
    } else if (code == 0x3F) {
        // Too short a PIN leaves the digits and the entry as they are, so typing can go on after
        // the error.
        if (pinDigits_.size() < kPinMinDigits)
            return Error(status, "a PIN has at least 4 digits");
        outcome.kind = PinOutcome::Kind::kPin;
        outcome.pin = pinDigits_;
        outcome.hidden = true;
        // The record gets the number of digits, not the PIN.
        Log({{"action", "PIN entered"}, {"digits", pinDigits_.size()}});
    } else {
        // Function, previous and next are answered as a success with a remark, and neither the
        // digits nor the entry change.
        return Json{{"ok", true},
                    {"ignored", "the pad takes digits, clear, confirm and cancel now"}};
    }
    // Emptied for cancel and confirm alike, before the pad gets the outcome, so nothing carries
    // over into a following entry.
    pinDigits_.clear();
    pad_.AnswerPin(outcome);
    return Ok();
}

Json Ui::Insert(const Json &body, int *status)
{
    std::string name = body.value("card", Json("")).is_string() ? body.value("card", "") : "";
    Json r = body.value("reader", Json("A"));
    if (!r.is_string() || r.get<std::string>().size() != 1 ||
        !IsReaderLetter(r.get<std::string>()[0]))
        return Error(status, "reader: a letter A to E");
    char letter = r.get<std::string>()[0];
    bool known = false;
    // Only names from the scenario's "cards" are accepted, so Resolve below is given a name that
    // was listed there.
    for (const OfferedCard &c : cards_)
        known = known || c.name == name;
    if (!known)
        return Error(status, "unknown card \"" + name + "\"");
    for (int i = 0; i < 5; ++i) {
        // A card can be in one reader at a time: with it in B, a request for A is refused until it
        // is pulled. Naming the reader that already holds it is not refused here.
        if (readerCard_[i] == name && i != letter - 'A') {
            return Error(status, "card \"" + name + "\" is in reader " +
                                     std::string(1, static_cast<char>('A' + i)) +
                                     ": pull it first");
        }
    }
    Log({{"action", "insert"}, {"reader", std::string(1, letter)}, {"card", name}});
    pad_.InsertCard(letter, pad_.Cards().Resolve(Json(name), "insert"), name);
    return Ok();
}

} // namespace padsim
