// test_keys.cpp - the embedded RSA test key pairs.
//
// CA keys: 1024 bits with exponent 3, 1408 bits with exponent 65537.
// Issuer keys: 736 bits (exponent 3: exactly the room a 1024-bit CA
// certificate has, so no remainder), 1024 bits (exponent 3) and 1152 bits
// (exponent 65537), so that with either CA key the issuer key fits the
// certificate or needs a remainder.
#include "cards/test_keys.h"

namespace padsim
{

namespace
{

const char kCa1024Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANDoRYE4P86+wTmn\n"
                          "SeQwAqHLKcLVAvmXCYbQblpOiatRnB96zkEX4r8CMA2edHLotNjjy800SXlprHcW\n"
                          "k816vJNz/5Pn/uvu3sN3HXjTgVZgZbF95qGQaSQDepkJVZm8ccCO0MZy8KwDTJLx\n"
                          "VhuwrShwXAzfjy0446b9k/MFyQ2HAgEDAoGBAItFg6t61TR/K3vE2+11VxaHcSyO\n"
                          "Afu6BlngSZGJsRzhEr+nNCtlQdSsIAkUTaHweJCX3TN4MPubyE9kYoj8fbZtILWX\n"
                          "vOLzuAKONhPVzkD3Zj5wHnAM1BfZ/nzxuxk1eDkwlPpzm+rD/9/Qy2TPSPOVhSi5\n"
                          "1WNtUmS5eaGowu2LAkEA/IXG52HX+PzSBR5S+z2HFmdesT6REKT+5+N+A83R6wx0\n"
                          "oOQTBd0KgCz4Xi8Ab0SE2glJLnr6soZ3CI1S1uFkWQJBANPIvJ0Bv4hN7ZyuCBeO\n"
                          "bdbk9SR6aGyGAVSZX5rvIgEw9iUNO7+pwV0fytn2BAp7NjYLBppUHWJhmN7QLbHD\n"
                          "RN8CQQCoWS9E6+VQqIwDaYynfloO75R2KbYLGKnv7P6tM+FHXaMV7WID6LGqyKWU\n"
                          "H1WfgwM8BjDJp1HMWaSwXjc565g7AkEAjTB9vgEqWt6eaHQFZQmej0NOGFGa8wQA\n"
                          "4xDqZ0oWq3X5bgjSf8aA6L/ckU6tXFIkJAdZvDgTluu7PzVzy9eDPwJBAKspsDi4\n"
                          "N69omVc/8teTAPjIh/77Kp946Rem3l+noby7pYLi8JqX2Vl1a8bfnIcM4GZ8d6nt\n"
                          "QtCw6aN2bV5RpHc=\n"
                          "-----END PRIVATE KEY-----\n";

const char kCa1408Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MIIDTgIBADANBgkqhkiG9w0BAQEFAASCAzgwggM0AgEAAoGxAM5q4ZaZkC0it4BQ\n"
                          "WgZsiKPIwsV+c/NxywMiZ63ni6DsqvdvhTh0sDyDSX3kvunME+sN+fPpqSjOqnN1\n"
                          "VHwu/fohAxWXmO5Yo7aIRQk+AZmiW/OqcwbkDKLepgWYoAcZ7ZEEfu2I8n+TOye2\n"
                          "egcX3QlITUcCNKQM3FL7vm7uHD8FSjon3Fim9kmHMzt5C5kcZWGjBN8cmXToEq6X\n"
                          "ZVYkZFShqtG/PXq0LNZFbfQaR34PAgMBAAECgbA9AVeks8Ppow4KrTS+G0uS5F20\n"
                          "ErhgJaxzQ7LSsdERgYDR2jLMSahgagjJXVaTMI5edOX/kXo+Jj44G2AZx6WmTCVm\n"
                          "N0SqhKX153ZH0fyVFGgKrsCKM9ILtFnfSopFHlBL/tFseAJoA2RSSJ65sMsRacVS\n"
                          "likTlMOPIt3UIBk+EjKE+y+gWXHwlC681GXJM325trs3HMwAlrnK8HmoVv7Zziba\n"
                          "3LtvMXSdiOwtN1z3cQJZAPnhV5pJc4SGK0Nh+NxvWLQkNEF2S551T1RYoxMXMFX+\n"
                          "aMiaXJubc7Xf6D5YaV/sxUInFBu2+cqAwQVGNoZI8RnYMaHTJaHAQCVk4S5FtgUZ\n"
                          "qm26TPH6K7cCWQDTeQskNe9eMOZT6KObunb0tU7hPDe4ae5OvyV+bm+bH13h7ET/\n"
                          "SLZUO1FmjafCZpqJ6sR5JOoO785oNCIeBm2yd713xuofBZxh76wUza+1wIMlnqmb\n"
                          "0PBpAlhJp+jgq8IHUF00UY6/u3qULw/QNAR6Qu4NWMtI907iKknMx+OAYsQq2kNl\n"
                          "DT6SbgJ/S3Gb8cWTsXw0B8xOrPWUvqtyngC7uyWtYB0YPKg4vKYGDiJcOXflAlgK\n"
                          "2F1S6RUyjm1xhi/Fz8VD/XxjHrR4163qCfGBT2aX3P7ylCxhrzfyj+w3xzIATUTF\n"
                          "p+2VjOgYBgJe47WQNqIvkeZ8mw3ss1v2xdTcaEQHnSzcpAtsu0VpAlkAguJ7Bjhw\n"
                          "69CF9/0q0mCp03bJbii6Eump3jdGiMBGxtifiGO89Hd9PeMa9lN6hciXNQSknRpR\n"
                          "bm50EBaLtivNQksWx0i0WP+xSSj7pcx3TVR0V+Rdu6h+jQ==\n"
                          "-----END PRIVATE KEY-----\n";

const char kIs736Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                         "MIIB0QIBADANBgkqhkiG9w0BAQEFAASCAbswggG3AgEAAl0AqDl51Fjd71ztNMQX\n"
                         "dF32PU2ksLFD0dsQca836dRJcKw4802Jrz7x2qRDAnO623COWCJxTYkzrwZFwIr2\n"
                         "fqfsl/MQM4iRFApuzGxs4tGYhtUXkJmuGaS/rwJXGk8CAQMCXHAmUTg7Pp+TSM3Y\n"
                         "D6LpTtOJGHXLgovnYEvKJUaNhksde0zeW8op9pHC11b30eaLRqTJ+ji7MiUWQEGu\n"
                         "SNz4yYaiLjPnAeJcc28jtYUenBSlHCmm2O20mlZWGMDbAi8A2vYxYJb5bt+m+vdC\n"
                         "/M2P2/ylaMCHWX/sB8mv9psPW/2yFrCOnNlZ4E0XLzKZowIvAMSuL5Li/wGI0Gnu\n"
                         "Gwi7o1bBqJcKXlSOVHf39cBBi8ewtca8w4KPWzWLFlH/X2UCLwCR+XZAZKZJ6m9R\n"
                         "+iyoiQqSqG5F1a+Q//Kv28qkZ1+SqSFkdbRokOaViLofdxEXAi8Agx7KYeyqAQXg\n"
                         "Rp68sH0XjyvFugbpjbQ4T/qj1YEH2nXOhH3XrF+SI7IO4VTqQwIuPc9TbX7W+6M8\n"
                         "TXVi5d68nVTsB8+BJQD4+eeGDcnru1RLqkyunMW0z1maqEiEIg==\n"
                         "-----END PRIVATE KEY-----\n";

const char kIs1024Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAMEuM+6CdhC21Il3\n"
                          "R6/5peo4YFekTVCpl+EHuzku9Kolu+Feo/FY/kBUEh435kiJWWUAdisGwdYMTAKj\n"
                          "8gnPsCsWDfb9uieXy7sPOXdMfSx4nIkc1rsu7RKu8sLTw8wiWDylOGHPj+GqPFxv\n"
                          "z0gCZrLGF6pNxnHwsQyZyCgyj5cXAgEDAoGBAIDJd/RW+WB54wZPhR/7w/F66uUY\n"
                          "M4sbupYFJ3t0oxwZJ+uUbUuQqYA4DBQlRDBbkO4ATsdZ1o6y3VcX9rE1IBuQ2xrI\n"
                          "eWlOHwFr6CW4Nuxc2oFSnh1ZgnoyT8uLyYDiqbJqQVXdNfuqn/MZEg8lHpCWquj3\n"
                          "Atf/NJMN5O1qIaZbAkEA32jMNVOotIP+7hpmaiR4ahp9ICZO6v87Vyi2W2nIH4tE\n"
                          "aYX0X+v+I95v2OHmUBmCQIyrMDn9ZfXrUwS+v2qLewJBAN1cgpuwYO4ZOf9C2E4G\n"
                          "UYM6SgDDQD2qIAxSWyarwq7ObJxQbKPS6gZt//FSSvqfV6OKoasIMIvsRLHsBVPy\n"
                          "khUCQQCU8IgjjRsjAqn0EZmcGFBGvFNqxDScqiePcHmSRoVqXNhGWU2VR/7ClEqQ\n"
                          "lpmKu6wrCHIgJqjuo/I3WH8qRwenAkEAk5MBvSBAnrt7/4HliVmLrNGGqyzVfnFq\n"
                          "suGSGcfXHzRIaDWdwoycBElVS4wx/Go6bQcWcgV1sp2DIUgDjUxhYwJBAMbmi82E\n"
                          "Vv6bOuOdvB3LL/LIpakdXwn6sdb2OZiJcgc3aRLoTQN/cen0e0IU2MuqBwK856w/\n"
                          "v7MSS9zBb40DVts=\n"
                          "-----END PRIVATE KEY-----\n";

const char kIs1152Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                          "MIICvQIBADANBgkqhkiG9w0BAQEFAASCAqcwggKjAgEAAoGRAKMUSx8VvlO2U0Ox\n"
                          "I65ceaUfifQdDi8mTI0A62lTb00aRx94udTurn2PJwchD5GGAkDcnskakC4Ohbgn\n"
                          "6bZU6eamsYT6sYxTONLihmgFVZSwWFuS+7mRiq4/m4PfSJT/7jNUS6ORelTTRAU9\n"
                          "c6lX9mbHHhr1jjCDqzACQHJILvtFri5CwzDHAoMoARD1xhl7awIDAQABAoGQKswV\n"
                          "ltfO9gsgOOCQ+547MlFfk9fYNBl593spTJ/f0r01sxWstyvYUQ0zcdSEUG15w+ni\n"
                          "Jea5tcyL3TNkSzxnkednKP3dgHUKRlQu3tWRlrjocoW6ueodi2H/g8FkDl8MEd+M\n"
                          "SmlKmoHxazxwjl/ESYTZi9xQXDYf+xQXZhibhD1geAMQu7ldtc/FsjjXpZiZAkkA\n"
                          "z2uTqfCq/I0ZOO/0dUym4NZEKWWvCLmEh6CfKKotMcxhtuOPNzBQ12rJCL4cIp1Z\n"
                          "3v1KSTMG5XTF2gSZUm1xXTaTJ+GdQCwHAkkAyUYjgQ/xEYdq2Ezydpxy9HXnxHCV\n"
                          "IXoC1ZPv96hPPREYjsYTnjGMzXylUXpociewGTdLTCpfdUmQ+wRELDl79v1rM5kN\n"
                          "FSR9Akh3jIx+XU1f5L9N1teyJ+zjF/wPVCEvSSX+ufAiEvubgS4sqDnqWDmv/0dB\n"
                          "d7llpgWfhaOkTvnBlK1YfGAWZyf4zrTAPsRQsU8CSD4Bq6JxJNU/oLzuR6we2pNR\n"
                          "V4t/G5JqokDmCIGFipPHloc1oomTvkr34X5Odarlayz5ier3Ct15Qn7ye4YcV4Jp\n"
                          "5ALLXepriQJIQ9bqQZJGe6QGAJVpRd4xfxMaEYr3E/7M8GAgoi/CYX725DsClsPK\n"
                          "Z7rDGtLrx3/r2KNL2iPsixKRiWaFAdIjHi7t+GKf7TZd\n"
                          "-----END PRIVATE KEY-----\n";

const TestKey kKeys[] = {
    {"1024", KeyRole::kCa, 0x91, kCa1024Pem},  {"1408", KeyRole::kCa, 0x92, kCa1408Pem},
    {"736", KeyRole::kIssuer, 0, kIs736Pem},   {"1024", KeyRole::kIssuer, 0, kIs1024Pem},
    {"1152", KeyRole::kIssuer, 0, kIs1152Pem},
};

} // namespace

const TestKey *FindTestKey(KeyRole role, const std::string &name)
{
    for (const TestKey &k : kKeys) {
        if (k.role == role && name == k.name)
            return &k;
    }
    return nullptr;
}

std::string TestKeyNames(KeyRole role)
{
    std::string names;
    for (const TestKey &k : kKeys) {
        if (k.role != role)
            continue;
        if (!names.empty())
            names += ", ";
        names += k.name;
    }
    return names;
}

} // namespace padsim
