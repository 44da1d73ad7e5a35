// One reader's watch on the library's engine. Opening is retried with a
// capped back-off until it succeeds or the gateway stops, so a reader that is
// unplugged when the gateway starts comes online when it is plugged in; the
// engine itself handles outages after that (reader-offline/-online).
#include "qm_watch_source.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "device_uri.h"
#include "mqtt.h"  // now_us
#include "qm900_reader.h"

namespace qm900::gateway {

namespace {

constexpr unsigned kOpenRetryMaxMs = 10000;

class QmWatchSource : public EventSource {
public:
    explicit QmWatchSource(SourceOptions options) : options_(std::move(options)) {}
    ~QmWatchSource() override { stop(); }

    void start(const std::vector<Tag> &initial, EventCallback callback) override
    {
        callback_ = std::move(callback);
        initial_.clear();
        for (const Tag &t : initial) {
            qm_watch_tag w{};
            w.address = t.address;
            w.epc_len = static_cast<uint8_t>(std::min<size_t>(t.epc.size(), QM_EPC_MAX));
            std::memcpy(w.epc, t.epc.data(), w.epc_len);
            w.first_seen_us = t.first_seen_us;
            w.last_seen_us = t.last_seen_us;
            w.count = t.count;
            initial_.push_back(w);
        }
        opener_ = std::thread([this] { open_loop(); });
    }

    void stop() override
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (opener_.joinable())
            opener_.join();
        if (reader_) {
            qm_watch_stop(reader_);  // final departures through the callback
            qm_close(reader_);
            reader_ = nullptr;
        }
    }

private:
    void open_loop()
    {
        unsigned delay_ms = 250;
        bool reported = false;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (stopping_)
                    return;
            }
            qm_reader *r = nullptr;
            int rc = qm_open(options_.device.c_str(), &r);
            if (rc == QM_OK) {
                qm_watch_options o;
                qm_watch_options_init(&o);
                if (!options_.addresses.empty()) {
                    o.addresses = options_.addresses.data();
                    o.address_count = options_.addresses.size();
                }
                o.interval_ms = options_.interval_ms;
                o.depart_ms = options_.depart_ms;
                o.seen_ms = options_.seen_ms;
                o.stats_ms = options_.stats_ms;
                if (!options_.filter.empty()) {
                    o.epc_prefix = options_.filter.data();
                    o.epc_mask = options_.filter_mask.empty() ? nullptr : options_.filter_mask.data();
                    o.filter_len = options_.filter.size();
                }
                o.min_level = options_.min_level;
                o.initial = initial_.empty() ? nullptr : initial_.data();
                o.initial_count = initial_.size();
                rc = qm_watch_start(r, &o, &QmWatchSource::deliver, this);
                if (rc == QM_OK) {
                    reader_ = r;  // stop() reads it only after joining this thread
                    return;
                }
                qm_close(r);
            }
            if (!reported) {
                // Once per outage, like the engine's own reader-offline.
                spdlog::warn("reader {}: cannot open {}: {}; trying again", options_.name,
                             options_.device, qm_strerror(rc));
                WatchEvent e;
                e.kind = EventKind::reader_offline;
                e.time_us = now_us();
                e.error = rc;
                e.message = qm_strerror(rc);
                callback_(e);
                reported = true;
            } else {
                spdlog::debug("reader {}: cannot open {}: {}", options_.name, options_.device,
                              qm_strerror(rc));
            }
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping_; });
            delay_ms = std::min(delay_ms * 2, kOpenRetryMaxMs);
        }
    }

    static void QM_CALL deliver(void *user, const qm_event *ev)
    {
        auto *self = static_cast<QmWatchSource *>(user);
        if (ev->kind < QM_EVENT_ARRIVE || ev->kind > QM_EVENT_STATS)
            return;
        WatchEvent e;
        e.kind = static_cast<EventKind>(ev->kind);
        e.time_us = ev->time_us;
        e.address = ev->address;
        e.epc.assign(ev->epc, ev->epc + std::min<size_t>(ev->epc_len, QM_EPC_MAX));
        e.level = ev->level;
        e.first_seen_us = ev->first_seen_us;
        e.last_seen_us = ev->last_seen_us;
        e.count = ev->count;
        e.error = ev->error;
        if (e.kind == EventKind::reader_offline)
            e.message = qm_strerror(ev->error);
        e.rounds_per_s = ev->rounds_per_s;
        e.reads_per_s = ev->reads_per_s;
        e.rounds = ev->rounds;
        e.reads = ev->reads;
        e.failed_rounds = ev->failed_rounds;
        e.tags_present = ev->tags_present;
        self->callback_(e);
    }

    const SourceOptions options_;
    EventCallback callback_;
    std::vector<qm_watch_tag> initial_;
    std::thread opener_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    qm_reader *reader_ = nullptr;
};

} // namespace

EventSourceFactory make_qm_watch_factory()
{
    EventSourceFactory f;
    f.check_device = check_device_uri;
    f.create = [](const SourceOptions &o) -> std::unique_ptr<EventSource> {
        return std::make_unique<QmWatchSource>(o);
    };
    return f;
}

} // namespace qm900::gateway
