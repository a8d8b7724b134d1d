/*
 * display.cpp - PP_iDisplay: two lines of text on the PIN pad's display.
 * The command is "850", the clear-screen byte 0x0C and the text, in which
 * every byte outside 0x20 to 0x7F (the line separator among them) becomes
 * the PIN pad's line break 0x0D 0x0A.
 */
#include "device/device_internal.h"
#include "session/session.h"

enum { DISPLAY_TEXT_MAX = 40, DISPLAY_STOP_AT = 71 };

int iBuildDisplayCommand(const char *text, char *out)
{
    int length = 0;
    out[length++] = '8';
    out[length++] = '5';
    out[length++] = '0';
    out[length++] = 0x0C;
    if (text == 0)
        return length;
    for (int i = 0; i < DISPLAY_TEXT_MAX && text[i] != '\0' && length < DISPLAY_STOP_AT; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c <= 0x7F) {
            out[length++] = (char)c;
        } else {
            out[length++] = 0x0D;
            out[length++] = 0x0A;
        }
    }
    return length;
}

extern "C" PP_API ResultCode PP_STDCALL PP_iDisplay(const char *text)
{
    if (!iConnectionIsOpen())
        return PP_RC_NOT_OPEN;
    uint8_t frame[FRAME_ROOM(DISPLAY_COMMAND_MAX)];
    int length = iBuildDisplayCommand(text, FRAME_TEXT(frame));
    return (ResultCode)iSendFrame(frame, length);
}
