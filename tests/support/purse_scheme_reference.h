/*
 * purse_scheme_reference.h - the purse scheme's key steps and MAC computed
 * independently of padsim with OpenSSL, for tests that check what padsim's
 * purse card and SAMs compute: the two-key triple-DES derivation of a
 * block, the retail MAC over data padded with 0x00, and the keys of the
 * card authentication.
 */
#ifndef PADLINK_PURSE_SCHEME_REFERENCE_H
#define PADLINK_PURSE_SCHEME_REFERENCE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "test_bytes.h"

namespace pursescheme
{

using testbytes::Bytes;

/* Two-key triple DES of whole blocks, ECB or CBC from iv. */
inline Bytes Ede(const Bytes &key16, const Bytes &data, bool cbc, const Bytes &iv = Bytes(8, 0))
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 8);
    int n = 0, m = 0;
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key16.data(),
                           iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "OpenSSL triple DES";
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

/* The block and its complement enciphered under the key. */
inline Bytes Derive(const Bytes &key16, const Bytes &block)
{
    Bytes both(block);
    for (uint8_t b : block)
        both.push_back(static_cast<uint8_t>(~b));
    return Ede(key16, both, false);
}

/* ISO 9797-1 algorithm 3 over the data padded with 0x00, chained from iv. */
inline Bytes Mac(const Bytes &key16, const Bytes &iv, Bytes data)
{
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    Bytes left(key16.begin(), key16.begin() + 8);
    Bytes chain = iv;
    if (data.size() > 8) {
        Bytes cbc = Ede(testbytes::Cat(left, left), Bytes(data.begin(), data.end() - 8), true, iv);
        chain.assign(cbc.end() - 8, cbc.end());
    }
    for (size_t i = 0; i < 8; ++i)
        chain[i] ^= data[data.size() - 8 + i];
    return Ede(key16, chain, false);
}

/* The scheme's test base key, padsim's default. */
inline Bytes TestBaseKey()
{
    return testbytes::H("606162636465666768696A6B6C6D6E6F");
}

/* Authentication master key A[n]. */
inline Bytes AuthMaster(const Bytes &base, int n)
{
    return Derive(base, {0, 0, 0, 0, 0, 0, 0x41, static_cast<uint8_t>(n)});
}

/* Card identifier: 3F 00 and the low nibbles of bytes 5 to 16 of the
 * identification file, two a byte. */
inline Bytes CardIdentifier(const Bytes &identificationFile)
{
    Bytes id = {0x3F, 0x00};
    for (size_t i = 5; i < 17; i += 2)
        id.push_back(static_cast<uint8_t>((identificationFile[i] & 0x0F) << 4 |
                                          (identificationFile[i + 1] & 0x0F)));
    return id;
}

} // namespace pursescheme

#endif
