/*
 * serialdrv.cpp - a small external serial driver library for tests.
 *
 * It exports the five entry points the library looks up when [General]
 * HwLib names a driver, and carries the bytes to the serial device named by
 * the environment variable PADLINK_TEST_SERIAL_DEVICE (for example the
 * simulator's pseudo-terminal). Built in three variants: complete, without
 * iSerialOpen, and without iSerialRxBlk, so that a driver with a missing
 * function can be tested. PADLINK_TEST_SERIAL_RXFAIL=1 makes every read
 * fail with a code other than 0 and -81.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define DRV_API extern "C" __attribute__((visibility("default")))

namespace
{

int s_fd = -1;

#ifndef SERIALDRV_NO_RX
uint64_t ulNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
#endif

} // namespace

#ifndef SERIALDRV_NO_OPEN
DRV_API int16_t iSerialOpen(uint32_t speed, uint16_t lineSettings)
{
    (void)speed;
    (void)lineSettings; /* a pseudo-terminal ignores the line settings */
    const char *device = getenv("PADLINK_TEST_SERIAL_DEVICE");
    if (!device || !device[0])
        return -1;
    s_fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s_fd < 0)
        return -2;
    struct termios tio;
    if (tcgetattr(s_fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(s_fd, TCSANOW, &tio);
    }
    return 0;
}
#endif

DRV_API int16_t iSerialClose(void)
{
    if (s_fd >= 0)
        close(s_fd);
    s_fd = -1;
    return 0;
}

DRV_API int16_t iSerialTxBlk(const uint8_t *bytes, uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(s_fd, bytes + done, length - done);
        if (n > 0) {
            done += (uint32_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -84;
        struct pollfd pfd = {s_fd, POLLOUT, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            return -84;
    }
    return 0;
}

#ifndef SERIALDRV_NO_RX
DRV_API int16_t iSerialRxBlk(uint32_t timeoutMs, uint32_t maxCount, uint8_t *byte,
                             uint32_t *received)
{
    const char *fail = getenv("PADLINK_TEST_SERIAL_RXFAIL");
    if (fail && fail[0] == '1')
        return -5;
    if (maxCount < 1)
        return -2;
    uint64_t deadline = ulNowMs() + timeoutMs;
    for (;;) {
        ssize_t n = read(s_fd, byte, 1);
        if (n == 1) {
            *received = 1;
            return 0;
        }
        uint64_t now = ulNowMs();
        if (now >= deadline) {
            *received = 0;
            return -81;
        }
        struct pollfd pfd = {s_fd, POLLIN, 0};
        poll(&pfd, 1, (int)(deadline - now));
    }
}
#endif

DRV_API int16_t iSerialClear(void)
{
    return tcflush(s_fd, TCIOFLUSH) == 0 ? 0 : -2;
}
