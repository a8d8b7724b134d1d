/*
 * reason_win32.h - the system's text of a Windows error code, for the
 * failure reasons the platform layer hands to the trace.
 */
#ifndef PADLINK_REASON_WIN32_H
#define PADLINK_REASON_WIN32_H

#include <windows.h>

#include "platform/platform.h"

/* FormatMessage's text of the error without its line end, or "system error
 * N" when there is none; does nothing when reason is null. */
void vReasonFromError(DWORD error, PlatReason *reason);

#endif
