// ui_server.h - the HTTP side of padsim's interactive mode: a server on
// 127.0.0.1 that serves the page, takes the page's actions and streams the
// session to it (Server-Sent Events). The server answers from its own
// threads; it never touches the device model: each API request is queued
// for the event loop, which is woken through an eventfd and answers it
// there, and the loop hands state changes and transcript lines to the
// streams.
//
// Only requests of this machine's own page are served: the Host header must
// be 127.0.0.1:PORT or localhost:PORT (so a DNS name rebound to 127.0.0.1
// is refused), an Origin header, when present, must be the server's own,
// and actions are POSTs of application/json (a form of a foreign page
// cannot send that without a preflight, which is not answered). No CORS
// headers are sent.
#ifndef PADSIM_UI_SERVER_H
#define PADSIM_UI_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util.h"

namespace httplib
{
class Server;
}

namespace padsim
{

class UiServer
{
  public:
    // Runs on the event loop: answers one action with a status (200, 400)
    // and a JSON body.
    using Handler = std::function<Json(const std::string &action, const Json &body, int *status)>;

    // Largest request body taken (bytes).
    static constexpr size_t kMaxBody = 4096;

    UiServer();
    ~UiServer();
    UiServer(const UiServer &) = delete;
    UiServer &operator=(const UiServer &) = delete;

    // Binds 127.0.0.1:port (0: any free port) and serves from a thread of
    // its own. false with *error when the port cannot be had.
    bool Start(int port, Handler handler, std::string *error);
    void Stop();
    int Port() const { return port_; }
    // Readable when requests wait for the loop.
    int WakeFd() const { return wakeFd_; }
    // On the loop: answers every waiting request.
    void Drain();

    // On the loop: the page's state (sent whole to every stream) and one
    // more transcript line of the view (kept for streams that connect later).
    void PublishState(const Json &state);
    void PublishEntry(const Json &entry);
    // The entries kept, as JSON lines, those of the given kinds (all when
    // kinds is empty, otherwise a comma-separated list).
    std::string EntriesAsJsonLines(const std::string &kinds);

  private:
    struct Pending;
    struct Stream;
    void Route();
    // Called from the HTTP threads.
    Json Submit(const std::string &action, const Json &body, int *status);
    bool Allowed(const std::string &host, const std::string &origin) const;
    bool StreamStep(Stream &stream, std::string *out);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    Handler handler_;
    int port_ = 0;
    int wakeFd_ = -1;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::shared_ptr<Pending>> queue_;
    std::string state_;
    uint64_t stateVersion_ = 0;
    std::deque<std::string> entries_; // JSON texts, with "seq"
    uint64_t firstSeq_ = 1;           // seq of entries_.front()
    int streams_ = 0;
};

} // namespace padsim

#endif
