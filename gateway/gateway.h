// The gateway: one watch per configured reader, every event spooled and
// published, the watch state kept beside the spool, one status link per
// reader. status() is the snapshot a status page or metrics read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "model/event.h"
#include "model/status.h"
#include "sink/epcis_sink.h"
#include "sink/publisher.h"
#include "sink/retained.h"
#include "sink/status_link.h"
#include "source/event_source.h"
#include "source/portal.h"
#include "store/spool.h"
#include "store/state.h"
#include "web/feed.h"

namespace qm900::gateway {

class Gateway {
 public:
  // Opens the spool and rebuilds the watch state; nothing runs yet.
  // Throws std::runtime_error (SpoolError) when the spool cannot be used.
  Gateway(const GatewayConfig& config, EventSourceFactory factory);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void start();
  // A new reader list: readers that stay as they were keep running
  // untouched; removed ones stop and their tags depart (reason removed);
  // changed ones restart with their tags carried over (no departure, no
  // second arrival). Other sections need a restart of the gateway.
  void reload(const GatewayConfig& config);
  // Stops every watch, marks the readers offline, publishes what it can
  // within `drain`, and saves the state. Tags in the field stay in the
  // state for the next start, as after a crash; a reader with
  // depart_on_stop departs them instead (reason stop).
  void stop(std::chrono::milliseconds drain = std::chrono::seconds(5));

  // Waits until the broker has acknowledged every spooled event (true), the
  // broker is away or `wait` passes (false).
  bool drain(std::chrono::milliseconds wait) { return publisher_->drain(wait); }

  GatewayStatus status() const;
  // A reader's present field now (present_json), as of the last event spooled.
  std::string present_now(const std::string& reader) const;
  uint64_t instance() const { return spool_->instance(); }

  // Every event spooled for publication, as its JSON, when [http] is
  // configured: what the status page's live feed shows.
  EventFeed& feed() { return feed_; }

 private:
  struct Runner;
  struct PortalRun;

  void recover_state();
  SourceOptions source_options(const ReaderConfig& rc) const;
  void start_reader(const ReaderConfig& rc);
  void stop_reader(Runner& runner, DepartReason reason);
  void on_event(Runner& runner, const WatchEvent& event);
  // Spools `event` of `reader` on its topic when `publish`, and folds it
  // into the state either way (unless the spool could not keep it).
  void record(const std::string& reader, const WatchEvent& event, bool publish,
              const PortalRun* portal = nullptr);
  // A tag event of a portal's reader, and the passes it (or the clock) completes.
  void to_portal(const std::string& reader, const WatchEvent& event);
  void expire_portals();
  uint32_t tags_in_field(const std::string& reader) const;
  std::string present_of(const std::string& reader, uint64_t seq);
  // Hands the reader's status to its link: at once, or when it changed
  // and present_ms have passed since the last.
  void update_status(Runner& runner, bool at_once);
  void upkeep();
  void save_state(bool force);
  void write_state_locked_pipe();
  void track_durable_locked_pipe(bool held);

  GatewayConfig config_;
  const EventSourceFactory factory_;
  const int64_t started_us_;
  std::unique_ptr<Spool> spool_;
  RetryGroup retry_group_;  // the publisher's and the status links' connection
  std::unique_ptr<Retained> retained_;
  std::unique_ptr<StatusLinks> status_links_;
  std::unique_ptr<Publisher> publisher_;
  // [epcis]: its delivery and the sink over the spool's reader "epcis".
  std::unique_ptr<EpcisDelivery> epcis_delivery_;
  std::unique_ptr<EpcisSink> epcis_;
  // [[portal]]s, fixed for the gateway's run, and the side each reader is.
  std::vector<std::unique_ptr<PortalRun>> portals_;
  std::map<std::string, std::pair<PortalRun*, PortalSide>> portal_sides_;
  EventFeed feed_;
  const bool feed_enabled_;

  // One order for the spool and the field state: an event's sequence
  // number and its effect on the state are taken together.
  mutable std::mutex pipe_mu_;
  FieldState state_;
  std::map<std::string, Location> locations_;  // by reader, as the configuration resolved them
  // While events wait in memory (the disk takes none), the state of the
  // events on disk: what is saved, so that after a crash the state matches
  // what survived. Events reach it as they reach the disk.
  std::optional<FieldState> durable_state_;
  std::vector<std::string> removed_while_stopped_;  // in the state, not in the file: depart at start()

  // state.json writers (upkeep, and the spool making room); never taken
  // before pipe_mu_.
  std::mutex state_file_mu_;
  uint64_t state_written_seq_ = 0;  // the saved state covers the spool up to here

  mutable std::mutex readers_mu_;
  std::map<std::string, std::unique_ptr<Runner>> readers_;

  std::thread upkeep_;
  std::mutex upkeep_mu_;
  std::condition_variable upkeep_cv_;
  bool wake_ = false;  // the disk became full: upkeep at once
  bool stopping_ = false;
  bool started_ = false;
};

}  // namespace qm900::gateway
