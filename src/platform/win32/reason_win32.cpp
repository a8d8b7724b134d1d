/*
 * reason_win32.cpp - the system's text of a Windows error code.
 */
#include "platform/win32/reason_win32.h"

#include <stdio.h>

// Turns a Windows error code into one trimmed line in the caller's reason buffer, with the bare
// number standing in when the system's text is absent or does not fit.
void vReasonFromError(DWORD error, PlatReason *reason)
{
    if (reason == nullptr)
        return;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, reason->text, sizeof reason->text, nullptr);
    if (n == 0 || n >= sizeof reason->text) {
        snprintf(reason->text, sizeof reason->text, "system error %lu", (unsigned long)error);
        return;
    }
    // System messages end in CR LF: "Access is denied." plus its line end is cut to "Access is
    // denied".
    while (n > 0 && (reason->text[n - 1] == '\r' || reason->text[n - 1] == '\n' ||
                     reason->text[n - 1] == ' ' || reason->text[n - 1] == '.'))
        n--;
    reason->text[n] = '\0';
}
