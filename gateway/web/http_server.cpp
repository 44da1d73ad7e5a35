// The web face (see http_server.h): its routes, the token and Host rules,
// and the live feeds, on the server of http_transport.h.
#include "http_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "model/clock.h"

namespace qm900::gateway {

namespace {

std::array<unsigned char, 32> sha256(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t a = text.find(open);
  const size_t b = a == std::string::npos ? a : text.find(close, a + open.size());
  if (b == std::string::npos) return {};
  return text.substr(a + open.size(), b - a - open.size());
}

constexpr const char* kStrictCsp = "default-src 'none'; frame-ancestors 'none'";

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
  const auto da = sha256(a);
  const auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

const std::string& status_page_csp() {
  static const std::string csp = [] {
    const std::string& page = status_page_html();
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
struct StatusServer::LiveFeed : HttpStream {
  StatusServer& server;
  uint64_t next = 1;
  bool first = true;
  int64_t status_due_ms = 0;

  explicit LiveFeed(StatusServer& s) : server(s) {}
  ~LiveFeed() override { --server.live_clients_; }

  // Whatever is due. The server asks again batch_ms later, so a feed
  // writes a few dozen times a second however busy the site is, instead
  // of once per event, and costs the event path nothing: the events are
  // taken from the ring, no one is woken for them.
  bool pull(int64_t now_ms, std::string& out, int64_t& next_ms) override {
    if (first) {
      out = "retry: 3000\n\n";
      first = false;
    }
    if (now_ms >= status_due_ms) {
      out += "event: status\ndata: " + server.live_status() + "\n\n";
      status_due_ms = now_ms + server.limits_.status_period_ms;
    }
    const EventFeed::Batch b = server.feed_.read(next, 256, std::chrono::milliseconds(0));
    if (b.skipped) {
      server.live_dropped_ += b.skipped;
      out += "event: dropped\ndata: {\"dropped\":" + std::to_string(b.skipped) + "}\n\n";
    }
    uint64_t seq = b.first;
    for (const auto& item : b.items) {
      out += "id: " + std::to_string(seq++) + "\ndata: ";
      out += *item;
      out += "\n\n";
    }
    next = b.next;
    next_ms = std::min<int64_t>(status_due_ms, now_ms + std::max(server.limits_.batch_ms, 1u));
    return !b.closed;
  }
};

StatusServer::StatusServer(const HttpConfig& config, StatusFn status, EventFeed& feed)
    : StatusServer(config, std::move(status), feed, Limits()) {}

StatusServer::StatusServer(const HttpConfig& config, StatusFn status, EventFeed& feed, Limits limits)
    : config_(config), limits_(limits), status_(std::move(status)), feed_(feed) {
  set_token(config.token);
}

StatusServer::~StatusServer() { stop(); }

void StatusServer::set_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(token_mu_);
  token_required_ = !token.empty();
  token_digest_ = sha256(token);
}

HttpStats StatusServer::stats() const {
  HttpStats s;
  s.live_clients = live_clients_;
  s.live_clients_max = limits_.live_clients;
  s.live_dropped = live_dropped_;
  s.live_refused = live_refused_;
  s.unauthorized = unauthorized_;
  s.connections_max = config_.max_connections;
  if (server_) {
    const HttpServer::Stats t = server_->stats();
    s.connections = t.connections;
    s.connections_refused = t.refused;
    s.requests_rejected = t.rejected;
  }
  return s;
}

std::string StatusServer::address() const {
  HttpConfig c = config_;
  c.port = port_;
  return c.listen();
}

// On a loopback listener only loopback names are accepted in Host: a web page
// elsewhere that makes its own name resolve to 127.0.0.1 (DNS rebinding)
// cannot read the feed through the operator's browser.
bool StatusServer::host_allowed(const HttpRequest& req) const {
  const std::string* field = req.header("host");
  if (!config_.loopback() || !field || field->empty())  // no name: no browser sends that
    return true;
  std::string host = *field;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return iequals(host, "localhost") || loopback_address(host);
}

bool StatusServer::authorized(const HttpRequest& req) const {
  std::array<unsigned char, 32> want;
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    if (!token_required_) return true;
    want = token_digest_;
  }
  const std::string* field = req.header("authorization");
  if (!field || req.count("authorization") != 1) return false;
  const std::string& value = *field;
  if (value.size() < 7 || !iequals(std::string_view(value).substr(0, 6), "Bearer") || value[6] != ' ')
    return false;
  size_t start = 7;
  while (start < value.size() && value[start] == ' ') ++start;
  size_t end = value.size();
  while (end > start && value[end - 1] == ' ') --end;
  const auto got = sha256(value.substr(start, end - start));
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string StatusServer::live_status() {
  std::lock_guard<std::mutex> lock(live_status_mu_);
  const int64_t now = now_us();
  if (live_status_json_.empty() ||
      now - live_status_at_us_ >= static_cast<int64_t>(limits_.status_period_ms) * 500) {
    live_status_json_ = api_status_json(status_(), stats(), now);
    live_status_at_us_ = now;
  }
  return live_status_json_;
}

namespace {

HttpResponse text_answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

HttpResponse StatusServer::serve_events(const HttpRequest& req) {
  HttpResponse r;
  // Proxies in between (nginx) must pass the stream on as it comes.
  r.headers = {{"Content-Type", "text/event-stream"}, {"X-Accel-Buffering", "no"}};
  if (req.method == "HEAD") return r;
  unsigned n = live_clients_.load();
  do {
    if (n >= limits_.live_clients) {
      ++live_refused_;
      HttpResponse busy =
          text_answer(503, "too many live feeds are open (" + std::to_string(limits_.live_clients) +
                               "); the status page polls meanwhile\n");
      busy.headers.emplace_back("Retry-After", "10");
      return busy;
    }
  } while (!live_clients_.compare_exchange_weak(n, n + 1));
  auto live = std::make_shared<LiveFeed>(*this);

  // A reconnecting browser says where it was; a new one gets the latest few.
  const uint64_t next = feed_.next();
  live->next = next > limits_.backlog ? next - limits_.backlog : 1;
  const std::string* last = req.header("last-event-id");
  if (last && !last->empty() && last->size() <= 19 &&
      last->find_first_not_of("0123456789") == std::string::npos)
    live->next = std::stoull(*last) + 1;
  r.stream = std::move(live);
  return r;
}

// Host first, then the token, then the method: nothing is rendered, and no
// feed opened, for a request that fails one of them.
HttpResponse StatusServer::handle(const HttpRequest& req) {
  if (!host_allowed(req))
    return text_answer(403, "this status page answers to localhost and loopback addresses only\n");
  if (!authorized(req)) {
    ++unauthorized_;
    HttpResponse r = text_answer(401, "a token is needed: Authorization: Bearer <token>\n");
    r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"qm900-gateway\"");
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse r = text_answer(405, "read-only: GET and HEAD only\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  HttpResponse r;
  if (req.path == "/") {
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", status_page_csp()}};
    r.body = status_page_html();
  } else if (req.path == "/api/status") {
    r.headers = {{"Content-Type", "application/json"}};
    r.body = api_status_json(status_(), stats(), now_us(), present_);
  } else if (req.path == "/metrics") {
    r.headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    r.body = metrics_text(status_(), stats());
  } else if (req.path == "/events") {
    r = serve_events(req);
  } else {
    r = text_answer(404, "404 Not Found\n");
  }
  return r;
}

void StatusServer::start() {
  if (server_) return;
  HttpServer::Limits l;
  l.connections = config_.max_connections;
  l.idle_ms = limits_.idle_s * 1000;
  l.header_ms = limits_.header_s * 1000;
  l.write_stall_ms = limits_.io_timeout_s * 1000;
  // Set before its thread starts: the routes read its counters from there.
  server_ = std::make_unique<HttpServer>(l,
                                         HttpHeaders{{"Cache-Control", "no-store"},
                                                     {"X-Content-Type-Options", "nosniff"},
                                                     {"Referrer-Policy", "no-referrer"},
                                                     {"X-Frame-Options", "DENY"},
                                                     {"Content-Security-Policy", kStrictCsp}},
                                         [this](const HttpRequest& req) { return handle(req); });
  try {
    server_->start(config_.host, config_.port);
  } catch (const std::exception& e) {
    server_.reset();
    throw std::runtime_error("cannot listen on " + config_.listen() + ": " + e.what());
  }
  port_ = server_->port();
}

void StatusServer::stop() {
  if (!server_) return;
  server_->stop();  // the live feeds end with their connections
  server_.reset();
}

}  // namespace qm900::gateway
