/*
 * test_bytes.h - hex text and byte helpers shared by the unit and the
 * integration tests: hex text with blanks to bytes and back, repeated
 * text, lengths, BER-TLV objects and joined byte strings for building
 * APDUs, answers and expected values, and a check that memory was wiped.
 */
#ifndef PADLINK_TEST_BYTES_H
#define PADLINK_TEST_BYTES_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testbytes
{

using Bytes = std::vector<uint8_t>;

// Hex text without its blanks, in upper case ("9f 02" -> "9F02").
inline std::string Compact(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c != ' ')
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// The bytes of hex text; blanks are ignored, digits of either case are
// taken and a lone last digit is dropped.
inline Bytes H(const std::string &text)
{
    const std::string c = Compact(text);
    Bytes b;
    for (size_t i = 0; i + 1 < c.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(c.substr(i, 2), nullptr, 16)));
    return b;
}

// Each byte as two upper-case hex digits, with no separator.
inline std::string Hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}
inline std::string Hex(const std::string &bytes)
{
    return Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}
inline std::string Hex(const Bytes &bytes)
{
    return Hex(bytes.data(), bytes.size());
}

// As Hex, with one blank between bytes ("12 34 56").
inline std::string SpacedHex(const uint8_t *bytes, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        out += Hex(bytes + i, 1);
    }
    return out;
}

// The text n times, with the separator between copies.
inline std::string Repeat(const std::string &text, int n, const std::string &separator = "")
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i > 0 ? separator : "") + text;
    return out;
}

// a followed by b.
inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A byte as two hex digits.
inline std::string HexByte(size_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(value >> 4) & 0x0F], digits[value & 0x0F]};
}

// The byte count of hex text as two hex digits (a command's Lc).
inline std::string Lc(const std::string &hex)
{
    return HexByte(Compact(hex).size() / 2);
}

// One BER-TLV object in hex: tag, length (short, 0x81 or 0x82 form) and
// value.
inline std::string Tlv(const std::string &tag, const std::string &value)
{
    const size_t n = Compact(value).size() / 2;
    std::string length = HexByte(n);
    if (n > 255)
        length = "82 " + HexByte(n >> 8) + length;
    else if (n > 127)
        length = "81 " + length;
    return tag + " " + length + " " + value + " ";
}

// True when all count bytes are 0 (memory that must have been wiped).
inline bool AllZero(const void *bytes, size_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; i++)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace testbytes

#endif
