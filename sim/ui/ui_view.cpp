// ui_view.cpp - masking of card data and the readable view of transcript
// entries for the interactive page.
#include "ui/ui_view.h"

namespace padsim
{

namespace
{

// A PAN is shown with its first 6 and last 4 digits; what lies between is hidden.
constexpr size_t kPanKeepFirst = 6;
constexpr size_t kPanKeepLast = 4;
// Shorter digit runs are not taken as the start of a track text, which keeps ordinary numbers
// readable.
constexpr size_t kAsciiPanMin = 8;
// Sizes the level arrays of MaskWalk::Run(); a constructed object that would need a deeper level
// is hidden whole.
constexpr int kMaskDepthMax = 16;

bool IsDigit(uint8_t b)
{
    return b >= '0' && b <= '9';
}

// Tags whose value is hidden whole. The PAN tag 0x5A is not among them, since MaskWalk shows part
// of its digits.
bool IsSecretTag(uint16_t tag)
{
    switch (tag) {
    case 0x56:   // track 1 data
    case 0x57:   // track 2 equivalent data
    case 0x5F20: // cardholder name
    case 0x9F0B: // cardholder name extended
    case 0x9F1F: // track 1 discretionary data
    case 0x9F20: // track 2 discretionary data
    case 0x9F6B: // track 2 data
        return true;
    default:
        return false;
    }
}

// The end of an ASCII track text starting at `start` (its '?' included),
// or `start` when none starts there.
size_t AsciiTrackEnd(const Bytes &b, size_t start)
{
    // For "12345678=99?" from 0, the digits stop at 8, the '=' is accepted, the scan reaches the
    // '?' at 11 and the result is 12, one past the end.
    size_t i = start;
    while (i < b.size() && IsDigit(b[i]))
        ++i;
    // Digits that run to the end of the data without a separator are not a track text.
    if (i - start < kAsciiPanMin || i >= b.size())
        return start;
    uint8_t separator = b[i];
    if (separator != '^' && separator != '=')
        return start;
    // A '^' text may hold any printable character, as names do; a '=' text holds digits and '='
    // alone. The first byte that does not fit ends the text and stays outside it. Without a '?'
    // the text can run to the end of the data.
    while (i < b.size() && b[i] != '?') {
        bool part =
            separator == '^' ? (b[i] >= 0x20 && b[i] <= 0x7E) : (IsDigit(b[i]) || b[i] == '=');
        if (!part)
            return i;
        ++i;
    }
    return i < b.size() ? i + 1 : i;
}

// One parsed object. The offset counts from the start of the walked data, not from the enclosing
// object, so nested values index the same buffer.
struct Tlv {
    uint16_t tag = 0;
    bool constructed = false;
    size_t valueOffset = 0;
    size_t valueLength = 0;
};

// 1: an object (offset moved past it); 0: a 0x00 filler byte at offset;
// -1: malformed.
int TlvNext(const Bytes &d, size_t end, size_t *offset, Tlv *item)
{
    // The caller must pass an offset below end, because the first byte is read unchecked. *offset
    // moves on success alone; for a filler or a malformed object Run() decides how to go on.
    size_t pos = *offset;
    uint8_t first = d[pos++];
    if (first == 0x00)
        return 0;
    uint16_t tag = first;
    // Five low bits set announce a second tag byte: 9F 6B gives the tag 0x9F6B.
    if ((first & 0x1F) == 0x1F) {
        if (pos >= end)
            return -1;
        tag = static_cast<uint16_t>((first << 8) | d[pos++]);
    }
    if (pos >= end)
        return -1;
    size_t length = d[pos++];
    // Long form: the low seven bits count the length bytes that follow. 81 90 gives 144 and 82 01
    // 00 gives 256. With at most three such bytes the length stays below 2^24.
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count > 3 || count > end - pos)
            return -1;
        length = 0;
        while (count-- > 0)
            length = (length << 8) | d[pos++];
    }
    // Compared with what is left rather than as pos + length, which rules out overflow. As end
    // belongs to the current level, a child cannot reach past its parent.
    if (length > end - pos)
        return -1;
    item->tag = tag;
    item->constructed = (first & 0x20) != 0;
    item->valueOffset = pos;
    item->valueLength = length;
    *offset = pos + length;
    return 1;
}

// Walks the data as nested TLV objects and decides for each byte whether it is hidden. It keeps a
// reference, so the data must outlive the walk. Levels are kept in arrays instead of by recursion,
// which bounds the stack whatever the card sends.
class MaskWalk
{
  public:
    explicit MaskWalk(const Bytes &d) : d_(d), mask_(d.size(), false) {}

    std::vector<bool> Run()
    {
        size_t levelEnd[kMaskDepthMax], levelOffset[kMaskDepthMax];
        int depth = 0;
        // Bytes before this offset are decided. Ranges are marked in rising order without gaps,
        // which Range() relies on to carry a track text from one range into the next.
        size_t written = 0;
        levelEnd[0] = d_.size();
        levelOffset[0] = 0;
        while (depth >= 0) {
            size_t end = levelEnd[depth];
            // This level is used up. The parent's offset already stands behind the constructed
            // object, so the walk simply resumes there.
            if (levelOffset[depth] >= end) {
                --depth;
                continue;
            }
            Tlv item;
            int rc = TlvNext(d_, end, &levelOffset[depth], &item);
            if (rc == 0) {
                // TlvNext() left the offset on the filler byte, so it is marked and stepped over
                // here.
                Range(written, levelOffset[depth] + 1, false);
                written = ++levelOffset[depth];
                continue;
            }
            if (rc < 0) {
                // A malformed object ends its level: the rest is marked as clear, apart from track
                // texts, and the parent goes on after it.
                Range(written, end, false);
                written = end;
                --depth;
                continue;
            }
            size_t valueEnd = item.valueOffset + item.valueLength;
            // Tag and length bytes stay in the clear, so the structure can still be read when the
            // value is hidden.
            Range(written, item.valueOffset, false);
            written = item.valueOffset;
            if (item.tag == 0x5A) {
                Pan(item.valueOffset, item.valueLength);
            } else if (IsSecretTag(item.tag)) {
                Range(written, valueEnd, true);
            } else if (item.constructed && item.valueLength > 0) {
                // Go into the value. Nothing of it is marked yet: written stands at its start,
                // where the first child begins.
                if (depth + 1 < kMaskDepthMax) {
                    ++depth;
                    levelEnd[depth] = valueEnd;
                    levelOffset[depth] = item.valueOffset;
                    continue;
                }
                // Too deep to look into, so the whole value is hidden rather than shown
                // unexamined.
                Range(written, valueEnd, true);
            } else {
                Range(written, valueEnd, false);
            }
            written = valueEnd;
        }
        return mask_;
    }

  private:
    // Bytes [from, to) hidden as asked, or in the clear unless they belong
    // to an ASCII track text.
    void Range(size_t from, size_t to, bool hidden)
    {
        for (size_t i = from; i < to; ++i) {
            bool hide = hidden;
            if (!hide) {
                // A text is looked for at the first digit of a run; if none starts there, none
                // starts at a later digit of the same run. An end once found stays in trackEnd_,
                // so a text that crosses into the next range stays hidden there too.
                if (i >= trackEnd_ && (i == 0 || !IsDigit(d_[i - 1])))
                    trackEnd_ = AsciiTrackEnd(d_, i);
                hide = i < trackEnd_;
            }
            mask_[i] = hide;
        }
    }

    // Packed BCD digits with F padding: a byte is shown only when each digit
    // it holds is one of the first 6 or the last 4.
    void Pan(size_t from, size_t length)
    {
        // Drops the F padding from the end. Digit k sits in byte k / 2, in the high nibble when k
        // is even.
        size_t digits = 2 * length;
        while (digits > 0) {
            uint8_t byte = d_[from + (digits - 1) / 2];
            unsigned nibble = (digits - 1) % 2 == 0 ? byte >> 4 : byte & 0x0Fu;
            if (nibble != 0x0F)
                break;
            --digits;
        }
        for (size_t i = 0; i < length; ++i) {
            bool hidden = false;
            // 16 digits in 8 bytes hide digits 6 to 11, which are bytes 3 to 5. With 19 digits in
            // 10 bytes, digits 6 to 14 are hidden; byte 7 holds digits 14 and 15, so digit 15
            // disappears with it although it is one of the last four. Ten digits or fewer are
            // shown whole.
            for (size_t k = 2 * i; k < 2 * i + 2 && k < digits; ++k) {
                if (k >= kPanKeepFirst && k + kPanKeepLast < digits)
                    hidden = true;
            }
            // Goes through Range() so that a byte shown by this rule is still hidden inside a
            // track text.
            Range(from + i, from + i + 1, hidden);
        }
    }

    const Bytes &d_;
    std::vector<bool> mask_;
    // End of the track text found last; it is kept between calls of Range().
    size_t trackEnd_ = 0;
};

// Both ends are clamped to the data and a reversed range gives an empty result, so callers can
// pass lengths taken from a frame without checking them.
Bytes Slice(const Bytes &b, size_t from, size_t to)
{
    if (from > b.size())
        from = b.size();
    if (to > b.size())
        to = b.size();
    return Bytes(b.begin() + static_cast<long>(from),
                 b.begin() + static_cast<long>(to < from ? from : to));
}

// Card data mask of a command APDU: the header and Lc in the clear, the
// data walked (VERIFY data, the PIN, hidden whole).
std::vector<bool> CommandMask(const Bytes &c)
{
    // With five bytes or fewer there is a header and at most one length byte, hence no data to
    // hide.
    std::vector<bool> mask(c.size(), false);
    if (c.size() <= 5)
        return mask;
    size_t lc = c[4];
    // An Lc larger than the command is cut by Slice(), so the indexes below stay inside the mask.
    // Bytes after the data stay clear: with Lc 7 in a 13-byte command, 5 to 11 follow the walk and
    // 12 is shown.
    Bytes data = Slice(c, 5, 5 + lc);
    std::vector<bool> inner =
        c[1] == 0x20 ? std::vector<bool>(data.size(), true) : CardDataMask(data);
    for (size_t i = 0; i < inner.size(); ++i)
        mask[5 + i] = inner[i];
    return mask;
}

// The response's data walked, its status word in the clear.
std::vector<bool> ResponseMask(const Bytes &r)
{
    // Too short to hold a status word, so whatever there is counts as data.
    if (r.size() < 2)
        return CardDataMask(r);
    // The status word is cut off before the walk, which would otherwise read it as another object.
    // The two flags added below bring the mask back to the response's length.
    std::vector<bool> mask = CardDataMask(Slice(r, 0, r.size() - 2));
    mask.push_back(false);
    mask.push_back(false);
    return mask;
}

// Turns a text field of an entry into raw bytes. A field that cannot be converted gives an empty
// string, so one odd entry does not break the view.
std::string ToBytes(const Json &field)
{
    try {
        return RawBytes(field, "text");
    } catch (const ScenarioError &) {
        return std::string();
    } catch (const nlohmann::json::exception &) {
        return std::string();
    }
}

std::string Printable(const std::string &text)
{
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up fail the upper bound and are written as hex in
    // angle brackets, not compared as negative numbers.
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            out += "<" + Hex2(c) + ">";
        }
    }
    return out;
}

std::string TrimRight(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Names the reader's status byte, used for status, power-on and short exchange answers as well as
// for refused commands.
std::string StatusName(uint8_t status)
{
    switch (status) {
    case 0x00:
        return "powered";
    case 0x02:
        return "card mute";
    case 0x03:
        return "no card";
    case 0x04:
        return "not powered";
    default:
        return "status " + Hex2(status);
    }
}

std::string KeyName(uint8_t code)
{
    switch (code) {
    case 0x3F:
        return "confirm";
    case 0x3A:
        return "previous";
    case 0xFF:
        return "next";
    case 0x3D:
        return "cancel";
    case 0x2C:
        return "clear";
    case 0x3E:
        return "function";
    default:
        if (code >= '0' && code <= '9')
            return std::string(1, static_cast<char>(code));
        return "key " + Hex2(code);
    }
}

// A decoded frame: what it carries and its text with card data masked.
struct Decoded {
    std::string title;
    std::string text;
    std::string apdu; // masked command or response, when it carries one
};

// The hex4 part text[from, to) replaced by its masked form; false when it
// is not hex4.
bool MaskHex4Part(std::string *text, size_t from, size_t to, Bytes *bytes,
                  std::vector<bool> (*maskOf)(const Bytes &), std::string *spaced)
{
    // Catches frames too short for their form: a four-character answer has its end at 2, before
    // the start at 4.
    if (from > to || to > text->size())
        return false;
    if (!Hex4Decode(text->substr(from, to - from), bytes))
        return false;
    // The text is changed after a successful decode alone, so when this returns false the caller
    // can try another form on the same text.
    std::vector<bool> mask = maskOf(*bytes);
    text->replace(from, to - from, MaskedHex4(*bytes, mask));
    *spaced = MaskedHex(*bytes, mask);
    return true;
}

// For parts shown whole, such as reader states; it has the signature MaskHex4Part() expects.
std::vector<bool> NoMask(const Bytes &b)
{
    return std::vector<bool>(b.size(), false);
}

// The bytes after the first two (status, 0x00 or a length) of an answer.
std::vector<bool> AnswerBodyMask(const Bytes &b)
{
    // The two leading bytes are marked clear and kept out of the walk, which must begin on the
    // first byte of the response. One byte or none gives a mask of that same length.
    std::vector<bool> mask(b.size() < 2 ? b.size() : 2, false);
    std::vector<bool> rest = ResponseMask(Slice(b, 2, b.size()));
    mask.insert(mask.end(), rest.begin(), rest.end());
    return mask;
}

bool Starts(const std::string &s, const char *prefix)
{
    // A text shorter than the prefix compares as different, so no length check is needed before
    // the call.
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Finds the command by its leading characters. The order of the tests counts: FF84 and FFAA must
// come before the general reader form, since FFAA also has a reader letter in third place.
Decoded DecodeCommand(const std::string &raw)
{
    Decoded d;
    d.text = raw;
    Bytes bytes;
    if (raw == "72") {
        d.title = "abort";
    } else if (raw == "87") {
        d.title = "identification";
    } else if (raw == "8A0") {
        d.title = "greeting";
    } else if (Starts(raw, "850")) {
        d.title = "display \"" + Printable(raw.substr(3)) + "\"";
    } else if (raw == "FF83") {
        d.title = "key wait";
    } else if (raw == "83") {
        d.title = "stripe poll";
    } else if (Starts(raw, "A1")) {
        d.title = "working key";
        // The key itself is starred out after the four leading characters; the length of the text
        // stays visible.
        if (raw.size() > 4)
            d.text = raw.substr(0, 4) + std::string(raw.size() - 4, '*');
    } else if (Starts(raw, "A3")) {
        d.title = "PIN entry";
        // From character 20 on, the first 6 and the last 4 characters are shown and those between
        // are starred.
        if (raw.size() > 20)
            d.text = raw.substr(0, 20) + MaskPan(raw.substr(20));
    } else if (raw == "97") {
        d.title = "status of reader A";
    } else if (Starts(raw, "FF84")) {
        d.title = "offline PIN prompt";
        Bytes prompt;
        // 4 characters of prefix and 40 of hex make 44, so 20 bytes; the first 4 are skipped and
        // the other 16 are the prompt's text.
        if (raw.size() == 44 && ParseHex(raw.substr(4), &prompt) && prompt.size() == 20)
            d.title += " \"" + Printable(std::string(prompt.begin() + 4, prompt.end())) + "\"";
    } else if (Starts(raw, "FFAA")) {
        d.title = "VERIFY by the pad";
    } else if (raw.size() >= 4 && Starts(raw, "FF") && raw[2] >= 'A' && raw[2] <= 'E') {
        std::string reader(1, raw[2]);
        // The raw text has at least four characters here, so rest is not empty and rest[0] can be
        // read.
        std::string rest = raw.substr(3);
        if (rest == "7") {
            d.title = "status of reader " + reader;
        } else if (rest == "3") {
            d.title = "power off " + reader;
        } else if (rest == "1") {
            d.title = "power on " + reader;
        } else {
            // Positions count in raw, not in rest. After '5' or '6' at index 3 the hex4 part
            // starts at 4; after "03" one more character is passed over and it starts at 6. Zero
            // means no known exchange form.
            size_t from = (rest[0] == '5' || rest[0] == '6') ? 4 : Starts(rest, "03") ? 6 : 0;
            if (from > 0 && MaskHex4Part(&d.text, from, raw.size(), &bytes, CommandMask, &d.apdu)) {
                d.title = "exchange " + reader + ": " + ApduName(bytes);
            } else {
                d.title = "reader " + reader + " command";
            }
        }
    } else {
        d.title = "command";
    }
    // A last pass over the whole text covers commands that no branch above decoded. It runs before
    // Printable(), which lengthens the text by writing some bytes as hex.
    d.text = Printable(MaskTrackTexts(d.text));
    return d;
}

// The counterpart of DecodeCommand() for what the pad sends. When MaskHex4Part() fails, a reader
// answer falls through to the next form and at last to a general title.
Decoded DecodeAnswer(const std::string &raw)
{
    Decoded d;
    d.text = raw;
    Bytes bytes;
    size_t end = raw.size() >= 2 ? raw.size() - 2 : raw.size(); // the closing "00"
    if (Starts(raw, "87")) {
        d.title = "identification \"" + Printable(raw.substr(2)) + "\"";
    } else if (Starts(raw, "84")) {
        d.title = "stripe answer";
        // Five characters with '@' (0x40) at positions 2 and 4 are shown as the answer without a
        // card.
        if (raw.size() == 5 && raw[2] == 0x40 && raw[4] == 0x40)
            d.title += ": no card";
    } else if (Starts(raw, "A2")) {
        d.title = "working key stored";
    } else if (Starts(raw, "A3")) {
        d.title = raw == "A31"   ? "PIN entry cancelled"
                  : raw == "A30" ? "PIN entry: again"
                                 : "PIN block";
    } else if (Starts(raw, "98")) {
        Bytes st;
        d.title = "status of reader A";
        if (ParseHex(raw.substr(2), &st) && st.size() == 1)
            d.title += ": " + StatusName(st[0]);
    } else if (Starts(raw, "FF83")) {
        d.title = "key";
        // One byte in hex4 takes four characters. A cut-off answer yields a shorter piece, and the
        // size test then leaves the key out of the title.
        if (Hex4Decode(raw.substr(4, 4), &bytes) && bytes.size() == 1)
            d.title += " " + KeyName(bytes[0]);
    } else if (Starts(raw, "FF84")) {
        d.title = "offline PIN entered";
        if (Hex4Decode(raw.substr(4, 4), &bytes) && bytes.size() == 1)
            d.title += ": key " + KeyName(bytes[0]);
    } else if (Starts(raw, "FFAA")) {
        d.title = "VERIFY answer";
        // The status word is the last two of exactly four bytes; with another count the title goes
        // without it.
        if (MaskHex4Part(&d.text, 4, end, &bytes, NoMask, &d.apdu) && bytes.size() == 4)
            d.title += ": " + StatusWordText(bytes[2], bytes[3]);
    } else if (raw.size() >= 4 && Starts(raw, "FF") && raw[2] >= 'A' && raw[2] <= 'E') {
        std::string reader(1, raw[2]);
        char form = raw[3];
        // The power-off answer is these four characters alone, without the closing "00", so it is
        // tested before the forms that use end.
        if (raw.size() == 4 && form == '3') {
            d.title = "powered off " + reader;
        } else if (form == '7' && MaskHex4Part(&d.text, 4, end, &bytes, NoMask, &d.apdu)) {
            d.title =
                "status of reader " + reader + (bytes.empty() ? "" : ": " + StatusName(bytes[0]));
        } else if (form == '1' && MaskHex4Part(&d.text, 4, end, &bytes, NoMask, &d.apdu)) {
            d.title = "power on " + reader + (bytes.empty() ? "" : ": " + StatusName(bytes[0]));
        } else if ((form == '5' || form == '6' || form == '0') &&
                   MaskHex4Part(&d.text, 4, end, &bytes, AnswerBodyMask, &d.apdu)) {
            d.title = "exchange " + reader + " answer";
            // Two leading bytes and a status word need at least four. A shorter answer carries no
            // status word, so its first byte is named as the reader's status.
            if (bytes.size() >= 4) {
                d.title += ": " + StatusWordText(bytes[bytes.size() - 2], bytes[bytes.size() - 1]);
            } else if (!bytes.empty()) {
                d.title += ": " + StatusName(bytes[0]);
            }
        } else {
            d.title = "reader " + reader + " answer";
        }
    } else {
        d.title = "answer";
    }
    d.text = Printable(MaskTrackTexts(d.text));
    return d;
}

// A missing field and one that is not a string both give an empty text, so the views below need no
// checks of their own.
std::string Str(const Json &entry, const char *key)
{
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the view of one exchange. A refused command has no response, so its view ends with the
// reader's status; otherwise the response is masked and its status word named.
Json ApduView(const Json &entry)
{
    Bytes command, response;
    ParseHex(Str(entry, "command"), &command);
    bool refused = Str(entry, "type") == "apdu_refused";
    std::string reader = Str(entry, "reader");
    Json v = {{"kind", "apdu"}, {"reader", reader}};
    std::string name = Str(entry, "form") == "verify" ? "VERIFY" : ApduName(command);
    v["name"] = name;
    v["command"] = MaskedHex(command, CommandMask(command));
    if (refused) {
        Bytes st;
        ParseHex(Str(entry, "status"), &st);
        v["title"] =
            reader + ": " + name + " refused (" + (st.empty() ? "?" : StatusName(st[0])) + ")";
        return v;
    }
    ParseHex(Str(entry, "response"), &response);
    v["response"] = MaskedHex(response, ResponseMask(response));
    std::string sw = "no answer";
    // Fewer than two bytes cannot hold a status word; the title then says "no answer" and the "sw"
    // field is left out.
    if (response.size() >= 2) {
        uint8_t sw1 = response[response.size() - 2], sw2 = response[response.size() - 1];
        sw = StatusWordText(sw1, sw2);
        v["sw"] = Hex2(sw1) + Hex2(sw2);
    }
    v["title"] = reader + ": " + name + " - " + sw;
    return v;
}

} // namespace

// Gives one flag per byte of data, true where the byte must be hidden.
std::vector<bool> CardDataMask(const Bytes &data)
{
    return MaskWalk(data).Run();
}

std::string MaskedHex(const Bytes &data, const std::vector<bool> &mask)
{
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0)
            out += ' ';
        // A mask shorter than the data leaves the bytes beyond it shown, so masks must be built
        // for the full length.
        out += i < mask.size() && mask[i] ? "**" : Hex2(data[i]);
    }
    return out;
}

std::string MaskedHex4(const Bytes &data, const std::vector<bool> &mask)
{
    std::string out;
    // Four stars stand for one hidden byte, the width hex4 gives a byte, so the masked text keeps
    // its positions.
    for (size_t i = 0; i < data.size(); ++i)
        out += i < mask.size() && mask[i] ? "****" : Hex4(data[i]);
    return out;
}

std::string MaskPan(const std::string &digits)
{
    std::string out = digits;
    // With 16 digits, positions 6 to 11 are starred; up to ten characters come back unchanged.
    // Adding to i rather than subtracting from the size keeps short texts from wrapping around.
    for (size_t i = kPanKeepFirst; i + kPanKeepLast < out.size(); ++i)
        out[i] = '*';
    return out;
}

std::string MaskTrackTexts(const std::string &text)
{
    Bytes b(text.begin(), text.end());
    std::string out = text;
    size_t end = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        // The same search as in MaskWalk::Range(), here over plain text: each digit run is tried
        // once, at its first digit, and a text found is starred up to its end.
        if (i >= end && (i == 0 || !IsDigit(b[i - 1])))
            end = AsciiTrackEnd(b, i);
        if (i < end)
            out[i] = '*';
    }
    return out;
}

std::string ApduName(const Bytes &c)
{
    if (c.size() < 2)
        return "short command";
    uint8_t cla = c[0], ins = c[1];
    // The instruction byte decides the name; the class byte is consulted for the few codes whose
    // meaning depends on it, as 0x86, which is LOAD BLOCK under class 0x01.
    switch (ins) {
    case 0xA4:
        return "SELECT";
    case 0xB2:
        return "READ RECORD";
    case 0xB0:
        return "READ BINARY";
    case 0xA8:
        return "GET PROCESSING OPTIONS";
    case 0xAE:
        return "GENERATE AC";
    case 0x20:
        return "VERIFY";
    case 0xCA:
        return "GET DATA";
    case 0xC0:
        return "GET RESPONSE";
    case 0x84:
        return "GET CHALLENGE";
    case 0x88:
        return "INTERNAL AUTHENTICATE";
    case 0x82:
        return cla == 0x01 ? "EXTERNAL AUTHENTICATE" : "EXTERNAL AUTHENTICATE";
    case 0x86:
        return cla == 0x01 ? "LOAD BLOCK" : "EXTERNAL AUTHENTICATE";
    case 0xD6:
        return "UPDATE BINARY";
    case 0xDC:
        return "UPDATE RECORD";
    case 0xE6:
        return "SET KEY";
    case 0x04:
        return "INVALIDATE";
    case 0x22:
        return "MANAGE SECURITY ENVIRONMENT";
    case 0x2A:
        return "PERFORM SECURITY OPERATION";
    case 0x4E:
        return "VERIFY MAC";
    case 0x54:
    case 0x5A:
        return "COMPUTE MAC";
    case 0xE8:
        return "DERIVE KEY";
    case 0xA0:
        return cla == 0x01 ? "READ FILE" : "INS A0";
    case 0x1E:
        return "APPLICATION BLOCK";
    case 0xDA:
        return "PUT DATA";
    default:
        return "INS " + Hex2(ins);
    }
}

std::string StatusWordText(uint8_t sw1, uint8_t sw2)
{
    std::string sw = Hex2(sw1) + Hex2(sw2);
    // Families whose second byte carries a number come before the exact codes: 61 1C reads as 28
    // bytes waiting, and 63 C2 as 2 tries left, from its low four bits.
    if (sw1 == 0x90 && sw2 == 0x00)
        return sw + " ok";
    if (sw1 == 0x61)
        return sw + " " + std::to_string(sw2) + " bytes waiting";
    if (sw1 == 0x6C)
        return sw + " wrong length, " + std::to_string(sw2) + " expected";
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0)
        return sw + " wrong PIN, " + std::to_string(sw2 & 0x0F) + " tries left";
    switch ((sw1 << 8) | sw2) {
    case 0x6283:
        return sw + " selected file blocked";
    case 0x6284:
        return sw + " invalidated";
    case 0x6700:
        return sw + " wrong length";
    case 0x6982:
        return sw + " security not satisfied";
    case 0x6983:
        return sw + " PIN blocked";
    case 0x6985:
        return sw + " conditions not satisfied";
    case 0x6A80:
        return sw + " wrong data";
    case 0x6A81:
        return sw + " function not supported";
    case 0x6A82:
        return sw + " not found";
    case 0x6A83:
        return sw + " record not found";
    case 0x6A88:
        return sw + " data not found";
    case 0x6D00:
        return sw + " unknown instruction";
    case 0x6E00:
        return sw + " unknown class";
    default:
        return sw;
    }
}

// Turns a transcript entry into what the page shows. The "kind" set here is the view's own
// grouping, not the "kind" of a tx entry, which tells frames from ACK, NAK and noise.
Json ViewEntry(const Json &entry)
{
    std::string type = Str(entry, "type");
    Json v;
    if (type == "rx" || (type == "tx" && Str(entry, "kind") == "frame")) {
        std::string raw = ToBytes(entry.value("text", Json("")));
        Decoded d = type == "rx" ? DecodeCommand(raw) : DecodeAnswer(raw);
        v = {{"kind", "frame"},
             {"dir", type == "rx" ? "in" : "out"},
             {"title", d.title},
             {"text", d.text}};
        if (!d.apdu.empty())
            v["bytes"] = d.apdu;
        if (entry.value("repeat", false))
            v["title"] = d.title + " (repeated)";
        // Reads the title back instead of using d.title, so that a frame both repeated and damaged
        // carries both remarks.
        if (entry.value("lrcDamaged", false))
            v["title"] = v["title"].get<std::string>() + " (LRC damaged)";
        if (entry.contains("n"))
            v["n"] = entry["n"];
    } else if (type == "tx") {
        std::string kind = Str(entry, "kind");
        v = {{"kind", "frame"}, {"dir", "out"}};
        if (kind == "noise") {
            v["title"] = "noise, " + std::to_string(entry.value("count", 0)) + " bytes";
        } else {
            // What is neither a frame, noise nor "ack" is shown as NAK.
            v["title"] = kind == "ack" ? "ACK" : "NAK";
        }
        if (entry.value("fault", false))
            v["title"] = v["title"].get<std::string>() + " (fault)";
    } else if (type == "rx_bad") {
        v = {{"kind", "frame"},
             {"dir", "in"},
             {"title", "damaged frame (" + Str(entry, "reason") + "), " +
                           std::to_string(Str(entry, "hex").size() / 2) + " bytes"}};
    } else if (type == "rx_byte" || type == "rx_8bit") {
        v = {{"kind", "frame"},
             {"dir", "in"},
             {"title", "byte " + Str(entry, "byte") +
                           (type == "rx_byte" ? " (" + Str(entry, "name") + ")" : " (8-bit)")}};
    } else if (type == "screen") {
        std::string l1 = ToBytes(entry.value("line1", Json(""))),
                    l2 = ToBytes(entry.value("line2", Json("")));
        v = {{"kind", "display"},
             {"title", "display"},
             {"line1", Printable(l1)},
             {"line2", Printable(l2)}};
        v["text"] = TrimRight(Printable(l1)) + " | " + TrimRight(Printable(l2));
    } else if (type == "key") {
        Bytes code;
        ParseHex(Str(entry, "code"), &code);
        std::string name = code.size() == 1 ? KeyName(code[0]) : "?";
        v = {{"kind", "key"},
             {"title",
              "key " + name + " (" + Str(entry, "source") + ", " + Str(entry, "fate") + ")"}};
    } else if (type == "swipe") {
        std::string t2 = ToBytes(entry.value("track2", Json("")));
        size_t sep = t2.find('=');
        // The PAN is what stands before the '='. Without a separator the length is 0, so no text
        // is shown. Of the track data just this masked number enters the view.
        std::string pan = t2.substr(0, sep == std::string::npos ? 0 : sep);
        v = {{"kind", "card"}, {"title", "swipe (" + Str(entry, "fate") + ")"}};
        if (!pan.empty())
            v["text"] = "PAN " + MaskPan(pan);
    } else if (type == "pin") {
        v = {{"kind", "pin"},
             {"title", "PIN entry: " + Str(entry, "outcome")},
             {"text", "PAN " + MaskPan(ToBytes(entry.value("pan", Json(""))))}};
    } else if (type == "offline_pin") {
        v = {{"kind", "pin"}, {"title", "offline PIN: " + Str(entry, "outcome")}};
    } else if (type == "power") {
        bool on = entry.value("on", false);
        v = {{"kind", "card"},
             {"title", "reader " + Str(entry, "reader") + (on ? " powered" : " power off")}};
        if (on)
            v["text"] = "ATR " + Str(entry, "atr");
    } else if (type == "apdu" || type == "apdu_refused") {
        v = ApduView(entry);
    } else if (type == "card") {
        bool insert = Str(entry, "action") == "insert";
        v = {{"kind", "card"},
             {"title", "reader " + Str(entry, "reader") +
                           (insert ? ": " + Str(entry, "card") + " inserted" : ": card removed")}};
    } else if (type == "status_override") {
        v = {{"kind", "fault"},
             {"title", "reader " + Str(entry, "reader") + " " + Str(entry, "on") + " status " +
                           Str(entry, "status") + " in place of " + Str(entry, "actual")}};
    } else if (type == "fault") {
        v = {{"kind", "fault"}, {"title", Str(entry, "what")}};
    } else if (type == "raw_answer") {
        v = {{"kind", "fault"}, {"title", "raw answer " + Str(entry, "answer")}};
    } else if (type == "power_switch") {
        v = {{"kind", "fault"},
             {"title", std::string("pad switched ") + (entry.value("on", false) ? "on" : "off") +
                           " (" + Str(entry, "reason") + ")"}};
    } else if (type == "event") {
        v = {{"kind", "note"}, {"title", Str(entry, "event") + ": " + Str(entry, "action")}};
    } else if (type == "note") {
        v = {{"kind", "note"}, {"title", Printable(ToBytes(entry.value("text", Json(""))))}};
    } else if (type == "start" || type == "stop") {
        v = {{"kind", "note"}, {"title", type == "start" ? "padsim started" : "padsim stopped"}};
    } else {
        // Types not listed above give a null value, which tells the caller that there is nothing
        // to show.
        return Json();
    }
    // Set after the chain because all views share it; an entry without a time gets 0.
    v["t"] = entry.value("t", 0);
    return v;
}

} // namespace padsim
