/*
 * test_rsa.cpp - RSA public-key recovery: the length and range checks with
 * their results, small worked values, and (with OpenSSL) random keys of
 * every modulus length compared with BN_mod_exp. The Windows build uses
 * 32-bit digits, so the same source is also compiled here with 32-bit
 * digits and both widths face the same cases.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"

/* The same source with 32-bit digits, under another name. */
namespace narrow
{
#undef PADLINK_RSA_DIGIT_BITS
// Building rsa.cpp again inside this namespace keeps the helper names of the two builds apart. The
// digit width has to be set before the include, because the source is compiled at that point.
#define PADLINK_RSA_DIGIT_BITS 32
// While rsa.cpp is read, this macro turns its function into iRsaRecoverNarrow, the name used in
// kWidths. Both macros are undefined again after the include, so that iRsaRecover further down
// means the native build.
#define iRsaRecover iRsaRecoverNarrow
#include "crypto/rsa.cpp"
#undef iRsaRecover
#undef PADLINK_RSA_DIGIT_BITS
} // namespace narrow

#ifdef PADLINK_HAVE_OPENSSL
#include <openssl/bn.h>
#endif

namespace
{

// Argument order: input, modulus, length of both in bytes, exponent, exponent length, output.
// Input and modulus share one length, and the output receives that many bytes. The result is 0 on
// success and negative when a check fails.
typedef int (*RecoverFunction)(const uint8_t *, const uint8_t *, int, const uint8_t *, int,
                               uint8_t *);

struct Width {
    const char *name;
    RecoverFunction recover;
};

// Each RSA test loops over this table, so a digit width added here goes through all the cases
// below.
const Width kWidths[] = {
    {"native digits", iRsaRecover},
    {"32-bit digits", narrow::iRsaRecoverNarrow},
};

typedef std::vector<uint8_t> Bytes;

// Turns pairs of hex digits into bytes in the order written, most significant first: "000B" gives
// 0x00, 0x0B. An unpaired last digit is dropped, so table strings need an even number of digits to
// keep their value.
Bytes Hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Writes upper-case digits. The expected strings in kValues are compared with this text as
// strings, so they must be upper case too.
std::string ToHex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

/* ---- checks and results -------------------------------------------------- */

struct FailureCase {
    const char *name;
    int modulusLength;
    int exponentLength;
    // An offset of 0 or more is added to the last byte only, with no carry. The modulus ends in
    // 0xC5, so 5 gives 0xCA; an offset above 0x3A would wrap and put the input below the modulus.
    int inputIsModulusPlus; /* input = modulus + this (-1: random input below) */
    int zeroModulus;
    int expected;
};

// The rows pin one result to each check: -1 for an exponent longer than the modulus, -2 for a
// modulus above 248 bytes, -3 for a negative exponent length, -4 for an input not below the
// modulus. A zero modulus, or one of no bytes, also ends in -4, since no input is below zero.
const FailureCase kFailures[] = {
    {"exponent longer than the modulus", 4, 5, -1, 0, -1},
    {"exponent of 249 bytes with a 248-byte modulus", 248, 249, -1, 0, -1},
    {"modulus of 249 bytes", 249, 3, -1, 0, -2},
    {"modulus and exponent of 249 bytes", 249, 249, -1, 0, -2},
    {"negative exponent length", 16, -1, -1, 0, -3},
    {"input equal to the modulus", 16, 1, 0, 0, -4},
    {"input above the modulus", 16, 1, 5, 0, -4},
    {"input equal to a 248-byte modulus", 248, 3, 0, 0, -4},
    {"modulus of zero bytes only", 16, 1, -1, 1, -4},
    {"modulus length zero", 0, 0, -1, 0, -4},
};

TEST(RsaRecover, ChecksFailInOrderAndLeaveTheOutputAlone)
{
    for (const Width &width : kWidths) {
        for (const FailureCase &c : kFailures) {
            SCOPED_TRACE(std::string(width.name) + ": " + c.name);
            // The buffers are larger than the longest length in the table, 249 bytes, so the
            // lengths passed never reach past their end.
            uint8_t modulus[260];
            uint8_t input[260];
            uint8_t exponent[260];
            uint8_t output[260];
            // With 0xC5 against 0x11 in each byte, the input is below the modulus unless the row
            // changes one of them. A row that tests a length therefore cannot fail through the
            // range check.
            memset(modulus, 0xC5, sizeof(modulus));
            memset(input, 0x11, sizeof(input));
            memset(exponent, 0x01, sizeof(exponent));
            memset(output, 0xAA, sizeof(output));
            if (c.zeroModulus) {
                memset(modulus, 0, sizeof(modulus));
            }
            // The length test keeps the row with modulus length zero from indexing byte -1.
            if (c.inputIsModulusPlus >= 0 && c.modulusLength > 0) {
                memcpy(input, modulus, (size_t)c.modulusLength);
                input[c.modulusLength - 1] =
                    (uint8_t)(input[c.modulusLength - 1] + c.inputIsModulusPlus);
            }
            EXPECT_EQ(c.expected, width.recover(input, modulus, c.modulusLength, exponent,
                                                c.exponentLength, output));
            // The whole buffer is compared, not just the modulus length, so a failed call that
            // wrote even one byte is noticed.
            for (size_t i = 0; i < sizeof(output); i++) {
                ASSERT_EQ(0xAA, output[i]) << "output byte " << i << " written";
            }
        }
    }
}

/* The whole input counts in the range check, also the bytes that stand
 * where the modulus has leading zeros. */
TEST(RsaRecover, InputBytesAboveAShortModulusFailTheRangeCheck)
{
    // The modulus is 11 and the input is 2^72 + 2. Looking only at the low byte, 2 would seem to
    // be below 11 and the call would succeed with 8; the leading 01 has to make it fail.
    const Bytes modulus = Hex("0000000000000000000B");
    const Bytes input = Hex("01000000000000000002");
    const Bytes exponent = Hex("03");
    for (const Width &width : kWidths) {
        SCOPED_TRACE(width.name);
        uint8_t output[10];
        EXPECT_EQ(-4, width.recover(input.data(), modulus.data(), 10, exponent.data(), 1, output));
    }
}

struct ValueCase {
    const char *name;
    const char *input;
    const char *modulus;
    const char *exponent;
    const char *expected;
};

// Input and modulus must have the same number of digits in each row, while the exponent may be
// shorter. Two rows by hand: 4^3 = 64 = 5 * 11 + 9 gives 09, and 7^2 = 49 stays below 100 and
// gives 0x31. In the two B-1 rows, B^6 mod m is -B, so the expected value is m - B.
const ValueCase kValues[] = {
    {"cube of 2 modulo 11", "0002", "000B", "03", "0008"},
    {"zero exponent gives one", "1234", "FFF1", "0000", "0001"},
    {"zero input gives zero", "0000000000", "C000000001", "010001", "0000000000"},
    {"exponent one returns the input", "0ABCDEF012", "8000000001", "01", "0ABCDEF012"},
    {"leading zero bytes of the modulus stay in the output", "00000000000004", "0000000000000B",
     "03", "00000000000009"},
    {"even modulus", "0000000007", "0000000064", "02", "0000000031"},
    {"modulus one", "00", "01", "05", "00"},
    /* 2^65537 mod (2^64 + 13): a modulus just above one 64-bit digit. */
    {"modulus just above one 64-bit digit", "000000000000000002", "01000000000000000D", "010001",
     "00E4E93248644B2395"},
    /* (2^128 - 1)^3 mod (2^128 + 1) = -1 mod m = 2^128. */
    {"minus one cubed", "0100000000000000000000000000000000", "0100000000000000000000000000000001",
     "03", "0100000000000000000000000000000000"},
    /* B^3 squared modulo m = (B^5 + 1) / (B + 1), B the digit base: B^5 mod m
     * is m - 1, so the last remainder window starts with the modulus's top
     * two digits and the quotient digit is B - 1 without an estimate. One
     * modulus for each digit width. */
    {"quotient digit B-1, 64-bit digits",
     "0000000000000001000000000000000000000000000000000000000000000000",
     "FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF0000000000000001", "02",
     "FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFE0000000000000001"},
    {"quotient digit B-1, 32-bit digits", "00000001000000000000000000000000",
     "FFFFFFFF00000000FFFFFFFF00000001", "02", "FFFFFFFF00000000FFFFFFFE00000001"},
};

TEST(RsaRecover, WorkedValues)
{
    for (const Width &width : kWidths) {
        for (const ValueCase &c : kValues) {
            SCOPED_TRACE(std::string(width.name) + ": " + c.name);
            Bytes input = Hex(c.input);
            Bytes modulus = Hex(c.modulus);
            Bytes exponent = Hex(c.exponent);
            ASSERT_EQ(input.size(), modulus.size());
            // Four extra bytes hold a pattern that shows any write past the modulus length.
            Bytes output(modulus.size() + 4, 0xAA);
            ASSERT_EQ(0, width.recover(input.data(), modulus.data(), (int)modulus.size(),
                                       exponent.data(), (int)exponent.size(), output.data()));
            EXPECT_EQ(c.expected, ToHex(output.data(), modulus.size()));
            for (size_t i = modulus.size(); i < output.size(); i++) {
                EXPECT_EQ(0xAA, output[i]) << "byte " << i << " past the modulus length written";
            }
        }
    }
}

TEST(RsaRecover, OutputMayOverwriteTheInput)
{
    const Bytes modulus = Hex("C5A1F00D4B2E9973");
    for (const Width &width : kWidths) {
        SCOPED_TRACE(width.name);
        Bytes buffer = Hex("0000000000000002");
        const uint8_t exponent[] = {0x03};
        // The same buffer is input and output, so the input must be fully read before the result
        // is stored. 2^3 = 8 is below the modulus and needs no reduction.
        ASSERT_EQ(0, width.recover(buffer.data(), modulus.data(), 8, exponent, 1, buffer.data()));
        EXPECT_EQ("0000000000000008", ToHex(buffer.data(), 8));
    }
}

#ifdef PADLINK_HAVE_OPENSSL

/* ---- against OpenSSL ----------------------------------------------------- */

enum ModulusKind { ODD, EVEN, LEADING_ZEROS, TOP_BIT, TOP_BYTES_ONLY };
enum ExponentKind { E3, E65537, RANDOM_SHORT, FULL_LENGTH, ZERO };
enum InputKind { RANDOM_BELOW, MODULUS_MINUS_ONE, ONE, NOT_BELOW };

struct OracleShape {
    const char *name;
    ModulusKind modulus;
    ExponentKind exponent;
    InputKind input;
    int everyNthLength; /* long exponents are slow: only some lengths */
};

// A shape's position in this table is part of its random seed. Adding new shapes at the end keeps
// the generator seeds of the existing ones unchanged.
const OracleShape kShapes[] = {
    {"odd modulus, exponent 3", ODD, E3, RANDOM_BELOW, 1},
    {"odd modulus, exponent 65537", ODD, E65537, RANDOM_BELOW, 1},
    {"top bit set, exponent 65537, input m-1", TOP_BIT, E65537, MODULUS_MINUS_ONE, 1},
    {"odd modulus, random 1-3 byte exponent", ODD, RANDOM_SHORT, RANDOM_BELOW, 1},
    {"even modulus, random 1-3 byte exponent", EVEN, RANDOM_SHORT, RANDOM_BELOW, 1},
    {"leading zero bytes, exponent 3, input m-1", LEADING_ZEROS, E3, MODULUS_MINUS_ONE, 1},
    {"leading zero bytes, random short exponent", LEADING_ZEROS, RANDOM_SHORT, RANDOM_BELOW, 1},
    {"odd modulus, input one", ODD, RANDOM_SHORT, ONE, 1},
    {"odd modulus, full-length exponent", ODD, FULL_LENGTH, RANDOM_BELOW, 9},
    {"even modulus, full-length exponent", EVEN, FULL_LENGTH, MODULUS_MINUS_ONE, 13},
    {"leading zeros, full-length exponent", LEADING_ZEROS, FULL_LENGTH, RANDOM_BELOW, 11},
    {"zero exponent", ODD, ZERO, RANDOM_BELOW, 7},
    {"modulus with zero low bytes", TOP_BYTES_ONLY, RANDOM_SHORT, RANDOM_BELOW, 1},
    {"input not below the modulus", TOP_BIT, E3, NOT_BELOW, 1},
};

/* Fills one case of the shape for a modulus of length bytes; false when
 * the drawn modulus is unusable (zero). */
bool MakeCase(const OracleShape &shape, int length, std::mt19937 &rng, Bytes &modulus, Bytes &input,
              Bytes &exponent)
{
    modulus.assign((size_t)length, 0);
    for (uint8_t &b : modulus) {
        b = (uint8_t)rng();
    }
    switch (shape.modulus) {
    case ODD:
        modulus[length - 1] |= 1;
        break;
    case EVEN:
        // With one byte, clearing the low bit can leave zero. EVEN is the only kind for which the
        // zero check below can apply, as the others always set a bit.
        modulus[length - 1] &= 0xFE;
        break;
    case LEADING_ZEROS: {
        // At most length - 1 bytes are cleared, so the last byte survives and the modulus stays
        // odd and nonzero.
        int zeros = (int)(rng() % (unsigned)length);
        memset(modulus.data(), 0, (size_t)zeros);
        modulus[length - 1] |= 1;
        break;
    }
    case TOP_BIT:
        modulus[0] |= 0x80;
        modulus[length - 1] |= 1;
        break;
    case TOP_BYTES_ONLY:
        // The set bit keeps the first byte nonzero, so the modulus has its full byte length. Only
        // the first 16 bytes hold random data; shorter moduli have no zeroed tail.
        modulus[0] |= 1;
        if (length > 16) {
            memset(modulus.data() + 16, 0, (size_t)length - 16);
        }
        break;
    }
    BIGNUM *m = BN_bin2bn(modulus.data(), length, nullptr);
    if (BN_is_zero(m)) {
        BN_free(m);
        return false;
    }
    BIGNUM *x = BN_new();
    switch (shape.input) {
    case RANDOM_BELOW:
        BN_rand_range(x, m);
        break;
    case MODULUS_MINUS_ONE:
        BN_copy(x, m);
        BN_sub_word(x, 1);
        break;
    case ONE:
        BN_one(x);
        // For a modulus of one, the input 1 would fail the range check, so zero is used instead.
        if (BN_cmp(x, m) >= 0) {
            BN_zero(x);
        }
        break;
    case NOT_BELOW:
        BN_copy(x, m);
        BN_add_word(x, rng() % 3);
        // Adding 1 or 2 to a modulus such as FF..FF needs one more byte than the buffer has. The
        // modulus itself is then used, which is still not below the modulus.
        if (BN_num_bytes(x) > length) {
            BN_copy(x, m);
        }
        break;
    }
    input.assign((size_t)length, 0);
    // Padding on the left gives the input the full modulus length, which the shared length
    // argument requires.
    BN_bn2binpad(x, input.data(), length);
    BN_free(x);
    BN_free(m);

    switch (shape.exponent) {
    case E3:
        exponent = {0x03};
        break;
    case E65537:
        // Three exponent bytes with a modulus of one or two bytes would be refused with -1 before
        // any arithmetic, so those lengths use exponent 3.
        exponent = length >= 3 ? Bytes{0x01, 0x00, 0x01} : Bytes{0x03};
        break;
    case RANDOM_SHORT: {
        int bytes = 1 + (int)(rng() % 3);
        if (bytes > length) {
            bytes = length;
        }
        exponent.assign((size_t)bytes, 0);
        for (uint8_t &b : exponent) {
            b = (uint8_t)rng();
        }
        // The first byte is made odd, so this exponent is never zero; zero has its own kind.
        exponent[0] |= 1;
        break;
    }
    case FULL_LENGTH:
        exponent.assign((size_t)length, 0);
        for (uint8_t &b : exponent) {
            b = (uint8_t)rng();
        }
        break;
    case ZERO:
        exponent.assign((size_t)(1 + rng() % (unsigned)length), 0);
        break;
    }
    return true;
}

/* The expected result and output of one case, from BN_mod_exp. */
int ExpectedRecovery(BN_CTX *ctx, const Bytes &input, const Bytes &modulus, const Bytes &exponent,
                     Bytes &expected)
{
    const int length = (int)modulus.size();
    expected.assign(modulus.size(), 0);
    BIGNUM *m = BN_bin2bn(modulus.data(), length, nullptr);
    BIGNUM *x = BN_bin2bn(input.data(), length, nullptr);
    BIGNUM *e = BN_bin2bn(exponent.data(), (int)exponent.size(), nullptr);
    BIGNUM *r = BN_new();
    int result = 0;
    // The range check comes before the zero exponent, so an input not below the modulus gives -4
    // whatever the exponent is. The zero exponent is handled apart because BN_mod_exp reduces its
    // result and would give 0 for a modulus of one.
    if (BN_cmp(x, m) >= 0) {
        result = -4;
    } else if (BN_is_zero(e)) {
        expected[modulus.size() - 1] = 1; /* one, also for a modulus of one */
    } else if (BN_mod_exp(r, x, e, m, ctx) == 1) {
        BN_bn2binpad(r, expected.data(), length);
    } else {
        result = 1; /* no oracle result: fails the comparison */
    }
    BN_free(m);
    BN_free(x);
    BN_free(e);
    BN_free(r);
    return result;
}

TEST(RsaRecoverOracle, EveryModulusLengthMatchesBnModExp)
{
    // The owning pointer frees the context also when an ASSERT leaves the test early.
    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
    ASSERT_NE(nullptr, ctx.get());
    for (size_t s = 0; s < sizeof(kShapes) / sizeof(kShapes[0]); s++) {
        const OracleShape &shape = kShapes[s];
        for (int length = 1; length <= RSA_MAX_BYTES; length++) {
            // A step of 13 runs lengths 13, 26 and so on; the longest length is run for every
            // shape, whether or not the step divides it.
            if (length % shape.everyNthLength != 0 && length != RSA_MAX_BYTES) {
                continue;
            }
            /* One seed per shape and length, so a failure reproduces alone. */
            std::mt19937 rng((unsigned)(1000 * s + (size_t)length));
            Bytes modulus, input, exponent, expected;
            if (!MakeCase(shape, length, rng, modulus, input, exponent)) {
                continue;
            }
            int expectedResult = ExpectedRecovery(ctx.get(), input, modulus, exponent, expected);
            for (const Width &width : kWidths) {
                // One byte more than the modulus length serves as a guard and is checked for
                // failing calls as well.
                Bytes output((size_t)length + 1, 0xAA);
                int result = width.recover(input.data(), modulus.data(), length, exponent.data(),
                                           (int)exponent.size(), output.data());
                SCOPED_TRACE(std::string(width.name) + ", " + shape.name + ", length " +
                             std::to_string(length) + "\n modulus " +
                             ToHex(modulus.data(), modulus.size()) + "\n exponent " +
                             ToHex(exponent.data(), exponent.size()) + "\n input " +
                             ToHex(input.data(), input.size()));
                ASSERT_EQ(expectedResult, result);
                EXPECT_EQ(0xAA, output[(size_t)length]);
                // The output is compared only after success, because for a refused input the
                // oracle supplies just a result code.
                if (expectedResult == 0) {
                    ASSERT_EQ(ToHex(expected.data(), expected.size()),
                              ToHex(output.data(), (size_t)length));
                }
            }
        }
    }
}

#endif

} // namespace
