// [mqtt] as the configuration gives it: the broker, its credentials and TLS
// files, the spool's limits and the layout of the topics. config.h reads it;
// the sink and the gateway's wiring take it from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One node of the broker: a broker alone, or a node of a cluster.
struct BrokerNode {
  std::string url;  // as written
  std::string host;
  int port = 1883;
};

struct MqttConfig {
  std::string url;  // the first node's, as written
  std::string host;
  int port = 1883;
  bool tls = false;  // every node's: the TLS settings are the client's, not a node's
  // Every node in the order written (`urls`, or the one `url`); empty: the
  // one of url, host and port.
  std::vector<BrokerNode> nodes;
  // The node tried first, an index into `nodes`: the gateway picks it at
  // random, so that gateways that lose the same node do not all move on to
  // the same next one.
  size_t first_node = 0;
  TlsFiles tls_files;
  std::string client_id;
  std::string user;
  std::string password;  // the secret itself: never logged or written anywhere
  int keepalive_s = 30;
  // MQTT 3.1.1 (4) or 5. With 5: user properties and a content type on
  // every event, reason codes in the broker's PUBACKs (a refusal sets the
  // event aside in the dead-letter file), the expiries below.
  int protocol = 4;
  uint32_t session_expiry_s = 0;  // 5 only: how long the broker keeps the session after a loss
  uint32_t message_expiry_s =
      0;  // 5 only: an event not delivered within this is dropped by the broker; 0 never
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
