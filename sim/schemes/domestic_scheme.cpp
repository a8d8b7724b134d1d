// domestic_scheme.cpp - key derivation and retail MAC of the domestic
// cryptogram scheme (triple DES of the PIN block code; single DES as K||K).
#include "schemes/domestic_scheme.h"

#include "schemes/pinblock.h"

namespace padsim
{

namespace
{

// Single DES with the 8-byte key k, as triple DES with k || k.
Bytes SingleDes(const Bytes &key8, const Bytes &block8, bool encrypt)
{
    // With equal key halves the middle step of triple DES undoes the first, so one DES operation
    // remains. A key that is not 8 bytes doubles to a length TripleDesBlock refuses, and the
    // result is empty.
    Bytes doubled(key8);
    doubled.insert(doubled.end(), key8.begin(), key8.end());
    return TripleDesBlock(doubled, block8, encrypt);
}

// Guarantees at least 8 bytes, so the block builders below can index the first 8 without a range
// check; a longer PAN is left whole.
Bytes PanBytes(const Bytes &pan)
{
    Bytes p(pan);
    if (p.size() < 8)
        p.resize(8, 0xFF);
    return p;
}

} // namespace

Bytes DomesticTestMasterKey()
{
    return {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
            0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
}

Bytes DomesticDeriveStep(const Bytes &key16, const Bytes &block8)
{
    if (block8.size() != 8)
        return {};
    // Under one key, different blocks encrypt to different results, so inverting the block makes
    // the two key halves differ.
    Bytes inverted(block8);
    for (auto &b : inverted)
        b ^= 0xFF;
    Bytes left = TripleDesBlock(key16, block8, true);
    Bytes right = TripleDesBlock(key16, inverted, true);
    if (left.empty() || right.empty())
        return {};
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// An empty first step fails the second step's key length check, so a failure in either comes out
// as an empty key.
Bytes DomesticCardKey(const Bytes &masterKey16, const Bytes &blockA, const Bytes &blockB)
{
    return DomesticDeriveStep(DomesticDeriveStep(masterKey16, blockA), blockB);
}

// PAN 12 34 56 78 with country 02 50 gives 12 34 56 02 50 00 00 00. Missing country bytes count as
// 0x00 and extra ones are ignored, so the block has 8 bytes for any input.
Bytes DomesticBlockA(const Bytes &pan, const Bytes &country2)
{
    Bytes p = PanBytes(pan);
    Bytes a(p.begin(), p.begin() + 3);
    for (size_t i = 0; i < 2; ++i)
        a.push_back(i < country2.size() ? country2[i] : 0x00);
    a.insert(a.end(), 3, 0x00);
    return a;
}

// PAN 12 34 56 78 90 12 34 56 with sequence number 1 gives 34 56 78 90 12 34 56 01.
Bytes DomesticBlockB(const Bytes &pan, uint8_t panSequence)
{
    Bytes p = PanBytes(pan);
    Bytes b(p.begin() + 1, p.begin() + 8);
    b.push_back(panSequence);
    return b;
}

Bytes RetailMac(const Bytes &key16, const Bytes &iv8, const Bytes &data)
{
    if (key16.size() != 16 || iv8.size() != 8 || data.empty() || data.size() % 8 != 0)
        return {};
    Bytes k1(key16.begin(), key16.begin() + 8);
    Bytes k2(key16.begin() + 8, key16.end());
    Bytes chain(iv8);
    for (size_t off = 0; off < data.size(); off += 8) {
        for (size_t i = 0; i < 8; ++i)
            chain[i] ^= data[off + i];
        chain = SingleDes(k1, chain, true);
        if (chain.empty())
            return {};
    }
    // Only the last chaining value goes through the second key half; with equal halves these two
    // steps cancel out and a plain single-DES CBC-MAC is left.
    Bytes t = SingleDes(k2, chain, false);
    return t.empty() ? t : SingleDes(k1, t, true);
}

Bytes PadToBlocks(const Bytes &data)
{
    Bytes padded(data);
    // Five bytes gain three, while whole blocks gain none. Empty data stays empty, which RetailMac
    // then refuses.
    while (padded.size() % 8 != 0)
        padded.push_back(0x00);
    return padded;
}

} // namespace padsim
