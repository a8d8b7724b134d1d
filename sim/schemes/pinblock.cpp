// pinblock.cpp - PIN block formats and the triple-DES encryption (OpenSSL).
#include "schemes/pinblock.h"

#include <openssl/evp.h>

namespace padsim
{

namespace
{

// Digits packed two a byte after a leading control nibble pair, 'F' padded.
Bytes PinField(const std::string &pin, uint8_t controlNibble)
{
    // Control 0 and PIN 1234 give the digits 041234FFFFFFFFFF, which ParseHex turns into 8 bytes.
    std::string digits(16, 'F');
    digits[0] = static_cast<char>('0' + controlNibble);
    // The length digit states the number of PIN digits kept, so the cut at 12 must come before it
    // is written. Twelve digits still leave two 'F' at the end.
    size_t length = pin.size() > 12 ? 12 : pin.size();
    digits[1] = "0123456789ABCDEF"[length & 0x0F];
    for (size_t i = 0; i < length; ++i)
        digits[2 + i] = pin[i];
    Bytes out;
    ParseHex(digits, &out);
    return out;
}

// A working key character as a hex digit; any other character gives its low 4 bits.
int Nibble(char c)
{
    // 'G' is 0x47 and no hex digit, so it counts as 7.
    int digit = HexDigitValue(c);
    return digit >= 0 ? digit : c & 0x0F;
}

} // namespace

Bytes Format0Block(const std::string &pin, const std::string &pan)
{
    Bytes block = PinField(pin, 0);
    std::string digits;
    for (char c : pan) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // The last digit must go before the rightmost 12 are taken, or the window would be shifted by
    // one.
    if (!digits.empty())
        digits.pop_back(); // check digit
    if (digits.size() > 12)
        digits = digits.substr(digits.size() - 12);
    // PAN 4000001234567899 gives the field 0000000123456789; with PIN 1234 the XOR below gives 04
    // 12 34 FE DC BA 98 76. A shorter PAN is filled with zeros on the left.
    std::string field = std::string(16 - digits.size(), '0') + digits;
    Bytes panField;
    ParseHex(field, &panField);
    for (size_t i = 0; i < 8; ++i)
        block[i] ^= panField[i];
    return block;
}

Bytes TestMasterKey(int keyIndex)
{
    Bytes key(16);
    // Only the low 4 bits of the index count: 3 gives 30 to 3F, and 18 gives the same key as 2.
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(((keyIndex & 0x0F) << 4) | i);
    return key;
}

Bytes PinKey(int keyIndex, const std::string &workingKey)
{
    Bytes w(8, 0);
    for (size_t i = 0; i < 16 && i < workingKey.size(); ++i) {
        // Even positions fill the high nibble and odd ones the low. A short working key leaves the
        // remaining nibbles 0, and characters after the sixteenth are ignored.
        w[i / 2] = static_cast<uint8_t>(w[i / 2] | (Nibble(workingKey[i]) << ((i % 2) ? 0 : 4)));
    }
    Bytes master = TestMasterKey(keyIndex);
    Bytes key(16);
    for (size_t i = 0; i < 8; ++i) {
        key[i] = w[i] ^ master[i];
        key[8 + i] = w[i] ^ master[8 + i];
    }
    return key;
}

Bytes TripleDesBlock(const Bytes &key16, const Bytes &block8, bool encrypt)
{
    if (key16.size() != 16 || block8.size() != 8)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return {};
    // Room for two blocks, though only one is expected; the length check after the calls confirms
    // it.
    Bytes out(16);
    int n = 0, tail = 0;
    // Padding must be off: with it on, encryption would add a second block and decryption would
    // try to strip padding that a bare block does not have.
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key16.data(), nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, block8.data(), 8) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || n + tail != 8)
        return {};
    out.resize(8);
    return out;
}

Bytes TripleDesEncrypt(const Bytes &key16, const Bytes &block8)
{
    return TripleDesBlock(key16, block8, true);
}

Bytes OfflinePinData(const std::string &pin, int control)
{
    if (control == 2)
        return PinField(pin, 2);
    // PIN 1234 gives 31 32 33 34 FF FF FF FF. Characters past the eighth are dropped, and no
    // length is stored.
    Bytes data(pin.begin(), pin.end());
    if (data.size() > 8)
        data.resize(8);
    data.resize(8, 0xFF);
    return data;
}

} // namespace padsim
