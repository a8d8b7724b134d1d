/*
 * crypto.h - the library's public-key and hash primitives: RSA public-key
 * recovery for static data authentication, and SHA-1.
 */
#ifndef PADLINK_CRYPTO_H
#define PADLINK_CRYPTO_H

#include <stdint.h>

#define RSA_MAX_BYTES 248

/* output = input ^ exponent mod modulus, modulusLength bytes big-endian.
 * 0, or -1 exponent longer than the modulus, -2 modulus above 248 bytes,
 * -3 exponent above 248 bytes, -4 input not below the modulus. */
int iRsaRecover(const uint8_t *input, const uint8_t *modulus, int modulusLength,
                const uint8_t *exponent, int exponentLength, uint8_t *output);

typedef struct Sha1Context {
    uint32_t h[5];
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint8_t block[64];
    int32_t byteOrder; /* 0: words big-endian from the block */
} Sha1Context;

void vSha1Init(Sha1Context *context);
void vSha1Update(Sha1Context *context, const uint8_t *data, uint32_t length);
void vSha1Final(uint8_t digest[20], Sha1Context *context);

#endif
