// online_scheme.h - the cryptograms of padsim's online EMV cards and their
// issuer host: the application cryptogram, the issuer's answer to it and
// the MAC of issuer script commands, each the first 8 bytes of an
// HMAC-SHA256 under the application's issuer key (16 bytes) over a label
// and the data:
//
//   AC   = HMAC(key, "AC"   || type || CDOL data || ATC (2) || UN (4))
//   ARPC = HMAC(key, "ARPC" || ARQC (8) || ARC (2))
//   MAC  = HMAC(key, "MAC"  || ATC (2) || ARQC (8) || command without its MAC)
//
// type is the cryptogram type the card gives (0x80 ARQC, 0x40 TC, 0x00
// AAC); the labels are their ASCII bytes. The issuer authentication data
// (tag 0x91) are ARPC || ARC, 10 bytes.
#ifndef PADSIM_ONLINE_SCHEME_H
#define PADSIM_ONLINE_SCHEME_H

#include "util.h"

namespace padsim
{

constexpr size_t kIssuerKeySize = 16;
constexpr size_t kOnlineMacSize = 8;
constexpr size_t kIssuerAuthSize = 10; // ARPC || ARC

Bytes OnlineCryptogram(const Bytes &key, uint8_t type, const Bytes &cdolData, uint16_t atc,
                       const Bytes &un);
Bytes OnlineArpc(const Bytes &key, const Bytes &arqc, const Bytes &arc);
Bytes OnlineScriptMac(const Bytes &key, uint16_t atc, const Bytes &arqc, const Bytes &command);

} // namespace padsim

#endif
