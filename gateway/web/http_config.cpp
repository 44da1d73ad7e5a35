// The [http] listener's address rules (see http_config.h).
#include "http_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qm900::gateway {

std::string HttpConfig::listen() const {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

bool HttpConfig::loopback() const { return host == "localhost" || loopback_address(host); }

bool loopback_address(const std::string& host) {
  if (host == "::1") return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace qm900::gateway
