// The gateway (see gateway.h): readers in, spool and MQTT out.
#include "gateway.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

#include "model/clock.h"
#include "sink/event_json.h"
#include "tag_data.h"
#include "sink/homeassistant.h"
#include "sink/status_link.h"
#include "sink/topics.h"
#include "store/fileio.h"

namespace qm900::gateway {

namespace {
// The gateway's own record of the field is refreshed this often (the
// engine's seen events), so that a tag that leaves while the gateway is down
// departs with a last-seen time at most this old.
constexpr uint32_t kRefreshMs = 1000;
// Period of the engine's statistics, for the status snapshot.
constexpr uint32_t kStatsMs = 1000;
// Largest state.json read back: a tag takes at most about 300 bytes of it,
// so this holds 200,000 tags of the longest EPC in the fields at once. A
// larger file is not one the gateway wrote, and is not read into memory.
constexpr size_t kMaxStateBytes = 64u << 20;
// Upkeep's period while the disk takes no events: space is looked for often.
constexpr uint32_t kFullUpkeepMs = 250;
// Largest retained.json read back: a reader takes about 300 bytes of it.
constexpr size_t kMaxRetainedBytes = 4u << 20;

bool same_nodes(const std::vector<BrokerNode>& a, const std::vector<BrokerNode>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const BrokerNode& x, const BrokerNode& y) { return x.url == y.url; });
}

}  // namespace

struct Gateway::PortalRun {
  PortalConfig config;
  std::mutex mu;  // the portal's state: both readers' event threads and the upkeep
  Portal portal;
  PortalRun(const PortalConfig& c) : config(c), portal(Portal::Options{c.window_ms, c.unknown, 100000}) {}
};

struct Gateway::Runner {
  ReaderConfig config;
  std::unique_ptr<EventSource> source;
  int64_t status_sent_us = 0;  // when the link was last handed a status (the event thread's)

  std::mutex mu;  // what follows
  ReaderStatus status;
  std::unordered_map<std::string, int64_t> seen_published;  // tag -> time of its last published seen
  int64_t stats_published_us = 0;
  bool hold_over_logged = false;  // this outage's held tags departing has been logged
};

Gateway::Gateway(const GatewayConfig& config, EventSourceFactory factory)
    : config_(config),
      factory_(std::move(factory)),
      started_us_(now_us()),
      feed_enabled_(config.http.enabled) {
  Spool::Options so;
  so.dir = config_.mqtt.spool;
  so.limit = config_.mqtt.spool_limit;
  so.sync_ms = config_.mqtt.sync_ms;
  so.memory_limit = config_.mqtt.memory_limit;
  if (config_.epcis.enabled) so.readers = {"epcis"};
  spool_ = std::make_unique<Spool>(so);
  for (const ReaderConfig& rc : config_.readers) locations_[rc.name] = rc.location;
  for (const PortalConfig& pc : config_.portals) {
    portals_.push_back(std::make_unique<PortalRun>(pc));
    portal_sides_[pc.outer] = {portals_.back().get(), PortalSide::outer};
    portal_sides_[pc.inner] = {portals_.back().get(), PortalSide::inner};
  }
  if (config_.epcis.enabled) {
    const EpcisConfig& ec = config_.epcis;
    if (!ec.capture_url.empty())
      epcis_delivery_ = http_delivery({ec.capture_url, ec.ca_file, ec.token, ec.timeout_ms});
    else
      epcis_delivery_ = mqtt_delivery(config_.mqtt, "qm900/" + config_.site + "/epcis", ec.timeout_ms);
    EpcisSink::Options eo;
    eo.selection.arrive = ec.arrive;
    eo.selection.depart = ec.depart;
    eo.selection.pass = ec.pass;
    eo.selection.include_raw = ec.include_raw;
    eo.selection.time_zone_offset = ec.time_zone_offset;
    eo.batch_events = ec.batch_events;
    eo.batch_ms = ec.batch_ms;
    eo.retry_max_ms = ec.retry_max_ms;
    if (epcis_delivery_)
      epcis_ =
          std::make_unique<EpcisSink>(eo, spool_->reader("epcis"), *epcis_delivery_, raw_epc_uri,
                                      [this, limit = ec.dead_letter_limit](const std::string& line) {
                                        return spool_->append_file("epcis-dead-letter.jsonl", line, limit);
                                      });
  }
  // Called inside append() or flush(), with pipe_mu_ held: the oldest
  // segment is about to go, so the state must first cover it.
  spool_->set_before_drop([this] { write_state_locked_pipe(); });
  // The same: an event that waited in memory is on the disk now.
  spool_->set_on_stored([this](const SpoolRecord& rec) {
    if (!durable_state_) return;
    if (auto ev = parse_event_json(rec.payload)) durable_state_->apply(ev->reader, ev->event);
    durable_state_->set_seq(rec.seq);
  });
  spool_->set_on_full([this] {
    std::lock_guard<std::mutex> lock(upkeep_mu_);
    wake_ = true;
    upkeep_cv_.notify_all();
  });
  recover_state();

  Retained::Makers makers;
  makers.present = [this](const std::string& reader, uint64_t seq) { return present_of(reader, seq); };
  if (config_.homeassistant.discovery)
    makers.configs = [this](const std::string& reader, const ReaderIdentity& identity) {
      return discovery_configs(config_.homeassistant.prefix, config_.site, reader, identity);
    };
  makers.topics = [this](const std::string& reader) {
    return std::vector<std::string>{status_topic(config_.site, reader), present_topic(config_.site, reader)};
  };
  makers.store = [this](const std::string& json) { return spool_->write_file("retained.json", json); };
  makers.wake = [this] {
    if (publisher_) publisher_->notify();
  };
  retained_ = std::make_unique<Retained>(config_.mqtt.present_ms, std::move(makers));
  try {
    retained_->load(spool_->read_file("retained.json", kMaxRetainedBytes));
  } catch (const FileRefused& e) {
    spdlog::error("{}: the retained topics of readers removed meanwhile are not cleared", e.what());
  }
  // A per-gateway random start among a cluster's nodes: gateways that lose
  // the same node spread over the others instead of all taking the next.
  if (config_.mqtt.nodes.size() > 1)
    config_.mqtt.first_node = std::random_device{}() % config_.mqtt.nodes.size();
  status_links_ =
      std::make_unique<StatusLinks>(config_.mqtt, config_.site, hex16(spool_->instance()), retry_group_);
  publisher_ = std::make_unique<Publisher>(config_.mqtt, *spool_, retry_group_);
  publisher_->set_retained(retained_.get());
}

// On the publishing thread (retained.h): the field now, which holds every
// event up to `seq` (handed to the connection) and maybe a few after it.
std::string Gateway::present_of(const std::string& reader, uint64_t seq) {
  std::vector<Tag> tags;
  {
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    tags = state_.tags(reader);
  }
  return present_json(config_.site, reader, now_us(), event_id(spool_->instance(), seq), std::move(tags),
                      config_.mqtt.present_limit);
}

std::string Gateway::present_now(const std::string& reader) const {
  std::vector<Tag> tags;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    tags = state_.tags(reader);
    seq = state_.seq();
  }
  return present_json(config_.site, reader, now_us(), event_id(spool_->instance(), seq), std::move(tags),
                      config_.mqtt.present_limit);
}

Gateway::~Gateway() { stop(std::chrono::milliseconds(0)); }

void Gateway::recover_state() {
  const std::string path = spool_->dir() + "/state.json";
  std::optional<std::string> text;
  try {
    text = spool_->read_file("state.json", kMaxStateBytes);
  } catch (const FileRefused& e) {
    spdlog::error("watch state: {}; rebuilding it from the spool", e.what());
  }
  bool loaded = false;
  bool seq_known = true;
  if (text) {
    std::string why;
    if (auto st = FieldState::from_json(*text, why, &seq_known)) {
      state_ = std::move(*st);
      loaded = true;
    } else {
      spdlog::error("watch state {} is unreadable ({}); rebuilding it from the spool", path, why);
    }
  }
  // Its seq says which events of the spool it covers. One that cannot be
  // right is no reason to lose its tags: folding in every event of the
  // spool again gives the same field (the last event of each tag wins).
  const SpoolStats sp = spool_->stats();
  const uint64_t last_made = sp.next_seq - 1;
  if (loaded && !seq_known) {
    spdlog::warn(
        "watch state {}: its seq is no sequence number; its tags are kept and every event in "
        "the spool is folded in again",
        path);
    state_.reset_seq();
  } else if (loaded && state_.seq() > last_made) {
    spdlog::warn(
        "watch state {} says it covers the spool up to event {}, but none after {} was made: "
        "its tags are kept and every event in the spool is folded in again",
        path, state_.seq(), last_made);
    state_.reset_seq();
  } else if (loaded && sp.first_seq > state_.seq() + 1) {
    spdlog::warn(
        "watch state {} covers the spool up to event {}, but its oldest event is {}: the "
        "tags that the events between moved may be announced again",
        path, state_.seq(), sp.first_seq);
  }
  state_written_seq_ = state_.seq();
  uint64_t replayed = 0;
  spool_->for_each(state_.seq(), [&](const SpoolRecord& rec) {
    if (auto ev = parse_event_json(rec.payload)) {
      state_.apply(ev->reader, ev->event);
      ++replayed;
    }
    state_.set_seq(rec.seq);
  });
  if (replayed) spdlog::info("watch state: {} events after the last saved state folded in again", replayed);
  for (const std::string& name : state_.readers()) {
    const bool configured = std::any_of(config_.readers.begin(), config_.readers.end(),
                                        [&](const ReaderConfig& r) { return r.name == name; });
    if (!configured) removed_while_stopped_.push_back(name);  // its tags depart at start()
  }
}

SourceOptions Gateway::source_options(const ReaderConfig& rc) const {
  SourceOptions o;
  o.name = rc.name;
  o.device = rc.device;
  o.addresses = rc.addresses;
  o.interval_ms = rc.interval_ms;
  o.depart_ms = rc.depart_after_ms;
  o.filter = rc.filter;
  o.filter_mask = rc.filter_mask;
  o.min_level = rc.min_level;
  o.offline_hold_ms = rc.offline_hold_ms;
  // The engine's seen period serves both the published seen events and the
  // refresh of the state: a divisor of the published period, at most kRefreshMs.
  if (rc.seen_ms == 0 || rc.seen_ms <= kRefreshMs) {
    o.seen_ms = rc.seen_ms ? rc.seen_ms : kRefreshMs;
  } else {
    const uint32_t k = (rc.seen_ms + kRefreshMs - 1) / kRefreshMs;
    o.seen_ms = (rc.seen_ms + k - 1) / k;
  }
  o.stats_ms = kStatsMs;
  return o;
}

void Gateway::start() {
  const SpoolStats st = spool_->stats();
  std::string brokers;
  for (const BrokerNode& n : config_.mqtt.nodes) brokers += (brokers.empty() ? "" : ", ") + n.url;
  if (brokers.empty()) brokers = config_.mqtt.url;
  spdlog::info(
      "qm900-gateway {}: site {}, {} readers, broker {}, spool {} ({} events waiting), "
      "instance {}",
      QM900_GATEWAY_VERSION, config_.site, config_.readers.size(),
      config_.mqtt.nodes.size() > 1
          ? "cluster " + brokers + " (first tried " + config_.mqtt.nodes[config_.mqtt.first_node].url + ")"
          : brokers,
      spool_->dir(), st.pending, hex16(spool_->instance()));
  // From here on stop() undoes whatever got started, also when a reader
  // below fails to start.
  started_ = true;
  publisher_->start();
  status_links_->start();
  if (epcis_) epcis_->start();
  upkeep_ = std::thread([this] { upkeep(); });
  // Readers taken out of the file while the gateway was stopped: as on a
  // reload, their tags depart (reason removed), with their last sighting,
  // so that nobody counts them present for ever.
  for (const std::string& name : removed_while_stopped_) {
    std::vector<Tag> tags;
    {
      std::lock_guard<std::mutex> pipe(pipe_mu_);
      tags = state_.tags(name);
    }
    spdlog::info("reader {} is no longer configured: its {} tags in the field depart", name, tags.size());
    const int64_t now = now_us();
    for (const Tag& t : tags) record(name, departure_of(t, now, DepartReason::removed), true);
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    state_.forget(name);  // what could not be spooled is not kept either
    if (durable_state_) durable_state_->forget(name);
  }
  removed_while_stopped_.clear();
  std::lock_guard<std::mutex> lock(readers_mu_);
  for (const ReaderConfig& rc : config_.readers) start_reader(rc);
  // What stood at the broker for readers that are no more goes now.
  retained_->settle();
}

void Gateway::start_reader(const ReaderConfig& rc) {
  auto runner = std::make_unique<Runner>();
  runner->config = rc;
  runner->status.name = rc.name;
  runner->status.device = rc.device;
  runner->source = factory_.create(source_options(rc));
  std::vector<Tag> initial;
  {
    std::lock_guard<std::mutex> lock(pipe_mu_);
    initial = state_.tags(rc.name);
  }
  Runner* r = runner.get();
  readers_[rc.name] = std::move(runner);
  retained_->add_reader(rc.name, ReaderIdentity{rc.device, "", -1});
  spdlog::info("reader {}: watching {} ({} tags carried over)", rc.name, rc.device, initial.size());
  r->source->start(initial, [this, r](const WatchEvent& e) { on_event(*r, e); });
}

void Gateway::stop_reader(Runner& r, DepartReason reason) {
  r.source->stop(reason);  // departures, if any, come through on_event
  status_links_->stop_reader(r.config.name, std::chrono::seconds(2), tags_in_field(r.config.name));
  spdlog::info("reader {}: stopped", r.config.name);
}

void Gateway::on_event(Runner& r, const WatchEvent& e) {
  bool publish = true;
  size_t held = 0;  // tags in the field as the reader goes offline
  if (e.kind == EventKind::reader_offline) {
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    held = state_.size(r.config.name);
  }
  {
    std::lock_guard<std::mutex> lock(r.mu);
    ReaderStatus& s = r.status;
    if (is_tag_event(e.kind)) s.last_read_us = std::max(s.last_read_us, e.last_seen_us);
    switch (e.kind) {
      case EventKind::arrive:
        r.seen_published[tag_key(e.address, e.epc)] = e.time_us;
        spdlog::debug("reader {}: {} arrives", r.config.name, to_hex(e.epc));
        break;
      case EventKind::depart:
        r.seen_published.erase(tag_key(e.address, e.epc));
        spdlog::debug("reader {}: {} departs ({}), present {}", r.config.name, to_hex(e.epc),
                      depart_reason_name(e.reason), duration_text(e.last_seen_us - e.first_seen_us));
        if (e.reason == DepartReason::reader_offline && !r.hold_over_logged) {
          r.hold_over_logged = true;
          if (r.config.offline_hold_ms == 0)
            spdlog::warn(
                "reader {}: offline and no hold (offline_hold_ms = 0): its tags depart by "
                "depart_after_ms",
                r.config.name);
          else
            spdlog::warn("reader {}: offline for longer than offline_hold_ms ({}): the tags it held depart",
                         r.config.name, duration_text(static_cast<int64_t>(r.config.offline_hold_ms) * 1000));
        }
        break;
      case EventKind::seen: {
        publish = false;
        if (r.config.seen_ms > 0) {
          int64_t& last = r.seen_published[tag_key(e.address, e.epc)];
          const int64_t base = last ? last : e.first_seen_us;
          const int64_t slack = static_cast<int64_t>(kRefreshMs) * 500;
          if (e.time_us - base >= static_cast<int64_t>(r.config.seen_ms) * 1000 - slack) {
            publish = true;
            last = e.time_us;
          }
        }
        break;
      }
      case EventKind::reader_online: {
        const bool returned = s.reported && !s.online;
        const int64_t away_us = e.time_us - s.since_us;
        s.reported = true;
        s.online = true;
        s.since_us = e.time_us;
        s.error.clear();
        s.address = e.address;
        s.firmware = firmware_text(e.firmware);
        s.resolved_device = e.device;
        r.hold_over_logged = false;
        std::string who = "at address " + std::to_string(e.address) + ", firmware " +
                          (s.firmware.empty() ? "unknown" : s.firmware) +
                          (e.device.empty() ? "" : ", on " + e.device);
        if (returned)
          spdlog::info("reader {}: online again {} (away {})", r.config.name, who, duration_text(away_us));
        else
          spdlog::info("reader {}: online {}", r.config.name, who);
        break;
      }
      case EventKind::reader_offline: {
        s.reported = true;
        s.online = false;
        ++s.went_offline;
        s.since_us = e.time_us;
        s.error = e.detail.empty() ? e.message : e.message + " (" + e.detail + ")";
        spdlog::warn("reader {}: offline: {}{}", r.config.name, s.error,
                     held == 0 || r.config.offline_hold_ms == 0
                         ? std::string()
                         : "; its " + std::to_string(held) + " tags are held for up to " +
                               duration_text(static_cast<int64_t>(r.config.offline_hold_ms) * 1000));
        break;
      }
      case EventKind::stats:
        s.rounds_per_s = e.rounds_per_s;
        s.reads_per_s = e.reads_per_s;
        s.rounds = e.rounds;
        s.reads = e.reads;
        s.failed_rounds = e.failed_rounds;
        publish = r.config.stats_ms > 0 &&
                  e.time_us - r.stats_published_us >=
                      static_cast<int64_t>(r.config.stats_ms) * 1000 - static_cast<int64_t>(kStatsMs) * 500;
        if (publish) r.stats_published_us = e.time_us;
        break;
      case EventKind::pass:  // a portal's, never a reader's
        break;
    }
    if (e.kind == EventKind::reader_online || e.kind == EventKind::reader_offline) {
      if (!s.history.empty() && s.history.back().lasted_us < 0)
        s.history.back().lasted_us = e.time_us - s.history.back().at_us;
      if (s.history.size() == ReaderStatus::kHistory) s.history.erase(s.history.begin());
      s.history.push_back(ReaderChange{e.kind == EventKind::reader_online, e.time_us, -1, s.error});
    }
    if (e.kind != EventKind::stats && e.kind != EventKind::seen) {
      s.last_event = event_name(e.kind);
      s.last_event_us = e.time_us;
      s.last_epc = is_tag_event(e.kind) ? to_hex(e.epc) : "";
    }
    if (publish) ++s.events;
  }

  record(r.config.name, e, publish);
  if (is_tag_event(e.kind) && !portal_sides_.empty()) to_portal(r.config.name, e);
  if (publish || is_tag_event(e.kind)) retained_->field_changed(r.config.name);
  if (e.kind == EventKind::reader_online)
    retained_->identity_changed(r.config.name,
                                ReaderIdentity{r.config.device, firmware_text(e.firmware), e.address});
  update_status(r, e.kind == EventKind::reader_online || e.kind == EventKind::reader_offline);
}

uint32_t Gateway::tags_in_field(const std::string& reader) const {
  std::lock_guard<std::mutex> pipe(pipe_mu_);
  return static_cast<uint32_t>(std::min<size_t>(state_.size(reader), UINT32_MAX));
}

// On the reader's event thread. A change between online and offline goes
// out at once; the count of tags and the rates at most every present_ms
// (the engine's statistics, every kStatsMs, bring a change that waited).
void Gateway::update_status(Runner& r, bool at_once) {
  const int64_t now = now_us();
  if (!at_once && now - r.status_sent_us < static_cast<int64_t>(config_.mqtt.present_ms) * 1000) return;
  StatusInfo info;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    const ReaderStatus& s = r.status;
    if (!s.reported) return;  // nothing to say before the engine does
    info.online = s.online;
    info.reason = s.online ? "" : "reader";
    info.since_us = s.since_us;
    info.error = s.online ? "" : s.error;
    // Tenths: the status is not published again for noise below them.
    info.rounds_per_s = std::round(s.rounds_per_s * 10) / 10;
    info.reads_per_s = std::round(s.reads_per_s * 10) / 10;
  }
  info.tags_present = tags_in_field(r.config.name);
  if (!at_once && info == status_links_->current(r.config.name)) return;
  r.status_sent_us = now;
  status_links_->set(r.config.name, info);
}

void Gateway::to_portal(const std::string& reader, const WatchEvent& e) {
  const auto it = portal_sides_.find(reader);
  if (it == portal_sides_.end()) return;
  PortalRun& p = *it->second.first;
  std::vector<WatchEvent> passes;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.portal.observe(it->second.second, e, passes);
  }
  for (WatchEvent& pass : passes) {
    pass.time_us = now_us();
    record(p.config.name, pass, true, &p);
  }
}

// From the upkeep: visits of one side that are over give their unknown passes.
void Gateway::expire_portals() {
  for (const auto& p : portals_) {
    std::vector<WatchEvent> passes;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      p->portal.expire(now_us(), passes);
    }
    for (WatchEvent& pass : passes) {
      pass.time_us = now_us();
      record(p->config.name, pass, true, p.get());
    }
  }
}

void Gateway::record(const std::string& reader, const WatchEvent& e, bool publish, const PortalRun* portal) {
  std::string for_feed;
  {
    std::lock_guard<std::mutex> lock(pipe_mu_);
    bool written = true;
    if (publish) {
      const uint64_t instance = spool_->instance();
      bool held = false;
      EventContext context;
      const Gs1Id gs1 = is_tag_event(e.kind) || e.kind == EventKind::pass ? gs1_of(e.epc) : Gs1Id{};
      context.gs1 = &gs1;
      Location at;
      if (portal) {
        const Location& dir = e.direction == PassDirection::in    ? portal->config.in
                              : e.direction == PassDirection::out ? portal->config.out
                                                                  : portal->config.location;
        at = dir;
        context.outer = portal->config.outer;
        context.inner = portal->config.inner;
      } else if (const auto l = locations_.find(reader); l != locations_.end()) {
        at = l->second;
      }
      context.location = &at;
      const uint64_t seq = spool_->append(
          events_topic(config_.site, reader, config_.mqtt.topic_layout, e.kind),
          [&](uint64_t seq) {
            std::string json = event_json(e, config_.site, reader, event_id(instance, seq), context);
            if (feed_enabled_) for_feed = json;
            return json;
          },
          &held);
      written = seq != 0;
      if (written) {
        track_durable_locked_pipe(held);
        state_.set_seq(seq);
      } else {
        for_feed.clear();
      }
    }
    // An event that could not be kept leaves the state as it was: after a
    // restart the engine reports the tag's arrival or departure again.
    if (written) state_.apply(reader, e);
  }
  if (publish) {
    publisher_->notify();
    if (epcis_) epcis_->notify();
  }
  // After the spool's lock: the feed never waits for its readers, but
  // nothing of the web face runs inside the spool's order either.
  if (!for_feed.empty()) feed_.push(std::move(for_feed));
}

void Gateway::reload(const GatewayConfig& config) {
  const MqttConfig& m = config.mqtt;
  const MqttConfig& was = config_.mqtt;
  if (config.site != config_.site || m.url != was.url || !same_nodes(m.nodes, was.nodes) ||
      m.protocol != was.protocol || m.spool != was.spool || m.client_id != was.client_id ||
      m.topic_layout != was.topic_layout || m.present_ms != was.present_ms ||
      m.present_limit != was.present_limit ||
      config.homeassistant.discovery != config_.homeassistant.discovery ||
      config.homeassistant.prefix != config_.homeassistant.prefix)
    spdlog::warn(
        "reload: site, [mqtt] and [homeassistant] changes take effect only when the gateway restarts");
  if (!same_portals(config.portals, config_.portals) || !same_epcis(config.epcis, config_.epcis))
    spdlog::warn("reload: [[portal]] and [epcis] changes take effect only when the gateway restarts");
  std::lock_guard<std::mutex> lock(readers_mu_);
  std::map<std::string, const ReaderConfig*> wanted;
  for (const ReaderConfig& rc : config.readers) wanted[rc.name] = &rc;
  auto tags_of = [this](const std::string& name) {
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    return state_.size(name);
  };
  size_t kept = 0;
  for (auto it = readers_.begin(); it != readers_.end();) {
    Runner& r = *it->second;
    auto w = wanted.find(it->first);
    if (w == wanted.end()) {
      // Taken out of service: its tags are gone for whoever counts them.
      spdlog::info("reload: reader {} removed; its {} tags depart", it->first, tags_of(it->first));
      stop_reader(r, DepartReason::removed);
      // Its status, present and discovery configs leave the broker.
      retained_->remove_reader(it->first);
      std::lock_guard<std::mutex> pipe(pipe_mu_);
      state_.forget(it->first);
      if (durable_state_) durable_state_->forget(it->first);
    } else if (!w->second->same_watch(r.config)) {
      // Restarted with the field carried over, as across a gateway
      // restart: a new setting is no tag event.
      spdlog::info("reload: reader {} changed ({}); restarted, its {} tags carried over", it->first,
                   describe_changes(r.config, *w->second), tags_of(it->first));
      stop_reader(r, DepartReason::none);
    } else {
      const std::string changes = describe_changes(r.config, *w->second);
      if (!changes.empty()) spdlog::info("reload: reader {}: {}", it->first, changes);
      // Read at stop, under readers_mu_ as here.
      r.config.depart_on_stop = w->second->depart_on_stop;
      ++kept;
      ++it;
      continue;
    }
    it = readers_.erase(it);
  }
  for (const ReaderConfig& rc : config.readers) {
    if (readers_.count(rc.name)) continue;
    if (std::none_of(config_.readers.begin(), config_.readers.end(),
                     [&](const ReaderConfig& old) { return old.name == rc.name; }))
      spdlog::info("reload: reader {} added ({})", rc.name, rc.device);
    start_reader(rc);
  }
  config_.readers = config.readers;
  {
    // Where events happen may change at once, a reader's own or the top level's.
    std::lock_guard<std::mutex> pipe(pipe_mu_);
    locations_.clear();
    for (const ReaderConfig& rc : config.readers) locations_[rc.name] = rc.location;
  }
  spdlog::info("reload: {} readers, {} of them untouched", readers_.size(), kept);
}

void Gateway::stop(std::chrono::milliseconds drain) {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(readers_mu_);
    for (auto& [name, r] : readers_) {
      // Stopping is no event: the field stays in the state, as a
      // crash leaves it, unless the reader asks for departures.
      r->source->stop(r->config.depart_on_stop ? DepartReason::stop : DepartReason::none);
    }
    size_t carried = 0;
    {
      std::lock_guard<std::mutex> pipe(pipe_mu_);
      for (auto& [name, r] : readers_) carried += state_.size(name);
    }
    if (carried > 0) spdlog::info("{} tags in the field are carried over to the next start", carried);
    // All at once, then one wait for the broker's acknowledgements.
    for (auto& [name, r] : readers_)
      status_links_->stop_reader(name, std::chrono::milliseconds(0), tags_in_field(name));
    readers_.clear();
  }
  status_links_->stop(std::chrono::seconds(2));
  // The last presents (a departure at stop, the last sightings) go out
  // with the last events.
  retained_->flush();
  if (!publisher_->drain(drain)) {
    const SpoolStats st = spool_->stats();
    spdlog::info("{} events stay in the spool {} for the next start", st.pending, spool_->dir());
  }
  publisher_->stop();
  if (epcis_) {
    const EpcisStatus es = epcis_->status();
    epcis_->stop();
    if (es.pending) spdlog::info("EPCIS: {} events stay in the spool for the next start", es.pending);
  }
  {
    std::lock_guard<std::mutex> lock(upkeep_mu_);
    stopping_ = true;
  }
  upkeep_cv_.notify_all();
  if (upkeep_.joinable()) upkeep_.join();
  spool_->sync();
  {
    // The last chance for events held in memory (the spool says what it loses).
    std::lock_guard<std::mutex> lock(pipe_mu_);
    if (spool_->flush()) durable_state_.reset();
  }
  save_state(true);
  spool_->save_acked(true);
  spdlog::info("stopped");
}

// Under pipe_mu_, after an append: an event held in memory leaves the
// saved state where the disk is; one written to the disk means none waits.
void Gateway::track_durable_locked_pipe(bool held) {
  if (!held)
    durable_state_.reset();
  else if (!durable_state_)
    durable_state_ = state_;
}

void Gateway::write_state_locked_pipe() {
  FieldState& st = durable_state_ ? *durable_state_ : state_;
  std::lock_guard<std::mutex> file(state_file_mu_);
  if (spool_->write_file("state.json", st.to_json())) {
    state_written_seq_ = std::max(state_written_seq_, st.seq());
    st.clear_dirty();
  }
}

void Gateway::save_state(bool force) {
  std::string json;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(pipe_mu_);
    FieldState& st = durable_state_ ? *durable_state_ : state_;
    if (st.dirty() || force) {
      json = st.to_json();
      st.clear_dirty();
    }
    seq = st.seq();
  }
  uint64_t covered;
  bool failed = false;
  {
    std::lock_guard<std::mutex> file(state_file_mu_);
    // A later state may have been written meanwhile (the spool making room).
    if (!json.empty() && seq >= state_written_seq_) {
      if (spool_->write_file("state.json", json))
        state_written_seq_ = seq;
      else
        failed = true;
    }
    covered = state_written_seq_;
  }
  if (failed) {
    std::lock_guard<std::mutex> lock(pipe_mu_);
    (durable_state_ ? *durable_state_ : state_).mark_dirty();
  }
  spool_->remove_acked(covered);
  spool_->save_acked(false);
}

void Gateway::upkeep() {
  const uint32_t period = config_.mqtt.sync_ms ? std::min<uint32_t>(config_.mqtt.sync_ms, 1000) : 1000;
  bool full = false;
  std::unique_lock<std::mutex> lock(upkeep_mu_);
  while (!stopping_) {
    upkeep_cv_.wait_for(lock, std::chrono::milliseconds(full ? std::min(period, kFullUpkeepMs) : period),
                        [this] { return stopping_ || wake_; });
    if (stopping_) break;
    wake_ = false;
    lock.unlock();
    spool_->sync();
    // The saved state covers what is on the disk, so acknowledged
    // segments can go; events held in memory then take their place.
    save_state(false);
    {
      std::lock_guard<std::mutex> pipe(pipe_mu_);
      if (spool_->flush()) durable_state_.reset();
    }
    spool_->upkeep();
    expire_portals();
    full = spool_->stats().disk_full;  // not under upkeep_mu_: the spool's hook takes it
    lock.lock();
  }
}

GatewayStatus Gateway::status() const {
  GatewayStatus st;
  st.site = config_.site;
  st.instance = hex16(spool_->instance());
  st.started_us = started_us_;
  st.broker = publisher_->status();
  if (epcis_) st.epcis = epcis_->status();
  st.spool_dir = spool_->dir();
  st.spool = spool_->stats();
  st.starts = st.spool.starts;
  st.present_limit = config_.mqtt.present_limit;
  std::lock_guard<std::mutex> lock(readers_mu_);
  for (const auto& [name, r] : readers_) {
    std::lock_guard<std::mutex> rl(r->mu);
    st.readers.push_back(r->status);
  }
  const int64_t now = now_us();
  std::lock_guard<std::mutex> pipe(pipe_mu_);
  for (ReaderStatus& rs : st.readers) {
    rs.tags_present = static_cast<uint32_t>(state_.size(rs.name));
    for (const Tag& t : state_.newest(rs.name, ReaderStatus::kFieldShown))
      rs.field.push_back(FieldTag{to_hex(t.epc), t.address, t.first_seen_us, t.last_seen_us,
                                  std::max<int64_t>(now - t.first_seen_us, 0), t.count, t.level});
  }
  return st;
}

}  // namespace qm900::gateway
