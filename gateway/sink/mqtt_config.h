// [mqtt] as the configuration gives it: the broker, its credentials and TLS
// files, the spool's limits and the layout of the topics. config.h reads it;
// the sink and the gateway's wiring take it from there.
#pragma once

#include <cstdint>
#include <string>

namespace qm900::gateway {

struct TlsFiles {
  std::string ca_file;
  std::string ca_path;
  std::string cert_file;
  std::string key_file;
};

// Where events go: qm900/S/R/events for every kind (single), or
// qm900/S/R/events/<arrive|depart|seen|stats|reader> (per-kind).
enum class TopicLayout { single, per_kind };

struct MqttConfig {
  std::string url;  // as written
  std::string host;
  int port = 1883;
  bool tls = false;
  TlsFiles tls_files;
  std::string client_id;
  std::string user;
  std::string password;  // the secret itself: never logged or written anywhere
  int keepalive_s = 30;
  unsigned reconnect_max_s = 10;
  unsigned inflight = 32;  // QoS 1 messages on their way at once
  std::string spool;       // directory of the spool and the watch state
  uint64_t spool_limit = 64ull << 20;
  uint64_t memory_limit = 16ull << 20;  // events held in memory while the disk takes none
  uint32_t sync_ms = 1000;              // 0: every event reaches the disk before the next
  TopicLayout topic_layout = TopicLayout::single;
  uint32_t present_ms = 1000;     // qm900/S/R/present at most this often
  uint32_t present_limit = 1000;  // tags listed in one present message
};

}  // namespace qm900::gateway
