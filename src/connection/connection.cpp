/*
 * connection.cpp - the connection every export works inside: PP_iOpen reads
 * the configuration, opens the link and greets the PIN pad; PP_iClose
 * closes it again; PP_pszIdentification hands out the PIN pad's
 * identification text, which survives the close.
 */
#include <string.h>

#include "card/card.h"
#include "config/config.h"
#include "device/device.h"
#include "emv/emv.h"
#include "link/link.h"
#include "purse/driver.h"
#include "purse/purse.h"
#include "session/session.h"

namespace
{

const uint16_t kLineSettings = 0x0101; /* even parity, 7 data bits, 1 stop bit */
const int kIdentFrameSize = 30;
const int kIdentMax = 25;

/* "72", "87" with its answer, "8A0". */
int iGreet(void)
{
    int r = iSendCommand("72", 2);
    if (r != 0)
        return r;
    r = iSendCommand("87", 2);
    if (r != 0)
        return r;

    uint8_t frame[kIdentFrameSize];
    int length = 0;
    r = iFrameReceive(FRAME_ACCEPT_ANY, 2, sizeof frame, &length, frame, nullptr);
    if (r != 0)
        return r;
    int textLength = length - 1;
    if (textLength < 2)
        return PP_RC_BAD_ANSWER;
    int identLength = textLength - 2;
    if (identLength > kIdentMax)
        identLength = kIdentMax;
    memcpy(g_connection.identification, &frame[3], (size_t)identLength);
    g_connection.identification[identLength] = '\0';

    return iSendCommand("8A0", 3);
}

/* Wipes every datum of a card that the library keeps between calls: the
 * card texts, the stripe's track texts, the EMV data and the purse state,
 * so that nothing of the card outlives the connection and no purse is
 * left to debit after the next open. */
void vForgetCardData(void)
{
    vCardTextsWipe();
    vMagClear();
    vEmvDataWipe();
    vPurseStateClear();
}

} // namespace

extern "C" PP_API ResultCode PP_STDCALL PP_iOpen(void)
{
    if (iConnectionIsOpen())
        return PP_RC_ALREADY_OPEN;

    vLocateConfigFile();
    vReadTraceSetting();
    vLoadSettings();
    vReadPinpadSettings();

    g_connection.identification[0] = '\0';
    vSlotTableClear();
    vMagClear();
    g_keyWaitState = KEYWAIT_IDLE;

    if (iPortOpen(g_settings.port, g_settings.speed, kLineSettings) != 0)
        return PP_RC_LINK;
    g_connection.open = 1;

    int r = iGreet();
    if (r != 0) {
        PP_iClose();
        return (ResultCode)r;
    }
    return 0;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iClose(void)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    vKcbUnload();
    iPortClose();
    vForgetCardData(); /* no card data, and no purse, outlive the connection */
    g_connection.open = 0;
    return 0;
}

extern "C" PP_API const char *PP_STDCALL PP_pszIdentification(void)
{
    return g_connection.identification;
}
