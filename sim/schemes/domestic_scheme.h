// domestic_scheme.h - the domestic cryptogram scheme that the simulated EMV
// card and the simulated proprietary SAM share: a card key derived from an
// issuer master key in two steps (blocks A and B), and a retail MAC
// (ISO 9797-1 algorithm 3, two-key triple DES) over the cryptogram input,
// chained from block C.
//
// The terminal loads into the SAM: block A = PAN bytes 1 to 3, terminal
// country code (2 bytes), 00 00 00; block B = PAN bytes 2 to 8, PAN sequence
// number; block C = the MAC's initial chaining value. The cryptogram input
// is the CDOL1 data, the AIP, the ATC and IAD bytes 4 to 7, padded with
// 0x00 to a multiple of 8.
#ifndef PADSIM_DOMESTIC_SCHEME_H
#define PADSIM_DOMESTIC_SCHEME_H

#include "util.h"

namespace padsim
{

// The scheme's test issuer master key (16 bytes), used when a scenario
// names none.
Bytes DomesticTestMasterKey();
// One derivation step: E_K(block) || E_K(block XOR FF..FF), two-key triple
// DES; empty when the key is not 16 bytes or the block not 8.
Bytes DomesticDeriveStep(const Bytes &key16, const Bytes &block8);
// The card key: two steps, from the master key with block A, then with block B.
Bytes DomesticCardKey(const Bytes &masterKey16, const Bytes &blockA, const Bytes &blockB);
// Blocks A and B from the card's PAN (tag 0x5A value, at least 8 bytes
// are used; shorter PANs are padded with 0xFF), the country code and the
// PAN sequence number.
Bytes DomesticBlockA(const Bytes &pan, const Bytes &country2);
Bytes DomesticBlockB(const Bytes &pan, uint8_t panSequence);
// ISO 9797-1 algorithm 3 over data (a multiple of 8 bytes, else empty),
// starting from the 8-byte chaining value iv.
Bytes RetailMac(const Bytes &key16, const Bytes &iv8, const Bytes &data);
// The cryptogram input padded with 0x00 to a multiple of 8 bytes.
Bytes PadToBlocks(const Bytes &data);

} // namespace padsim

#endif
