/*
 * card_data_search.h - searches a trace text for a card's data in every
 * form a trace line can carry it: the characters themselves, their
 * hexadecimal codes (plain or one blank a byte), packed BCD as a spaced
 * hexadecimal entry shows it (on either nibble alignment) and the hex4
 * encoding of the PIN pad's card commands. A PAN may show its first 6 and
 * last 4 digits; any 7 consecutive digits that reach into the rest are a
 * find. Pure: the caller passes the text.
 */
#ifndef PADLINK_CARD_DATA_SEARCH_H
#define PADLINK_CARD_DATA_SEARCH_H

#include <cstddef>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace carddata
{

/* What one card gives away when it leaks; an empty field is not searched. */
struct CardSecrets {
    std::string pan;    /* the digits */
    std::string track2; /* as on the stripe: PAN '=' expiry, service code, discretionary data */
    std::string name;   /* the cardholder name, trailing blanks removed */
};

/* PAN digits that may stand in the clear at either end; the shortest run of
 * digits counted as a leak. */
constexpr size_t kPanKeepFirst = 6;
constexpr size_t kPanKeepLast = 4;
constexpr size_t kPanRunMin = 7;
/* The track 2 separator and the expiry and service code after it. */
constexpr size_t kTrackTailLength = 8;

using testbytes::Hex;

/* Hex text with a blank every two digits ("1234" -> "12 34"); an odd
 * length ends on its lone digit. */
inline std::string Spaced(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0)
            out += ' ';
        out += hex.substr(i, 2);
    }
    return out;
}

/* Whether the text can stand as BCD nibbles (digits, and 'D' for the track
 * 2 separator as the chip carries it). */
inline bool IsNibbles(const std::string &text)
{
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != 'D')
            return false;
    return !text.empty();
}

struct Encoding {
    const char *name;
    std::string (*encode)(const std::string &text);
    bool nibblesOnly; /* only for texts that are BCD nibbles */
};

/* Each form in which a trace line may carry a text. */
inline const std::vector<Encoding> &Encodings()
{
    static const std::vector<Encoding> table = {
        {"clear", [](const std::string &t) { return t; }, false},
        {"hex", [](const std::string &t) { return Hex(t); }, false},
        {"spaced hex", [](const std::string &t) { return Spaced(Hex(t)); }, false},
        {"hex4", [](const std::string &t) { return Hex(Hex(t)); }, false},
        {"spaced hex4", [](const std::string &t) { return Spaced(Hex(Hex(t))); }, false},
        {"spaced BCD", [](const std::string &t) { return Spaced(t); }, true},
        {"spaced BCD from a low nibble",
         [](const std::string &t) { return t.substr(0, 1) + " " + Spaced(t.substr(1)); }, true},
    };
    return table;
}

/* The pieces of a card's data that must not be found. */
inline std::vector<std::string> ForbiddenPieces(const CardSecrets &card)
{
    std::vector<std::string> pieces;
    const std::string &pan = card.pan;
    for (size_t at = 0; at + kPanRunMin <= pan.size(); at++) {
        const size_t end = at + kPanRunMin;
        const bool reachesHidden = pan.size() > kPanKeepFirst + kPanKeepLast &&
                                   end > kPanKeepFirst && at < pan.size() - kPanKeepLast;
        if (reachesHidden)
            pieces.push_back(pan.substr(at, kPanRunMin));
    }
    const size_t separator = card.track2.find('=');
    if (separator != std::string::npos) {
        const std::string tail = card.track2.substr(separator, kTrackTailLength);
        pieces.push_back(tail);
        pieces.push_back("D" + tail.substr(1)); /* the chip's track 2 equivalent */
    }
    if (!card.name.empty())
        pieces.push_back(card.name);
    return pieces;
}

/* The first find of the card's data in the text, described ("PAN digits
 * 9990003 as spaced BCD"); empty when there is none. */
inline std::string FindCardData(const std::string &text, const CardSecrets &card)
{
    for (const std::string &piece : ForbiddenPieces(card)) {
        for (const Encoding &e : Encodings()) {
            if (e.nibblesOnly && !IsNibbles(piece))
                continue;
            const std::string form = e.encode(piece);
            const size_t at = text.find(form);
            if (at != std::string::npos) {
                const size_t from = at < 40 ? 0 : at - 40;
                return "\"" + piece + "\" as " + e.name + " (\"" + form + "\") in ..." +
                       text.substr(from, form.size() + 80) + "...";
            }
        }
    }
    return "";
}

} // namespace carddata

#endif
