/*
 * sha1.cpp - SHA-1 (FIPS 180-1) for the certificate hashes of static data
 * authentication and the transaction certificate hash. The caller owns the
 * context; its data are never written: each 64-byte block is copied into
 * the context's buffer, its words are put into processor order there, and
 * the fully unrolled compression keeps the message schedule in a 16-word
 * circular array.
 */
#include "crypto/crypto.h"

#include <string.h>

namespace
{

// Computes a 20-byte SHA-1 digest over input that may arrive in pieces. A caller runs vSha1Init
// first, vSha1Update as often as needed and vSha1Final last; the chaining value, the bit count and
// a partly filled block stay in the context between calls. Update and Final both fill
// context->block and hand it to vSha1Compress, which folds it into h. Final changes h as well, so
// the context needs vSha1Init again before it can hash another message.
inline uint32_t ulRotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t ulSwap(uint32_t x)
{
#if defined(__GNUC__)
    return __builtin_bswap32(x);
#else
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
#endif
}

inline int iHostIsLittleEndian()
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
    // Without the compiler's byte-order macros, the first byte in memory of the value 1 decides:
    // it is 1 only when the low byte is stored first.
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1;
#endif
}

/* Round functions; the third is written with an addition so that its two
 * halves can be added into e independently. */
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// The two halves never share a set bit, because b ^ c is 0 wherever b & c is 1. The addition
// therefore cannot carry and gives the bitwise majority of b, c and d.
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

/* Next schedule word in the circular array, for rounds 16 to 79. */
#define SHA1_W(i) \
    (w[(i)&15] = ulRotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))

// A round changes only e and b; SHA1_FIVE shifts the roles by one name per round, so after five
// rounds each name is back in its place. x must appear just once here, since SHA1_W stores into w
// when it is evaluated.
#define SHA1_ROUND(a, b, c, d, e, f, k, x)                    \
    do {                                                      \
        (e) += ulRotl((a), 5) + f((b), (c), (d)) + (k) + (x); \
        (b) = ulRotl((b), 30);                                \
    } while (0)

/* Five rounds with the working variables rotated through their places. */
#define SHA1_FIVE(f, k, x0, x1, x2, x3, x4)  \
    do {                                     \
        SHA1_ROUND(a, b, c, d, e, f, k, x0); \
        SHA1_ROUND(e, a, b, c, d, f, k, x1); \
        SHA1_ROUND(d, e, a, b, c, f, k, x2); \
        SHA1_ROUND(c, d, e, a, b, f, k, x3); \
        SHA1_ROUND(b, c, d, e, a, f, k, x4); \
    } while (0)

const uint32_t K1 = 0x5A827999u;
const uint32_t K2 = 0x6ED9EBA1u;
const uint32_t K3 = 0x8F1BBCDCu;
const uint32_t K4 = 0xCA62C1D6u;

/* Compresses the 64 bytes in context->block into the chaining value. */
void vSha1Compress(Sha1Context *context)
{
    uint32_t w[16];
    // The swap is done in the block itself, so afterwards it no longer holds the message bytes in
    // order. Callers must refill all 64 bytes before the next compression.
    if (context->byteOrder == 0 && iHostIsLittleEndian()) {
        for (int i = 0; i < 16; i++) {
            uint32_t word;
            memcpy(&word, context->block + 4 * i, 4);
            word = ulSwap(word);
            memcpy(context->block + 4 * i, &word, 4);
        }
    }
    memcpy(w, context->block, sizeof(w));

    uint32_t a = context->h[0];
    uint32_t b = context->h[1];
    uint32_t c = context->h[2];
    uint32_t d = context->h[3];
    uint32_t e = context->h[4];

    SHA1_FIVE(SHA1_F1, K1, w[0], w[1], w[2], w[3], w[4]);
    SHA1_FIVE(SHA1_F1, K1, w[5], w[6], w[7], w[8], w[9]);
    SHA1_FIVE(SHA1_F1, K1, w[10], w[11], w[12], w[13], w[14]);
    // From here on the schedule overwrites w, so the rounds must stay in ascending order:
    // SHA1_W(16) replaces w[0] using w[13], w[8], w[2] and the old w[0].
    SHA1_FIVE(SHA1_F1, K1, w[15], SHA1_W(16), SHA1_W(17), SHA1_W(18), SHA1_W(19));

    SHA1_FIVE(SHA1_F2, K2, SHA1_W(20), SHA1_W(21), SHA1_W(22), SHA1_W(23), SHA1_W(24));
    SHA1_FIVE(SHA1_F2, K2, SHA1_W(25), SHA1_W(26), SHA1_W(27), SHA1_W(28), SHA1_W(29));
    SHA1_FIVE(SHA1_F2, K2, SHA1_W(30), SHA1_W(31), SHA1_W(32), SHA1_W(33), SHA1_W(34));
    SHA1_FIVE(SHA1_F2, K2, SHA1_W(35), SHA1_W(36), SHA1_W(37), SHA1_W(38), SHA1_W(39));

    SHA1_FIVE(SHA1_F3, K3, SHA1_W(40), SHA1_W(41), SHA1_W(42), SHA1_W(43), SHA1_W(44));
    SHA1_FIVE(SHA1_F3, K3, SHA1_W(45), SHA1_W(46), SHA1_W(47), SHA1_W(48), SHA1_W(49));
    SHA1_FIVE(SHA1_F3, K3, SHA1_W(50), SHA1_W(51), SHA1_W(52), SHA1_W(53), SHA1_W(54));
    SHA1_FIVE(SHA1_F3, K3, SHA1_W(55), SHA1_W(56), SHA1_W(57), SHA1_W(58), SHA1_W(59));

    SHA1_FIVE(SHA1_F2, K4, SHA1_W(60), SHA1_W(61), SHA1_W(62), SHA1_W(63), SHA1_W(64));
    SHA1_FIVE(SHA1_F2, K4, SHA1_W(65), SHA1_W(66), SHA1_W(67), SHA1_W(68), SHA1_W(69));
    SHA1_FIVE(SHA1_F2, K4, SHA1_W(70), SHA1_W(71), SHA1_W(72), SHA1_W(73), SHA1_W(74));
    SHA1_FIVE(SHA1_F2, K4, SHA1_W(75), SHA1_W(76), SHA1_W(77), SHA1_W(78), SHA1_W(79));

    context->h[0] += a;
    context->h[1] += b;
    context->h[2] += c;
    context->h[3] += d;
    context->h[4] += e;
}

} // namespace

void vSha1Init(Sha1Context *context)
{
    context->h[0] = 0x67452301u;
    context->h[1] = 0xEFCDAB89u;
    context->h[2] = 0x98BADCFEu;
    context->h[3] = 0x10325476u;
    context->h[4] = 0xC3D2E1F0u;
    context->bitCountLow = 0;
    context->bitCountHigh = 0;
    context->byteOrder = 0;
}

void vSha1Update(Sha1Context *context, const uint8_t *data, uint32_t length)
{
    if (length == 0) {
        return;
    }
    // The fill level of the block is derived from the bit count, so it must be read before the
    // count moves on: 800 bits are 100 bytes, which leaves 36 waiting.
    uint32_t used = (context->bitCountLow >> 3) & 63;
    uint32_t low = context->bitCountLow + (length << 3);
    // A smaller sum means the low word wrapped. The bits that length << 3 pushes out are added
    // separately as length >> 29: a length of 0x20000000 adds 0 to the low word and 1 to the high
    // word.
    if (low < context->bitCountLow) {
        context->bitCountHigh++;
    }
    context->bitCountHigh += length >> 29;
    context->bitCountLow = low;

    if (used != 0) {
        uint32_t room = 64 - used;
        if (length < room) {
            memcpy(context->block + used, data, length);
            return;
        }
        memcpy(context->block + used, data, room);
        vSha1Compress(context);
        data += room;
        length -= room;
    }
    while (length >= 64) {
        memcpy(context->block, data, 64);
        vSha1Compress(context);
        data += 64;
        length -= 64;
    }
    if (length != 0) {
        memcpy(context->block, data, length);
    }
}

void vSha1Final(uint8_t digest[20], Sha1Context *context)
{
    uint32_t used = (context->bitCountLow >> 3) & 63;
    // Update compresses a block as soon as it is full, so at most 63 bytes wait here and the 0x80
    // marker fits.
    context->block[used++] = 0x80;
    // The last 8 bytes belong to the message length. With 55 bytes waiting, used is now 56 and one
    // block is enough; with 56 it is 57, so this block is zero-filled and compressed and the
    // length goes into a second one.
    if (used > 56) {
        memset(context->block + used, 0, 64 - used);
        vSha1Compress(context);
        used = 0;
    }
    memset(context->block + used, 0, 56 - used);
    uint32_t high = context->bitCountHigh;
    uint32_t low = context->bitCountLow;
    for (int i = 0; i < 4; i++) {
        context->block[56 + i] = (uint8_t)(high >> (24 - 8 * i));
        context->block[60 + i] = (uint8_t)(low >> (24 - 8 * i));
    }
    vSha1Compress(context);
    for (int i = 0; i < 5; i++) {
        for (int j = 0; j < 4; j++) {
            digest[4 * i + j] = (uint8_t)(context->h[i] >> (24 - 8 * j));
        }
    }
}
