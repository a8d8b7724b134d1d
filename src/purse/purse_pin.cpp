/*
 * purse_pin.cpp - the cardholder's PIN on a purse card. The PIN pad reads
 * the PIN and sends the card's VERIFY itself; the library sees only the
 * card's status bytes and asks again after a wrong PIN until the card
 * accepts it or blocks it.
 */
#include "purse/purse.h"

#include <stddef.h>

#include "device/device.h"
#include "platform/platform.h"
#include "purse/purse_card.h"

#define PURSE_PIN_SLOT 0
#define PURSE_PIN_PROMPT "DIGITE A SENHA\r"
#define PROCESSING_TEXT "  PROCESSANDO"
#define LAST_TRY_PAUSE_MS 2500
#define WRONG_PIN_PAUSE_MS 1500

static const uint8_t s_verifyHeader[4] = {0xA0, 0x20, 0x00, 0x01};

/* Tells the cardholder of a wrong PIN; the second status byte is the count
 * of tries left. */
static void vWrongPin(uint8_t triesLeft)
{
    if (triesLeft == 1) {
        (void)PP_iDisplay("SENHA INCORRETA!\rProxima bloqueia");
        vPlatSleep(LAST_TRY_PAUSE_MS);
    } else {
        (void)PP_iDisplay("SENHA INCORRETA!\rTente novamente.");
        vPlatSleep(WRONG_PIN_PAUSE_MS);
    }
}

int iPurseVerifyPin(PurseTransaction *purse, int16_t seconds, PP_AbortCallback abortCallback)
{
    for (;;) {
        uint8_t sw[2];
        int iResult = iPinpadVerifyPin(PURSE_PIN_SLOT, PURSE_PIN_PROMPT, seconds, s_verifyHeader,
                                       purse->state.pinControl, abortCallback, sw);
        if (iResult != PP_RC_OK)
            return iResult;

        iResult = iPurseCardStatus(0, 2, sw);
        if (iResult == PURSE_RC_WRONG_PIN) {
            vWrongPin(sw[1]);
            continue;
        }
        if (iResult == PURSE_RC_PIN_BLOCKED) {
            (void)PP_iDisplay("SENHA INCORRETA!\rSenha bloqueada.");
            vPlatSleep(LAST_TRY_PAUSE_MS);
            iResult = PP_RC_PURSE_BLOCKED;
        }
        (void)PP_iDisplay(PROCESSING_TEXT);
        return iResult;
    }
}
