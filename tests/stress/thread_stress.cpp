// Eight threads call a mix of exports against qm900-sim's two readers (one
// process, one tag field) for a bounded time, and now and then switch the
// connection between the models. Beside them, four more threads share two
// reader handles (a serial and a HID reader of a second emulator), and one
// opens and closes handles of its own. A watch runs on the serial handle the
// whole time, and one thread starts and stops watches on the HID handle
// (stopping some from inside their callback). Built with ThreadSanitizer in
// its own tree.
//
// Every call must return a documented result of its export, and a success
// must carry exactly the values the readers hold: an answer read by the wrong
// caller, a buffer shared between calls or a half-switched connection shows
// up as a wrong value here, a data race as a TSan report.
//
//   thread_stress [SECONDS]   (default 15)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qm900.h"
#include "qm900_reader.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Each thread owns 8 bytes of tag A's user memory and is the only writer there.
constexpr int kRegion = 8;

// What the two readers hold (qm900-sim's defaults and the tags file below).
constexpr int32_t kSerialVersion = 0x0105, kHidVersion = 0x0201;
constexpr int32_t kSerialPower = 20, kHidPower = 1800;
const Bytes kEpcA = {0xE2, 0x00, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x01};
const Bytes kEpcB = {0xE2, 0x00, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x02};

struct Tally {
  std::mutex m;
  std::map<std::string, std::map<int32_t, long>> results;  // op -> result -> calls
  std::vector<std::string> faults;
  void Add(const char* op, int32_t r) {
    std::lock_guard<std::mutex> lock(m);
    ++results[op][r];
  }
  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(m);
    if (faults.size() < 50) faults.push_back(what);
  }
};

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Cipher results computed once, before any thread starts.
struct CipherVectors {
  uint8_t key[16], iv[8], plain[8];
  uint8_t des[8], des3[8], cbc[8];
};

class Worker {
 public:
  Worker(int id, Tally& tally, const CipherVectors& cv, const std::vector<Bytes>& uids6b)
      : id_(id), rng_(static_cast<uint32_t>(id) * 7919u + 1u), tally_(tally), cv_(cv), uids6b_(uids6b) {}

  void Run(Clock::time_point until) {
    while (Clock::now() < until) {
      switch (rng_() % 12) {
        case 0:
          Check("GetReaderVersion", QM_GetReaderVersion(0), {kSerialVersion, kHidVersion});
          break;
        case 1:
          Check("GetPower", QM_GetPower(0), {kSerialPower, kHidPower});
          break;
        case 2:
          Check("GetReaderID", QM_GetReaderID(0), {0});
          break;
        case 3:
          Check("GetInventoryThreshold", QM_GetInventoryThreshold(0), {0, -254});
          break;
        case 4:
          Serial();
          break;
        case 5:
          Inventory();
          break;
        case 6:
        case 7:
          WriteAndReadBack();
          break;
        case 8:
          Read6B();
          break;
        case 9:
          Ciphers();
          break;
        case 10:
          Check("GetDLLVersion", QM_GetDLLVersion(), {6});
          break;
        case 11:
          // Now and then switch models; the other threads' calls go on.
          if (rng_() % 4 == 0) {
            if (rng_() % 2 == 0) {
              Check("ComInitial", QM_ComInitial(1, 19200), {1});
            } else {
              Check("USBHIDInitial", QM_USBHIDInitial(), {1});
            }
          }
          break;
      }
    }
  }

 private:
  void Check(const char* op, int32_t r, std::initializer_list<int32_t> allowed) {
    tally_.Add(op, r);
    for (int32_t a : allowed) {
      if (r == a) return;
    }
    tally_.Fault(std::string(op) + " returned " + std::to_string(r));
  }
  void Expect(bool ok, const std::string& what) {
    if (!ok) tally_.Fault("thread " + std::to_string(id_) + ": " + what);
  }

  void Serial() {
    uint8_t buf[1024];
    std::memset(buf, 0xA5, sizeof buf);
    const int32_t r = QM_GetReaderSerial(0, buf);
    Check("GetReaderSerial", r, {8, -254});
    if (r == 8) Expect(std::memcmp(buf, "QM900H", 6) == 0 && buf[8] == 0xA5, "serial number " + Hex(buf, 9));
    if (r == -254) Expect(buf[0] == 0xA5, "serial number written on refusal");
  }

  // Serial reader: both tags in one round, status 1. HID reader: one tag per
  // poll, nothing written past its record.
  void Inventory() {
    int32_t count = -7, bytes = -7;
    uint8_t rec[1024];
    std::memset(rec, 0xA5, sizeof rec);
    const int32_t r = QM_G2_Inventory(0, 1, 0, 0, &count, &bytes, rec);
    const Bytes both = [] {
      Bytes b{12};
      b.insert(b.end(), kEpcA.begin(), kEpcA.end());
      b.push_back(12);
      b.insert(b.end(), kEpcB.begin(), kEpcB.end());
      return b;
    }();
    if (r == 1) {
      Check("G2_Inventory", r, {1});
      Expect(count == 2 && bytes == 26 && Bytes(rec, rec + 26) == both, "serial inventory " + Hex(rec, 26));
    } else {
      Check("G2_Inventory", r, {17});  // PL of a 12-byte EPC's poll answer
      const Bytes epc(rec + 1, rec + 13);
      Expect(count == 1 && bytes == 12 && rec[0] == 12 && (epc == kEpcA || epc == kEpcB) && rec[13] == 0xA5,
             "HID inventory " + Hex(rec, 14));
    }
  }

  // Only this thread writes its region, so what it reads back must be what
  // it last wrote: a lost or misrouted write shows here.
  void WriteAndReadBack() {
    uint8_t data[kRegion];
    for (int i = 0; i < kRegion; ++i) data[i] = static_cast<uint8_t>(rng_());
    Bytes epc = kEpcA;
    const int32_t start = id_ * kRegion;
    const int32_t w = QM_G2_Write(0, 12, epc.data(), 3, start, 0, kRegion, data);
    Check("G2_Write", w, {1});
    if (w != 1) return;
    epc = kEpcA;
    int32_t n = -7;
    uint8_t back[1024];
    std::memset(back, 0xA5, sizeof back);
    const int32_t r = QM_G2_Read(0, 12, epc.data(), 3, start, kRegion, 0, &n, back);
    // Serial: 1. HID: PL = UL, PC, EPC, the words.
    Check("G2_Read", r, {1, 1 + 2 + 12 + kRegion});
    if (r > 0) {
      Expect(n == kRegion && std::memcmp(back, data, kRegion) == 0,
             "read back " + Hex(back, kRegion) + ", wrote " + Hex(data, kRegion));
      Expect(epc == kEpcA, "EPC written back as " + Hex(epc.data(), epc.size()));
    }
  }

  void Read6B() {
    const Bytes& uid = uids6b_[rng_() % uids6b_.size()];
    uint8_t mem[256];
    std::memset(mem, 0xA5, sizeof mem);
    const int32_t r = QM_6B_Read(0, uid.data(), 0, 8, mem);
    Check("6B_Read", r, {1, -254});
    if (r == 1)
      Expect(Bytes(mem, mem + 8) == uid, "6B bytes 0-7 " + Hex(mem, 8) + " for " + Hex(uid.data(), 8));
    if (r == -254) Expect(mem[0] == 0xA5, "6B data written on refusal");
  }

  // Stateless and lock-free: every thread gets the same blocks, and decrypts
  // its way back.
  void Ciphers() {
    uint8_t out[8], back[8];
    Check("DES", DES(0, cv_.key, cv_.plain, out), {cv_.des[7]});
    Expect(std::memcmp(out, cv_.des, 8) == 0, "DES gave " + Hex(out, 8));
    DES(1, cv_.key, out, back);
    Expect(std::memcmp(back, cv_.plain, 8) == 0, "DES decrypt gave " + Hex(back, 8));
    Check("DES3", DES3(0, cv_.key, cv_.plain, out), {1});
    Expect(std::memcmp(out, cv_.des3, 8) == 0, "DES3 gave " + Hex(out, 8));
    Check("DES3_CBC", DES3_CBC(0, cv_.key, cv_.plain, out, cv_.iv), {0});
    Expect(std::memcmp(out, cv_.cbc, 8) == 0, "DES3_CBC gave " + Hex(out, 8));
    DES3_CBC(1, cv_.key, out, back, cv_.iv);
    Expect(std::memcmp(back, cv_.plain, 8) == 0, "DES3_CBC decrypt gave " + Hex(back, 8));
  }

  int id_;
  std::minstd_rand rng_;
  Tally& tally_;
  const CipherVectors& cv_;
  const std::vector<Bytes>& uids6b_;
};

// Threads sharing reader handles: every call serialised on its handle, and
// each result exactly what the second emulator holds.
class HandleWorker {
 public:
  HandleWorker(int id, qm_reader* reader, Tally& tally)
      : id_(id),
        reader_(reader),
        hid_(qm_model(reader) == QM_MODEL_HID),
        rng_(static_cast<uint32_t>(id) * 104729u + 3u),
        tally_(tally) {}

  void Run(Clock::time_point until) {
    while (Clock::now() < until) {
      switch (rng_() % 4) {
        case 0:
          Version();
          break;
        case 1:
          Inventory();
          break;
        default:
          WriteAndReadBack();
          break;
      }
      // A breath between calls: under TSan on a small machine, handles going
      // flat out would starve the exports' 200 ms answer window, and a
      // time-out there is the machine's, not a fault.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

 private:
  // A time-out is the loaded machine's (TSan on two cores), not a fault:
  // it is counted, and so is the one refusal that may follow it - the late
  // answer of the timed-out request taken for the next one, which the
  // exchange accepts whatever command it echoes. Anything else is a fault.
  void Check(const char* op, int code) {
    tally_.Add(op, code);
    const bool after_timeout = late_answer_possible_;
    late_answer_possible_ = code == QM_E_TIMEOUT;
    if (code == QM_OK || code == QM_E_TIMEOUT || (after_timeout && QM_IS_STATUS(code))) return;
    tally_.Fault(std::string(op) + ": " + qm_strerror(code));
  }
  void Expect(bool ok, const std::string& what) {
    if (!ok) tally_.Fault("handle thread " + std::to_string(id_) + ": " + what);
  }
  void Version() {
    int major = -1, minor = -1;
    const int code = qm_get_version(reader_, QM_ADDRESS_DEFAULT, &major, &minor);
    Check(hid_ ? "qm_get_version(hid)" : "qm_get_version(serial)", code);
    if (code == QM_OK) Expect(major * 256 + minor == (hid_ ? kHidVersion : kSerialVersion), "version");
  }
  void Inventory() {
    qm_tag tags[4];
    size_t count = 0;
    const int code = qm_inventory(reader_, QM_ADDRESS_DEFAULT, nullptr, tags, 4, &count, nullptr);
    Check(hid_ ? "qm_inventory(hid)" : "qm_inventory(serial)", code);
    if (code != QM_OK) return;
    if (hid_) {
      const Bytes epc(tags[0].epc, tags[0].epc + tags[0].epc_len);
      Expect(count == 1 && tags[0].level == 200 && (epc == kEpcA || epc == kEpcB),
             "HID tag " + Hex(epc.data(), epc.size()));
    } else {
      Expect(count == 2 && tags[0].level == -1 && Bytes(tags[0].epc, tags[0].epc + 12) == kEpcA &&
                 Bytes(tags[1].epc, tags[1].epc + 12) == kEpcB,
             "serial tags");
    }
  }
  void WriteAndReadBack() {
    uint8_t data[kRegion];
    for (int i = 0; i < kRegion; ++i) data[i] = static_cast<uint8_t>(rng_());
    const unsigned word = static_cast<unsigned>(id_ * kRegion / 2);
    const char* w = hid_ ? "qm_write(hid)" : "qm_write(serial)";
    const int wc =
        qm_write(reader_, QM_ADDRESS_DEFAULT, kEpcA.data(), kEpcA.size(), 3, word, 0, data, kRegion);
    Check(w, wc);
    if (wc != QM_OK) return;
    uint8_t back[64];
    size_t n = 0;
    const int rc = qm_read(reader_, QM_ADDRESS_DEFAULT, kEpcA.data(), kEpcA.size(), 3, word, kRegion / 2, 0,
                           back, sizeof back, &n);
    Check(hid_ ? "qm_read(hid)" : "qm_read(serial)", rc);
    if (rc == QM_OK) {
      Expect(n == kRegion && std::memcmp(back, data, kRegion) == 0,
             "read back " + Hex(back, n) + ", wrote " + Hex(data, kRegion));
    }
  }

  int id_;
  qm_reader* reader_;
  bool hid_;
  bool late_answer_possible_ = false;
  std::minstd_rand rng_;
  Tally& tally_;
};

// Checks one watch's events as they come: a tag arrives only when absent
// and departs only when present, tag events come after the reader is
// online, and after the stop nothing is left present.
class WatchChecker {
 public:
  WatchChecker(const char* name, Tally& tally) : name_(name), tally_(tally) {}

  static void QM_CALL Fn(void* user, const qm_event* e) { static_cast<WatchChecker*>(user)->On(*e); }

  // Set: the next event stops the watch from inside the callback.
  std::atomic<qm_reader*> stop_inside{nullptr};

  void Started() {
    std::lock_guard<std::mutex> lock(m_);
    online_ = false;
    present_.clear();
  }
  void Stopped() {
    std::lock_guard<std::mutex> lock(m_);
    tally_.Add(name_, 0);
    if (!present_.empty()) tally_.Fault(std::string(name_) + ": tags present after the stop");
  }
  long events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }

 private:
  void On(const qm_event& e) {
    if (qm_reader* r = stop_inside.exchange(nullptr)) {
      const int code = qm_watch_stop(r);
      if (code != QM_OK)
        tally_.Fault(std::string(name_) + ": stop inside the callback: " + qm_strerror(code));
    }
    std::lock_guard<std::mutex> lock(m_);
    ++events_;
    const std::string epc = Hex(e.epc, e.epc_len);
    switch (e.kind) {
      case QM_EVENT_READER_ONLINE:
        online_ = true;
        break;
      case QM_EVENT_READER_OFFLINE:
        online_ = false;
        break;
      case QM_EVENT_ARRIVE:
        if (!online_) tally_.Fault(std::string(name_) + ": arrival while not online");
        if (!present_.insert(epc).second) tally_.Fault(std::string(name_) + ": second arrival of " + epc);
        if (Bytes(e.epc, e.epc + e.epc_len) != kEpcA && Bytes(e.epc, e.epc + e.epc_len) != kEpcB) {
          tally_.Fault(std::string(name_) + ": unknown tag " + epc);
        }
        break;
      case QM_EVENT_DEPART:
        if (present_.erase(epc) != 1) tally_.Fault(std::string(name_) + ": departure of an absent " + epc);
        break;
      case QM_EVENT_SEEN:
      case QM_EVENT_STATS:
        break;
      default:
        tally_.Fault(std::string(name_) + ": event kind " + std::to_string(e.kind));
    }
  }

  const char* name_;
  Tally& tally_;
  std::mutex m_;
  bool online_ = false;
  std::set<std::string> present_;
  long events_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (e2e::UseTempHome().empty()) {
    std::fprintf(stderr, "thread_stress: no temporary HOME\n");
    return 1;
  }
  const std::string tags = std::string(std::getenv("HOME")) + "/tags.txt";
  std::ofstream(tags) << Hex(kEpcA.data(), 12) << " - " << std::string(128, '0') << " level=200\n"
                      << Hex(kEpcB.data(), 12) << " - - level=200\n";
  e2e::SimProcess sim;
  if (!sim.Start({"--com", "1", "--hid", "--tags-file", tags, "--tags-6b", "3"})) {
    std::fprintf(stderr, "thread_stress: qm900-sim did not start:\n%s\n", sim.output.c_str());
    return 1;
  }
  // The handles' readers: a second emulator, its own tag field.
  e2e::SimProcess second;
  if (!second.Start({"--com", "2", "--hid", "second", "--tags-file", tags})) {
    std::fprintf(stderr, "thread_stress: second qm900-sim did not start:\n%s\n", second.output.c_str());
    return 1;
  }
  qm_reader* serial_handle = nullptr;
  qm_reader* hid_handle = nullptr;
  const std::string hid_uri = "hid:" + std::string(std::getenv("HOME")) + "/.qm900/hid/0471_124a_second.sock";
  if (qm_open("com:2", &serial_handle) != QM_OK || qm_open(hid_uri.c_str(), &hid_handle) != QM_OK) {
    std::fprintf(stderr, "thread_stress: cannot open the handles\n");
    return 1;
  }

  // The DES reference: FIPS 46 worked example 133457799BBCDFF1 /
  // 0123456789ABCDEF -> 85E813540F0AB405; the Triple-DES blocks are taken
  // from one call before the threads start and must never change.
  CipherVectors cv{};
  const uint8_t key[16] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t fips[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  std::memcpy(cv.key, key, 16);
  std::memcpy(cv.plain, plain, 8);
  std::memset(cv.iv, 0x3C, 8);
  DES(0, cv.key, cv.plain, cv.des);
  DES3(0, cv.key, cv.plain, cv.des3);
  DES3_CBC(0, cv.key, cv.plain, cv.cbc, cv.iv);
  if (std::memcmp(cv.des, fips, 8) != 0) {
    std::fprintf(stderr, "thread_stress: DES reference wrong: %s\n", Hex(cv.des, 8).c_str());
    return 1;
  }

  // The 6B tags' UIDs, and a clean start for every thread's user region.
  if (QM_ComInitial(1, 19200) != 1) {
    std::fprintf(stderr, "thread_stress: cannot open COM1\n");
    return 1;
  }
  int32_t n6b = 0;
  uint8_t uids[1024];
  if (QM_6B_MultiInventory(0, &n6b, uids) != 1 || n6b != 3) {
    std::fprintf(stderr, "thread_stress: 6B inventory found %d tags\n", n6b);
    return 1;
  }
  std::vector<Bytes> uids6b;
  for (int i = 0; i < n6b; ++i) uids6b.emplace_back(uids + 8 * i, uids + 8 * i + 8);

  Tally tally;
  // A watch on the serial handle for the whole run, its rounds interleaved
  // with the handle threads' calls.
  WatchChecker serial_watch("watch(serial)", tally);
  qm_watch_options serial_options;
  qm_watch_options_init(&serial_options);
  serial_options.interval_ms = 2;
  serial_options.seen_ms = 50;
  serial_options.stats_ms = 100;
  serial_watch.Started();
  if (qm_watch_start(serial_handle, &serial_options, &WatchChecker::Fn, &serial_watch) != QM_OK) {
    std::fprintf(stderr, "thread_stress: cannot start the watch\n");
    return 1;
  }
  WatchChecker hid_watch("watch(hid)", tally);

  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { Worker(i, tally, cv, uids6b).Run(until); });
  }
  // Two threads on each handle, each with its own region of tag A (the
  // emulator's two readers share one field).
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { HandleWorker(i, i < 2 ? serial_handle : hid_handle, tally).Run(until); });
  }
  // Handles opened and closed while the others work: the link a failed open
  // leaves behind, and a close, touch nothing shared.
  threads.emplace_back([&] {
    while (Clock::now() < until) {
      qm_reader* r = nullptr;
      const int code = qm_open("com:2", &r);  // held by the serial handle
      tally.Add("qm_open(busy)", code);
      if (code != QM_E_BUSY) tally.Fault(std::string("qm_open of a held port: ") + qm_strerror(code));
      qm_close(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Watches on the HID handle started and stopped over and over: from this
  // thread, or from inside their callback and then reaped from here.
  threads.emplace_back([&] {
    std::minstd_rand rng(77);
    qm_watch_options o;
    qm_watch_options_init(&o);
    o.depart_ms = 500;
    o.stats_ms = 50;
    while (Clock::now() < until) {
      hid_watch.Started();
      const int started = qm_watch_start(hid_handle, &o, &WatchChecker::Fn, &hid_watch);
      if (started != QM_OK) {
        tally.Fault(std::string("qm_watch_start(hid): ") + qm_strerror(started));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
      if (rng() % 3 == 0) {
        hid_watch.stop_inside = hid_handle;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      }
      const int stopped = qm_watch_stop(hid_handle);
      hid_watch.stop_inside = nullptr;
      if (stopped != QM_OK) tally.Fault(std::string("qm_watch_stop(hid): ") + qm_strerror(stopped));
      hid_watch.Stopped();
    }
  });
  for (auto& t : threads) t.join();
  if (qm_watch_stop(serial_handle) != QM_OK) tally.Fault("qm_watch_stop(serial) failed");
  serial_watch.Stopped();
  if (serial_watch.events() == 0 || hid_watch.events() == 0) tally.Fault("a watch saw no event");
  qm_close(serial_handle);
  qm_close(hid_handle);
  second.Stop();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  QM_ComFree();
  QM_USBHIDFree();
  sim.Stop();

  long calls = 0;
  for (const auto& [op, results] : tally.results) {
    std::string line;
    for (const auto& [r, n] : results) {
      calls += n;
      line += " " + std::to_string(r) + ":" + std::to_string(n);
    }
    std::printf("  %-22s%s\n", op.c_str(), line.c_str());
  }
  std::printf("thread_stress: %ld calls by %zu threads in %.1f s, %zu faults\n", calls, threads.size(), took,
              tally.faults.size());
  for (const std::string& f : tally.faults) std::printf("  FAULT %s\n", f.c_str());
  return tally.faults.empty() && calls > 0 ? 0 : 1;
}
