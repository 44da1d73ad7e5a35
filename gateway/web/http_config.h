// [http] as the configuration gives it: where the status page listens, its
// token and its connection limit. config.h reads it; the web face serves by it.
#pragma once

#include <string>
#include <string_view>

namespace qm900::gateway {

// [http]: the read-only status page, its JSON and its metrics.
struct HttpConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";  // as written; an IPv6 address without its brackets
  int port = 8900;                 // 0: any free port (the bound one is logged)
  std::string token_file;
  std::string token;              // the secret itself: never logged or written anywhere
  unsigned max_connections = 64;  // at once; the rest of the process's descriptors stay free

  std::string listen() const;  // "HOST:PORT", "[::1]:PORT"
  bool loopback() const;       // host is 127.0.0.0/8, ::1 or localhost
  bool same_listener(const HttpConfig& o) const {
    return enabled == o.enabled && host == o.host && port == o.port && max_connections == o.max_connections;
  }
};

// A loopback address: 127.0.0.0/8 or ::1 (a name is not looked up).
bool loopback_address(const std::string& host);

}  // namespace qm900::gateway
