/*
 * setup.cpp - the SAM's preparation for the secured purse card commands:
 * the key to use, the card's identity and fresh challenges of the card,
 * for either SAM kind. The MAC itself is computed inside each secured
 * command.
 */
#include "purse/purse.h"

#include <string.h>

#include "card/card.h"
#include "padlink.h"
#include "purse/purse_card.h"
#include "sam/sam.h"

#define SAM_FILE_MASTER 0x0000
#define SAM_FILE_PROFILES 0x6F00
#define SAM_FILE_KEYS 0xC300
#define IDENTITY_SIZE 8
#define CHALLENGE_SIZE 8
#define ENV_MAX (3 + 2 + CHALLENGE_SIZE + 2 + IDENTITY_SIZE + CHALLENGE_SIZE)

/* The file identifier, then digits 3 to 14 of the PAN as 6 BCD bytes (a
 * shorter PAN leaves its missing digits 0). */
static void vIdentityBlock(uint16_t fileId, uint8_t block[IDENTITY_SIZE])
{
    const size_t panLength = strnlen(g_cardPan, sizeof g_cardPan);

    block[0] = (uint8_t)(fileId >> 8);
    block[1] = (uint8_t)fileId;
    // Digits are counted from 0, two to a byte with the earlier one in the high half: 5 at index 3
    // and 9 at index 4 give 0x50, then 0x59 in block[2]. The even step assigns the whole byte, so
    // it has to come before the odd step's OR.
    for (int i = 0; i < 12; i++) {
        const size_t at = 3 + (size_t)i;
        const char c = at < panLength ? g_cardPan[at] : '0';
        const uint8_t digit = (uint8_t)(c >= '0' && c <= '9' ? c - '0' : 0);
        if (i % 2 == 0)
            block[2 + i / 2] = (uint8_t)(digit << 4);
        else
            block[2 + i / 2] |= digit;
    }
}

/* The ISO SAM's key reference of a profile byte and key number; 0 none. */
static uint8_t ucIsoKeyReference(uint8_t profile, uint8_t keyNumber)
{
    // Key numbers 1 and 4 share one reference. A pair outside the table gives 0, which iSetupIso
    // turns into PP_RC_TOO_LONG.
    if (profile == 0x52) {
        switch (keyNumber) {
        case 0:
            return '6';
        case 1:
        case 4:
            return '7';
        case 2:
            return '8';
        case 5:
            return '9';
        default:
            return 0;
        }
    }
    return profile == 0x62 && keyNumber == 2 ? ':' : 0;
}

// Everything the ISO SAM needs goes to it in one security environment command, so the card's
// challenges are gathered first and a card failure returns before the SAM is sent anything here.
static int iSetupIso(const uint8_t identity[IDENTITY_SIZE], uint8_t profile, uint8_t keyNumber,
                     uint8_t cardKey)
{
    uint8_t challenge1[CHALLENGE_SIZE], challenge2[CHALLENGE_SIZE];
    uint8_t env[ENV_MAX];
    uint8_t templateLength = IDENTITY_SIZE;
    int iResult;

    // With a card key, the challenge taken before the key is set on the card joins the identity in
    // the 0x94 object, which grows from 8 to 16 bytes.
    if (cardKey != PURSE_NO_CARD_KEY) {
        iResult = iPurseCardGetChallenge(PURSE_CARD_SLOT, challenge1);
        if (iResult == PP_RC_OK)
            iResult = iPurseCardSetKey(PURSE_CARD_SLOT, cardKey);
        if (iResult != PP_RC_OK)
            return iResult;
        templateLength = IDENTITY_SIZE + CHALLENGE_SIZE;
    }
    const uint8_t reference = ucIsoKeyReference(profile, keyNumber);
    if (reference == 0)
        return PP_RC_TOO_LONG; /* no such key on the ISO SAM; nothing sent to it */
    iResult = iPurseCardGetChallenge(PURSE_CARD_SLOT, challenge2);
    if (iResult != PP_RC_OK)
        return iResult;

    // Three objects, each a tag, a length and a value: 3 + 10 + 10 = 23 bytes, or 31 with
    // challenge1, which is exactly ENV_MAX. A longer object needs a larger ENV_MAX.
    int n = 0;
    env[n++] = 0x84;
    env[n++] = 0x01;
    env[n++] = reference;
    env[n++] = 0x87;
    env[n++] = CHALLENGE_SIZE;
    memcpy(env + n, challenge2, CHALLENGE_SIZE);
    n += CHALLENGE_SIZE;
    env[n++] = 0x94;
    env[n++] = templateLength;
    memcpy(env + n, identity, IDENTITY_SIZE);
    n += IDENTITY_SIZE;
    if (templateLength > IDENTITY_SIZE) {
        memcpy(env + n, challenge1, CHALLENGE_SIZE);
        n += CHALLENGE_SIZE;
    }
    return iSamIsoSetSecurityEnv(0xB4, n, env);
}

/* Selects the profile's key file unless it is selected already. */
static int iSelectProfile(PurseTransaction *purse, int wasPowered, uint8_t profile)
{
    const uint8_t mode = wasPowered ? 1 : 2;
    int iResult = PP_RC_OK;

    // The cache describes what is selected in the powered SAM, so after a fresh power-up it must
    // be dropped before the comparison below. PP_iKCGetSamInfo selects another file but powers the
    // proprietary SAM off afterwards, which leads here on the next set-up.
    if (!wasPowered)
        purse->samProfileCache = PURSE_NO_SAM_PROFILE;
    if (purse->samProfileCache == profile)
        return PP_RC_OK;
    // A SAM that was already powered may stand in another profile, so the selection goes back to
    // the master file first. Profile 0x52 then selects file 0x6F52, and the key file after it.
    if (mode == 1)
        iResult = iSamSelectFile(SAM_SLOT, 0x00, SAM_FILE_MASTER, 0, nullptr);
    if (iResult == PP_RC_OK)
        iResult =
            iSamSelectFile(SAM_SLOT, mode, (uint16_t)(SAM_FILE_PROFILES + profile), 0, nullptr);
    if (iResult == PP_RC_OK)
        iResult = iSamSelectFile(SAM_SLOT, 0x02, SAM_FILE_KEYS, 0, nullptr);
    if (iResult == PP_RC_OK)
        purse->samProfileCache = profile;
    return iResult;
}

// Each step runs only if the one before succeeded, and the first failure is returned. The order
// matters because iSamDeriveKey takes no data itself and follows the block loaded just before it.
static int iSetupProprietary(PurseTransaction *purse, int wasPowered,
                             const uint8_t identity[IDENTITY_SIZE], uint8_t profile,
                             uint8_t keyNumber, uint8_t cardKey)
{
    uint8_t challenge[CHALLENGE_SIZE];

    int iResult = iSelectProfile(purse, wasPowered, profile);
    if (iResult == PP_RC_OK)
        iResult = iSamLoadBlock(SAM_SLOT, identity);
    if (iResult == PP_RC_OK)
        iResult = iSamDeriveKey(SAM_SLOT, keyNumber, 0x00);
    // A card key adds a second derivation with the same key number, this time after loading a card
    // challenge instead of the identity.
    if (iResult == PP_RC_OK && cardKey != PURSE_NO_CARD_KEY) {
        iResult = iPurseCardGetChallenge(PURSE_CARD_SLOT, challenge);
        if (iResult == PP_RC_OK)
            iResult = iPurseCardSetKey(PURSE_CARD_SLOT, cardKey);
        if (iResult == PP_RC_OK)
            iResult = iSamLoadBlock(SAM_SLOT, challenge);
        if (iResult == PP_RC_OK)
            iResult = iSamDeriveKey(SAM_SLOT, keyNumber, 0x00);
    }
    // The last challenge is loaded without a derivation after it, and is taken after any key
    // change on the card.
    if (iResult == PP_RC_OK)
        iResult = iPurseCardGetChallenge(PURSE_CARD_SLOT, challenge);
    if (iResult == PP_RC_OK)
        iResult = iSamLoadBlock(SAM_SLOT, challenge);
    return iResult;
}

int iPurseSecureSetup(PurseTransaction *purse, SamState *sam, uint16_t fileId, uint8_t profile,
                      uint8_t keyNumber, uint8_t cardKey)
{
    uint8_t identity[IDENTITY_SIZE];
    // Read before iSamPower, which sets powered to 1; afterwards a fresh power-up could not be
    // told from a SAM that was already on.
    const int wasPowered = sam->powered != 0;

    int iResult = iSamPower(sam, SAM_POWER_ON);
    if (iResult != PP_RC_OK)
        return iResult;
    vIdentityBlock(fileId, identity);
    if (sam->isoSam)
        return iSetupIso(identity, profile, keyNumber, cardKey);
    return iSetupProprietary(purse, wasPowered, identity, profile, keyNumber, cardKey);
}
