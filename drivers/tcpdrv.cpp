/*
 * tcpdrv.cpp - an external serial driver that carries the PIN pad's line
 * over TCP, to a padsim started with --tcp (or anything that speaks the
 * line as a raw byte stream).
 *
 * Named by [General] HwLib, it exports the five entry points the library
 * looks up (stdcall on Windows, under their plain names: tcpdrv.def). The
 * address comes from the environment variable TCPDRV_ADDRESS, "HOST:PORT"
 * or "HOST" (port 9400); unset or empty: 127.0.0.1:9400. iSerialOpen
 * connects, iSerialClose disconnects; speed and line settings are not
 * needed on a byte stream (padsim paces the line itself).
 *
 * Results: iSerialOpen -1 for an address that cannot be read or resolved,
 * -2 when the connection is refused or not made within 5 s; a write that
 * fails gives -84; a read gives 0 with one byte, -81 when none came in
 * time, -80 when the connection is closed or broken.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define DRV_API extern "C"
#define DRV_CALL __stdcall
typedef SOCKET Socket;
#define NO_SOCKET INVALID_SOCKET
#define vCloseSocket closesocket
#else
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#define DRV_API extern "C" __attribute__((visibility("default")))
#define DRV_CALL
typedef int Socket;
#define NO_SOCKET (-1)
#define vCloseSocket close
#endif

namespace
{

enum {
    TCPDRV_BAD_ADDRESS = -1, /* TCPDRV_ADDRESS unreadable or the host unknown */
    TCPDRV_NO_CONNECTION = -2,
    TCPDRV_BAD_ARGUMENT = -2,
    TCPDRV_CLOSED = -80, /* the connection is gone: a link failure */
    TCPDRV_NO_BYTE = -81,
    TCPDRV_WRITE = -84
};

const char kAddressVariable[] = "TCPDRV_ADDRESS";
const char kDefaultHost[] = "127.0.0.1";
const char kDefaultPort[] = "9400";
const int kConnectMs = 5000;
const int kWriteMs = 5000;
/* Host names and numeric addresses, without the port. */
const size_t kHostMax = 255;

Socket s_socket = NO_SOCKET;
#ifdef _WIN32
bool s_winsock = false;
#endif

/* Splits TCPDRV_ADDRESS into host and port (digits only, 1 to 65535).
 * false when it cannot be read. */
bool bReadAddress(char host[kHostMax + 1], char port[6])
{
    const char *text = getenv(kAddressVariable);
    if (text == nullptr || text[0] == '\0')
        text = kDefaultHost;
    const char *colon = strrchr(text, ':');
    size_t hostLen = colon ? (size_t)(colon - text) : strlen(text);
    if (hostLen == 0 || hostLen > kHostMax)
        return false;
    memcpy(host, text, hostLen);
    host[hostLen] = '\0';
    const char *digits = colon ? colon + 1 : kDefaultPort;
    size_t n = strlen(digits);
    if (n == 0 || n > 5 || strspn(digits, "0123456789") != n)
        return false;
    long value = strtol(digits, nullptr, 10);
    if (value < 1 || value > 65535)
        return false;
    memcpy(port, digits, n + 1);
    return true;
}

/* Waits until the socket can be read (or written): 1 ready, 0 time-out,
 * -1 failure. */
int iWaitSocket(Socket s, bool forWrite, int timeoutMs)
{
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
    if (r > 0 && FD_ISSET(s, &errors))
        return -1;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
#else
    struct pollfd pfd = {s, (short)(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
#endif
}

bool bWouldBlock(void)
{
#ifdef _WIN32
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
#endif
}

void vSetNonBlocking(Socket s)
{
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
#else
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
}

/* Connects to one resolved address within kConnectMs; NO_SOCKET on failure. */
Socket sConnect(const struct addrinfo *a)
{
    Socket s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == NO_SOCKET)
        return NO_SOCKET;
    vSetNonBlocking(s);
    if (connect(s, a->ai_addr, (int)a->ai_addrlen) != 0) {
        if (!bWouldBlock() || iWaitSocket(s, true, kConnectMs) != 1) {
            vCloseSocket(s);
            return NO_SOCKET;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&error, &len) != 0 || error != 0) {
            vCloseSocket(s);
            return NO_SOCKET;
        }
    }
    /* Each frame goes out at once, as on a serial line. */
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    return s;
}

void vDisconnect(void)
{
    if (s_socket != NO_SOCKET)
        vCloseSocket(s_socket);
    s_socket = NO_SOCKET;
#ifdef _WIN32
    if (s_winsock)
        WSACleanup();
    s_winsock = false;
#endif
}

} // namespace

DRV_API int16_t DRV_CALL iSerialOpen(uint32_t speed, uint16_t lineSettings)
{
    (void)speed;
    (void)lineSettings;
    vDisconnect();
    char host[kHostMax + 1], port[6];
    if (!bReadAddress(host, port))
        return TCPDRV_BAD_ADDRESS;
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return TCPDRV_NO_CONNECTION;
    s_winsock = true;
#endif
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
        vDisconnect();
        return TCPDRV_BAD_ADDRESS;
    }
    for (const struct addrinfo *a = found; a != nullptr && s_socket == NO_SOCKET; a = a->ai_next)
        s_socket = sConnect(a);
    freeaddrinfo(found);
    if (s_socket == NO_SOCKET) {
        vDisconnect();
        return TCPDRV_NO_CONNECTION;
    }
    return 0;
}

DRV_API int16_t DRV_CALL iSerialClose(void)
{
    vDisconnect();
    return 0;
}

DRV_API int16_t DRV_CALL iSerialTxBlk(const uint8_t *bytes, uint32_t length)
{
    if (s_socket == NO_SOCKET || (bytes == nullptr && length > 0))
        return TCPDRV_WRITE;
    uint32_t done = 0;
    while (done < length) {
        int chunk = length - done > 65536 ? 65536 : (int)(length - done);
#ifdef _WIN32
        int n = send(s_socket, (const char *)bytes + done, chunk, 0);
#else
        ssize_t n = send(s_socket, bytes + done, (size_t)chunk, MSG_NOSIGNAL);
#endif
        if (n > 0) {
            done += (uint32_t)n;
            continue;
        }
        if (!bWouldBlock() || iWaitSocket(s_socket, true, kWriteMs) != 1)
            return TCPDRV_WRITE;
    }
    return 0;
}

DRV_API int16_t DRV_CALL iSerialRxBlk(uint32_t timeoutMs, uint32_t maxCount, uint8_t *byte,
                                      uint32_t *received)
{
    if (maxCount < 1 || byte == nullptr)
        return TCPDRV_BAD_ARGUMENT;
    if (received != nullptr)
        *received = 0;
    if (s_socket == NO_SOCKET)
        return TCPDRV_CLOSED;
    /* Bounded so that the wait fits select's and poll's int milliseconds. */
    int wait = timeoutMs > 3600000u ? 3600000 : (int)timeoutMs;
    for (;;) {
        int n = (int)recv(s_socket, (char *)byte, 1, 0);
        if (n == 1) {
            if (received != nullptr)
                *received = 1;
            return 0;
        }
        if (n == 0 || !bWouldBlock())
            return TCPDRV_CLOSED;
        int ready = iWaitSocket(s_socket, false, wait);
        if (ready == 0)
            return TCPDRV_NO_BYTE;
        if (ready < 0)
            return TCPDRV_CLOSED;
        wait = 0; /* readable: the next recv has the byte or the end */
    }
}

DRV_API int16_t DRV_CALL iSerialClear(void)
{
    if (s_socket == NO_SOCKET)
        return TCPDRV_CLOSED;
    /* Drops what has arrived; what was sent is on its way already. */
    char sink[256];
    for (;;) {
        int n = (int)recv(s_socket, sink, sizeof sink, 0);
        if (n > 0)
            continue;
        return n < 0 && bWouldBlock() ? 0 : TCPDRV_CLOSED;
    }
}
