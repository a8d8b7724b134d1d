/*
 * emv_tags.h - what the demo and the till show of EMV data: the names of
 * the data objects a terminal prints or sends to its acquirer, and a
 * BER-TLV walk of a list of objects (field 55, a card's answer).
 */
#ifndef PADLINK_TOOLS_EMV_TAGS_H
#define PADLINK_TOOLS_EMV_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

struct TlvObject {
    uint32_t tag; /* its bytes, the first one highest: 0x9F26 */
    std::vector<uint8_t> value;
};

/* The name of a data object, or "" for one the table does not know. */
const char *EmvTagName(uint32_t tag);
/* The bytes as hex, one blank between bytes: "9F 02". */
std::string SpacedHex(const std::vector<uint8_t> &bytes);
/* The tag as hex digits: 0x9F26 -> "9F26", 0x82 -> "82". */
std::string TagHex(uint32_t tag);
/* The objects of data in order; constructed ones are walked into when
 * intoConstructed, else given whole. Padding bytes 00 and FF between
 * objects are skipped. False (with the objects read so far, of the levels
 * that parse) when the data end inside an object. */
bool WalkTlv(const std::vector<uint8_t> &data, bool intoConstructed, std::vector<TlvObject> *out);

#endif
