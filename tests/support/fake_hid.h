// HID devices behind the platform seam, on a virtual clock: input reports
// arrive at scheduled virtual times and a read's wait advances the clock
// instead of sleeping, so the 2000 ms report wait costs nothing.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"

namespace fakehid {

using Bytes = std::vector<uint8_t>;

struct Clock {
  uint32_t now = 1000;
};

struct Device {
  // What the system reports about it.
  std::string path;
  bool detail_readable = true;
  bool attributes_readable = true;
  bool io_openable = true;
  int io_error = 13;          // the system's error number when the I/O open fails (EACCES)
  std::string serial_number;  // as the enumeration reports it
  uint16_t vendor_id = 0x0471;
  uint16_t product_id = 0x124A;

  // Handles currently open and ever opened.
  int attributes_open = 0, attributes_opened = 0;
  int io_open = 0, io_opened = 0;

  std::vector<Bytes> written;   // every output report
  std::vector<int> read_waits;  // wait_ms of every ReadReport call
  bool gone = false;            // unplugged: every transfer fails
  // Called with each whole request message (joined from the output
  // reports); schedule the answer with Answer() or Arrive().
  std::function<void(Device&, const Bytes&)> responder;

  std::shared_ptr<Clock> clock;
  struct Arrival {
    uint32_t at;
    Bytes report;
  };
  std::deque<Arrival> arrivals;  // ordered by time
  Bytes pending;                 // request chunks so far

  // One input report arriving delay_ms from now; an empty one stands for
  // the device going away at that time.
  void Arrive(uint32_t delay_ms, Bytes report) {
    const uint32_t at = clock->now + delay_ms;
    auto it = arrivals.begin();
    while (it != arrivals.end() && it->at <= at) ++it;
    arrivals.insert(it, Arrival{at, std::move(report)});
  }
  // A whole message as the reader sends it, its reports all at delay_ms.
  void Answer(uint32_t delay_ms, const Bytes& message);
};

// A 65-byte report: ID 0, chunk length, the bytes, zeros.
inline Bytes Report(uint8_t chunk_length, const Bytes& bytes) {
  Bytes r(65, 0);
  r[1] = chunk_length;
  std::copy(bytes.begin(),
            bytes.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(bytes.size()), 63),
            r.begin() + 2);
  return r;
}

inline void Device::Answer(uint32_t delay_ms, const Bytes& message) {
  size_t at = 0;
  for (;;) {
    const size_t chunk = std::min<size_t>(63, message.size() - at);
    const auto from = message.begin() + static_cast<std::ptrdiff_t>(at);
    Arrive(delay_ms,
           Report(static_cast<uint8_t>(chunk), Bytes(from, from + static_cast<std::ptrdiff_t>(chunk))));
    at += chunk;
    if (chunk < 63) return;
  }
}

// A HID answer frame built by hand (independent of the library's code).
inline Bytes HidAnswer(uint16_t address, uint8_t command, uint8_t status, const Bytes& data) {
  Bytes f{static_cast<uint8_t>((data.size() + 5) >> 8),
          static_cast<uint8_t>(data.size() + 5),
          static_cast<uint8_t>(address >> 8),
          static_cast<uint8_t>(address),
          command,
          status};
  f.insert(f.end(), data.begin(), data.end());
  uint8_t x = 0;
  for (uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}

class Attributes final : public qm900::platform::HidAttributesHandle {
 public:
  explicit Attributes(std::shared_ptr<Device> d) : d_(std::move(d)) {
    ++d_->attributes_open;
    ++d_->attributes_opened;
  }
  ~Attributes() override { --d_->attributes_open; }
  bool GetAttributes(qm900::platform::HidAttributes* out) override {
    if (!d_->attributes_readable) return false;
    out->vendor_id = d_->vendor_id;
    out->product_id = d_->product_id;
    return true;
  }
  bool GetCaps(qm900::platform::HidCaps* out) override {
    out->input_report_length = 65;
    out->output_report_length = 65;
    return true;
  }

 private:
  std::shared_ptr<Device> d_;
};

class Io final : public qm900::platform::HidIoHandle {
 public:
  explicit Io(std::shared_ptr<Device> d) : d_(std::move(d)) {
    ++d_->io_open;
    ++d_->io_opened;
  }
  ~Io() override { --d_->io_open; }

  int WriteReport(const uint8_t* report, int length, int) override {
    if (d_->gone) return -1;
    Bytes r(report, report + length);
    d_->written.push_back(r);
    const size_t chunk = std::min<size_t>(r.size() > 1 ? r[1] : 0, 63);
    d_->pending.insert(d_->pending.end(), r.begin() + 2,
                       r.begin() + 2 + static_cast<std::ptrdiff_t>(std::min(chunk, r.size() - 2)));
    if (chunk < 63) {
      Bytes message = std::move(d_->pending);
      d_->pending.clear();
      if (d_->responder) d_->responder(*d_, message);
    }
    return 1;
  }

  int ReadReport(uint8_t* report, int room, int wait_ms) override {
    d_->read_waits.push_back(wait_ms);
    if (d_->gone) return -1;
    uint32_t& now = d_->clock->now;
    // A report due in the past is already here (negative difference).
    if (!d_->arrivals.empty() && static_cast<int32_t>(d_->arrivals.front().at - now) <= wait_ms) {
      now = std::max(now, d_->arrivals.front().at);
      Bytes r = std::move(d_->arrivals.front().report);
      d_->arrivals.pop_front();
      if (r.empty()) {
        d_->gone = true;
        return -1;
      }
      const int n = std::min<int>(room, static_cast<int>(r.size()));
      std::copy(r.begin(), r.begin() + n, report);
      return n;
    }
    now += static_cast<uint32_t>(wait_ms);
    return 0;
  }

 private:
  std::shared_ptr<Device> d_;
};

class System final : public qm900::platform::HidSystem {
 public:
  explicit System(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::shared_ptr<Device> Add(uint16_t vendor_id = 0x0471, uint16_t product_id = 0x124A) {
    auto d = std::make_shared<Device>();
    d->path = "fake" + std::to_string(devices.size());
    d->vendor_id = vendor_id;
    d->product_id = product_id;
    d->clock = clock_;
    devices.push_back(d);
    return d;
  }

  std::vector<qm900::platform::HidInterfaceInfo> Enumerate() override {
    ++enumerations;
    std::vector<qm900::platform::HidInterfaceInfo> list;
    for (const auto& d : devices) {
      qm900::platform::HidInterfaceInfo info;
      info.path = d->path;
      info.detail_readable = d->detail_readable;
      info.serial_number = d->serial_number;
      list.push_back(info);
    }
    return list;
  }
  std::unique_ptr<qm900::platform::HidAttributesHandle> OpenAttributes(const std::string& path) override {
    auto d = Find(path);
    return d ? std::make_unique<Attributes>(d) : nullptr;
  }
  std::unique_ptr<qm900::platform::HidIoHandle> OpenIo(const std::string& path) override {
    auto d = Find(path);
    return d && d->io_openable ? std::make_unique<Io>(d) : nullptr;
  }
  std::unique_ptr<qm900::platform::HidIoHandle> OpenIoWithError(const std::string& path,
                                                                int* os_error) override {
    auto d = Find(path);
    *os_error = d ? (d->io_openable ? 0 : d->io_error) : 2;  // ENOENT
    return OpenIo(path);
  }

  std::vector<std::shared_ptr<Device>> devices;
  int enumerations = 0;

 private:
  std::shared_ptr<Device> Find(const std::string& path) {
    for (const auto& d : devices) {
      if (d->path == path) return d;
    }
    return nullptr;
  }
  std::shared_ptr<Clock> clock_;
};

// Installs a fake HID system and the virtual clock for the life of the object.
class HidSeam {
 public:
  HidSeam() : clock(std::make_shared<Clock>()), system(std::make_shared<System>(clock)) {
    qm900::platform::SetHidSystem(system);
    auto c = clock;
    qm900::platform::SetTickSource([c] { return c->now; });
  }
  ~HidSeam() {
    qm900::platform::SetHidSystem(nullptr);
    qm900::platform::SetTickSource(nullptr);
  }
  HidSeam(const HidSeam&) = delete;
  HidSeam& operator=(const HidSeam&) = delete;

  std::shared_ptr<Clock> clock;
  std::shared_ptr<System> system;
};

// A responder that answers the open query with threshold `t` after 5 ms and
// stays silent on everything else.
inline std::function<void(Device&, const Bytes&)> AnswerOpenQuery(uint16_t t = 0) {
  return [t](Device& d, const Bytes& message) {
    if (message.size() == 7 && message[4] == 0xF8) {
      d.Answer(5, HidAnswer(0, 0xF8, 0, {0x02, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)}));
    }
  };
}

}  // namespace fakehid
