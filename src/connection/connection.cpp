/*
 * connection.cpp - the connection every export works inside: PP_iOpen reads
 * the configuration, opens the link and greets the PIN pad; PP_iClose
 * closes it again; PP_pszIdentification hands out the PIN pad's
 * identification text, which survives the close.
 */
#include <stdio.h>
#include <string.h>

#include "acquire/transaction.h"
#include "config/config.h"
#include "device/device.h"
#include "link/link.h"
#include "platform/platform.h"
#include "purse/driver.h"
#include "session/session.h"
#include "trace/trace.h"
#include "util/util.h"

namespace
{

const uint16_t kLineSettings = 0x0101; /* even parity, 7 data bits, 1 stop bit */
const int kIdentFrameSize = 30;
const int kIdentMax = 25;
/* Room for a trace line of the open: a path and a reason. */
const int kOpenTraceSize = SETTING_PATH_SIZE + PLAT_REASON_SIZE + 48;

/* "72", "87" with its answer, "8A0". */
int iGreet(void)
{
    int iResult = iSendCommand("72", 2);
    if (iResult != 0)
        return iResult;
    iResult = iSendCommand("87", 2);
    if (iResult != 0)
        return iResult;

    uint8_t frame[kIdentFrameSize];
    int length = 0;
    iResult = iFrameReceive(FRAME_ACCEPT_ANY, 2, sizeof frame, &length, frame, nullptr);
    if (iResult != 0)
        return iResult;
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

/* The open's first lines: when, the configuration file, the line. */
void vTraceOpenStart(void)
{
    char line[kOpenTraceSize];
    char when[24];
    vSecondsToDateText(ulPlatCalendarSeconds(), when, sizeof when);
    snprintf(line, sizeof line, "OPEN %s", when);
    vTraceText(line);

    char path[SETTING_PATH_SIZE];
    if (ulPlatProfilePath(pszConfigFile(), path, sizeof path) == 0)
        snprintf(path, sizeof path, "%s", pszConfigFile());
    if (iPlatFileExists(path))
        snprintf(line, sizeof line, "Config: %s", path);
    else
        snprintf(line, sizeof line, "Config: none found (%s), defaults apply", path);
    vTraceText(line);

    if (g_settings.hwLib[0] != '\0') {
        snprintf(line, sizeof line, "Line: serial driver %s, %lu bit/s", g_settings.hwLib,
                 (unsigned long)g_settings.speed);
    } else {
        char device[SETTING_PATH_SIZE];
        vPlatSerialName(g_settings.port, g_settings.device, device, sizeof device);
        snprintf(line, sizeof line, "Line: %s, %lu bit/s", device, (unsigned long)g_settings.speed);
    }
    vTraceText(line);
}

/* A greeting that failed, in a few words. */
const char *pszGreetingFailure(int iResult)
{
    switch (iResult) {
    case PP_RC_LINK:
        return "no answer from the PIN pad";
    case PP_RC_FRAME:
        return "damaged frames from the PIN pad";
    case PP_RC_BAD_ANSWER:
        return "malformed identification answer";
    default:
        return "greeting failed";
    }
}

void vTraceOpenFailure(const char *reason, int iResult)
{
    char line[kOpenTraceSize];
    snprintf(line, sizeof line, "*** Open failed: %s", reason);
    vTraceText(line);
    vTraceNumber(iResult);
}

/* Wipes every datum of a card that the library keeps between calls: the
 * card transaction (card texts, EMV data, purse and SAM state) and the
 * stripe's track texts, so that nothing of the card outlives the
 * connection and no purse is left to debit after the next open. */
void vForgetCardData(void)
{
    vCardTransactionWipe(&g_cardTransaction);
    vMagClear();
}

} // namespace

extern "C" PP_API ResultCode PP_STDCALL PP_iOpen(void)
{
    if (iConnectionIsOpen())
        return PP_RC_ALREADY_OPEN;

    vLocateConfigFile();
    vReadTraceSetting();
    vTraceUseFile(g_settings.traceFile);
    vLoadSettings();
    vReadPinpadSettings();

    g_connection.identification[0] = '\0';
    vSlotTableClear();
    vMagClear();
    vKeyWaitOpen();

    vTraceOpenStart();
    PlatReason reason;
    if (iPortOpen(&g_settings, kLineSettings, &reason) != 0) {
        vTraceOpenFailure(reason.text[0] != '\0' ? reason.text : "the line did not open",
                          PP_RC_LINK);
        return PP_RC_LINK;
    }
    g_connection.open = 1;

    int iResult = iGreet();
    if (iResult != 0) {
        vTraceOpenFailure(pszGreetingFailure(iResult), iResult);
        PP_iClose();
        return (ResultCode)iResult;
    }
    char line[kOpenTraceSize];
    snprintf(line, sizeof line, "Opened: %s", g_connection.identification);
    vTraceText(line);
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
    vTraceText("CLOSE");
    return 0;
}

extern "C" PP_API const char *PP_STDCALL PP_pszIdentification(void)
{
    return g_connection.identification;
}
