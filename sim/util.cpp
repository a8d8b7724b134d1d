// util.cpp - byte strings, hex and hex4 codecs, clock, scenario JSON access.
#include "util.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace padsim
{

namespace
{

// Indexed by nibble, and uppercase on purpose: Hex4Decode accepts uppercase digits only, so
// lowercase here would break the round trip.
const char kDigits[] = "0123456789ABCDEF";

// HexDigitValue takes either case, so a to f are turned away first. Hex4Decode relies on this for
// both of its decoding layers.
int UpperHexValue(char c)
{
    if (c >= 'a' && c <= 'f')
        return -1;
    return HexDigitValue(c);
}

// Shared zero point of NowMs and NowUs, so their values lie on one timeline. The steady clock
// keeps differences valid when the system time is changed.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

} // namespace

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 g_start)
        .count();
}

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 g_start)
        .count();
}

std::string Hex2(uint8_t byte)
{
    std::string s(2, '0');
    s[0] = kDigits[byte >> 4];
    s[1] = kDigits[byte & 0x0F];
    return s;
}

std::string ToHex(const Bytes &bytes)
{
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes)
        s += Hex2(b);
    return s;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Builds into a local vector, so *out is untouched on failure. An empty or all-blank text succeeds
// with no bytes.
bool ParseHex(const std::string &text, Bytes *out)
{
    Bytes bytes;
    // Holds the pending first digit of a pair, -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        // Separators are skipped anywhere, even inside a pair: "3 F" gives 0x3F.
        if (c == ' ' || c == '\t' || c == ':')
            continue;
        int v = HexDigitValue(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    // A digit left without its partner means an odd count, as in "ABC".
    if (high >= 0)
        return false;
    *out = std::move(bytes);
    return true;
}

// Applies Hex2 twice: 0xA0 becomes the characters 'A' and '0', whose codes 0x41 and 0x30 give
// "4130".
std::string Hex4(uint8_t byte)
{
    std::string pair = Hex2(byte);
    return Hex2(static_cast<uint8_t>(pair[0])) + Hex2(static_cast<uint8_t>(pair[1]));
}

std::string Hex4(const Bytes &bytes)
{
    std::string s;
    s.reserve(bytes.size() * 4);
    for (uint8_t b : bytes)
        s += Hex4(b);
    return s;
}

bool Hex4Decode(const std::string &text, Bytes *out)
{
    // Also keeps the reads up to text[i + 3] below within the text. An empty text passes and
    // decodes to no bytes.
    if (text.size() % 4 != 0)
        return false;
    Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 4) {
        int digit[2];
        for (int k = 0; k < 2; ++k) {
            int hi = UpperHexValue(text[i + 2 * k]);
            int lo = UpperHexValue(text[i + 2 * k + 1]);
            if (hi < 0 || lo < 0)
                return false;
            // The first pass turned two characters into a character code; this one reads that code
            // as a digit. "4130" gives 'A' and '0', hence 10 and 0, hence 0xA0. "61" fails, being
            // the code of lowercase 'a'.
            digit[k] = UpperHexValue(static_cast<char>((hi << 4) | lo));
            if (digit[k] < 0)
                return false;
        }
        bytes.push_back(static_cast<uint8_t>((digit[0] << 4) | digit[1]));
    }
    *out = std::move(bytes);
    return true;
}

std::string TextField(const std::string &raw)
{
    std::string s;
    s.reserve(raw.size());
    // Unsigned, so that bytes from 0x80 up do not compare as negative and pass for ASCII.
    for (unsigned char c : raw) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9. RawBytes undoes exactly this step.
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::string RawBytes(const Json &value, const std::string &where)
{
    if (!value.is_string())
        throw ScenarioError(where + ": expected a text");
    // The JSON reader hands out valid UTF-8: U+0080..U+00FF are the two-byte
    // sequences led by 0xC2 and 0xC3; any other lead byte is a code point above.
    const std::string &text = value.get_ref<const std::string &>();
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            // The lead byte's low two bits become the top bits: 0xC3 0xA9 gives 0xC0 | 0x29 =
            // 0xE9. The ++i consumes the second byte, so the loop does not see it again.
            bytes += static_cast<char>(((c & 0x03) << 6) |
                                       (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            throw ScenarioError(where + ": characters U+0000 to U+00FF only (one byte each)");
        }
    }
    return bytes;
}

void CheckKeys(const Json &object, std::initializer_list<const char *> allowed,
               const std::string &where)
{
    RequireObject(object, where);
    for (auto it = object.begin(); it != object.end(); ++it) {
        // "comment" is accepted in every checked object, so callers need not list it.
        bool known = it.key() == "comment";
        for (const char *name : allowed)
            known = known || it.key() == name;
        if (!known)
            throw ScenarioError(where + ": unknown key \"" + it.key() + "\"");
    }
}

// Returns the argument itself, not a copy, so the result lives only as long as the value passed
// in.
const Json &RequireObject(const Json &value, const std::string &where)
{
    if (!value.is_object())
        throw ScenarioError(where + ": expected an object");
    return value;
}

std::string GetString(const Json &object, const char *key, const std::string &fallback,
                      const std::string &where)
{
    // Only an absent key yields the fallback; a key present with null or another wrong type
    // throws. GetInt and GetBool follow the same rule.
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        throw ScenarioError(where + "." + key + ": expected a text");
    return it->get<std::string>();
}

int64_t GetInt(const Json &object, const char *key, int64_t fallback, const std::string &where)
{
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    // A number written with a fraction, such as 5.0, is stored as floating point and refused.
    if (!it->is_number_integer())
        throw ScenarioError(where + "." + key + ": expected an integer");
    return it->get<int64_t>();
}

bool GetBool(const Json &object, const char *key, bool fallback, const std::string &where)
{
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_boolean())
        throw ScenarioError(where + "." + key + ": expected true or false");
    return it->get<bool>();
}

uint8_t ParseByteValue(const Json &value, const std::string &where)
{
    // Stays -1 for any other JSON type, so the range check at the end reports those too.
    int64_t v = -1;
    if (value.is_number_integer()) {
        v = value.get<int64_t>();
    } else if (value.is_string()) {
        const std::string &s = value.get_ref<const std::string &>();
        char *end = nullptr;
        // Base 0 lets the prefix choose: "0x3F" is 63, but a leading zero means octal, so "010" is
        // 8. Too large a number is clamped by strtol and then fails the 255 limit.
        v = std::strtol(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0')
            v = -1;
    }
    if (v < 0 || v > 255)
        throw ScenarioError(where + ": expected a byte value (0..255 or \"0x..\")");
    return static_cast<uint8_t>(v);
}

Bytes ParseHexValue(const Json &value, const std::string &where)
{
    Bytes bytes;
    // An empty text is valid and gives no bytes.
    if (!value.is_string() || !ParseHex(value.get<std::string>(), &bytes)) {
        throw ScenarioError(where + ": expected hexadecimal bytes");
    }
    return bytes;
}

Range ParseRange(const Json &value, const std::string &where)
{
    Range r;
    // The defaults of Range, from 1 with no upper end, already mean "all".
    if (value.is_string() && value.get<std::string>() == "all")
        return r;
    if (value.is_number_integer()) {
        r.from = r.to = value.get<int64_t>();
    } else if (value.is_object()) {
        CheckKeys(value, {"n", "from", "to"}, where);
        // "n" takes precedence: "from" and "to" beside it are accepted but ignored.
        if (value.contains("n")) {
            r.from = r.to = GetInt(value, "n", 1, where);
        } else {
            r.from = GetInt(value, "from", 1, where);
            r.to = GetInt(value, "to", -1, where);
        }
    } else {
        throw ScenarioError(where + ": expected n, {\"n\":..}, {\"from\":..,\"to\":..} or \"all\"");
    }
    // Ordinals start at 1. A negative "to" counts as open-ended, so only a bound of 0 or more is
    // compared: from 3 to 2 is refused, from 3 to 3 holds one ordinal.
    if (r.from < 1 || (r.to >= 0 && r.to < r.from))
        throw ScenarioError(where + ": empty or invalid range");
    return r;
}

Json ReadJsonFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw ScenarioError("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    // The arguments mean no callback, no exceptions and comments ignored. A syntax error therefore
    // comes back as a discarded value, which lets the message below name the path.
    Json value = Json::parse(text.str(), nullptr, false, true);
    if (value.is_discarded())
        throw ScenarioError(path + ": not valid JSON");
    return value;
}

} // namespace padsim
