// The web face (see http_server.h) on cpp-httplib.
#include "http_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>

#include "mqtt.h"

namespace qm900::gateway {

namespace {

std::array<unsigned char, 32> sha256(const std::string &text)
{
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

std::string base64(const unsigned char *data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    const size_t a = text.find(open);
    const size_t b = a == std::string::npos ? a : text.find(close, a + open.size());
    if (b == std::string::npos)
        return {};
    return text.substr(a + open.size(), b - a - open.size());
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A request's path for a log line: it is outside input, decoded, and may
// hold anything.
std::string printable(const std::string &s)
{
    std::string out;
    for (char c : s.substr(0, 200)) {
        const auto u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    if (s.size() > 200)
        out += "...";
    return out;
}

const char *reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

constexpr const char *kStrictCsp = "default-src 'none'; frame-ancestors 'none'";

} // namespace

bool same_secret(const std::string &a, const std::string &b)
{
    const auto da = sha256(a);
    const auto db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

const std::string &status_page_csp()
{
    static const std::string csp = [] {
        const std::string &page = status_page_html();
        const auto script = sha256(between(page, "<script>", "</script>"));
        const auto style = sha256(between(page, "<style>", "</style>"));
        return "default-src 'none'; script-src 'sha256-" + base64(script.data(), script.size()) +
               "'; style-src 'sha256-" + base64(style.data(), style.size()) +
               "'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'";
    }();
    return csp;
}

// One open live feed: where it is in the event feed, when its next status is
// due. Holds a slot of the live-feed limit until the connection is gone.
struct StatusServer::LiveFeed {
    StatusServer &server;
    uint64_t next = 1;
    bool first = true;
    int64_t status_due_us = 0;

    explicit LiveFeed(StatusServer &s) : server(s) {}
    ~LiveFeed() { --server.live_clients_; }

    // One turn of the stream: whatever is due, written outside every lock.
    // Events are gathered for a moment before they are written: a feed then
    // wakes and writes a few dozen times a second however busy the site is,
    // instead of once per event, and costs the event path next to nothing
    // (a push with no reader waiting wakes no one).
    bool step(httplib::DataSink &sink)
    {
        // cpp-httplib does not catch what a content provider throws.
        try {
            return step_or_throw(sink);
        } catch (const std::exception &e) {
            spdlog::warn("http: a live feed ended: {}", e.what());
            return false;
        }
    }

    bool step_or_throw(httplib::DataSink &sink)
    {
        if (server.stopping_) {
            sink.done();
            return true;
        }
        std::string out;
        if (first) {
            out = "retry: 3000\n\n";
            first = false;
        } else if (server.limits_.batch_ms) {
            std::unique_lock<std::mutex> lock(server.stop_mu_);
            server.stop_cv_.wait_for(lock, std::chrono::milliseconds(server.limits_.batch_ms),
                                     [this] { return server.stopping_.load(); });
        }
        int64_t now = now_us();
        if (now >= status_due_us) {
            out += "event: status\ndata: " + server.live_status() + "\n\n";
            status_due_us = now + static_cast<int64_t>(server.limits_.status_period_ms) * 1000;
        }
        // Nothing to say yet: wait for events until the next status is due.
        const auto wait = std::chrono::milliseconds(out.empty() ? (status_due_us - now + 999) / 1000 : 0);
        EventFeed::Batch b = server.feed_.read(next, 256, wait);
        if (b.closed || server.stopping_) {
            sink.done();
            return true;
        }
        if (b.skipped) {
            server.live_dropped_ += b.skipped;
            out += "event: dropped\ndata: {\"dropped\":" + std::to_string(b.skipped) + "}\n\n";
        }
        uint64_t seq = b.first;
        for (const auto &item : b.items) {
            out += "id: " + std::to_string(seq++) + "\ndata: ";
            out += *item;
            out += "\n\n";
        }
        next = b.next;
        // An empty write would end the stream.
        return out.empty() || sink.write(out.data(), out.size());
    }
};

StatusServer::StatusServer(const HttpConfig &config, StatusFn status, EventFeed &feed)
    : StatusServer(config, std::move(status), feed, Limits())
{
}

StatusServer::StatusServer(const HttpConfig &config, StatusFn status, EventFeed &feed, Limits limits)
    : config_(config), limits_(limits), status_(std::move(status)), feed_(feed)
{
    set_token(config.token);
}

StatusServer::~StatusServer()
{
    stop();
}

void StatusServer::set_token(const std::string &token)
{
    std::lock_guard<std::mutex> lock(token_mu_);
    token_required_ = !token.empty();
    token_digest_ = sha256(token);
}

HttpStats StatusServer::stats() const
{
    HttpStats s;
    s.live_clients = live_clients_;
    s.live_clients_max = limits_.live_clients;
    s.live_dropped = live_dropped_;
    s.live_refused = live_refused_;
    s.unauthorized = unauthorized_;
    return s;
}

std::string StatusServer::address() const
{
    HttpConfig c = config_;
    c.port = port_;
    return c.listen();
}

// On a loopback listener only loopback names are accepted in Host: a web page
// elsewhere that makes its own name resolve to 127.0.0.1 (DNS rebinding)
// cannot read the feed through the operator's browser.
bool StatusServer::host_allowed(const httplib::Request &req) const
{
    if (!config_.loopback() || !req.has_header("Host"))
        return true;
    std::string host = req.get_header_value("Host");
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    if (iequals(host, "localhost") || host == "::1")
        return true;
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool StatusServer::authorized(const httplib::Request &req) const
{
    std::array<unsigned char, 32> want;
    {
        std::lock_guard<std::mutex> lock(token_mu_);
        if (!token_required_)
            return true;
        want = token_digest_;
    }
    if (req.get_header_value_count("Authorization") != 1)
        return false;
    const std::string value = req.get_header_value("Authorization");
    if (value.size() < 7 || !iequals(std::string_view(value).substr(0, 6), "Bearer") || value[6] != ' ')
        return false;
    size_t start = 7;
    while (start < value.size() && value[start] == ' ')
        ++start;
    size_t end = value.size();
    while (end > start && value[end - 1] == ' ')
        --end;
    const auto got = sha256(value.substr(start, end - start));
    return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string StatusServer::live_status()
{
    std::lock_guard<std::mutex> lock(live_status_mu_);
    const int64_t now = now_us();
    if (live_status_json_.empty() ||
        now - live_status_at_us_ >= static_cast<int64_t>(limits_.status_period_ms) * 500) {
        live_status_json_ = api_status_json(status_(), stats(), now);
        live_status_at_us_ = now;
    }
    return live_status_json_;
}

void StatusServer::serve_events(const httplib::Request &req, httplib::Response &res)
{
    // Proxies in between (nginx) must pass the stream on as it comes.
    res.set_header("X-Accel-Buffering", "no");
    if (req.method == "HEAD") {
        res.set_content("", "text/event-stream");
        return;
    }
    unsigned n = live_clients_.load();
    do {
        if (n >= limits_.live_clients) {
            ++live_refused_;
            res.status = 503;
            res.set_header("Retry-After", "10");
            res.set_content("too many live feeds are open (" + std::to_string(limits_.live_clients) +
                                "); the status page polls meanwhile\n",
                            "text/plain; charset=utf-8");
            return;
        }
    } while (!live_clients_.compare_exchange_weak(n, n + 1));
    auto live = std::make_shared<LiveFeed>(*this);

    // A reconnecting browser says where it was; a new one gets the latest few.
    const uint64_t next = feed_.next();
    live->next = next > limits_.backlog ? next - limits_.backlog : 1;
    const std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.size() <= 19 && last.find_first_not_of("0123456789") == std::string::npos)
        live->next = std::stoull(last) + 1;
    res.set_chunked_content_provider(
        "text/event-stream", [live](size_t, httplib::DataSink &sink) { return live->step(sink); });
}

void StatusServer::start()
{
    if (server_)
        return;
    // A browser that closes its tab while a feed is written to must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    stopping_ = false;
    server_ = std::make_unique<httplib::Server>();
    httplib::Server &s = *server_;

    // The pool is made when the server starts to accept: that is the moment
    // stop() can end it, and start() returns only then.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> accepted = running->get_future();
    const unsigned threads = std::max(limits_.threads, limits_.live_clients + 2);
    s.new_task_queue = [threads, running]() -> httplib::TaskQueue * {
        auto *pool = new httplib::ThreadPool(threads);
        running->set_value();
        return pool;
    };
    s.set_tcp_nodelay(true);  // a feed's small writes go out at once
    // One request per connection: an idle kept-alive connection would hold a
    // thread of the pool (and cpp-httplib watches it with a 10 ms poll) for
    // nothing; a page makes a request every few seconds at most.
    s.set_keep_alive_max_count(1);
    s.set_keep_alive_timeout(limits_.idle_s);
    s.set_read_timeout(limits_.io_timeout_s, 0);
    s.set_write_timeout(limits_.io_timeout_s, 0);
    s.set_payload_max_length(8192);  // nothing here takes a body

    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!host_allowed(req)) {
            res.status = 403;
            res.set_content("this status page answers to localhost and loopback addresses only\n",
                            "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorized(req)) {
            ++unauthorized_;
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer realm=\"qm900-gateway\"");
            res.set_content("a token is needed: Authorization: Bearer <token>\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("read-only: GET and HEAD only\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.has_header("Content-Security-Policy"))
            res.set_header("Content-Security-Policy", kStrictCsp);
    });
    s.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"}});
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n",
                            "text/plain; charset=utf-8");
    });
    s.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            if (ep)
                std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        spdlog::warn("http: {} {} failed: {}", req.method, printable(req.path), what);
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    });
    s.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        spdlog::debug("http: {} {} {} -> {}", req.remote_addr, req.method, printable(req.path), res.status);
    });

    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy", status_page_csp());
        res.set_content(status_page_html(), "text/html; charset=utf-8");
    });
    s.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(api_status_json(status_(), stats(), now_us()), "application/json");
    });
    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(metrics_text(status_(), stats()), "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/events", [this](const httplib::Request &req, httplib::Response &res) { serve_events(req, res); });

    errno = 0;
    bool bound;
    if (config_.port == 0) {
        port_ = s.bind_to_any_port(config_.host);
        bound = port_ > 0;
    } else {
        port_ = config_.port;
        bound = s.bind_to_port(config_.host, config_.port);
    }
    if (!bound) {
        const int err = errno;
        server_.reset();
        throw std::runtime_error("cannot listen on " + config_.listen() +
                                 (err ? std::string(": ") + std::strerror(err) : std::string()));
    }
    thread_ = std::thread([this, running] {
        server_->listen_after_bind();
        try {
            running->set_value();  // it ended before it accepted: start() must not wait on
        } catch (const std::future_error &) {
        }
    });
    accepted.wait();
}

void StatusServer::stop()
{
    if (!server_)
        return;
    {
        std::lock_guard<std::mutex> lock(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    feed_.close();  // wakes the live feeds, which end their streams
    server_->stop();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

} // namespace qm900::gateway
