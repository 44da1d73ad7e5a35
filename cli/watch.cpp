// What `watch` and `inventory --watch` share: the console with its live
// line, event lines in each format, and the runner around the library's
// watch engine.
#include "watch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "epc.h"
#include "stats_fields.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;  // keys in the order written

constexpr long long kDefaultGiveUpSeconds = 10;

bool IsTagEvent(int kind) {
  return kind == QM_EVENT_ARRIVE || kind == QM_EVENT_SEEN || kind == QM_EVENT_DEPART;
}

// Rates to the hundredth: more digits are noise.
double Rate(double v) { return std::round(v * 100.0) / 100.0; }

std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The reader a line names: its name, and with several addresses watched,
// the address that read the tag.
std::string ReaderOf(const EventStyle& s, const qm_event& e) {
  if (s.several_addresses && IsTagEvent(e.kind)) return s.reader + "#" + std::to_string(e.address);
  return s.reader;
}

// A firmware version as the reader's `info` shows it; "" when not known.
std::string Firmware(int version) {
  if (version < 0) return {};
  return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

std::string JsonLine(const EventStyle& s, const qm_event& e) {
  Json j;
  j["time"] = IsoTime(e.time_us);
  j["reader"] = ReaderOf(s, e);
  j["event"] = EventName(e.kind);
  if (IsTagEvent(e.kind)) {
    j["epc"] = ToHex(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX));
    j["level"] = e.level >= 0 ? Json(e.level) : Json(nullptr);
    j["count"] = e.count;
  } else {
    j["epc"] = nullptr;
    j["level"] = nullptr;
    j["count"] = nullptr;
  }
  // The same extra keys as qm900-gateway's events.
  if (e.kind == QM_EVENT_DEPART) {
    j["reason"] = DepartReasonName(e.depart_reason);
  } else if (e.kind == QM_EVENT_READER_OFFLINE) {
    j["error"] = e.error;
    j["message"] = qm_strerror(e.error);
  } else if (e.kind == QM_EVENT_READER_ONLINE) {
    j["address"] = e.address;
    const std::string firmware = Firmware(e.firmware);
    j["firmware"] = firmware.empty() ? Json(nullptr) : Json(firmware);
    j["device"] = e.device != nullptr && *e.device != '\0' ? Json(e.device) : Json(nullptr);
  } else if (e.kind == QM_EVENT_STATS) {
    qm900::ForEachStat(e, [&j](const qm900::StatsField& f, auto v) {
      if constexpr (std::is_floating_point_v<decltype(v)>) {
        j[f.name] = Rate(v);
      } else {
        j[f.name] = v;
      }
    });
  }
  if (s.decode)
    j["gs1"] = IsTagEvent(e.kind) ? Gs1Json(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX)) : nullptr;
  // A name from the command line need not be UTF-8: replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CsvLine(const EventStyle& s, const qm_event& e) {
  const bool tag = IsTagEvent(e.kind);
  std::string line = IsoTime(e.time_us) + "," + CsvField(ReaderOf(s, e)) + "," + EventName(e.kind) + ",";
  if (tag) {
    line += ToHex(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX)) + ",";
    line += (e.level >= 0 ? std::to_string(e.level) : std::string()) + "," + std::to_string(e.count);
  } else {
    line += ",,";
  }
  line += ",";
  if (e.kind == QM_EVENT_DEPART) line += DepartReasonName(e.depart_reason);
  if (s.stats) {
    if (e.kind == QM_EVENT_STATS) {
      qm900::ForEachStat(e, [&line](const qm900::StatsField&, auto v) {
        if constexpr (std::is_floating_point_v<decltype(v)>) {
          line += "," + Fixed(Rate(v), 2);
        } else {
          line += "," + std::to_string(v);
        }
      });
    } else {
      for (size_t i = 0; i < std::size(qm900::kStatsFields); ++i) line += ",";
    }
  }
  if (s.decode) {
    const Gs1Read g = tag ? DecodeRead(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX)) : Gs1Read{};
    line += "," + CsvField(g.uri) + "," + CsvField(g.key);
  }
  return line;
}

std::string TableLine(const EventStyle& s, const qm_event& e) {
  char head[64];
  std::snprintf(head, sizeof head, "%-24s  %-14s", IsoTime(e.time_us).c_str(), EventName(e.kind));
  std::string line = head;
  if (IsTagEvent(e.kind)) {
    char rest[192];
    const std::string level = e.level >= 0 ? std::to_string(e.level) : "-";
    std::snprintf(rest, sizeof rest, "  %-24s  %5s  %7llu",
                  ToHex(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX)).c_str(), level.c_str(),
                  static_cast<unsigned long long>(e.count));
    line += rest;
    if (e.kind == QM_EVENT_DEPART) {
      const double present_s = static_cast<double>(e.last_seen_us - e.first_seen_us) / 1e6;
      line += "  present " + Fixed(std::max(present_s, 0.0), 1) + " s, " + DepartReasonName(e.depart_reason);
    }
    if (s.several_addresses) line += "  address " + std::to_string(e.address);
    if (s.decode) {
      const Gs1Read g = DecodeRead(e.epc, std::min<size_t>(e.epc_len, QM_EPC_MAX));
      if (!g.uri.empty()) line += "  " + g.uri + (g.key.empty() ? "" : "  " + g.key);
    }
  } else if (e.kind == QM_EVENT_READER_OFFLINE) {
    line += std::string("  ") + qm_strerror(e.error);
  } else if (e.kind == QM_EVENT_READER_ONLINE) {
    line += "  address " + std::to_string(e.address);
    const std::string firmware = Firmware(e.firmware);
    if (!firmware.empty()) line += ", firmware " + firmware;
    if (e.device != nullptr && *e.device != '\0') line += std::string(", ") + e.device;
  } else if (e.kind == QM_EVENT_STATS) {
    line += "  " + StatsLine(e);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// SIGINT and SIGTERM (Ctrl-C, Ctrl-Break, closing the console on Windows)
// call `on_stop` on a thread of their own, where it may take locks, for as
// long as this object lives.
#ifndef _WIN32
class StopSignals {
 public:
  // Must be made before the watch's thread starts: the signals are blocked
  // in this thread and every thread started after, so that only the waiter
  // takes them.
  explicit StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    try {
      waiter_ = std::thread([this] { Wait(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      throw;
    }
  }
  ~StopSignals() {
    done_ = true;
    pthread_kill(waiter_.native_handle(), SIGINT);
    waiter_.join();
    // The signals stay blocked: the process is about to print its last
    // lines and exit, and a second Ctrl-C must not cut them off.
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Wait() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (done_) return;
      on_stop_();
    }
  }
  std::function<void()> on_stop_;
  sigset_t set_{}, old_{};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};
#else
std::atomic<const std::function<void()>*> g_on_stop{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // Windows runs this on a thread of its own.
  if (const std::function<void()>* f = g_on_stop.load()) (*f)();
  return TRUE;
}

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
    g_on_stop = &on_stop_;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  }
  ~StopSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_on_stop = nullptr;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> on_stop_;
};
#endif

// What the runner and the engine's thread share.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;     // SIGINT/SIGTERM
  bool offline = false;  // between READER_OFFLINE and READER_ONLINE
  bool ever_online = false;
  Clock::time_point offline_since;

  Console* console = nullptr;
  const std::function<void(const qm_event&)>* on_event = nullptr;
  std::string offline_plan;  // what the watch does while the reader is away
};

void QM_CALL OnEvent(void* user, const qm_event* e) {
  auto* s = static_cast<Shared*>(user);
  try {
    if (e->kind == QM_EVENT_READER_OFFLINE) {
      bool was_online = false;
      {
        std::lock_guard<std::mutex> lock(s->m);
        s->offline = true;
        s->offline_since = Clock::now();
        was_online = s->ever_online;
      }
      s->cv.notify_all();
      s->console->Notice(
          std::string(was_online ? "the reader stopped answering" : "the reader does not answer") + "; " +
          s->offline_plan + ": " + Explain(e->error));
    } else if (e->kind == QM_EVENT_READER_ONLINE) {
      bool back = false;
      {
        std::lock_guard<std::mutex> lock(s->m);
        back = s->offline;
        s->offline = false;
        s->ever_online = true;
      }
      s->cv.notify_all();
      if (back) s->console->Notice("the reader answers again; watch resumed");
    } else if (e->kind == QM_EVENT_STATS) {
      s->console->Status(StatsLine(*e));
    }
    (*s->on_event)(*e);
  } catch (...) {
    // Nothing unwinds into the library; the event's line is lost.
  }
}

}  // namespace

// ---- options ----------------------------------------------------------------------

void AddWatchOptions(CLI::App* cmd, WatchOptions* w, const std::string& implies) {
  const std::string tail = implies.empty() ? "" : "\n" + implies;
  cmd->add_option("--give-up", w->give_up,
                  "when the reader stops answering, exit with status 1 after SECONDS\n"
                  "without it; 0: never (default 10; never with --reconnect)" +
                      tail)
      ->transform(Number(0, 1000000))
      ->type_name("SECONDS");
  cmd->add_flag("--reconnect", w->reconnect,
                "keep going through outages however long they last: the port or\n"
                "device is reopened (backing off to once a second) until the reader\n"
                "answers again" +
                    tail);
  cmd->add_option("--offline-hold", w->offline_hold_ms,
                  "while the reader is offline its tags stay present, for up to MS\n"
                  "(default 300000); then each departs with reason reader-offline.\n"
                  "0: they depart by --depart-after as if no longer there" +
                      tail)
      ->transform(Number(0, UINT32_MAX))
      ->type_name("MS");
}

bool ImpliesWatch(const WatchOptions& w) {
  return w.seconds > 0 || w.give_up >= 0 || w.reconnect || w.offline_hold_ms >= 0;
}

long long GiveUpSeconds(const WatchOptions& w) {
  if (w.give_up >= 0) return w.give_up;
  return w.reconnect ? 0 : kDefaultGiveUpSeconds;
}

// ---- console ------------------------------------------------------------------------

Console::Console() : live_(isatty(fileno(stdout)) != 0 && isatty(fileno(stderr)) != 0) {}

void Console::ClearLocked() {
  if (shown_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
  std::fflush(stderr);
  shown_ = 0;
}

void Console::DrawLocked() {
  if (!live_ || status_.empty()) return;
  // Padded over what the last one left.
  std::fprintf(stderr, "\r%-*s", static_cast<int>(std::max(shown_, status_.size())), status_.c_str());
  std::fflush(stderr);
  shown_ = std::max(shown_, status_.size());
}

void Console::Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_);
  ClearLocked();
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  DrawLocked();
}

void Console::Notice(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_);
  ClearLocked();
  std::fprintf(stderr, "qm900: %s\n", text.c_str());
  std::fflush(stderr);
  DrawLocked();
}

void Console::Status(const std::string& text) {
  if (!live_) return;
  std::lock_guard<std::mutex> lock(m_);
  status_ = text;
  // Redrawn four times a second at most, however often the figures come.
  const auto now = std::chrono::steady_clock::now();
  if (now - drawn_ < std::chrono::milliseconds(250)) return;
  drawn_ = now;
  DrawLocked();
}

void Console::ClearStatus() {
  std::lock_guard<std::mutex> lock(m_);
  status_.clear();
  ClearLocked();
}

// ---- event lines ----------------------------------------------------------------------

const char* DepartReasonName(int reason) {
  switch (reason) {
    case QM_DEPART_NOT_READ:
      return "not-read";
    case QM_DEPART_READER_OFFLINE:
      return "reader-offline";
    case QM_DEPART_STOP:
      return "stop";
    case QM_DEPART_REMOVED:
      return "removed";
    default:
      return "";
  }
}

const char* EventName(int kind) {
  switch (kind) {
    case QM_EVENT_ARRIVE:
      return "arrive";
    case QM_EVENT_SEEN:
      return "seen";
    case QM_EVENT_DEPART:
      return "depart";
    case QM_EVENT_READER_OFFLINE:
      return "reader-offline";
    case QM_EVENT_READER_ONLINE:
      return "reader-online";
    case QM_EVENT_STATS:
      return "stats";
    default:
      return "unknown";
  }
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string q = "\"";
  for (char c : text) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string EventHeader(const EventStyle& s) {
  switch (s.format) {
    case Format::kJson:
      return {};
    case Format::kCsv: {
      std::string h = "time,reader,event,epc,level,count,reason";
      if (s.stats) {
        for (const qm900::StatsField& f : qm900::kStatsFields) h += std::string(",") + f.name;
      }
      if (s.decode) h += ",id_uri,gs1_key";
      return h;
    }
    case Format::kTable:
      break;
  }
  char h[128];
  std::snprintf(h, sizeof h, "%-24s  %-14s  %-24s  %5s  %7s", "TIME", "EVENT", "EPC", "LEVEL", "COUNT");
  return h;
}

std::string EventLine(const EventStyle& s, const qm_event& e) {
  switch (s.format) {
    case Format::kJson:
      return JsonLine(s, e);
    case Format::kCsv:
      return CsvLine(s, e);
    case Format::kTable:
      break;
  }
  return TableLine(s, e);
}

std::string StatsLine(const qm_event& e) {
  return Fixed(e.rounds_per_s, 1) + " rounds/s  " + Fixed(e.reads_per_s, 1) + " reads/s  " +
         std::to_string(e.tags_present) + " present  " + std::to_string(e.rounds) + " rounds, " +
         std::to_string(e.failed_rounds) + " failed";
}

// ---- the runner ------------------------------------------------------------------------

int RunEngineWatch(Reader& reader, const qm_watch_options& options, const WatchOptions& w, Console& console,
                   const std::function<void(const qm_event&)>& on_event) {
  const long long give_up = GiveUpSeconds(w);
  Shared s;
  s.console = &console;
  s.on_event = &on_event;
  const char* link = reader.hid() ? "device" : "port";
  if (w.reconnect || give_up == 0) {
    s.offline_plan = std::string("reopening the ") + link + " until it returns";
  } else {
    s.offline_plan = "giving up after " + std::to_string(give_up) + " s of silence";
  }

  const auto start = Clock::now();
  const auto end = w.seconds > 0 ? start + std::chrono::seconds(w.seconds) : Clock::time_point::max();
  int status = kExitOk;
  try {
    StopSignals signals([&s] {
      {
        std::lock_guard<std::mutex> lock(s.m);
        s.stop = true;
      }
      s.cv.notify_all();
    });
    qm_watch_options o = options;
    if (w.offline_hold_ms >= 0) o.offline_hold_ms = static_cast<uint32_t>(w.offline_hold_ms);
    const int code = qm_watch_start(reader.get(), &o, &OnEvent, &s);
    if (code != QM_OK) return Fail("starting the watch", code);
    {
      std::unique_lock<std::mutex> lock(s.m);
      for (;;) {
        if (s.stop) break;
        const auto now = Clock::now();
        if (now >= end) break;
        auto until = end;
        if (s.offline && give_up > 0) {
          const auto limit = s.offline_since + std::chrono::seconds(give_up);
          if (now >= limit) {
            status = kExitFailed;
            break;
          }
          until = std::min(until, limit);
        }
        if (until == Clock::time_point::max()) {
          s.cv.wait(lock);
        } else {
          s.cv.wait_until(lock, until);
        }
      }
    }
    if (status == kExitFailed) {
      console.Notice("no answer from the reader for " + std::to_string(give_up) + " s; giving up");
    }
    // The final departures come through on_event before this returns. Not
    // under s.m: the engine's thread takes it.
    qm_watch_stop(reader.get());
  } catch (const std::system_error&) {
    console.ClearStatus();
    return Fail("starting the watch", QM_E_NO_MEMORY);
  }
  console.ClearStatus();
  return status;
}

}  // namespace cli
