// ui_view.h - the interactive page's view of the session: transcript
// entries turned into readable lines (the frame with the command it
// carries, APDUs with their command name and status word), with card data
// masked as the library's trace masks them: the values of track data and
// cardholder names hidden, of the PAN only the first 6 and last 4 digits
// shown, ASCII track texts hidden wherever they appear, and the PIN never
// shown at all.
#ifndef PADSIM_UI_VIEW_H
#define PADSIM_UI_VIEW_H

#include <string>
#include <vector>

#include "util.h"

namespace padsim
{

// For each byte of data: true when it is card data to hide. The bytes are
// walked as BER-TLV; values of track data, names and discretionary data are
// hidden, the PAN (0x5A) keeps its first 6 and last 4 digits, templates are
// entered, and whatever is not TLV coded still has its ASCII track texts
// (8 or more digits followed by '^' or '=', up to '?') hidden.
std::vector<bool> CardDataMask(const Bytes &data);
// Uppercase hex, blank between bytes, "**" for a hidden byte.
std::string MaskedHex(const Bytes &data, const std::vector<bool> &mask);
// hex4 (as on the line), "****" for a hidden byte.
std::string MaskedHex4(const Bytes &data, const std::vector<bool> &mask);
// A PAN in digits: the first 6 and the last 4 kept, '*' between.
std::string MaskPan(const std::string &digits);
// A text that may hold track data (a stripe answer, a track): every ASCII
// track text in it replaced by '*' of the same length.
std::string MaskTrackTexts(const std::string &text);

// The name of a command APDU by class and instruction ("SELECT", "READ
// RECORD", "VERIFY", ...), "INS xx" when unknown.
std::string ApduName(const Bytes &command);
// A status word in words ("9000 ok", "6A82 not found", "63C2 2 tries left").
std::string StatusWordText(uint8_t sw1, uint8_t sw2);

// A transcript entry as the page shows it: {"kind", "title", "detail",
// "dir", "t", ...} with every field masked; null for entries the page
// leaves out. Kinds: "frame" (frames and line bytes), "display", "key",
// "pin", "card" (cards, swipes, power), "apdu", "fault", "note".
Json ViewEntry(const Json &entry);

} // namespace padsim

#endif
