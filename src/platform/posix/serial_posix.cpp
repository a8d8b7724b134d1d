/*
 * serial_posix.cpp - serial ports on POSIX systems through termios.
 *
 * The port is set up from the same mode text the Windows build hands to its
 * control-block builder ("19200,e,7,1"): speed, parity, data bits, stop bits,
 * raw mode, no flow control, reads that return at once with what is there.
 * Waits between empty reads use poll(), so a byte that arrives ends the
 * wait at once.
 */
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace
{

/* Handles are the descriptor plus one, so that 0 is never valid. */
int iFd(PlatSerial handle)
{
    return (int)(handle - 1);
}

struct SpeedEntry {
    uint32_t bits;
    speed_t code;
};
const SpeedEntry kSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

int iSpeedCode(uint32_t bits, speed_t *code)
{
    for (const SpeedEntry &e : kSpeeds) {
        if (e.bits == bits) {
            *code = e.code;
            return 1;
        }
    }
    return 0;
}

/* Parses "speed,parity,data,stop" into the termios fields: 1 or 0. */
int iApplyModeText(const char *mode, struct termios *tio)
{
    char *end = nullptr;
    unsigned long speed = strtoul(mode, &end, 10);
    speed_t code;
    if (end == mode || *end != ',' || !iSpeedCode((uint32_t)speed, &code))
        return 0;
    const char *p = end + 1;
    if (strlen(p) != 5 || p[1] != ',' || p[3] != ',')
        return 0;

    cfmakeraw(tio);
    tio->c_cflag |= CLOCAL | CREAD;
    tio->c_cflag &= ~(CRTSCTS | CSIZE | PARENB | PARODD | CSTOPB);
    tio->c_iflag &= ~(IXON | IXOFF | IXANY);
    switch (p[0]) {
    case 'n':
        break;
    case 'e':
        tio->c_cflag |= PARENB;
        break;
    case 'o':
        tio->c_cflag |= PARENB | PARODD;
        break;
    default:
        return 0;
    }
    switch (p[2]) {
    case '8':
        tio->c_cflag |= CS8;
        break;
    case '7':
        tio->c_cflag |= CS7;
        break;
    case '6':
        tio->c_cflag |= CS6;
        break;
    case '5':
        tio->c_cflag |= CS5;
        break;
    default:
        return 0;
    }
    switch (p[4]) {
    case '1':
        break;
    case '2':
        tio->c_cflag |= CSTOPB;
        break;
    default:
        return 0;
    }
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    cfsetispeed(tio, code);
    cfsetospeed(tio, code);
    return 1;
}

/*
 * Sets the attributes. A pseudo-terminal (and some USB adapters) cannot
 * change character size or parity: the C library then reports the request
 * as refused although everything else took effect. Such a line is accepted
 * when all but those two fields were applied.
 */
int iSetAttributes(int fd, const struct termios *want)
{
    if (tcsetattr(fd, TCSANOW, want) == 0)
        return 1;
    if (errno != EINVAL)
        return 0;
    struct termios got;
    if (tcgetattr(fd, &got) != 0)
        return 0;
    const tcflag_t kIgnored = CSIZE | PARENB | PARODD;
    return (got.c_cflag & ~kIgnored) == (want->c_cflag & ~kIgnored) &&
           got.c_iflag == want->c_iflag && got.c_oflag == want->c_oflag &&
           got.c_lflag == want->c_lflag && cfgetospeed(&got) == cfgetospeed(want);
}

/* strerror's text of the error in reason, when there is one. */
void vNoteError(int error, PlatReason *reason)
{
    if (reason != nullptr)
        snprintf(reason->text, sizeof reason->text, "%s", strerror(error));
}

} // namespace

void vPlatSerialName(uint16_t port, const char *device, char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return;
    if (device && device[0])
        snprintf(out, size, "%s", device);
    else if (port < 1)
        snprintf(out, size, "port %u", (unsigned)port); /* no device has this number */
    else
        snprintf(out, size, "/dev/ttyS%d", (int)port - 1);
}

int iPlatSerialOpen(uint16_t port, const char *device, const char *modeText, PlatSerial *handle,
                    PlatReason *reason)
{
    if (reason != nullptr)
        reason->text[0] = '\0';
    char path[280];
    vPlatSerialName(port, device, path, sizeof path);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        vNoteError(errno, reason);
        return -80;
    }

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        vNoteError(errno, reason);
        close(fd);
        return -80;
    }
    if (!iApplyModeText(modeText, &tio)) {
        if (reason != nullptr)
            snprintf(reason->text, sizeof reason->text, "line settings not supported");
        close(fd);
        return -8;
    }
    if (!iSetAttributes(fd, &tio)) {
        vNoteError(errno, reason);
        close(fd);
        return -8;
    }
    tcflush(fd, TCIOFLUSH);
    *handle = (PlatSerial)fd + 1;
    return 0;
}

int iPlatSerialClose(PlatSerial handle)
{
    return close(iFd(handle)) == 0 ? 0 : -2;
}

int iPlatSerialWrite(PlatSerial handle, const uint8_t *bytes, uint32_t length)
{
    int fd = iFd(handle);
    uint32_t done = 0;
    uint32_t deadline = ulPlatTicks() + 5000; /* the write time-out of the port */
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n > 0) {
            done += (uint32_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -84;
        int32_t left = (int32_t)(deadline - ulPlatTicks());
        if (left <= 0)
            return -84;
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, left);
    }
    return 0;
}

int iPlatSerialReadByte(PlatSerial handle, uint8_t *byte)
{
    ssize_t n = read(iFd(handle), byte, 1);
    if (n == 1)
        return 1;
    if (n < 0 && errno == EBADF)
        return -80;
    return 0;
}

void vPlatSerialIdle(PlatSerial handle, uint32_t ms)
{
    struct pollfd pfd = {iFd(handle), POLLIN, 0};
    uint32_t start = ulPlatTicks();
    int iResult = poll(&pfd, 1, (int)ms);
    /* A pseudo-terminal without a peer reports a hang-up at once; keep the
     * pause so that the caller's polling does not spin. */
    if (iResult > 0 && !(pfd.revents & POLLIN)) {
        uint32_t spent = ulPlatTicks() - start;
        if (spent < ms)
            vPlatSleep(ms - spent);
    }
}

int iPlatSerialPurge(PlatSerial handle)
{
    return tcflush(iFd(handle), TCIOFLUSH) == 0 ? 0 : -2;
}
