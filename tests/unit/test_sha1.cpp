/*
 * test_sha1.cpp - SHA-1: the published FIPS 180-1 messages and the padding
 * boundaries fed whole and in pieces, the bit count's carry into its high
 * word, and (with OpenSSL) random messages of every length up to a few
 * kilobytes split at random update boundaries.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"

#ifdef PADLINK_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#endif

namespace
{

typedef std::vector<uint8_t> Bytes;

std::string ToHex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

/* Hashes data in updates of the given sizes, cycling through them (a size
 * of 0 is an empty update); the caller's bytes must stay as they were. */
std::string Digest(const Bytes &data, const std::vector<uint32_t> &pieces)
{
    const Bytes before = data;
    Sha1Context context;
    vSha1Init(&context);
    size_t offset = 0;
    size_t next = 0;
    while (offset < data.size()) {
        uint32_t piece = pieces.empty() ? (uint32_t)data.size() : pieces[next++ % pieces.size()];
        if (piece > data.size() - offset) {
            piece = (uint32_t)(data.size() - offset);
        }
        vSha1Update(&context, data.data() + offset, piece);
        offset += piece;
    }
    uint8_t digest[20];
    vSha1Final(digest, &context);
    EXPECT_EQ(before, data) << "the message was modified";
    return ToHex(digest, sizeof(digest));
}

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

struct KnownCase {
    const char *name;
    Bytes message;
    const char *digest;
};

TEST(Sha1, KnownMessagesInAnySplit)
{
    const KnownCase cases[] = {
        {"empty", Bytes(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", Text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two-block message", Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"one million a", Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        /* 55 bytes leave room for the length; 56 need a second padding
         * block; 64 fill a block exactly. */
        {"55 a", Bytes(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"56 a", Bytes(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {"64 a", Bytes(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    const struct {
        const char *name;
        std::vector<uint32_t> pieces;
    } splits[] = {
        {"whole", {}},
        {"byte by byte", {1}},
        {"odd pieces with empty updates", {3, 0, 61, 1, 0, 64, 7}},
        {"block and a half", {96}},
        {"just under a block", {63}},
    };
    for (const KnownCase &c : cases) {
        for (const auto &split : splits) {
            if (c.message.size() > 100000 && split.pieces.size() == 1 && split.pieces[0] == 1) {
                continue; /* a million single-byte updates add nothing */
            }
            SCOPED_TRACE(std::string(c.name) + ", " + split.name);
            EXPECT_EQ(c.digest, Digest(c.message, split.pieces));
        }
    }
}

TEST(Sha1, InitSetsTheStartingState)
{
    Sha1Context context;
    memset(&context, 0x5A, sizeof(context));
    vSha1Init(&context);
    const uint32_t start[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(start[i], context.h[i]) << "H" << i;
    }
    EXPECT_EQ(0u, context.bitCountLow);
    EXPECT_EQ(0u, context.bitCountHigh);
    EXPECT_EQ(0, context.byteOrder);
}

/* A context that has already hashed 2^32 - 512 bits: the next 128 bytes
 * carry the bit count into its high word. */
TEST(Sha1, BitCountCarriesIntoTheHighWord)
{
    Sha1Context context;
    vSha1Init(&context);
    context.bitCountLow = 0xFFFFFE00u;
    const Bytes block(128, 0x61);
    vSha1Update(&context, block.data(), 100);
    EXPECT_EQ(1u, context.bitCountHigh);
    EXPECT_EQ(0x120u, context.bitCountLow);
    vSha1Update(&context, block.data(), 28);
    EXPECT_EQ(1u, context.bitCountHigh);
    EXPECT_EQ(0x200u, context.bitCountLow);
#ifdef PADLINK_HAVE_OPENSSL
    /* The padding must carry both words: same state in OpenSSL's context. */
    SHA_CTX reference;
    SHA1_Init(&reference);
    reference.Nl = 0xFFFFFE00u;
    reference.Nh = 0;
    SHA1_Update(&reference, block.data(), block.size());
    uint8_t expected[20];
    SHA1_Final(expected, &reference);
    uint8_t digest[20];
    vSha1Final(digest, &context);
    EXPECT_EQ(ToHex(expected, 20), ToHex(digest, 20));
#endif
}

#ifdef PADLINK_HAVE_OPENSSL

TEST(Sha1Oracle, RandomMessagesOfEveryLengthInRandomPieces)
{
    const size_t kLongest = 4200;
    std::mt19937 rng(20240611u);
    Bytes message(kLongest);
    for (uint8_t &b : message) {
        b = (uint8_t)rng();
    }
    for (size_t length = 0; length <= kLongest; length++) {
        Bytes data(message.begin(), message.begin() + (long)length);
        uint8_t expected[20];
        SHA1(data.data(), data.size(), expected);
        std::vector<uint32_t> pieces;
        size_t covered = 0;
        while (covered < length) {
            /* Mostly short pieces, now and then a long one. */
            uint32_t piece = rng() % 8 == 0 ? rng() % 700 : rng() % 70;
            pieces.push_back(piece);
            covered += piece;
        }
        SCOPED_TRACE("length " + std::to_string(length));
        ASSERT_EQ(ToHex(expected, 20), Digest(data, pieces));
    }
}

#endif

} // namespace
