// The watch loop shared by the Gen2 and 6B inventories.
#include "watch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// A reader that went away fails its rounds at once (the port or socket is
// dead), so silent rounds are spaced out: 50 ms, doubling up to 1 s. Three
// silent rounds in a row count as the reader gone; one may be a spoilt answer.
constexpr long long kFirstBackoffMs = 50;
constexpr long long kMaxBackoffMs = 1000;
constexpr int kSilentRoundsGone = 3;
constexpr long long kDefaultGiveUpSeconds = 10;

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

// A line on stderr, first clearing the live line a Gen2 watch keeps there.
void Say(const char* text) {
  if (isatty(fileno(stderr)) != 0) std::fprintf(stderr, "\r%*s\r", 70, "");
  std::fprintf(stderr, "qm900: %s\n", text);
  std::fflush(stderr);
}

}  // namespace

void AddWatchOptions(CLI::App* cmd, WatchOptions* w) {
  cmd->add_option("--give-up", w->give_up,
                  "when the reader stops answering, exit with status 1 after SECONDS\n"
                  "without an answer; 0: never (default 10; never with --reconnect)\n"
                  "(implies --watch)")
      ->transform(Number(0, 1000000))
      ->type_name("SECONDS");
  cmd->add_flag("--reconnect", w->reconnect,
                "when the reader stops answering, close and reopen the port or device\n"
                "(backing off to once a second) until it answers again, then go on\n"
                "(implies --watch)");
}

bool ImpliesWatch(const WatchOptions& w) {
  return w.rounds > 0 || w.seconds > 0 || w.give_up >= 0 || w.reconnect;
}

int RunWatch(Reader& reader, const WatchOptions& w, const std::function<Round()>& round) {
  const long long give_up = w.give_up >= 0 ? w.give_up : (w.reconnect ? 0 : kDefaultGiveUpSeconds);
  g_stop = 0;
  CatchStop(true);
  const auto start = Clock::now();
  auto last_answer = start;
  bool open = true, gone = false;
  int silent = 0;  // silent rounds in a row
  long long rounds = 0, backoff_ms = 0;
  int status = kExitOk;
  while (g_stop == 0) {
    if (w.rounds > 0 && rounds >= w.rounds) break;
    if (w.seconds > 0 && Clock::now() - start >= std::chrono::seconds(w.seconds)) break;
    if (!open) {
      // Only while reconnecting: a round tells whether the reader is back.
      open = reader.Reopen(true);
      if (open) continue;
    } else {
      ++rounds;
      if (round() == Round::kAnswered) {
        if (gone) Say("the reader answers again; watch resumed");
        gone = false;
        silent = 0;
        backoff_ms = 0;
        last_answer = Clock::now();
        Pause(w.pause_ms);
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
    backoff_ms = backoff_ms == 0 ? kFirstBackoffMs : std::min(kMaxBackoffMs, backoff_ms * 2);
    Pause(give_up > 0 ? std::min(backoff_ms, give_up * 1000 - quiet_ms) : backoff_ms);
  }
  CatchStop(false);
  return status;
}

}  // namespace cli
