// http_guard.cpp - httplib's connection handling replaced by a guarded
// one: a task queue that bounds the connections, a socket stream whose reads
// give up once the request in progress has taken too long, and the
// keep-alive loop around httplib's request processing.
#include "ui/http_guard.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util.h"

namespace padsim
{

namespace
{

// Requests on one connection before it is closed.
constexpr int kKeepAliveRequests = 5;
// Longest single wait, so that a stopping server is noticed.
constexpr int64_t kSliceMs = 200;

// Set on the thread that closes refused connections.
thread_local bool t_refusing = false;

// The server's listening socket: invalid once the server stops.
using Listening = std::atomic<socket_t>;

// Waits up to ms for the socket to become readable (POLLIN) or writable
// (POLLOUT), in slices so that the server's stop is seen. true when ready.
bool WaitSocket(int sock, short events, int64_t ms, const Listening &listening)
{
    int64_t until = NowMs() + ms;
    while (listening != INVALID_SOCKET) {
        int64_t left = until - NowMs();
        if (left <= 0)
            return false;
        struct pollfd p = {sock, events, 0};
        int r = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    return false;
}

void Address(int sock, bool peer, std::string &ip, int &port)
{
    struct sockaddr_in a {
    };
    socklen_t size = sizeof a;
    int r = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(&a), &size)
                 : getsockname(sock, reinterpret_cast<sockaddr *>(&a), &size);
    char text[INET_ADDRSTRLEN] = "";
    if (r == 0 && a.sin_family == AF_INET && inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) {
        ip = text;
        port = ntohs(a.sin_port);
    } else {
        ip.clear();
        port = 0;
    }
}

// A connection's socket for one request. Reads are buffered and stop at
// the request's deadline; writes stop when the peer takes nothing for
// writeMs.
class DeadlineStream : public httplib::Stream
{
  public:
    // The request must be complete within requestMs from now.
    DeadlineStream(int sock, const HttpLimits &limits, const Listening &listening)
        : sock_(sock), limits_(limits), listening_(listening), deadline_(NowMs() + limits.requestMs)
    {
    }

    bool WaitRequest() { return used_ < filled_ || WaitSocket(sock_, POLLIN, Left(), listening_); }

    bool is_readable() const override
    {
        return used_ < filled_ || WaitSocket(sock_, POLLIN, Left(), listening_);
    }
    bool is_writable() const override
    {
        return WaitSocket(sock_, POLLOUT, limits_.writeMs, listening_);
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (used_ == filled_) {
            if (!WaitSocket(sock_, POLLIN, Left(), listening_))
                return -1;
            ssize_t n = recv(sock_, buffer_, sizeof buffer_, 0);
            if (n <= 0)
                return n;
            used_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        size_t n = filled_ - used_ < size ? filled_ - used_ : size;
        std::memcpy(ptr, buffer_ + used_, n);
        used_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!WaitSocket(sock_, POLLOUT, limits_.writeMs, listening_))
            return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        Address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        Address(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    int64_t Left() const { return deadline_ - NowMs(); }

    int sock_;
    const HttpLimits &limits_;
    const Listening &listening_;
    int64_t deadline_;
    char buffer_[4096];
    size_t used_ = 0, filled_ = 0;
};

// The server's task queue: `served` threads take the connections in turn,
// at most `waiting` more wait for one, and one more thread closes any
// connection beyond that.
class ConnectionQueue : public httplib::TaskQueue
{
  public:
    explicit ConnectionQueue(const HttpLimits &limits) : limits_(limits)
    {
        for (int i = 0; i < limits_.served; ++i)
            threads_.emplace_back([this] { Work(false); });
        threads_.emplace_back([this] { Work(true); });
    }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bool room = busy_ + jobs_.size() <
                        static_cast<size_t>(limits_.served) + static_cast<size_t>(limits_.waiting);
            (room ? jobs_ : refused_).push_back(std::move(fn));
        }
        ready_.notify_all();
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

  private:
    // Runs the jobs of one list until the queue stops and the list is empty
    // (each job closes its socket, so none may be dropped).
    void Work(bool refusing)
    {
        t_refusing = refusing;
        std::deque<std::function<void()>> &list = refusing ? refused_ : jobs_;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return stopping_ || !list.empty(); });
            if (list.empty())
                return;
            std::function<void()> job = std::move(list.front());
            list.pop_front();
            busy_ += refusing ? 0 : 1;
            lock.unlock();
            job();
            lock.lock();
            busy_ -= refusing ? 0 : 1;
        }
    }

    const HttpLimits &limits_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_, refused_;
    std::vector<std::thread> threads_;
    size_t busy_ = 0;
    bool stopping_ = false;
};

class GuardedServer : public httplib::Server
{
  public:
    explicit GuardedServer(const HttpLimits &limits) : limits_(limits)
    {
        new_task_queue = [this] { return new ConnectionQueue(limits_); };
        // SO_REUSEADDR only: a second server on a port in use must fail.
        set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
    }

  private:
    bool process_and_close_socket(socket_t sock) override
    {
        bool ok = false;
        if (t_refusing) {
            static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: "
                                        "0\r\nConnection: close\r\n\r\n";
            ssize_t sent = send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent; // the connection is closed whatever came of it
            // What the client has sent is read first: closing a socket with
            // unread bytes resets it, and the client might miss the answer.
            char discard[1024];
            for (int i = 0; i < 16 && recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
            }
        } else {
            for (int left = kKeepAliveRequests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
                // A stream a request, as httplib has it: what an answered
                // request left unread (a body refused unread) is dropped
                // with it rather than read as the next request.
                DeadlineStream stream(sock, limits_, svr_sock_);
                if (!stream.WaitRequest())
                    break;
                bool closed = false;
                ok = process_request(stream, left == 1, closed, nullptr);
                if (!ok || closed)
                    break;
            }
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }

    HttpLimits limits_;
};

} // namespace

std::unique_ptr<httplib::Server> MakeGuardedServer(const HttpLimits &limits)
{
    return std::make_unique<GuardedServer>(limits);
}

} // namespace padsim
