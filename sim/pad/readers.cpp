// readers.cpp - card reader commands, status model and offline PIN.
#include "pad/readers.h"

#include "schemes/pinblock.h"

namespace padsim
{

namespace
{

// Turns reader commands into card exchanges and framed answers, over five slots that hold a card,
// a power flag, queued status overrides and counters. Presence polls, power-on and exchanges work
// out the actual status from the slot, let Apply replace it and report the result; a command
// reaches the card only when it is present, powered and the reported status has a low nibble of 0
// or 1. The offline PIN takes two steps: PinPrompt obtains an outcome from the script or the page
// and EndPrompt stores the PIN and sends the key, then Verify uses that PIN once on reader A.
bool Delivers(uint8_t status)
{
    return (status & 0x0F) <= 1;
}

// Returns 0 to 255, or -1 for a wrong length or text that does not parse, so the caller can tell a
// failure from the byte 00.
int HexByte(const std::string &two)
{
    Bytes b;
    if (two.size() != 2 || !ParseHex(two, &b))
        return -1;
    return b[0];
}

// The case character a terminal gives a command on protocol 0 ('5', '6')
// and on the other protocols ('1' to '4').
char CaseFor(const Bytes &c, bool protocol0)
{
    // Only a five-byte command with a nonzero last byte is '6': 00 B0 00 00 10 gives '6', while a
    // last byte of 00, a bare four-byte header or a command with data gives '5'.
    if (protocol0)
        return (c.size() == 5 && c[4] != 0) ? '6' : '5';
    if (c.size() == 4)
        return '1';
    if (c.size() == 5)
        return '2';
    // At least six bytes are left here, and the fifth is read as the length of the data after it.
    // With 08 there, 13 bytes in total give '3' because 13 - 5 = 8; one more byte gives '4'.
    return c[4] == c.size() - 5 ? '3' : '4';
}

} // namespace

// Get() subtracts 'A' from the letter with no range check, so letters from a scenario or a command
// must pass this test before they index readers_.
bool IsReaderLetter(char c)
{
    return c >= 'A' && c <= 'E';
}

char ParseReaderLetter(const Json &value, const std::string &where)
{
    // The order matters: the type is tested before get() reads a string, and the length before [0]
    // is read.
    if (!value.is_string() || value.get<std::string>().size() != 1 ||
        !IsReaderLetter(value.get<std::string>()[0])) {
        throw ScenarioError(where + ": a reader letter \"A\" to \"E\"");
    }
    return value.get<std::string>()[0];
}

StatusOverride ParseOverride(const Json &value, const std::string &where)
{
    CheckKeys(value, {"on", "status", "times", "reader"}, where);
    StatusOverride o;
    o.on = GetString(value, "on", "any", where);
    if (o.on != "presence" && o.on != "power" && o.on != "exchange" && o.on != "verify" &&
        o.on != "any") {
        throw ScenarioError(where + ".on: presence, power, exchange, verify or any");
    }
    if (!value.contains("status"))
        throw ScenarioError(where + ": needs \"status\"");
    o.status = ParseByteValue(value["status"], where + ".status");
    o.times = GetInt(value, "times", 1, where);
    // Apply counts down only values above 0, so a negative count would last for good just as 0
    // does; it is refused instead.
    if (o.times < 0)
        throw ScenarioError(where + ".times: 0 (for good) or more");
    return o;
}

// The hooks argument is a reference to the caller's pointer, not a copy. Hooks set or cleared
// later take effect at once, which is why each use tests for null, and the pointer variable must
// outlive this object.
Readers::Readers(PadContext &ctx, Display &display, PadHooks *&hooks,
                 std::function<void()> screenChanged, const CardLibrary &cards,
                 const Json &scenario)
    : ctx_(ctx), display_(display), hooks_(hooks), screenChanged_(std::move(screenChanged))
{
    // Slot index and letter must stay in step, because Get() finds a slot by letter - 'A'. The
    // loop covers readers the scenario leaves out, since logs and hooks report this letter.
    for (int i = 0; i < 5; ++i)
        readers_[i].letter = static_cast<char>('A' + i);
    const Json &readers = scenario.value("readers", Json::object());
    RequireObject(readers, "readers");
    for (auto it = readers.begin(); it != readers.end(); ++it) {
        std::string where = "readers." + it.key();
        if (it.key().size() != 1 || !IsReaderLetter(it.key()[0]))
            throw ScenarioError(where + ": readers are A to E");
        Reader &r = Get(it.key()[0]);
        CheckKeys(it.value(), {"card", "overrides"}, where);
        // A missing or null card leaves the slot empty, so its polls report 0x03 until Insert is
        // called.
        if (it.value().contains("card") && !it.value()["card"].is_null()) {
            const Json &ref = it.value()["card"];
            r.card = cards.Resolve(ref, where + ".card");
            r.label = ref.is_string() ? ref.get<std::string>() : r.card->Model();
        }
        const Json &overrides = it.value().value("overrides", Json::array());
        if (!overrides.is_array())
            throw ScenarioError(where + ".overrides: expected an array");
        for (size_t k = 0; k < overrides.size(); ++k) {
            r.overrides.push_back(
                ParseOverride(overrides[k], where + ".overrides[" + std::to_string(k) + "]"));
        }
    }
    const Json &offline = scenario.value("offlinePin", Json::array());
    if (!offline.is_array())
        throw ScenarioError("offlinePin: expected an array");
    for (size_t i = 0; i < offline.size(); ++i) {
        offline_.push_back(
            ParsePinOutcome(offline[i], "offlinePin[" + std::to_string(i) + "]", true));
    }
}

// Picks the first override in queue order whose kind matches or is "any"; with none, the actual
// status is returned and nothing is logged. With one presence override of 0x03 and times 2, two
// polls of a powered card report 03 and the third reports 00.
uint8_t Readers::Apply(Reader &r, const std::string &kind, uint8_t actual)
{
    for (auto it = r.overrides.begin(); it != r.overrides.end(); ++it) {
        if (it->on != kind && it->on != "any")
            continue;
        // The status is copied out first because erase() below invalidates the iterator. The
        // function returns before the loop could advance it.
        uint8_t status = it->status;
        if (it->times > 0 && --it->times == 0)
            r.overrides.erase(it);
        ctx_.Log().Write({{"type", "status_override"},
                          {"reader", std::string(1, r.letter)},
                          {"on", kind},
                          {"status", Hex2(status)},
                          {"actual", Hex2(actual)}});
        return status;
    }
    return actual;
}

uint8_t Readers::PresenceStatus(const Reader &r) const
{
    if (!r.card)
        return kStatusNoCard;
    return r.powered ? kStatusPowered : kStatusUnpowered;
}

void Readers::Presence(Reader &r, const std::string &answerPrefix, bool hex4)
{
    // The first poll is reported to the hook as 1. The hook runs before the status is worked out,
    // so a change it makes to this reader shows in this very answer.
    ++r.presencePolls;
    if (hooks_)
        hooks_->PresencePolled(r.letter, r.presencePolls);
    uint8_t status = Apply(r, "presence", PresenceStatus(r));
    ctx_.SendFrame(answerPrefix + (hex4 ? Hex4(status) + "00" : Hex2(status)));
}

void Readers::SlotStatus()
{
    Presence(Get('A'), "98", false);
}

// True means the text was claimed, even when it is malformed and gets no answer; false leaves it
// for the caller to try elsewhere.
bool Readers::Command(const std::string &text)
{
    if (text.size() < 4 || text.compare(0, 2, "FF") != 0 || !IsReaderLetter(text[2]))
        return false;
    Reader &r = Get(text[2]);
    std::string head = text.substr(0, 4);
    std::string rest = text.substr(3);
    std::string letter(1, r.letter);
    if (rest == "7") {
        Presence(r, head, true);
        return true;
    }
    if (rest == "3") {
        // Power-off is answered with the bare head even when the slot is empty, and no override
        // applies to it.
        r.powered = false;
        if (r.card)
            r.card->PowerOff();
        ++r.powerOffs;
        ctx_.Log().Write({{"type", "power"}, {"reader", letter}, {"on", false}});
        if (hooks_)
            hooks_->PoweredOff(r.letter, r.powerOffs);
        ctx_.SendFrame(head);
        return true;
    }
    if (rest == "1") {
        Bytes atr;
        // Stays at "no card" for an empty slot; a card with an empty answer to reset counts as
        // mute.
        uint8_t actual = kStatusNoCard;
        if (r.card) {
            r.card->PowerOn();
            atr = r.card->AnswerToReset();
            actual = atr.empty() ? kStatusMute : kStatusPowered;
        }
        uint8_t status = Apply(r, "power", actual);
        Bytes payload{status};
        // Power depends on the reported status as well as on the card. An override of 0x02 on a
        // working card leaves the slot unpowered, so the next exchange starts from 0x04; an
        // override of 0x00 cannot power an empty slot.
        r.powered = r.card && !atr.empty() && Delivers(status);
        if (r.powered) {
            // A 19-byte answer to reset is sent as the status, 13 and the 19 bytes. Without power
            // the status is followed by a zero length.
            payload.push_back(static_cast<uint8_t>(atr.size()));
            payload.insert(payload.end(), atr.begin(), atr.end());
        } else {
            payload.push_back(0);
        }
        ctx_.Log().Write({{"type", "power"},
                          {"reader", letter},
                          {"on", r.powered},
                          {"status", Hex2(status)},
                          {"atr", r.powered ? ToHex(atr) : ""}});
        ctx_.SendFrame(head + Hex4(payload) + "00");
        return true;
    }
    bool protocol0 = rest[0] == '5' || rest[0] == '6';
    bool other = rest.size() >= 3 && rest[0] == '0' && rest[1] == '3';
    // "FFAA" gets this far, as its third character is a reader letter, but its rest starts with
    // 'A' and so it is turned down here.
    if (!protocol0 && !other)
        return false;
    Bytes command;
    // The protocol 0 form has its case character at index 3 and the body from 4; the other form
    // has "03" at 3 and 4, the case character at 5 and the body from 6.
    std::string body = text.substr(protocol0 ? 4 : 6);
    if (!Hex4Decode(body, &command) || command.size() < 4) {
        ctx_.Log().Note("malformed exchange command, not answered");
        return true;
    }
    char given = protocol0 ? rest[0] : rest[2];
    char expected = CaseFor(command, protocol0);
    Json details = {{"form", protocol0 ? "T0" : "T1"}, {"case", std::string(1, given)}};
    // A case character or form that does not fit is only noted in the log; the command still goes
    // on to the card.
    if (given != expected) {
        ctx_.Log().Note(std::string("exchange case character ") + given + ", expected " + expected);
    }
    if (r.card && (r.card->Protocol() == 0) != protocol0) {
        ctx_.Log().Note("exchange form does not match the card's protocol");
    }
    uint8_t status = 0;
    Bytes response = Exchange(r, command, "exchange", details, &status);
    if (protocol0) {
        ctx_.SendFrame(head + Hex4(status) + Hex4(uint8_t{0}) + Hex4(response) + "00");
    } else {
        // This form carries the response length in one byte, so the response is cut before the
        // cast; 256 bytes would otherwise be announced as 0. The log entry written by Exchange
        // keeps the full response.
        if (response.size() > 255)
            response.resize(255);
        ctx_.SendFrame(text.substr(0, 3) + "0" + Hex4(status) +
                       Hex4(static_cast<uint8_t>(response.size())) + Hex4(response) + "00");
    }
    return true;
}

Bytes Readers::Exchange(Reader &r, const Bytes &command, const std::string &kind,
                        const Json &details, uint8_t *status)
{
    // An override is used up here even if the command then goes nowhere. One that reports 0x00 for
    // an empty or unpowered slot changes the answer only, as the test below still looks at the
    // card and the power flag.
    uint8_t actual = !r.card ? kStatusNoCard : !r.powered ? kStatusUnpowered : kStatusPowered;
    *status = Apply(r, kind, actual);
    Json entry = details;
    entry["reader"] = std::string(1, r.letter);
    // Verify passes a masked command when the PIN was typed on the page; overwriting it here would
    // put the PIN data into the log.
    if (!entry.contains("command"))
        entry["command"] = ToHex(command);
    entry["status"] = Hex2(*status);
    if (!r.card || !r.powered || !Delivers(*status)) {
        entry["type"] = "apdu_refused";
        ctx_.Log().Write(entry);
        return {};
    }
    Bytes response = r.card->Exchange(command);
    if (response.empty() && !r.card->AnsweredEmpty()) {
        // A card that gives no answer at all is mute to the terminal.
        *status = kStatusMute;
        // The entry was filled in before the card ran, so its status has to follow the change.
        entry["status"] = Hex2(*status);
    }
    entry["type"] = "apdu";
    entry["response"] = ToHex(response);
    ctx_.Log().Write(entry);
    return response;
}

void Readers::PinPrompt(const std::string &text)
{
    Bytes prompt;
    // After the four command characters come 40 hex digits, which decode to 20 characters: four of
    // prefix and 16 for the display line. The fixed length keeps both uses of chars below in
    // range.
    if (text.size() != 44 || !ParseHex(text.substr(4), &prompt)) {
        ctx_.Log().Note("malformed offline PIN prompt, not answered");
        return;
    }
    std::string chars(prompt.begin(), prompt.end());
    if (chars.compare(0, 4, "040C") != 0)
        ctx_.Log().Note("offline PIN prompt does not start with 040C");
    display_.SetLine2(chars.substr(4));
    screenChanged_();
    // The default outcome is a time-out without delay, which is what runs when the script is empty
    // and no page is to answer.
    PinOutcome outcome;
    if (!offline_.empty()) {
        outcome = offline_.front();
        offline_.pop_front();
    } else if (waitForPage_) {
        // Abort cancels the timer of an earlier prompt and clears pageWait_, so it has to come
        // before the flag is set.
        Abort();
        pageWait_ = true;
        return;
    } else {
        ctx_.Log().Note("no offline PIN outcome left: the entry times out");
    }
    Abort();
    // The outcome is captured by value because the local is gone when the timer fires.
    timer_ = ctx_.Timers().After(outcome.delayMs, [this, outcome] {
        // The id is cleared before the prompt ends, so a later Abort does not cancel a timer that
        // has already fired.
        timer_ = 0;
        EndPrompt(outcome);
    });
}

void Readers::AnswerFromPage(const PinOutcome &outcome)
{
    // An answer that comes after Abort, or a second one for the same prompt, finds the flag down
    // and is dropped.
    if (!pageWait_)
        return;
    pageWait_ = false;
    EndPrompt(outcome);
}

void Readers::EndPrompt(const PinOutcome &outcome)
{
    uint8_t key = 0;
    switch (outcome.kind) {
    case PinOutcome::Kind::kPin:
        // The PIN itself is neither sent nor logged here; it waits in enteredPin_ until Verify
        // builds the card command from it.
        enteredPin_ = outcome.pin;
        pinEntered_ = true;
        pinHidden_ = outcome.hidden;
        key = 0x3F;
        break;
    case PinOutcome::Kind::kCancel:
        key = 0x3D;
        break;
    case PinOutcome::Kind::kKey:
        key = outcome.key;
        break;
    // Time-out, repeat and zeros leave a log entry but send no key frame.
    default:
        ctx_.Log().Write({{"type", "offline_pin"}, {"outcome", OutcomeName(outcome.kind)}});
        return;
    }
    ctx_.Log().Write(
        {{"type", "offline_pin"}, {"outcome", OutcomeName(outcome.kind)}, {"key", Hex2(key)}});
    ctx_.SendFrame("FF84" + Hex4(key) + "00");
}

void Readers::Verify(const std::string &text)
{
    Bytes header;
    // The 22 characters are "FFAA", 16 for the encoded header and two plain hex digits for the
    // control byte. A wrong length and bad digits both end as -1, so one test covers them.
    int control = text.size() == 22 ? HexByte(text.substr(20, 2)) : -1;
    if (control < 0 || !Hex4Decode(text.substr(4, 16), &header)) {
        ctx_.Log().Note("malformed VERIFY command, not answered");
        return;
    }
    if (!pinEntered_)
        ctx_.Log().Note("VERIFY without a PIN entered: an empty PIN is used");
    Bytes data = OfflinePinData(pinEntered_ ? enteredPin_ : "", control);
    // The card command is the decoded header, one length byte and the PIN data.
    Bytes command = header;
    command.push_back(static_cast<uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    Json details = {{"form", "verify"},
                    {"control", Hex2(static_cast<uint8_t>(control))},
                    {"pin", pinEntered_ && !pinHidden_ ? enteredPin_ : ""}};
    if (pinHidden_) {
        // A PIN typed on the page: the record keeps the header only.
        details["pinHidden"] = true;
        // The first five bytes stay readable and each data byte becomes two asterisks, so the
        // masked text is as long as the real one.
        details["command"] =
            ToHex(Bytes(command.begin(), command.begin() + 5)) + std::string(2 * data.size(), '*');
    }
    // One prompt serves one VERIFY. The PIN is wiped only after the command and the log details
    // have been built from it.
    pinEntered_ = false;
    pinHidden_ = false;
    enteredPin_.clear();
    uint8_t status = 0;
    Bytes response = Exchange(Get('A'), command, "verify", details, &status);
    // A response shorter than two bytes, such as the empty one of a refused exchange, is reported
    // with the status word 00 00.
    Bytes sw{0, 0};
    if (response.size() >= 2)
        sw.assign(response.end() - 2, response.end());
    ctx_.SendFrame("FFAA" + Hex4(status) + Hex4(uint8_t{0}) + Hex4(sw) + "00");
}

// Ends an open prompt without sending or logging anything; timer id 0 stands for no timer. A PIN
// already entered stays stored.
void Readers::Abort()
{
    if (timer_)
        ctx_.Timers().Cancel(timer_);
    timer_ = 0;
    pageWait_ = false;
}

// The new card starts unpowered, so polls report 0x04 until a power-on. Overrides and counters
// belong to the slot and carry over.
void Readers::Insert(char letter, std::shared_ptr<CardModel> card, const std::string &label)
{
    Reader &r = Get(letter);
    r.card = std::move(card);
    r.label = label;
    r.powered = false;
    ctx_.Log().Write({{"type", "card"},
                      {"reader", std::string(1, letter)},
                      {"action", "insert"},
                      {"card", label}});
}

void Readers::Remove(char letter)
{
    Reader &r = Get(letter);
    // The card is told before the slot lets go of it, as reset() may destroy it, and other holders
    // of the pointer then see it powered off.
    if (r.card)
        r.card->PowerOff();
    r.card.reset();
    r.powered = false;
    ctx_.Log().Write({{"type", "card"}, {"reader", std::string(1, letter)}, {"action", "remove"}});
}

// Goes to the back of the queue, so earlier overrides that match the same kind are used up first;
// a matching one with times 0 ahead of it keeps it from being reached.
void Readers::AddOverride(char letter, const StatusOverride &o)
{
    Get(letter).overrides.push_back(o);
}

} // namespace padsim
