// The EPCIS sink: a reader of the spool of its own (model/spooled.h, its
// own acknowledged position), which turns the events the [epcis] section
// selects into ObjectEvents (epcis.h) and delivers them in EPCISDocuments of
// up to batch_events, or what batch_ms gathered, one document at a time and
// in order.
//
// What each answer means:
// - 2xx: delivered. 409 (the server holds an event of it already): for a
//   single event, delivered; a batch is sent again one event a document, so
//   that the events the server does not hold yet still go.
// - 401, 403, 404, 407, 408, 429 say nothing of the document (a token, a
//   URL, a proxy, the server's load): retried like 5xx.
// - Any other 4xx refuses the document: a batch is sent again one event a
//   document, and a single event the server refuses is set aside in the
//   dead-letter file with the answer (logged, counted). Should the file not
//   take it, the event waits and is tried again.
// - 5xx, no answer, an answer that is not HTTP: tried again, the same
//   document, after a back-off that doubles from retry_min_ms to retry_max_ms.
// An event is acknowledged to the spool only once delivered or set aside, so
// a crash re-sends at most what was in flight, with the same eventIDs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "epcis.h"
#include "model/spooled.h"
#include "model/status.h"
#include "mqtt_config.h"

namespace qm900::gateway {

// Where documents go: the capture server (http_delivery) or a fake.
class EpcisDelivery {
 public:
  struct Result {
    int status = 0;      // HTTP status; 0: none (error says why)
    std::string answer;  // the start of the answer's body
    std::string error;
  };
  virtual ~EpcisDelivery() = default;
  virtual Result send(const std::string& document) = 0;
  // Makes a send() in progress (or the next) give up at once; for stop().
  virtual void cancel() = 0;
  virtual std::string target() const = 0;  // for logs and the status: no secret in it
};

struct EpcisTransport {
  std::string capture_url;  // the capture interface's base; documents go to <base>/capture
  std::string ca_file;      // "": the system's CA store
  std::string token;        // bearer token, "" none: sent, never logged
  uint32_t timeout_ms = 30000;
};
// Throws std::runtime_error for a URL it cannot use or TLS it cannot set up.
std::unique_ptr<EpcisDelivery> http_delivery(const EpcisTransport& transport);
// Each document as one QoS 1 message on `topic` (qm900/<site>/epcis), on a
// connection of its own to the broker of [mqtt]: delivered with its PUBACK,
// tried again without one within `timeout_ms`.
std::unique_ptr<EpcisDelivery> mqtt_delivery(const MqttConfig& mqtt, const std::string& topic,
                                             uint32_t timeout_ms);

class EpcisSink {
 public:
  struct Options {
    EpcisSelection selection;
    uint32_t batch_events = 100;
    uint32_t batch_ms = 1000;
    uint32_t retry_min_ms = 500;
    uint32_t retry_max_ms = 30000;
  };
  // One line of the dead-letter file; false: not written (the event waits).
  using DeadLetter = std::function<bool(const std::string& line)>;

  EpcisSink(Options options, SpooledEvents& events, EpcisDelivery& delivery, RawUri raw_uri,
            DeadLetter dead_letter);
  ~EpcisSink();
  EpcisSink(const EpcisSink&) = delete;
  EpcisSink& operator=(const EpcisSink&) = delete;

  void start();
  void notify();  // the spool has new events
  // Ends a delivery in progress (its events wait in the spool) and the thread.
  void stop();
  EpcisStatus status() const;

 private:
  struct Item {
    uint64_t seq;
    nlohmann::ordered_json event;
  };
  void run();
  // Delivers `items` as one document, and one by one when the server
  // refuses it as a whole; false: stopped before it was done.
  bool deliver(const std::vector<Item>& items, bool split);
  // Waits the back-off's next step (with jitter); false: stopped meanwhile.
  bool wait_back_off(Backoff<uint32_t>& backoff);
  void note_failure(const std::string& why, size_t events);
  void note_success();

  const Options options_;
  SpooledEvents& events_;
  EpcisDelivery& delivery_;
  const RawUri raw_uri_;
  const DeadLetter dead_letter_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool data_ = true;
  bool stop_ = false;
  EpcisStatus status_;
};

}  // namespace qm900::gateway
