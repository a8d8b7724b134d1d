// http_guard.h - the interactive page's HTTP server, guarded against slow
// and idle clients: a request that is not complete within a few seconds
// ends its connection, every connection being served has a thread of its
// own, a bounded number more wait for one, and any beyond that are answered
// 503 and closed at once. So a handful of sockets that trickle bytes, or
// stay silent, cannot hold up the page's own requests.
#ifndef PADSIM_UI_HTTP_GUARD_H
#define PADSIM_UI_HTTP_GUARD_H

#include <cstdint>
#include <memory>

namespace httplib
{
class Server;
}

namespace padsim
{

struct HttpLimits {
    int served = 24;          // connections served at once (one thread each)
    int waiting = 32;         // accepted connections waiting for a thread
    int64_t requestMs = 5000; // from the wait for a request to its last byte
    int64_t writeMs = 5000;   // for each write to make progress
};

// An httplib server with these limits; it binds without SO_REUSEPORT, so a
// port in use is refused.
std::unique_ptr<httplib::Server> MakeGuardedServer(const HttpLimits &limits);

} // namespace padsim

#endif
