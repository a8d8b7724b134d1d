/*
 * rsa.cpp - RSA public-key recovery: input ^ exponent mod modulus on
 * big-endian byte strings of up to 248 bytes, for static data
 * authentication. No keys, no padding, no state between calls, nothing
 * allocated: all working numbers live in fixed arrays on the stack.
 *
 * Method. Numbers are arrays of digits, least significant first: 64-bit
 * digits where the compiler has a 128-bit product type, 32-bit digits
 * with 64-bit products otherwise (the 32-bit Windows build). Each modular
 * product is a schoolbook product (a dedicated squaring when both factors
 * are the same) followed by a long-division remainder whose quotient
 * digits come from a 3-by-2 division with a precomputed reciprocal, so no
 * hardware division runs inside the loops. The division works for any
 * modulus, odd or even, and needs no conversion into and out of a
 * Montgomery form: with exponent 3 those conversions would cost more than
 * the exponentiation itself, and with 65537 they would take back what the
 * cheaper Montgomery rows save.
 *
 * The arithmetic runs modulo m' = m * 2^s, the modulus shifted so that its
 * top digit has its high bit set; residues modulo m' are congruent modulo
 * m, and one last remainder, (t * 2^s mod m') / 2^s, brings the result
 * below m. Short exponents are processed bit by bit from the top; long
 * ones with a sliding window over a small table of odd powers.
 */
#include "crypto/crypto.h"

#include <string.h>

#ifndef PADLINK_RSA_DIGIT_BITS
#if defined(__SIZEOF_INT128__)
#define PADLINK_RSA_DIGIT_BITS 64
#else
#define PADLINK_RSA_DIGIT_BITS 32
#endif
#endif

namespace
{

#if PADLINK_RSA_DIGIT_BITS == 64
typedef uint64_t Digit;
__extension__ typedef unsigned __int128 Wide;
#else
typedef uint32_t Digit;
typedef uint64_t Wide;
#endif

const int DIGIT_BITS = PADLINK_RSA_DIGIT_BITS;
const int DIGIT_BYTES = DIGIT_BITS / 8;
/* Digits of the largest modulus. */
const int MAX_DIGITS = (RSA_MAX_BYTES + DIGIT_BYTES - 1) / DIGIT_BYTES;
/* Odd powers kept for the sliding window: x, x^3, ... x^15. */
const int MAX_WINDOW_BITS = 4;
const int TABLE_SIZE = 1 << (MAX_WINDOW_BITS - 1);

/* The modulus in the form the reduction uses. */
typedef struct Modulus {
    Digit d[MAX_DIGITS]; /* m' = m << shift, top digit normalised */
    int digits;          /* significant digits of m (and of m') */
    int shift;           /* 0 .. DIGIT_BITS-1 */
    Digit inverse;       /* 3-by-2 reciprocal of the top two digits of m' */
    /* B^(n-2) - (m' mod B^(n-2)): adding q times it subtracts q times the
     * low digits of m' with an add chain; lowZero when those digits are 0. */
    Digit negLow[MAX_DIGITS];
    int lowZero;
} Modulus;

/* ---- byte strings ------------------------------------------------------- */

/* Reads a big-endian string into count digits: last byte into the lowest
 * digit, digits beyond the string zero. */
void vReadNumber(Digit *number, int count, const uint8_t *bytes, int length)
{
    int end = length; /* one past the last byte not yet read */
    for (int k = 0; k < count; k++) {
        Digit digit = 0;
        int start = end - DIGIT_BYTES > 0 ? end - DIGIT_BYTES : 0;
        for (int i = start; i < end; i++) {
            digit = (digit << 8) | bytes[i];
        }
        number[k] = digit;
        end = start;
    }
}

/* Writes the low length bytes of a number of count digits, big-endian,
 * zero bytes in front where the number is shorter. */
void vWriteNumber(uint8_t *bytes, int length, const Digit *number, int count)
{
    for (int i = 0; i < length; i++) {
        int index = i / DIGIT_BYTES;
        Digit digit = index < count ? number[index] : 0;
        bytes[length - 1 - i] = (uint8_t)(digit >> (8 * (i % DIGIT_BYTES)));
    }
}

/* ---- digit vectors ------------------------------------------------------ */

int iCompare(const Digit *a, const Digit *b, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

int iSignificantDigits(const Digit *a, int count)
{
    while (count > 0 && a[count - 1] == 0) {
        count--;
    }
    return count;
}

int iLeadingZeros(Digit x)
{
    int zeros = 0;
    for (int step = DIGIT_BITS / 2; step > 0; step /= 2) {
        if ((x >> (DIGIT_BITS - step)) == 0) {
            zeros += step;
            x <<= step;
        }
    }
    return zeros;
}

/* r = a + b over count digits; returns the carry out. */
Digit dAdd(Digit *r, const Digit *a, const Digit *b, int count)
{
    Digit carry = 0;
    for (int i = 0; i < count; i++) {
        Digit s = a[i] + carry;
        carry = s < carry;
        Digit t = s + b[i];
        carry += t < s;
        r[i] = t;
    }
    return carry;
}

/* r = a * b over count digits; returns the high digit. */
inline Digit dMul1(Digit *r, const Digit *a, int count, Digit b)
{
    Digit carry = 0;
    for (int i = 0; i < count; i++) {
        Wide p = (Wide)a[i] * b + carry;
        r[i] = (Digit)p;
        carry = (Digit)(p >> DIGIT_BITS);
    }
    return carry;
}

/* r += a * b over count digits; returns the carry digit. Two digits a
 * step, both products formed before the carry joins them: the carry chain
 * is then the only serial part. */
inline Digit dAddMul1(Digit *r, const Digit *a, int count, Digit b)
{
    Digit carry = 0;
    int i = 0;
    for (; i + 1 < count; i += 2) {
        Wide p0 = (Wide)a[i] * b + r[i];
        Wide p1 = (Wide)a[i + 1] * b + r[i + 1];
        p0 += carry;
        r[i] = (Digit)p0;
        p1 += (Digit)(p0 >> DIGIT_BITS);
        r[i + 1] = (Digit)p1;
        carry = (Digit)(p1 >> DIGIT_BITS);
    }
    if (i < count) {
        Wide p = (Wide)a[i] * b + r[i] + carry;
        r[i] = (Digit)p;
        carry = (Digit)(p >> DIGIT_BITS);
    }
    return carry;
}

/* r -= a * b over count digits; returns the borrow digit. */
inline Digit dSubMul1(Digit *r, const Digit *a, int count, Digit b)
{
    Digit carry = 0;
    for (int i = 0; i < count; i++) {
        Wide p = (Wide)a[i] * b + carry;
        Digit low = (Digit)p;
        Digit ri = r[i];
        carry = (Digit)(p >> DIGIT_BITS) + (ri < low);
        r[i] = ri - low;
    }
    return carry;
}

/* r[0..2n) = a * b, both n digits (n >= 1); r must not overlap a or b. */
void vMul(Digit *r, const Digit *a, const Digit *b, int n)
{
    r[n] = dMul1(r, a, n, b[0]);
    for (int j = 1; j < n; j++) {
        r[n + j] = dAddMul1(r + j, a, n, b[j]);
    }
}

/* r[0..2n) = a * a (n >= 1): each cross product once, doubled, plus the
 * squares of the digits. r must not overlap a. */
void vSqr(Digit *r, const Digit *a, int n)
{
    r[0] = 0;
    r[2 * n - 1] = 0;
    if (n > 1) {
        r[n] = dMul1(r + 1, a + 1, n - 1, a[0]);
        for (int i = 1; i < n - 1; i++) {
            r[n + i] = dAddMul1(r + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
        }
    }
    Digit top = 0;   /* bit shifted out of the previous digit */
    Digit carry = 0; /* carry of the diagonal additions */
    for (int i = 0; i < n; i++) {
        Wide square = (Wide)a[i] * a[i];
        Digit lo = r[2 * i];
        Digit hi = r[2 * i + 1];
        Digit lo2 = (lo << 1) | top;
        Digit hi2 = (hi << 1) | (lo >> (DIGIT_BITS - 1));
        top = hi >> (DIGIT_BITS - 1);
        Wide s = (Wide)lo2 + (Digit)square + carry;
        r[2 * i] = (Digit)s;
        s = (Wide)hi2 + (Digit)(square >> DIGIT_BITS) + (Digit)(s >> DIGIT_BITS);
        r[2 * i + 1] = (Digit)s;
        carry = (Digit)(s >> DIGIT_BITS);
    }
}

/* ---- division ----------------------------------------------------------- */

/* floor((B^2 - 1) / d) - B for a normalised digit d, B = 2^DIGIT_BITS. */
Digit dReciprocal(Digit d)
{
    Wide numerator = ((Wide)(Digit)~d << DIGIT_BITS) | (Digit) ~(Digit)0;
    return (Digit)(numerator / d);
}

/* floor((B^3 - 1) / (d1 B + d0)) - B for normalised d1. */
Digit dReciprocal3by2(Digit d1, Digit d0)
{
    Digit v = dReciprocal(d1);
    Digit p = d1 * v + d0;
    if (p < d0) {
        v--;
        if (p >= d1) {
            v--;
            p -= d1;
        }
        p -= d1;
    }
    Wide t = (Wide)v * d0;
    Digit t1 = (Digit)(t >> DIGIT_BITS);
    Digit t0 = (Digit)t;
    p += t1;
    if (p < t1) {
        v--;
        if (p > d1 || (p == d1 && t0 >= d0)) {
            v--;
        }
    }
    return v;
}

/* Quotient digit of (u2 u1 u0) / (d1 d0) with (u2 u1) < (d1 d0), d1
 * normalised, v its 3-by-2 reciprocal; the two-digit remainder goes to
 * *remainder. */
inline Digit dDiv3by2(Digit u2, Digit u1, Digit u0, Digit d1, Digit d0, Digit v, Wide *remainder)
{
    Wide divisor = ((Wide)d1 << DIGIT_BITS) | d0;
    Wide q = (Wide)v * u2 + (((Wide)u2 << DIGIT_BITS) | u1);
    Digit q1 = (Digit)(q >> DIGIT_BITS);
    Digit q0 = (Digit)q;
    Digit r1 = u1 - q1 * d1;
    Wide r = (((Wide)r1 << DIGIT_BITS) | u0) - (Wide)d0 * q1 - divisor;
    q1++;
    if ((Digit)(r >> DIGIT_BITS) >= q0) {
        q1--;
        r += divisor;
    }
    if (r >= divisor) {
        q1++;
        r -= divisor;
    }
    *remainder = r;
    return q1;
}

/* Reduces num[0..count) modulo the shifted modulus, its top n digits
 * below m'; the remainder is left in num[0..digits), the digits above are
 * not meaningful afterwards. */
void vReduce(const Modulus *m, Digit *num, int count)
{
    const int n = m->digits;
    const Digit *d = m->d;
    if (count < n) {
        return;
    }
    if (n == 1) {
        Digit r = 0;
        for (int i = count - 1; i >= 0; i--) {
            r = (Digit)((((Wide)r << DIGIT_BITS) | num[i]) % d[0]);
            num[i] = 0;
        }
        num[0] = r;
        return;
    }
    /* The callers' numbers have their top n digits below m' already: a
     * product of two residues is below m'^2 < m' B^n, and a residue
     * shifted left by s bits is below m' 2^s < m' B. */
    const Digit d1 = d[n - 1];
    const Digit d0 = d[n - 2];
    /* The top two digits of the current remainder window stay in r1, r0;
     * only the digits below them go through memory. */
    Digit r1 = num[count - 1];
    Digit r0 = num[count - 2];
    for (int i = count - n - 1; i >= 0; i--) {
        /* Window num[i .. i+n]: r1 and r0 stand for its two top digits. */
        Digit *w = num + i;
        if (r1 == d1 && r0 == d0) {
            /* The quotient digit is exactly B - 1 here. */
            w[n] = r1;
            w[n - 1] = r0;
            dSubMul1(w, d, n, ~(Digit)0);
            r1 = w[n - 1];
            r0 = w[n - 2];
            continue;
        }
        Wide r;
        Digit q = dDiv3by2(r1, r0, w[n - 2], d1, d0, m->inverse, &r);
        Digit carry = dAddMul1(w, m->negLow, n - 2, q);
        Digit borrow = m->lowZero ? 0 : q - carry;
        Digit low = (Digit)r;
        Digit high = (Digit)(r >> DIGIT_BITS);
        Digit b0 = low < borrow;
        low -= borrow;
        Digit b1 = high < b0;
        high -= b0;
        if (b1) {
            /* The estimate was one too large: add the modulus back. */
            w[n - 2] = low;
            w[n - 1] = high;
            dAdd(w, w, d, n);
            low = w[n - 2];
            high = w[n - 1];
        }
        r1 = high;
        r0 = low;
    }
    num[n - 1] = r1;
    num[n - 2] = r0;
}

/* ---- modular arithmetic -------------------------------------------------- */

/* r = a * b mod m'; r may be a or b. */
void vModMul(const Modulus *m, Digit *r, const Digit *a, const Digit *b)
{
    Digit product[2 * MAX_DIGITS];
    vMul(product, a, b, m->digits);
    vReduce(m, product, 2 * m->digits);
    memcpy(r, product, sizeof(Digit) * (size_t)m->digits);
}

/* r = a * a mod m'; r may be a. */
void vModSqr(const Modulus *m, Digit *r, const Digit *a)
{
    Digit product[2 * MAX_DIGITS];
    vSqr(product, a, m->digits);
    vReduce(m, product, 2 * m->digits);
    memcpy(r, product, sizeof(Digit) * (size_t)m->digits);
}

/* Sets up the shifted modulus from m of n significant digits (n >= 1). */
void vModulusSetup(Modulus *m, const Digit *modulus, int n)
{
    memset(m, 0, sizeof(*m));
    m->digits = n;
    m->shift = iLeadingZeros(modulus[n - 1]);
    for (int i = n - 1; i >= 0; i--) {
        Digit digit = modulus[i] << m->shift;
        if (m->shift != 0 && i > 0) {
            digit |= modulus[i - 1] >> (DIGIT_BITS - m->shift);
        }
        m->d[i] = digit;
    }
    if (n >= 2) {
        m->inverse = dReciprocal3by2(m->d[n - 1], m->d[n - 2]);
        /* two's complement of the low n-2 digits */
        Digit carry = 1;
        m->lowZero = 1;
        for (int i = 0; i < n - 2; i++) {
            Digit digit = (Digit)~m->d[i] + carry;
            carry = carry && digit == 0;
            m->negLow[i] = digit;
            if (m->d[i] != 0) {
                m->lowZero = 0;
            }
        }
    }
}

/* t (below m') becomes t mod m. */
void vFinalReduce(const Modulus *m, Digit *t)
{
    const int n = m->digits;
    const int s = m->shift;
    if (s == 0) {
        return;
    }
    Digit shifted[MAX_DIGITS + 1];
    shifted[n] = t[n - 1] >> (DIGIT_BITS - s);
    for (int i = n - 1; i > 0; i--) {
        shifted[i] = (t[i] << s) | (t[i - 1] >> (DIGIT_BITS - s));
    }
    shifted[0] = t[0] << s;
    vReduce(m, shifted, n + 1);
    for (int i = 0; i < n - 1; i++) {
        t[i] = (shifted[i] >> s) | (shifted[i + 1] << (DIGIT_BITS - s));
    }
    t[n - 1] = shifted[n - 1] >> s;
}

/* ---- exponent ------------------------------------------------------------ */

inline int iExponentBit(const uint8_t *exponent, int length, int bit)
{
    return (exponent[length - 1 - bit / 8] >> (bit % 8)) & 1;
}

/* Number of significant bits of a big-endian string. */
int iExponentBits(const uint8_t *exponent, int length)
{
    for (int i = 0; i < length; i++) {
        if (exponent[i] != 0) {
            int bits = 8 * (length - i);
            for (uint8_t top = exponent[i]; (top & 0x80) == 0; top <<= 1) {
                bits--;
            }
            return bits;
        }
    }
    return 0;
}

/* t = x ^ e mod m' for e of bits > 0 significant bits. */
void vModExp(const Modulus *m, Digit *t, const Digit *x, const uint8_t *exponent, int length,
             int bits)
{
    const int n = m->digits;
    int window = bits > 128 ? 4 : bits > 32 ? 3 : 1;
    if (window == 1) {
        memcpy(t, x, sizeof(Digit) * (size_t)n);
        for (int bit = bits - 2; bit >= 0; bit--) {
            vModSqr(m, t, t);
            if (iExponentBit(exponent, length, bit)) {
                vModMul(m, t, t, x);
            }
        }
        return;
    }
    /* table[k] = x ^ (2k + 1) */
    Digit table[TABLE_SIZE][MAX_DIGITS];
    Digit square[MAX_DIGITS];
    const int entries = 1 << (window - 1);
    memcpy(table[0], x, sizeof(Digit) * (size_t)n);
    vModSqr(m, square, x);
    for (int k = 1; k < entries; k++) {
        vModMul(m, table[k], table[k - 1], square);
    }
    int started = 0;
    int bit = bits - 1;
    while (bit >= 0) {
        if (!iExponentBit(exponent, length, bit)) {
            vModSqr(m, t, t);
            bit--;
            continue;
        }
        /* Longest window of at most `window` bits that ends in a one. */
        int low = bit - window + 1;
        if (low < 0) {
            low = 0;
        }
        while (!iExponentBit(exponent, length, low)) {
            low++;
        }
        int value = 0;
        for (int k = bit; k >= low; k--) {
            value = (value << 1) | iExponentBit(exponent, length, k);
        }
        if (started) {
            for (int k = bit; k >= low; k--) {
                vModSqr(m, t, t);
            }
            vModMul(m, t, t, table[value >> 1]);
        } else {
            memcpy(t, table[value >> 1], sizeof(Digit) * (size_t)n);
            started = 1;
        }
        bit = low - 1;
    }
}

} // namespace

int iRsaRecover(const uint8_t *input, const uint8_t *modulus, int modulusLength,
                const uint8_t *exponent, int exponentLength, uint8_t *output)
{
    if (exponentLength > modulusLength) {
        return -1;
    }
    if (modulusLength > RSA_MAX_BYTES) {
        return -2;
    }
    if (exponentLength > RSA_MAX_BYTES || exponentLength < 0) {
        return -3;
    }
    if (modulusLength <= 0) {
        return -4; /* no modulus: nothing is below it */
    }

    Digit x[MAX_DIGITS];
    Digit mod[MAX_DIGITS];
    vReadNumber(x, MAX_DIGITS, input, modulusLength);
    vReadNumber(mod, MAX_DIGITS, modulus, modulusLength);
    if (iCompare(x, mod, MAX_DIGITS) >= 0) {
        return -4; /* also a modulus of zero */
    }

    Digit t[MAX_DIGITS];
    memset(t, 0, sizeof(t));
    int bits = iExponentBits(exponent, exponentLength);
    if (bits == 0) {
        t[0] = 1;
    } else {
        Modulus m;
        vModulusSetup(&m, mod, iSignificantDigits(mod, MAX_DIGITS));
        vModExp(&m, t, x, exponent, exponentLength, bits);
        vFinalReduce(&m, t);
    }
    vWriteNumber(output, modulusLength, t, MAX_DIGITS);
    return 0;
}
