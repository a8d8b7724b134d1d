/*
 * pos_text.h - what the demo and the till print about the library's
 * answers: result and card kind names, the PAN masked, packed decimal
 * digits, the local date and time in the library's text forms, and the
 * sale record's results in the fields of the 44-byte layout.
 */
#ifndef PADLINK_TOOLS_POS_TEXT_H
#define PADLINK_TOOLS_POS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "padlink.h"

/* A short name of a result code. */
const char *ResultName(int rc);
/* The name of a card request record's cardKind. */
const char *CardKindName(int kind);
/* Keeps the first 6 and the last 4 digits of a PAN. */
std::string MaskPan(const std::string &pan);
/* The bytes as packed decimal digits (two a byte). */
std::string Bcd(const uint8_t *bytes, size_t count);
/* The local time now in a strftime format ("%Y%m%d": a card request's
 * date; "%Y%m%d%H%M%S": a debit's date and time). */
std::string LocalTime(const char *format);

/* The results of a sale record (tag 56) in the 44-byte layout's fields:
 * family, the PAN and name pointers and the outputs. */
GetCardRecord SharedFields(const GetCardSaleRecord &sale);

#endif
