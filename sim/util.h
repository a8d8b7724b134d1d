// util.h - small helpers of the simulator: byte strings, the hexadecimal and
// hex4 text encodings, the clock, and checked reading of scenario JSON.
#ifndef PADSIM_UTIL_H
#define PADSIM_UTIL_H

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace padsim
{

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

// A scenario that cannot be used; the message says where and why.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Milliseconds since the simulator started (monotonic).
int64_t NowMs();
// The same clock in microseconds (the line's pacing).
int64_t NowUs();

// Uppercase hexadecimal, two digits a byte.
std::string ToHex(const Bytes &bytes);
std::string Hex2(uint8_t byte);
// The value of one hexadecimal digit, either case; -1 for any other character.
int HexDigitValue(char c);
// Hexadecimal text (either case, blanks allowed) to bytes; false when malformed.
bool ParseHex(const std::string &text, Bytes *out);

// hex4: each byte as the ASCII codes of its two uppercase hex digits
// (0x3F -> "3346").
std::string Hex4(const Bytes &bytes);
std::string Hex4(uint8_t byte);
// Strict reverse: the length must be a multiple of 4 and every pair must be
// the code of an uppercase hex digit. false when malformed.
bool Hex4Decode(const std::string &text, Bytes *out);

// Raw bytes as a JSON-safe string: each byte becomes the character of the
// same code point (so bytes below 0x80 are unchanged, control characters are
// written by the JSON encoder as \u00XX escapes).
std::string TextField(const std::string &raw);
// The reverse, for texts a scenario gives byte for byte: every character of
// the JSON string must be U+0000..U+00FF and becomes the byte of that code.
std::string RawBytes(const Json &value, const std::string &where);

// A JSON file (comments allowed); throws ScenarioError when it cannot be
// read or is not JSON.
Json ReadJsonFile(const std::string &path);

// Checked access to scenario objects. `where` names the place for messages.
void CheckKeys(const Json &object, std::initializer_list<const char *> allowed,
               const std::string &where);
const Json &RequireObject(const Json &value, const std::string &where);
std::string GetString(const Json &object, const char *key, const std::string &fallback,
                      const std::string &where);
int64_t GetInt(const Json &object, const char *key, int64_t fallback, const std::string &where);
bool GetBool(const Json &object, const char *key, bool fallback, const std::string &where);
// A byte value written as a number (63) or a text ("0x3F", "63").
uint8_t ParseByteValue(const Json &value, const std::string &where);
// Bytes written as hexadecimal text.
Bytes ParseHexValue(const Json &value, const std::string &where);

// A range of 1-based ordinals: n, {"n": n}, {"from": a, "to": b},
// {"from": a} (open-ended) or "all".
struct Range {
    int64_t from = 1;
    int64_t to = -1; // -1: no upper end
    bool Contains(int64_t n) const { return n >= from && (to < 0 || n <= to); }
};
Range ParseRange(const Json &value, const std::string &where);

} // namespace padsim

#endif
