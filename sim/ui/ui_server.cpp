// ui_server.cpp - HTTP server of the interactive mode: the page, the JSON
// API handed to the event loop, and the event streams.
#include "ui/ui_server.h"

#include <httplib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ui/http_guard.h"
#include "ui_assets.h"

namespace padsim
{

namespace
{

// Transcript lines kept for streams that connect later and for the download.
constexpr size_t kKeptEntries = 5000;
// Streams served at once; each holds one of the server's connections.
constexpr int kMaxStreams = 4;
// How long a request waits for the event loop, and a stream for news
// before it sends a keep-alive comment.
constexpr auto kLoopWait = std::chrono::seconds(10);
constexpr auto kStreamIdle = std::chrono::seconds(5);

Json Message(const std::string &error)
{
    return Json{{"error", error}};
}

// Writes the body on one line. The replace handler turns bytes that are not valid UTF-8 into the
// replacement character, where the default dump would throw inside an HTTP thread.
void Reply(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Actions are JSON: "application/json", optionally with a charset
// parameter, nothing else (names compared without regard to case).
bool IsJsonType(const std::string &type)
{
    // Trims blanks and tabs at both ends and lowers the case; a text of blanks alone becomes
    // empty. The cast to unsigned char is needed because tolower is undefined for negative values.
    auto lower = [](std::string text) {
        size_t b = text.find_first_not_of(" \t");
        size_t e = text.find_last_not_of(" \t");
        text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        for (char &c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    size_t semi = type.find(';');
    if (lower(type.substr(0, semi)) != "application/json")
        return false;
    if (semi == std::string::npos)
        return true;
    std::string parameter = lower(type.substr(semi + 1));
    // For "application/json; charset=utf-8" the parameter is "charset=utf-8" and eq is 7. A lone
    // trailing semicolon leaves an empty parameter without '=', which is refused.
    size_t eq = parameter.find('=');
    if (eq == std::string::npos || lower(parameter.substr(0, eq)) != "charset")
        return false;
    std::string value = lower(parameter.substr(eq + 1));
    // Refusing ';' here also refuses a second parameter, and refusing the quote means a quoted
    // charset value does not pass.
    return !value.empty() && value.find_first_of(" \t;,\"") == std::string::npos;
}

std::string SseEvent(const char *name, const std::string &data)
{
    // The data must hold no line break, since a blank line ends an event. Both callers pass
    // compact JSON dumps, in which line breaks inside strings are escaped.
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

} // namespace

// One request, shared by the HTTP thread that waits in Submit() and the loop that answers it. The
// action and body are set before it is queued; result, status and done change under mutex_.
struct UiServer::Pending {
    std::string action;
    Json body;
    Json result;
    int status = 200;
    bool done = false;
};

// What one stream has already sent. The zeros make a new stream start with the current state, if
// one was published, and the oldest entry kept, because seq numbers begin at 1.
struct UiServer::Stream {
    uint64_t stateVersion = 0;
    uint64_t nextSeq = 0;
};

// Defined here and not in the header because destroying the members needs the full httplib::Server
// type, which the header only declares.
UiServer::UiServer() = default;

UiServer::~UiServer()
{
    Stop();
}

bool UiServer::Start(int port, Handler handler, std::string *error)
{
    handler_ = std::move(handler);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        *error = "eventfd failed";
        return false;
    }
    server_ = MakeGuardedServer(HttpLimits{});
    // The library refuses bodies over 16 * 4096 = 65536 bytes with 413. Bodies from 4097 bytes up
    // to that limit arrive whole and are refused by the POST route, so both cases end in the same
    // 400 message.
    server_->set_payload_max_length(16 * kMaxBody);
    // The page is never shown inside another site's frame.
    server_->set_default_headers(
        {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}});
    Route();
    // Cleared so that a cause found after the bind belongs to the bind and not to some earlier
    // call.
    errno = 0;
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0) {
        // Copied at once, since building the message may change errno.
        int cause = errno;
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        if (cause == EADDRINUSE)
            *error += ": the port is in use (another padsim?); choose another one";
        else if (cause != 0)
            *error += std::string(": ") + std::strerror(cause);
        server_.reset();
        return false;
    }
    // The port is bound and port_ is final before this thread starts, so Allowed() can read port_
    // without a lock.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

// The order matters: waiting HTTP threads are released first, then the server stops and its thread
// is joined, and the eventfd is closed last so that no Submit() writes to a closed descriptor. A
// second call finds nothing left to do. Nothing here clears stopping_ again.
void UiServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto &p : queue_) {
            p->status = 503;
            p->result = Message("padsim is stopping");
            p->done = true;
        }
        // The waiting threads hold their own shares of these requests, so they can still read the
        // 503 after the queue is emptied.
        queue_.clear();
    }
    changed_.notify_all();
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

bool UiServer::Allowed(const std::string &host, const std::string &origin) const
{
    // The comparison is exact. With port 8080, "localhost:8080" passes, while "localhost" without
    // a port or with another one is refused. A missing Origin arrives as an empty string and
    // passes.
    std::string port = std::to_string(port_);
    bool hostOk = host == "127.0.0.1:" + port || host == "localhost:" + port;
    bool originOk = origin.empty() || origin == "http://127.0.0.1:" + port ||
                    origin == "http://localhost:" + port;
    return hostOk && originOk;
}

void UiServer::Route()
{
    httplib::Server &s = *server_;
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (Allowed(req.get_header_value("Host"), req.get_header_value("Origin")))
            return httplib::Server::HandlerResponse::Unhandled;
        Reply(res, 403,
              Message("only the page of this padsim may use it (Host or Origin refused)"));
        return httplib::Server::HandlerResponse::Handled;
    });
    // The library calls this for error replies, including those the handlers wrote themselves; the
    // test for an empty body keeps their messages.
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.status == 413) {
            Reply(
                res, 400,
                Message("request body too long (at most " + std::to_string(kMaxBody) + " bytes)"));
        } else if (res.body.empty()) {
            Reply(res, res.status, Message("no such page or action"));
        }
    });
    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kUiPageHtml, "text/html; charset=utf-8");
    });
    s.Get("/page.css", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kUiPageCss, "text/css; charset=utf-8");
    });
    s.Get("/page.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kUiPageJs, "text/javascript; charset=utf-8");
    });
    s.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        int status = 200;
        Json result = Submit("state", Json::object(), &status);
        Reply(res, status, result);
    });
    s.Get("/api/transcript.jsonl", [this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Content-Disposition", "attachment; filename=\"padsim-transcript.jsonl\"");
        res.set_content(EntriesAsJsonLines(req.get_param_value("kinds")), "application/x-ndjson");
    });
    s.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
        {
            // The slot is taken under the same lock as the test, so two pages opening at once
            // cannot both get the last one. The release callback below gives it back when the
            // stream ends, whatever the reason.
            std::lock_guard<std::mutex> lock(mutex_);
            if (streams_ >= kMaxStreams) {
                Reply(res, 503, Message("too many pages open on this padsim"));
                return;
            }
            ++streams_;
        }
        // Shared because the provider runs after this handler has returned and is stored as a
        // copyable function.
        auto stream = std::make_shared<Stream>();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                std::string out;
                if (!StreamStep(*stream, &out))
                    return false;
                return sink.write(out.data(), out.size());
            },
            [this](bool) {
                std::lock_guard<std::mutex> lock(mutex_);
                --streams_;
            });
    });
    s.Post(R"(/api/([a-z]+))", [this](const httplib::Request &req, httplib::Response &res) {
        if (!IsJsonType(req.get_header_value("Content-Type"))) {
            Reply(res, 415, Message("actions are POSTs of Content-Type application/json"));
            return;
        }
        if (req.body.size() > kMaxBody) {
            Reply(
                res, 400,
                Message("request body too long (at most " + std::to_string(kMaxBody) + " bytes)"));
            return;
        }
        // An empty body counts as {}, so actions without arguments need none. With exceptions off,
        // bad JSON gives a discarded value instead of a throw.
        Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            Reply(res, 400, Message("the request body is not a JSON object"));
            return;
        }
        int status = 200;
        Json result = Submit(req.matches[1], body, &status);
        Reply(res, status, result);
    });
}

// Queues the action and blocks this HTTP thread until the loop answers or kLoopWait passes. After
// a timeout the request stays queued and Drain() still carries it out; the shared pointer keeps it
// alive for that.
Json UiServer::Submit(const std::string &action, const Json &body, int *status)
{
    auto p = std::make_shared<Pending>();
    p->action = action;
    p->body = body;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        *status = 503;
        return Message("padsim is stopping");
    }
    queue_.push_back(p);
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is already non-zero: the loop wakes anyway.
    }
    // Waiting releases mutex_, which Drain() needs to take the queue. The predicate matters
    // because changed_ is also notified for states, entries and other requests.
    if (!changed_.wait_for(lock, kLoopWait, [&p] { return p->done; })) {
        *status = 503;
        return Message("the simulator did not answer in time");
    }
    *status = p->status;
    return p->result;
}

void UiServer::Drain()
{
    // The counter is reset before the queue is taken. A request queued after the swap then raises
    // it again; in the reverse order its wake could be lost.
    uint64_t count = 0;
    if (read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing to read: a spurious wake.
    }
    std::deque<std::shared_ptr<Pending>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(queue_);
    }
    for (auto &p : work) {
        int status = 200;
        // Called without the lock: PublishState() and PublishEntry() take mutex_ themselves, so a
        // handler that publishes would otherwise block itself.
        Json result = handler_(p->action, p->body, &status);
        std::lock_guard<std::mutex> lock(mutex_);
        p->result = std::move(result);
        p->status = status;
        p->done = true;
    }
    if (!work.empty())
        changed_.notify_all();
}

void UiServer::PublishState(const Json &state)
{
    std::string text = state.dump(-1, ' ', false, Json::error_handler_t::replace);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged state is dropped here, so the loop may publish after each round without
        // waking the streams for nothing.
        if (text == state_)
            return;
        state_ = std::move(text);
        ++stateVersion_;
    }
    changed_.notify_all();
}

void UiServer::PublishEntry(const Json &entry)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Json e = entry;
        // Keeps the rule that entries_[i] has seq firstSeq_ + i. The first entry gets 1 + 0 = 1;
        // the 5001st gets 1 + 5000, then the oldest is dropped and firstSeq_ becomes 2.
        e["seq"] = firstSeq_ + entries_.size();
        entries_.push_back(e.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (entries_.size() > kKeptEntries) {
            entries_.pop_front();
            ++firstSeq_;
        }
    }
    changed_.notify_all();
}

std::string UiServer::EntriesAsJsonLines(const std::string &kinds)
{
    // The commas at both ends make whole names match: "card,pin" becomes ",card,pin,", in which
    // ",car," is not found.
    std::string wanted = "," + kinds + ",";
    std::string out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &text : entries_) {
        if (!kinds.empty()) {
            Json e = Json::parse(text, nullptr, false);
            std::string kind = e.is_object() ? e.value("kind", "") : "";
            if (wanted.find("," + kind + ",") == std::string::npos)
                continue;
        }
        out += text;
        out += '\n';
    }
    return out;
}

// One round of a stream: waits for a new state or new entries (or the idle
// time, for a keep-alive comment) and writes them; false when stopping.
bool UiServer::StreamStep(Stream &stream, std::string *out)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto news = [this, &stream] {
        return stopping_ || stream.stateVersion != stateVersion_ ||
               stream.nextSeq < firstSeq_ + entries_.size();
    };
    // A line that starts with a colon is a comment in an event stream, which the browser ignores.
    if (!changed_.wait_for(lock, kStreamIdle, news)) {
        *out = ": idle\n\n";
        return true;
    }
    if (stopping_)
        return false;
    // States are sent whole, so a stream that missed several versions needs just the latest.
    if (stream.stateVersion != stateVersion_) {
        *out += SseEvent("state", state_);
        stream.stateVersion = stateVersion_;
    }
    // A slow stream may have lost entries from the front: with nextSeq 3 and firstSeq_ 10 it goes
    // on at 10. Without this the index below would wrap around.
    if (stream.nextSeq < firstSeq_)
        stream.nextSeq = firstSeq_;
    for (uint64_t seq = stream.nextSeq; seq < firstSeq_ + entries_.size(); ++seq)
        *out += SseEvent("entry", entries_[seq - firstSeq_]);
    stream.nextSeq = firstSeq_ + entries_.size();
    return true;
}

} // namespace padsim
