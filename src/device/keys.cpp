/*
 * keys.cpp - PP_iWaitKey and the key results. The key wait runs inside the
 * PIN pad ("FF83"): once started it stays pending across other exports, and
 * a key the PIN pad reports while the library waits for another answer is
 * captured by the link in g_keyWaitState and handed over here at once.
 */
#include "device/device_internal.h"
#include "session/session.h"
#include "link/link.h"

enum { KEY_ANSWER_BUFFER = 15, KEY_WAIT_FOREVER = 32767 };

/* What the link must know of the key wait: its key status frames, "72"
 * that ends it, and the slot status ("97") and stripe poll ("83") that
 * leave it pending. */
static const KeyWaitCodes s_keyWaitCodes = {"FF83", "72", {"97", "83"}};

void vKeyWaitOpen(void)
{
    vLinkTakeKeyWaitCodes(&s_keyWaitCodes);
}

int iKeyResult(uint8_t keyCode)
{
    switch (keyCode) {
    case 0x3F:
        return PP_KEY_CONFIRM;
    case 0x3A:
        return PP_KEY_PREV;
    case 0x2C:
        return PP_KEY_2C;
    case 0xFF:
        return PP_KEY_NEXT;
    case 0x3E:
        return PP_KEY_3E;
    case 0x3D:
        return PP_RC_CANCELLED;
    default:
        return PP_KEY_OTHER;
    }
}

extern "C" PP_API ResultCode PP_STDCALL PP_iWaitKey(int16_t seconds, PP_AbortCallback abortCallback)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    int wait = seconds < 0 ? (int)KEY_WAIT_FOREVER : seconds;

    if (g_keyWaitState == KEYWAIT_IDLE) {
        int iResult = iSendText("FF83");
        if (iResult != 0)
            return (ResultCode)iResult;
        g_keyWaitState = KEYWAIT_PENDING;
    }
    if (g_keyWaitState == KEYWAIT_PENDING) {
        /* Only a key status frame ends this wait; the link stores its key
         * code in g_keyWaitState. A failure leaves the wait pending. */
        uint8_t buffer[KEY_ANSWER_BUFFER];
        int length = 0;
        int iResult = iFrameReceive(FRAME_ACCEPT_KEY, wait, (int)sizeof buffer, &length, buffer,
                                    abortCallback);
        if (iResult != 0)
            return (ResultCode)iResult;
    }
    uint8_t keyCode = g_keyWaitState;
    g_keyWaitState = KEYWAIT_IDLE;
    return (ResultCode)iKeyResult(keyCode);
}
