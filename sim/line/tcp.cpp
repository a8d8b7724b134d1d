// tcp.cpp - the listening socket of padsim --tcp and its one client.
#include "line/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace padsim
{

namespace
{

std::string SockAddrText(const sockaddr_in &a)
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace

// Takes "5000", ":5000" or "host:5000"; the first two leave the host at 127.0.0.1. The split is at
// the last colon.
bool ParseTcpAddress(const std::string &text, std::string *host, int *port, std::string *error)
{
    *host = "127.0.0.1";
    size_t colon = text.rfind(':');
    std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos && colon > 0)
        *host = text.substr(0, colon);
    char *end = nullptr;
    long p = std::strtol(portText.c_str(), &end, 10);
    // The empty text needs its own test: strtol returns 0 for it with end at the terminating zero,
    // so "host:" would pass as port 0. Trailing characters, as in "80x", leave end short of the
    // terminator.
    if (portText.empty() || *end != '\0' || p < 0 || p > 65535) {
        *error = "--tcp needs [HOST:]PORT with a port from 0 to 65535";
        return false;
    }
    *port = static_cast<int>(p);
    return true;
}

TcpLine::~TcpLine()
{
    DropClient();
    if (listen_ >= 0)
        close(listen_);
}

// On success listen_ is ready for Accept and address_ holds the address really bound. After a
// failure past socket(), the destructor closes the descriptor.
bool TcpLine::Listen(const std::string &host, int port, std::string *error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        *error = "--tcp: " + host + ": " + gai_strerror(rc);
        return false;
    }
    sockaddr_in addr{};
    // The first address found is used. The copy has the right size because the hints restrict the
    // results to IPv4.
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) {
        *error = std::string("--tcp: socket: ") + std::strerror(errno);
        return false;
    }
    // SO_REUSEADDR only lets a restarted padsim bind while old connections
    // linger; a port that another program listens on is still refused.
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_, 4) != 0) {
        *error = "--tcp: " + SockAddrText(addr) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free port at bind, so the address is read back; otherwise
    // address_ would end in ":0".
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
    address_ = SockAddrText(addr);
    return true;
}

// Returns true only when a new client was taken. On false, peer tells the cases apart: empty when
// accept4 yielded no connection, filled in when one was turned away.
bool TcpLine::Accept(std::string *peer)
{
    peer->clear();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // accept4 sets the flags itself because on Linux the new socket does not inherit O_NONBLOCK
    // from the listening one.
    int fd =
        accept4(listen_, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    *peer = SockAddrText(addr);
    if (client_ >= 0) {
        // A second client is accepted and closed at once, so it sees the connection end instead of
        // waiting in the backlog; the first one is undisturbed.
        close(fd);
        return false;
    }
    // Frames are small: each write goes out at once, as on a serial line.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    return true;
}

void TcpLine::DropClient()
{
    if (client_ >= 0)
        close(client_);
    // Resetting to -1 makes a repeated call harmless, such as the one from the destructor, and
    // lets Accept take the next client.
    client_ = -1;
}

} // namespace padsim
