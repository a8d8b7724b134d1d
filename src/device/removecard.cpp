/*
 * removecard.cpp - PP_iRemoveCard: with a card in slot 0, power it off and
 * alternate the caller's message with "RETIRE O CARTAO" until the card is
 * taken; without one, show the message for the given seconds. The display
 * is cleared at the end either way.
 */
#include "device/device_internal.h"
#include "platform/platform.h"

enum {
    REMOVE_SECONDS_MIN = 1,
    REMOVE_SECONDS_MAX = 30,
    MESSAGE_SCREEN_MS = 750,
    BLANK_SCREEN_MS = 250,
    REMOVE_SCREEN_MS = 750
};

/* 0 with *present 1 when a card sits in slot 0, else a failure. */
static int iCardPresent(int *present)
{
    uint16_t length = 0;
    uint8_t value = 0;
    int iResult = PP_iSCGetCapabilities(0, PP_CAP_PRESENCE, &length, &value);
    if (iResult != 0)
        return iResult;
    *present = value == 2;
    return 0;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iRemoveCard(const char *message, int16_t seconds)
{
    if (seconds < REMOVE_SECONDS_MIN || seconds > REMOVE_SECONDS_MAX) {
        return PP_RC_INVALID_ARG;
    }
    int present = 0;
    int iResult = iCardPresent(&present);
    if (iResult != 0)
        return (ResultCode)iResult;
    int hasMessage = message != 0 && message[0] != '\0';

    if (!present) {
        if (hasMessage) {
            (void)PP_iDisplay(message);
            vPlatSleep((uint32_t)seconds * 1000u);
        }
        return PP_iDisplay("");
    }

    iResult = PP_iSCPower(0, SC_POWER_OFF);
    if (iResult != 0)
        return (ResultCode)iResult;
    for (int screen = 0; present; screen ^= 1) {
        if (screen == 0) {
            (void)PP_iDisplay(hasMessage ? message : "");
            vPlatSleep(hasMessage ? MESSAGE_SCREEN_MS : BLANK_SCREEN_MS);
        } else {
            (void)PP_iDisplay("    RETIRE O\r     CARTAO");
            vPlatSleep(REMOVE_SCREEN_MS);
        }
        iResult = iCardPresent(&present);
        if (iResult != 0)
            return (ResultCode)iResult;
    }
    return PP_iDisplay("");
}
