// The retained messages the gateway publishes on its events' connection,
// between the events: each reader's present field and, with [homeassistant]
// discovery, its discovery configs; and the empty messages that clear the
// retained topics of a reader taken out of the configuration (its status
// included) once the broker has them.
//
// Order, which a consumer relies on: a present is made on the publishing
// thread, between two events it hands to the connection, and its id is that
// of the last event handed before it (after a reconnection, of the last one
// the broker acknowledged): every event up to that id is on the wire before
// it and in it, every later one comes after it. Being a snapshot of the
// gateway's field, it may already reflect some events after its id (those
// waiting in the spool); each event carries its tag's whole state, so
// applying them again in order ends in the same field. The broker takes one
// connection's messages in order, so a present it delivers to a subscriber
// live, rather than as the retained copy, reflects every event it had
// delivered before the subscription.
//
// Which topics stand at the broker is kept in the spool directory
// (retained.json): a topic is written there before it is first published,
// and leaves it once its clearing is acknowledged. What the file lists and
// the configuration no longer makes (a reader removed while the gateway or
// the broker was down, another site name, discovery turned off) is cleared
// at the next start.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm900::gateway {

struct RetainedMessage {
  std::string topic;
  std::string payload;  // empty: clears the topic
  uint64_t token = 0;   // for acked()
};

// Who a reader is, for its discovery configs.
struct ReaderIdentity {
  std::string device;    // the handle URI of the configuration
  std::string firmware;  // "1.5"; "" not known yet
  int32_t address = -1;  // -1 not known yet
  bool operator==(const ReaderIdentity& o) const {
    return device == o.device && firmware == o.firmware && address == o.address;
  }
};

class Retained {
 public:
  struct Makers {
    // The reader's present now, with the id of sequence `seq`; runs on
    // the publishing thread.
    std::function<std::string(const std::string& reader, uint64_t seq)> present;
    // The reader's discovery configs (topic, payload); none when discovery is off.
    std::function<std::vector<std::pair<std::string, std::string>>(const std::string& reader,
                                                                   const ReaderIdentity& identity)>
        configs;
    // Its status and present topics, in this order.
    std::function<std::vector<std::string>(const std::string& reader)> topics;
    // Replaces retained.json; false when it could not be written.
    std::function<bool(const std::string& json)> store;
    // Something new is due: the publishing thread should look.
    std::function<void()> wake;
  };

  Retained(uint32_t present_ms, Makers makers);

  // retained.json as the gateway last wrote it (nullopt: none). Every
  // topic is checked: one the gateway cannot have made is skipped.
  void load(const std::optional<std::string>& text);
  // The readers of the configuration have been added: what stood and is
  // not theirs is cleared from now on (before, nothing goes out).
  void settle();

  // A reader now watched: its present goes out at once, its configs too;
  // a clearing of its topics not yet sent is called off.
  void add_reader(const std::string& reader, const ReaderIdentity& identity);
  // Taken out of the configuration: its topics are cleared.
  void remove_reader(const std::string& reader);
  // Its field or its last event changed: a present within present_ms.
  void field_changed(const std::string& reader);
  void identity_changed(const std::string& reader, const ReaderIdentity& identity);
  // Every present that changed goes out now, whatever present_ms says
  // (the gateway stops).
  void flush();

  // On the publishing thread: the messages due at `now_us`, to be
  // published in this order before the next event; `seq` the last event
  // handed to the connection. `all`: a new connection, everything goes
  // out again. *next_us: when more will be due (INT64_MAX: when
  // something changes).
  std::vector<RetainedMessage> due(bool all, int64_t now_us, uint64_t seq, int64_t* next_us);
  void acked(uint64_t token);
  // A connection ended: what was not acknowledged goes again with the next.
  void lost_connection();
  // Nothing is due at `now_us` (a present waiting for present_ms is not
  // yet; flush() makes it so) and all that went out is acknowledged.
  bool idle(int64_t now_us) const;

  std::vector<std::string> standing() const;  // for the tests

  // retained.json from a set of topics, and back (false: not ours).
  static std::string to_json(const std::set<std::string>& topics);
  static bool from_json(const std::string& text, std::set<std::string>& topics, std::string& why);
  // A topic the gateway can have made: qm900/<name>/<name>/status|present,
  // or a discovery config <prefix>/<component>/<id>/<id>/config.
  static bool plausible_topic(const std::string& topic);

 private:
  struct Reader {
    ReaderIdentity identity;
    std::vector<std::string> topics;  // status, present, configs
    bool present_due = true;
    int64_t present_sent_us = INT64_MIN / 2;  // never: the first is due at once
    bool configs_due = true;
  };
  void claim_locked(const std::vector<std::string>& topics);
  void store_locked();

  const uint32_t present_ms_;
  const Makers makers_;
  mutable std::mutex mu_;
  std::map<std::string, Reader> readers_;
  std::set<std::string> standing_;        // as retained.json has it
  std::map<std::string, bool> clears_;    // topic -> sent on this connection
  std::map<uint64_t, std::string> sent_;  // token -> topic, not yet acknowledged
  uint64_t next_token_ = 1;
  bool settled_ = false;
  bool flush_ = false;
};

}  // namespace qm900::gateway
