// tcp.h - the serial line as a raw TCP stream (padsim --tcp): a listening
// socket that takes one client at a time. The client's socket stands where
// the pseudo-terminal's master would; a second client while one is
// connected is accepted and closed at once.
#ifndef PADSIM_TCP_H
#define PADSIM_TCP_H

#include <string>

namespace padsim
{

// The default port of the line over TCP, also the TCP serial driver's.
constexpr int kDefaultTcpPort = 9400;

// Splits "HOST:PORT" or "PORT" (the host defaults to 127.0.0.1; port 0 takes
// any free one). false with a message.
bool ParseTcpAddress(const std::string &text, std::string *host, int *port, std::string *error);

class TcpLine
{
  public:
    TcpLine() = default;
    ~TcpLine();
    TcpLine(const TcpLine &) = delete;
    TcpLine &operator=(const TcpLine &) = delete;

    // Listens on host (a numeric IPv4 address or a name) and port.
    bool Listen(const std::string &host, int port, std::string *error);
    // Takes a pending connection: the new client when none was connected
    // (true, its address in peer), else refuses it (false, peer set too).
    // Nothing pending: false with peer empty.
    bool Accept(std::string *peer);
    // Closes the client's socket.
    void DropClient();

    int ListenFd() const { return listen_; }
    int ClientFd() const { return client_; }
    // "HOST:PORT" as bound (the real port when 0 was asked for).
    const std::string &Address() const { return address_; }

  private:
    int listen_ = -1;
    int client_ = -1;
    std::string address_;
};

} // namespace padsim

#endif
