// The gateway's read-only web face: the status page (/), its live feed
// (/events, Server-Sent Events), the status as JSON (/api/status) and
// Prometheus metrics (/metrics), on the small server of http_transport.h.
// GET and HEAD only; nothing here changes a reader or the gateway. The Host
// rule and the token are checked before anything is rendered or streamed.
//
// The event path never waits for it: events reach the live feeds through an
// EventFeed, which the server's one thread reads every batch_ms while a feed
// is open; a feed that cannot keep up skips events (counted) instead of
// holding anything.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "feed.h"
#include "http_config.h"
#include "http_transport.h"
#include "model/status.h"
#include "status_render.h"

namespace qm900::gateway {

class StatusServer {
 public:
  using StatusFn = std::function<GatewayStatus()>;

  struct Limits {
    unsigned live_clients = 8;         // live feeds at once; more get 503
    unsigned status_period_ms = 1000;  // a live feed's status update
    unsigned batch_ms = 50;            // events gathered before a live feed writes
    unsigned backlog = 50;             // events a new live feed starts with
    unsigned idle_s = 2;               // a connection that sends no request is closed after this
    unsigned header_s = 10;            // the whole request header must come within this
    unsigned io_timeout_s = 5;         // a peer that takes nothing of its answer is dropped
  };

  // `status` and `feed` outlive the server.
  StatusServer(const HttpConfig& config, StatusFn status, EventFeed& feed);
  StatusServer(const HttpConfig& config, StatusFn status, EventFeed& feed, Limits limits);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds (port 0: any free port) and serves from a thread of its own.
  // Throws std::runtime_error when it cannot listen.
  void start();
  // Ends the live feeds, stops accepting and waits for the server's thread.
  void stop();

  // Where it listens once started: "127.0.0.1:8900", "[::1]:8900".
  std::string address() const;
  int port() const { return port_; }

  // A new token (a reload); empty: none required.
  void set_token(const std::string& token);
  // Where /api/status takes each reader's present field from; set before start().
  void set_present(PresentFn present) { present_ = std::move(present); }

  HttpStats stats() const;

 private:
  struct LiveFeed;

  HttpResponse handle(const HttpRequest& req);
  bool host_allowed(const HttpRequest& req) const;
  bool authorized(const HttpRequest& req) const;
  HttpResponse serve_events(const HttpRequest& req);
  std::string live_status();

  const HttpConfig config_;
  const Limits limits_;
  const StatusFn status_;
  PresentFn present_;
  EventFeed& feed_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;

  mutable std::mutex token_mu_;
  bool token_required_ = false;
  std::array<unsigned char, 32> token_digest_{};  // SHA-256 of the token

  // One status snapshot shared by the live feeds, at most one period old.
  std::mutex live_status_mu_;
  std::string live_status_json_;
  int64_t live_status_at_us_ = 0;

  std::atomic<unsigned> live_clients_{0};
  std::atomic<uint64_t> live_dropped_{0};
  std::atomic<uint64_t> live_refused_{0};
  std::atomic<uint64_t> unauthorized_{0};
};

// Equal contents, in a time that depends on neither content (both are hashed
// first, the digests compared without an early exit).
bool same_secret(const std::string& a, const std::string& b);

// The status page itself and the Content-Security-Policy that allows exactly
// its inline script and style.
const std::string& status_page_html();
const std::string& status_page_csp();

}  // namespace qm900::gateway
