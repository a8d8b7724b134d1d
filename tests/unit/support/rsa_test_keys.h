/*
 * rsa_test_keys.h - RSA keys with public exponent 3 made with OpenSSL for
 * the tests of static data authentication: a key of a given modulus size,
 * the signature (recovery block to the private exponent) and SHA-1.
 */
#ifndef PADLINK_RSA_TEST_KEYS_H
#define PADLINK_RSA_TEST_KEYS_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "test_bytes.h"

namespace rsatestkeys
{

using testbytes::Bytes;

inline Bytes Sha1(const Bytes &data)
{
    Bytes digest(20);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
    return digest;
}

/* An RSA key with public exponent 3: modulus of exactly `bytes` bytes. */
struct RsaKey {
    Bytes modulus;
    Bytes privateExponent;
};

inline Bytes BnBytes(const BIGNUM *n, int length)
{
    Bytes out(static_cast<size_t>(length));
    BN_bn2binpad(n, out.data(), length);
    return out;
}

inline RsaKey MakeKey(int bytes)
{
    RsaKey key;
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *phi = BN_new();
    BIGNUM *p1 = BN_new(), *q1 = BN_new(), *e = BN_new(), *d = BN_new();
    BN_set_word(e, 3);
    for (;;) {
        /* Primes of the form 3k + 2, so that 3 is invertible modulo p - 1. */
        do {
            BN_generate_prime_ex(p, bytes * 4, 0, nullptr, nullptr, nullptr);
        } while (BN_mod_word(p, 3) != 2);
        do {
            BN_generate_prime_ex(q, bytes * 4, 0, nullptr, nullptr, nullptr);
        } while (BN_mod_word(q, 3) != 2 || BN_cmp(p, q) == 0);
        BN_mul(n, p, q, ctx);
        if (BN_num_bits(n) == bytes * 8)
            break;
    }
    BN_copy(p1, p);
    BN_sub_word(p1, 1);
    BN_copy(q1, q);
    BN_sub_word(q1, 1);
    BN_mul(phi, p1, q1, ctx);
    BN_mod_inverse(d, e, phi, ctx);
    key.modulus = BnBytes(n, bytes);
    key.privateExponent = BnBytes(d, bytes);
    BN_free(p);
    BN_free(q);
    BN_free(n);
    BN_free(phi);
    BN_free(p1);
    BN_free(q1);
    BN_free(e);
    BN_free(d);
    BN_CTX_free(ctx);
    return key;
}

/* block ^ d mod n, as many bytes as the modulus. */
inline Bytes Sign(const RsaKey &key, const Bytes &block)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *m = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
    BIGNUM *n = BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr);
    BIGNUM *d = BN_bin2bn(key.privateExponent.data(), static_cast<int>(key.privateExponent.size()),
                          nullptr);
    BIGNUM *s = BN_new();
    BN_mod_exp(s, m, d, n, ctx);
    Bytes out = BnBytes(s, static_cast<int>(key.modulus.size()));
    BN_free(m);
    BN_free(n);
    BN_free(d);
    BN_free(s);
    BN_CTX_free(ctx);
    return out;
}

} // namespace rsatestkeys

#endif
