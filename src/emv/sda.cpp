/*
 * sda.cpp - static data authentication: the issuer public key is recovered
 * from its certificate with the certification authority key of the
 * profile, then the signed static application data with the issuer key,
 * and the hash inside is compared with the hash of the static data the
 * card presented.
 *
 * The outcome goes into the TVR and TSI only; a failed authentication does
 * not end the transaction. Each failed check writes its reason to the
 * trace and ends the attempt at once, leaving "static data authentication
 * failed" set. Only malformed lengths of the index, the exponent and an
 * absent PAN end the transaction with -48.
 */
#include "emv/emv.h"

#include <string.h>

#include "config/config.h"
#include "crypto/crypto.h"
#include "padlink.h"
#include "trace/trace.h"
#include "util/util.h"

#define SDA_RID_LENGTH 5
#define SDA_HASH_LENGTH 20
#define SDA_EXPONENT_MAX 3

/* Bits of TVR byte 1 and TSI byte 1. */
#define TVR_ODA_NOT_PERFORMED 0x80
#define TVR_SDA_FAILED 0x40
#define TVR_ICC_DATA_MISSING 0x20
#define TSI_ODA_PERFORMED 0x80
#define AIP_SDA_SUPPORTED 0x40

/* Recovered issuer public key certificate: header and trailer take 1 byte
 * each, the fixed fields 14, the hash 20; the key field is the rest. */
#define CERT_OVERHEAD 36
#define CERT_FORMAT 0x02
#define CERT_ISSUER_ID 2
#define CERT_EXPIRY 6
#define CERT_HASH_ALGORITHM 11
#define CERT_KEY_ALGORITHM 12
#define CERT_KEY_LENGTH 13
#define CERT_EXPONENT_LENGTH 14
#define CERT_KEY 15

/* Recovered signed static application data: header, format, hash
 * algorithm, data authentication code, hash and trailer. */
#define SSAD_OVERHEAD 26
#define SSAD_FORMAT 0x03

#define RECOVERED_HEADER 0x6A
#define RECOVERED_TRAILER 0xBC
#define SHA1_INDICATOR 0x01
#define RSA_INDICATOR 0x01

/* One data object taken from the store. */
typedef struct StoredObject {
    const uint8_t *value;
    int length;
} StoredObject;

static int iGetObject(uint16_t tag, StoredObject *object)
{
    int16_t sLength = 0;
    const uint8_t *value = nullptr;

    object->value = nullptr;
    object->length = 0;
    if (!iEmvStoreGet(tag, &sLength, &value) || sLength < 0)
        return 0;
    object->value = value;
    object->length = sLength;
    return 1;
}

/* Writes the reason of a failed attempt; the attempt ends with 0. */
static int iFail(const char *reason)
{
    vTraceText(reason);
    return PP_RC_OK;
}

/*
 * 1 when the recovered block has the header, the format byte and the
 * trailer of its kind.
 */
static int iRecoveredFrame(const uint8_t *block, int length, uint8_t format)
{
    return block[0] == RECOVERED_HEADER && block[1] == format &&
           block[length - 1] == RECOVERED_TRAILER;
}

/* 1 when the SHA-1 of the parts equals the 20 bytes at expected. */
static int iHashMatches(const uint8_t *expected, const uint8_t *part1, int length1,
                        const uint8_t *part2, int length2, const uint8_t *part3, int length3)
{
    Sha1Context context;
    uint8_t digest[SDA_HASH_LENGTH];

    vSha1Init(&context);
    if (length1 > 0)
        vSha1Update(&context, part1, (uint32_t)length1);
    if (length2 > 0)
        vSha1Update(&context, part2, (uint32_t)length2);
    if (length3 > 0)
        vSha1Update(&context, part3, (uint32_t)length3);
    vSha1Final(digest, &context);
    return memcmp(digest, expected, SDA_HASH_LENGTH) == 0;
}

/*
 * The issuer identifier of the certificate (3 to 8 leftmost PAN digits,
 * padded with 0xF) against the PAN. Returns the failure text, or nullptr
 * when they match.
 */
static const char *pszIssuerIdMismatch(const uint8_t issuerId[4], const StoredObject *pan)
{
    char id[8];
    char digits[8];
    int k = 7;

    vBinToHex(id, issuerId, 4);
    if (id[k] == 'F') {
        while (id[k] == 'F' && k > 0)
            k--;
    }
    if (k < 2)
        return "*** PAN invalido no certificado";
    /* A PAN of fewer than 8 digits cannot carry the identifier. */
    if (pan->length < 4)
        return "*** PAN no certificado nao bate";
    vBinToHex(digits, pan->value, 4);
    for (; k >= 0; k--) {
        if (id[k] > '9' || id[k] != digits[k])
            return "*** PAN no certificado nao bate";
    }
    return nullptr;
}

/*
 * The expiry date of the certificate, BCD "MMYY", against the transaction
 * date "YYYYMMDD" (none: not checked). Returns the failure text, or nullptr.
 */
static const char *pszCertificateDateFailure(const uint8_t expiry[2], const char *date)
{
    char mmyy[5];

    if (!iBcdToAscii(mmyy, expiry, 4, BCD_BLANK_NON_DIGIT))
        return "*** Val. invalida no certificado";
    if (date != nullptr && iIsDateAfter(date, "YYYYMMDD", mmyy, "MMYY", 0))
        return "*** Certificado expirado";
    return nullptr;
}

/*
 * Appends the values of the tags of the Static Data Authentication Tag
 * List to the static data. Values appended before a failure stay. Returns
 * the failure text, or nullptr.
 */
static const char *pszAppendTagList(const StoredObject *list)
{
    int i = 0;

    while (i < list->length) {
        uint16_t tag = list->value[i++];
        StoredObject object;
        uint32_t used;

        if (tag & 0x20)
            return "*** Constructed Data Object no SDA Tag List";
        if ((tag & 0x1F) == 0x1F) {
            if (i >= list->length)
                return "*** SDA Tag List invalido";
            tag = (uint16_t)((tag << 8) | list->value[i++]);
        }
        if (!iGetObject(tag, &object))
            return "*** SDA Tag List com tag desconhecida";
        used = g_staticAuthData.length;
        if (used > STATIC_AUTH_DATA_SIZE || (uint32_t)object.length > STATIC_AUTH_DATA_SIZE - used)
            return "*** SDA Tag List invalido";
        if (object.length > 0)
            memcpy(g_staticAuthData.bytes + used, object.value, (size_t)object.length);
        g_staticAuthData.length = used + (uint32_t)object.length;
    }
    return nullptr;
}

/* Bytes of the static data that may be read. */
static int iStaticDataLength(void)
{
    uint32_t used = g_staticAuthData.length;
    return used > STATIC_AUTH_DATA_SIZE ? STATIC_AUTH_DATA_SIZE : (int)used;
}

/* The card's objects that static data authentication works on. */
typedef struct SdaObjects {
    StoredObject caIndex, certificate, exponent, signedData;
} SdaObjects;

/* A helper's result when its step succeeded and the authentication goes
 * on; every other result is the one iStaticDataAuth ends with. */
#define SDA_GO_ON 1

/*
 * Recovers the issuer public key: the CA key named by the card, the issuer
 * certificate recovered with it and its fields checked (format, lengths,
 * remainder, hash, issuer identifier, expiry, algorithm), then the modulus
 * from the certificate and the remainder. SDA_GO_ON with modulus and
 * *modulusLength, or the result to end with.
 */
static int iRecoverIssuerKey(const uint8_t *aid, const char *date, const SdaObjects *in,
                             uint8_t *tvr, uint8_t *modulus, int *modulusLength)
{
    StoredObject remainder, pan, tagList;
    uint8_t caModulus[RSA_MAX_BYTES];
    uint8_t caExponent[SDA_EXPONENT_MAX];
    uint16_t usCaModulusLength = 0;
    uint16_t usCaExponentLength = 0;
    uint8_t certBlock[RSA_MAX_BYTES];
    int nca, ni, keyField, keyInCert, useRemainder;
    const char *pszFailure;

    if (!iReadCapk(aid, in->caIndex.value[0], caModulus, &usCaModulusLength, caExponent,
                   &usCaExponentLength) ||
        usCaModulusLength > RSA_MAX_BYTES || usCaExponentLength > SDA_EXPONENT_MAX)
        return iFail("*** CAPK ausente");
    nca = usCaModulusLength;
    if (in->certificate.length != nca) {
        vTraceText("*** tam. IssPKCert <> tam. CAPKMod");
        vTraceNumber(in->certificate.length);
        vTraceNumber(nca);
        return PP_RC_OK;
    }
    /* Too short to hold the fields of a certificate. */
    if (nca < CERT_OVERHEAD)
        return iFail("*** 1o Certificado invalido");

    if (iRsaRecover(in->certificate.value, caModulus, nca, caExponent, usCaExponentLength,
                    certBlock) != 0)
        return iFail("*** 1o RSA falhou");
    if (!iRecoveredFrame(certBlock, nca, CERT_FORMAT))
        return iFail("*** 1o Certificado invalido");
    ni = certBlock[CERT_KEY_LENGTH];
    if (ni > RSA_MAX_BYTES || ni < SSAD_OVERHEAD)
        return iFail("*** Tam. IssPK invalido");
    if (certBlock[CERT_EXPONENT_LENGTH] != in->exponent.length)
        return iFail("*** Tam. IssPKExp invalido");

    keyField = nca - CERT_OVERHEAD;
    useRemainder = keyField < ni;
    if (useRemainder) {
        if (!iGetObject(0x92, &remainder)) {
            EMV_BYTE(tvr, 1) |= TVR_ICC_DATA_MISSING;
            return iFail("*** IssPKRem ausente");
        }
        if (remainder.length + keyField != ni)
            return iFail("*** Tam. IssPKRem invalido");
    } else {
        remainder.value = nullptr;
        remainder.length = 0;
    }
    if (certBlock[CERT_HASH_ALGORITHM] != SHA1_INDICATOR)
        return iFail("*** Algoritmo hash invalido");
    if (!iHashMatches(certBlock + nca - 1 - SDA_HASH_LENGTH, certBlock + 1,
                      nca - 2 - SDA_HASH_LENGTH, remainder.value, remainder.length,
                      in->exponent.value, in->exponent.length))
        return iFail("*** 1o hash invalido");

    if (!iGetObject(0x5A, &pan))
        return PP_RC_CARD_DATA;
    pszFailure = pszIssuerIdMismatch(certBlock + CERT_ISSUER_ID, &pan);
    if (pszFailure == nullptr)
        pszFailure = pszCertificateDateFailure(certBlock + CERT_EXPIRY, date);
    if (pszFailure == nullptr && iGetObject(0x9F4A, &tagList))
        pszFailure = pszAppendTagList(&tagList);
    if (pszFailure != nullptr)
        return iFail(pszFailure);

    if (certBlock[CERT_KEY_ALGORITHM] != RSA_INDICATOR)
        return iFail("*** Issuer Public Key Algorithm Indicator invalido");
    keyInCert = ni < keyField ? ni : keyField;
    memcpy(modulus, certBlock + CERT_KEY, (size_t)keyInCert);
    if (useRemainder)
        memcpy(modulus + keyInCert, remainder.value, (size_t)remainder.length);
    *modulusLength = ni;
    return SDA_GO_ON;
}

/*
 * Recovers the signed static application data (0x93) with the issuer key
 * and checks its format and its hash over the static data to be
 * authenticated: SDA_GO_ON when it matches, or the result to end with.
 */
static int iRecoverSignedData(const SdaObjects *in, const uint8_t *modulus, int ni)
{
    uint8_t ssadBlock[RSA_MAX_BYTES];

    if (in->signedData.length != ni)
        return iFail("*** Tam. SSAppData invalido");
    if (iRsaRecover(in->signedData.value, modulus, ni, in->exponent.value, in->exponent.length,
                    ssadBlock) != 0)
        return iFail("*** 2o RSA falhou");
    if (!iRecoveredFrame(ssadBlock, ni, SSAD_FORMAT))
        return iFail("*** 2o Certificado invalido");
    if (!iHashMatches(ssadBlock + ni - 1 - SDA_HASH_LENGTH, ssadBlock + 1, ni - 2 - SDA_HASH_LENGTH,
                      g_staticAuthData.bytes, iStaticDataLength(), nullptr, 0))
        return iFail("*** 2o hash invalido");
    return SDA_GO_ON;
}

int iStaticDataAuth(const uint8_t *aid, const char *date)
{
    SdaObjects in;
    uint8_t issuerModulus[RSA_MAX_BYTES];
    int ni = 0;
    uint8_t *tvr = g_emvFlow.tvr;

    if (aid == nullptr || g_emvFlow.aip == nullptr || tvr == nullptr || g_emvFlow.tsi == nullptr)
        return PP_RC_INVALID_ARG;

    if (!(EMV_BYTE(g_emvFlow.aip, 1) & AIP_SDA_SUPPORTED)) {
        EMV_BYTE(tvr, 1) |= TVR_ODA_NOT_PERFORMED;
        return iFail("*** SDA not supported");
    }
    EMV_BYTE(g_emvFlow.tsi, 1) |= TSI_ODA_PERFORMED;
    EMV_BYTE(tvr, 1) |= TVR_SDA_FAILED | TVR_ICC_DATA_MISSING;

    if (!iGetObject(0x8F, &in.caIndex))
        return iFail("*** CAPKIdx ausente");
    if (in.caIndex.length != 1) {
        vTraceText("*** CAPKIdx invalido");
        return PP_RC_CARD_DATA;
    }
    if (!iGetObject(0x90, &in.certificate))
        return iFail("*** IssPKCert ausente");
    if (!iGetObject(0x9F32, &in.exponent))
        return iFail("*** IssPKExp ausente");
    if (in.exponent.length < 1 || in.exponent.length > SDA_EXPONENT_MAX) {
        vTraceText("*** Tam. IssPKExp invalido");
        return PP_RC_CARD_DATA;
    }
    if (!iGetObject(0x93, &in.signedData))
        return iFail("*** SSAppData ausente");
    EMV_BYTE(tvr, 1) &= (uint8_t)~TVR_ICC_DATA_MISSING;

    int iResult = iRecoverIssuerKey(aid, date, &in, tvr, issuerModulus, &ni);
    if (iResult != SDA_GO_ON)
        return iResult;
    iResult = iRecoverSignedData(&in, issuerModulus, ni);
    if (iResult != SDA_GO_ON)
        return iResult;
    EMV_BYTE(tvr, 1) &= (uint8_t)~TVR_SDA_FAILED;
    return PP_RC_OK;
}
