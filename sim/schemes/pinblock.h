// pinblock.h - PIN blocks of the simulated PIN pad: the ISO 9564 format 0
// block encrypted for online PIN, its test key, and the plaintext block the
// pad puts into the offline VERIFY command.
#ifndef PADSIM_PINBLOCK_H
#define PADSIM_PINBLOCK_H

#include <string>

#include "util.h"

namespace padsim
{

// ISO 9564 format 0: (0x0L, PIN digits, 'F' padding) XOR (0000, the 12
// rightmost PAN digits without the check digit). 8 bytes.
Bytes Format0Block(const std::string &pin, const std::string &pan);

// The simulator's test master key for index k: byte i is (k << 4) | i.
Bytes TestMasterKey(int keyIndex);
// The double-length PIN key: the working key's 16 characters read as hex
// digits (a non-hex character gives its low 4 bits) are 8 bytes W; the key
// is (W XOR master[0..7]) || (W XOR master[8..15]).
Bytes PinKey(int keyIndex, const std::string &workingKey);
// Two-key triple-DES, ECB, one 8-byte block, either way; empty on failure.
Bytes TripleDesBlock(const Bytes &key16, const Bytes &block8, bool encrypt);
Bytes TripleDesEncrypt(const Bytes &key16, const Bytes &block8);

// The offline PIN data for control byte 2: 0x2L, PIN digits, 'F' padding
// (8 bytes). Other control bytes: the PIN digits as ASCII, padded with 0xFF
// to 8 bytes.
Bytes OfflinePinData(const std::string &pin, int control);

} // namespace padsim

#endif
