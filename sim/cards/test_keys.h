// test_keys.h - the simulator's RSA test key pairs for static data
// authentication: certification authority keys and issuer keys, made once
// with OpenSSL and kept here as PEM text. They protect nothing; a card
// scenario names them by their size in bits.
#ifndef PADSIM_TEST_KEYS_H
#define PADSIM_TEST_KEYS_H

#include <cstdint>
#include <string>

namespace padsim
{

enum class KeyRole { kCa, kIssuer };

struct TestKey {
    const char *name; // the size in bits, as the scenario writes it
    KeyRole role;
    uint8_t index;   // CA keys: the index a card gives in tag 0x8F by default
    const char *pem; // PKCS#8 private key
};

// The key of that role and name; null when there is none.
const TestKey *FindTestKey(KeyRole role, const std::string &name);
// The names of one role, for messages ("1024, 1408").
std::string TestKeyNames(KeyRole role);

} // namespace padsim

#endif
