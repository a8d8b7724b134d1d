/*
 * serial_win32.cpp - the COM port on Windows.
 *
 * The port is opened by its device path, given 1024/512-byte queues,
 * reads that return at once with what is there and a 5-second write
 * limit, and the line settings from the link's mode text with every
 * kind of flow control off and DTR and RTS raised.
 */
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/reason_win32.h"

static HANDLE hOf(PlatSerial handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

/* Applies the mode text and the fixed control-block settings. 0 or PP_RC_OUT_OF_RANGE. */
static int iApplyLineSettings(HANDLE h, const char *modeText)
{
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!BuildCommDCBA(modeText, &dcb))
        return -8;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = TRUE;
    dcb.ErrorChar = static_cast<char>(0xFF);
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(h, &dcb))
        return -8;
    return 0;
}

void vPlatSerialName(uint16_t port, const char *device, char *out, uint32_t size)
{
    (void)device;
    if (out == nullptr || size == 0)
        return;
    char name[16];
    wsprintfA(name, "COM%d", static_cast<int>(port));
    lstrcpynA(out, name, static_cast<int>(size));
}

int iPlatSerialOpen(uint16_t port, const char *device, const char *modeText, PlatSerial *handle,
                    PlatReason *reason)
{
    (void)device; /* Windows reaches a COM port only through its number. */
    if (reason != nullptr)
        reason->text[0] = '\0';
    if (handle == nullptr || modeText == nullptr)
        return -80;
    *handle = 0;

    char name[32];
    wsprintfA(name, "\\\\.\\COM%d", static_cast<int>(port));

    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        vReasonFromError(GetLastError(), reason);
        return -80;
    }

    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 5000;
    if (!SetCommMask(h, EV_RXCHAR) || !SetupComm(h, 1024, 512) || !SetCommTimeouts(h, &timeouts)) {
        vReasonFromError(GetLastError(), reason);
        CloseHandle(h);
        return -80;
    }

    int iResult = iApplyLineSettings(h, modeText);
    if (iResult != 0) {
        vReasonFromError(GetLastError(), reason);
        CloseHandle(h);
        return iResult;
    }
    *handle = reinterpret_cast<PlatSerial>(h);
    return 0;
}

int iPlatSerialClose(PlatSerial handle)
{
    return CloseHandle(hOf(handle)) ? 0 : -2;
}

int iPlatSerialWrite(PlatSerial handle, const uint8_t *bytes, uint32_t length)
{
    DWORD written = 0;
    if (!WriteFile(hOf(handle), bytes, length, &written, nullptr) || written != length)
        return -84;
    return 0;
}

int iPlatSerialReadByte(PlatSerial handle, uint8_t *byte)
{
    DWORD got = 0;
    if (!ReadFile(hOf(handle), byte, 1, &got, nullptr))
        return GetLastError() == ERROR_INVALID_HANDLE ? -80 : 0;
    return got == 1 ? 1 : 0;
}

void vPlatSerialIdle(PlatSerial handle, uint32_t ms)
{
    (void)handle;
    Sleep(ms);
}

int iPlatSerialPurge(PlatSerial handle)
{
    if (!PurgeComm(hOf(handle), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return -2;
    return 0;
}
