// `6b inventory --watch`: multiple inventories ten times a second, backing
// off while the reader is silent, giving up after a set silence or reopening
// the link until the reader returns. (Gen2 watches run the library's watch
// engine, see watch.h; it reads Gen2 tags only.)
#include "watch6b.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "backoff.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// A reader that went away fails its rounds at once (the port or socket is
// dead), so silent rounds are spaced out: 50 ms, doubling up to 1 s. Three
// silent rounds in a row count as the reader gone; one may be a spoilt answer.
constexpr long long kFirstBackoffMs = 50;
constexpr long long kMaxBackoffMs = 1000;
constexpr int kSilentRoundsGone = 3;
// Between rounds the reader answered: ten inventories a second.
constexpr long long kPauseMs = 100;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

void CatchStop(bool on) {
#ifdef _WIN32
  signal(SIGINT, on ? OnStop : SIG_DFL);
  signal(SIGTERM, on ? OnStop : SIG_DFL);
#else
  // No SA_RESTART: a stop signal ends a pause at once.
  struct sigaction sa {};
  sa.sa_handler = on ? OnStop : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

// Waits `ms`; a stop signal cuts the wait short (on Windows, where Ctrl-C runs
// its handler on another thread, the wait ends on time, at most 1 s later).
void Pause(long long ms) {
  if (ms <= 0 || g_stop != 0) return;
#ifdef _WIN32
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#else
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
#endif
}

void Say(const char* text) {
  std::fprintf(stderr, "qm900: %s\n", text);
  std::fflush(stderr);
}

}  // namespace

int Run6BWatch(Reader& reader, const WatchOptions& w, const std::function<Round()>& round) {
  const long long give_up = GiveUpSeconds(w);
  g_stop = 0;
  CatchStop(true);
  const auto start = Clock::now();
  auto last_answer = start;
  bool open = true, gone = false;
  int silent = 0;  // silent rounds in a row
  qm900::Backoff<long long> backoff(kFirstBackoffMs, kMaxBackoffMs);
  int status = kExitOk;
  while (g_stop == 0) {
    if (w.seconds > 0 && Clock::now() - start >= std::chrono::seconds(w.seconds)) break;
    if (!open) {
      // Only while reconnecting: a round tells whether the reader is back.
      open = reader.Reopen(true);
      if (open) continue;
    } else {
      if (round() == Round::kAnswered) {
        if (gone) Say("the reader answers again; watch resumed");
        gone = false;
        silent = 0;
        backoff.reset();
        last_answer = Clock::now();
        Pause(kPauseMs);
        continue;
      }
      ++silent;
    }
    if (!gone && silent >= kSilentRoundsGone) {
      gone = true;
      char text[160];
      if (w.reconnect) {
        std::snprintf(text, sizeof text, "the reader stopped answering; reopening the %s until it returns",
                      reader.hid() ? "device" : "port");
      } else if (give_up > 0) {
        std::snprintf(text, sizeof text, "the reader stopped answering; giving up after %lld s of silence",
                      give_up);
      } else {
        std::snprintf(text, sizeof text, "the reader stopped answering; still trying");
      }
      Say(text);
    }
    const long long quiet_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_answer).count();
    if (give_up > 0 && quiet_ms >= give_up * 1000) {
      char text[96];
      std::snprintf(text, sizeof text, "no answer from the reader for %lld s; giving up", give_up);
      Say(text);
      status = kExitFailed;
      break;
    }
    if (gone && w.reconnect && open) {
      reader.Close();
      open = false;
    }
    const long long backoff_ms = backoff.next();
    Pause(give_up > 0 ? std::min(backoff_ms, give_up * 1000 - quiet_ms) : backoff_ms);
  }
  CatchStop(false);
  return status;
}

}  // namespace cli
