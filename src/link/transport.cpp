/*
 * transport.cpp - the byte transport under the frame layer: a serial port
 * opened and set up by the library, or an external serial driver library
 * loaded at open time when [General] HwLib names one.
 */
#include "link/link.h"

#include <stdio.h>

#include "config/config.h"
#include "link/library.h"
#include "link/serial_driver.h"
#include "platform/platform.h"

namespace
{

// Keeps one open line in s_link and sends each open, close, write, read and purge either to an
// external driver library or to the platform's serial port. A non-null driver selects the library
// path, otherwise the port handle is used, so the two are never mixed within a call. iPortOpen
// fills the state and iPortClose empties it; the calls in between rely on it and take no lock, so
// callers on several threads must serialise them.
struct Transport {
    PlatSerial port;       /* serial port handle; 0 when none */
    uint32_t driverHandle; /* port number * 10 with the driver (kept, unused) */
    void *driver;          /* loaded driver library, or null */
    SerialOpenFn open;
    SerialCloseFn close;
    SerialTxBlkFn tx;
    SerialRxBlkFn rx;
    SerialClearFn clear;
};

Transport s_link;

/* A function the driver does not export reports the time-out result. */
const int kMissingFunction = PP_RC_TIMEOUT;

// The function pointers point into the library, so they are cleared together with it; none may be
// called after this.
void vDropDriver(void)
{
    vPlatFreeLibrary(s_link.driver);
    s_link = Transport{};
}

template <typename Fn>
Fn pfnLookup(void *library, const char *name)
{
    return reinterpret_cast<Fn>(pvPlatGetProc(library, name));
}

void vNote(PlatReason *reason, const char *text)
{
    if (reason != nullptr)
        snprintf(reason->text, sizeof reason->text, "%s", text);
}

int iDriverOpen(const Settings *settings, uint16_t lineSettings, PlatReason *reason)
{
    void *library = pvLoadConfiguredLibrary(settings->hwLib);
    if (!library) {
        vNote(reason, "serial driver library not loaded");
        return PP_RC_NOT_OPEN;
    }
    s_link = Transport{};
    s_link.driver = library;
    s_link.open = pfnLookup<SerialOpenFn>(library, "iSerialOpen");
    s_link.close = pfnLookup<SerialCloseFn>(library, "iSerialClose");
    s_link.tx = pfnLookup<SerialTxBlkFn>(library, "iSerialTxBlk");
    s_link.rx = pfnLookup<SerialRxBlkFn>(library, "iSerialRxBlk");
    s_link.clear = pfnLookup<SerialClearFn>(library, "iSerialClear");
    // Only iSerialOpen is required here. The other entry points may be null and are checked at
    // each use.
    if (!s_link.open) {
        vDropDriver();
        vNote(reason, "the serial driver has no iSerialOpen");
        return kMissingFunction;
    }
    int iResult = s_link.open(settings->speed, lineSettings);
    if (iResult != 0) {
        vDropDriver();
        if (reason != nullptr)
            snprintf(reason->text, sizeof reason->text, "iSerialOpen of the driver gave %d",
                     iResult);
        return iResult;
    }
    s_link.driverHandle = (uint32_t)settings->port * 10u;
    return 0;
}

} // namespace

// Parity comes from the high byte, stop bits from bits 4 to 7 and data bits from the low four
// bits, each an index into its table. For example 0x0101 at 19200 gives "19200,e,7,1".
int iBuildModeText(uint32_t speed, uint16_t lineSettings, char *out, int size)
{
    static const char kParity[] = "neo";
    static const char kData[] = "8765";
    static const char kStop[] = "12";
    unsigned parity = (lineSettings >> 8) & 0xFF;
    unsigned data = lineSettings & 0x0F;
    unsigned stop = (lineSettings >> 4) & 0x0F;
    if (parity > 2 || data > 3 || stop > 1)
        return PP_RC_OUT_OF_RANGE;
    int n = snprintf(out, (size_t)size, "%lu,%c,%c,%c", (unsigned long)speed, kParity[parity],
                     kData[data], kStop[stop]);
    // snprintf returns the length the full text needs, so n >= size means it was cut.
    return (n > 0 && n < size) ? 0 : PP_RC_OUT_OF_RANGE;
}

int iPortOpen(const Settings *settings, uint16_t lineSettings, PlatReason *reason)
{
    if (reason != nullptr)
        reason->text[0] = '\0';
    if (settings->hwLib[0])
        return iDriverOpen(settings, lineSettings, reason);

    const uint16_t port = settings->port;
    if (port < 1) {
        vNote(reason, "COM port number below 1");
        return PP_RC_OUT_OF_RANGE;
    }
    char mode[32];
    if (iBuildModeText(settings->speed, lineSettings, mode, sizeof mode) != 0) {
        vNote(reason, "line settings out of range");
        return PP_RC_OUT_OF_RANGE;
    }
    PlatSerial handle = 0;
    int iResult = iPlatSerialOpen(port, settings->device, mode, &handle, reason);
    if (iResult != 0)
        return iResult;
    // The state is replaced only once the port is open; a failed open leaves it as it was.
    s_link = Transport{};
    s_link.port = handle;
    return 0;
}

int iPortClose(void)
{
    // The driver's result is taken first, because vDropDriver clears the close pointer and unloads
    // the code behind it.
    if (s_link.driver) {
        int iResult = s_link.close ? s_link.close() : kMissingFunction;
        vDropDriver();
        return iResult;
    }
    int iResult = s_link.port ? iPlatSerialClose(s_link.port) : PP_RC_INVALID_ARG;
    // Cleared even when closing failed, so a second close gives PP_RC_INVALID_ARG without reusing
    // the old handle.
    s_link.port = 0;
    return iResult;
}

int iPortWrite(const uint8_t *bytes, uint32_t length)
{
    if (s_link.driver) {
        if (!s_link.tx)
            return kMissingFunction;
        return s_link.tx(bytes, length);
    }
    return iPlatSerialWrite(s_link.port, bytes, length);
}

int iPortReadByte(uint32_t timeoutMs, uint8_t *byte)
{
    if (s_link.driver) {
        if (!s_link.rx)
            return kMissingFunction;
        uint32_t received = 0;
        return s_link.rx(timeoutMs, 1, byte, &received);
    }
    uint32_t deadline = ulPlatTicks() + timeoutMs;
    // The read comes before the deadline check, so a time-out of 0 still polls once.
    for (;;) {
        int iResult = iPlatSerialReadByte(s_link.port, byte);
        if (iResult == 1)
            return 0;
        if (iResult == PP_RC_PORT_OPEN)
            return PP_RC_PORT_OPEN;
        // The signed difference stays right when the tick counter wraps: a start at 0xFFFFFFF0
        // with 100 ms gives deadline 0x54, and at 0xFFFFFFF8 the difference is -92, so waiting
        // goes on.
        if ((int32_t)(ulPlatTicks() - deadline) >= 0)
            return PP_RC_BYTE_TIMEOUT;
        // Shorter waits poll without pausing, since a 25 ms pause could overrun them noticeably.
        if (timeoutMs >= 100)
            vPlatSerialIdle(s_link.port, 25);
    }
}

int iPortPurge(void)
{
    if (s_link.driver) {
        if (!s_link.clear)
            return kMissingFunction;
        return s_link.clear();
    }
    return iPlatSerialPurge(s_link.port);
}
