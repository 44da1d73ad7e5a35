// A serial port behind the platform seam, on a virtual clock: answers arrive
// at scheduled virtual times and a wait advances the clock instead of
// sleeping, so time-out rules are tested exactly and fast.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/serial.h"

namespace fake {

using Bytes = std::vector<uint8_t>;

struct Line {
  // Lines of one seam share a clock: a wait on one moves time for all.
  explicit Line(std::shared_ptr<uint32_t> shared_clock = std::make_shared<uint32_t>(1000))
      : clock(std::move(shared_clock)), now(*clock) {}
  std::shared_ptr<uint32_t> clock;
  uint32_t& now;
  struct Arrival {
    uint32_t at;
    Bytes bytes;
  };
  std::deque<Arrival> arrivals;  // ordered by time
  Bytes queue;                   // arrived, not yet read
  std::vector<Bytes> written;    // each Write call
  int purges = 0;
  bool gone = false;
  int waits = 0;  // WaitReadable calls: a spinning receive would show here
  // Called on each write; schedule the reader's answer with Arrive().
  std::function<void(Line&, const Bytes&)> responder;

  void Arrive(uint32_t delay_ms, Bytes b) {
    const uint32_t at = now + delay_ms;
    auto it = arrivals.begin();
    while (it != arrivals.end() && it->at <= at) ++it;
    arrivals.insert(it, Arrival{at, std::move(b)});
  }
  void Deliver() {
    while (!arrivals.empty() && arrivals.front().at <= now) {
      queue.insert(queue.end(), arrivals.front().bytes.begin(), arrivals.front().bytes.end());
      arrivals.pop_front();
    }
  }
};

class Port final : public qm900::platform::SerialPort {
 public:
  explicit Port(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  void PurgeInput() override {
    line_->Deliver();
    line_->queue.clear();
    ++line_->purges;
  }
  void PurgeOutput() override {}
  int Write(const uint8_t* bytes, int n) override {
    if (line_->gone) return -1;
    Bytes b(bytes, bytes + n);
    line_->written.push_back(b);
    if (line_->responder) line_->responder(*line_, b);
    return n;
  }
  int BytesWaiting() override {
    line_->Deliver();
    if (line_->queue.empty() && line_->gone) return -1;
    return static_cast<int>(line_->queue.size());
  }
  int Read(uint8_t* dest, int n) override {
    line_->Deliver();
    const int k = std::min<int>(n, static_cast<int>(line_->queue.size()));
    std::copy(line_->queue.begin(), line_->queue.begin() + k, dest);
    line_->queue.erase(line_->queue.begin(), line_->queue.begin() + k);
    return k;
  }
  int WaitReadable(int ms) override {
    ++line_->waits;
    line_->Deliver();
    if (!line_->queue.empty()) return 1;
    if (line_->gone) return -1;
    if (!line_->arrivals.empty() && line_->arrivals.front().at - line_->now <= static_cast<uint32_t>(ms)) {
      line_->now = line_->arrivals.front().at;
      line_->Deliver();
      return 1;
    }
    line_->now += static_cast<uint32_t>(ms < 0 ? 0 : ms);
    return 0;
  }

 private:
  std::shared_ptr<Line> line_;
};

// Installs the fake port and the virtual clock for the life of the object;
// every QM_ComInitial (and every handle's com:N or serial:PATH) then opens a
// port on `line`, or on the line added for that port number or path (or
// fails when `refuse`).
class SerialSeam {
 public:
  SerialSeam() : line(std::make_shared<Line>()) {
    qm900::platform::SetSerialOpener(
        [this](const qm900::platform::SerialTarget& target, int baud,
               qm900::platform::SerialOpenError* error) -> std::unique_ptr<qm900::platform::SerialPort> {
          if (target.path.empty()) {
            opened.emplace_back(target.com, baud);
            if (refuse) {
              *error = qm900::platform::SerialOpenError::kNoDevice;
              return nullptr;
            }
            for (const auto& r : routes) {
              if (r.port == target.com) return std::make_unique<Port>(r.line);
            }
            return std::make_unique<Port>(line);
          }
          opened_paths.emplace_back(target.path, baud);
          for (const auto& r : routes) {
            if (!r.path.empty() && r.path == target.path) return std::make_unique<Port>(r.line);
          }
          *error = qm900::platform::SerialOpenError::kNoDevice;
          return nullptr;
        });
    auto l = line;
    qm900::platform::SetTickSource([l] { return l->now; });
  }
  ~SerialSeam() {
    qm900::platform::SetSerialOpener(nullptr);
    qm900::platform::SetTickSource(nullptr);
  }

  // A reader of its own on COM port `port` (0: none) or device `path`.
  std::shared_ptr<Line> AddLine(int port, const std::string& path = {}) {
    auto l = std::make_shared<Line>(line->clock);
    routes.push_back(Route{port, path, l});
    return l;
  }
  SerialSeam(const SerialSeam&) = delete;
  SerialSeam& operator=(const SerialSeam&) = delete;

  std::shared_ptr<Line> line;
  std::vector<std::pair<int, int>> opened;
  std::vector<std::pair<std::string, int>> opened_paths;
  bool refuse = false;

 private:
  struct Route {
    int port;
    std::string path;
    std::shared_ptr<Line> line;
  };
  std::vector<Route> routes;
};

// Serial frames built by hand, independent of the library's code: the
// length byte, then `body`, then the CRC-16 low byte first.
inline Bytes SerialFrame(const Bytes& body) {
  Bytes f{static_cast<uint8_t>(body.size() + 2)};
  f.insert(f.end(), body.begin(), body.end());
  uint16_t crc = 0xFFFF;
  for (uint8_t b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// The request a serial reader expects.
inline Bytes Request(uint8_t address, uint8_t command, const Bytes& data) {
  Bytes body{address, command};
  body.insert(body.end(), data.begin(), data.end());
  return SerialFrame(body);
}

// A serial answer frame.
inline Bytes Answer(uint8_t address, uint8_t command, uint8_t status, const Bytes& data) {
  Bytes body{address, command, status};
  body.insert(body.end(), data.begin(), data.end());
  return SerialFrame(body);
}

// A responder that answers every request with `frame` after `delay_ms`.
inline std::function<void(Line&, const Bytes&)> Reply(const Bytes& frame, uint32_t delay_ms = 5) {
  return [frame, delay_ms](Line& l, const Bytes&) { l.Arrive(delay_ms, frame); };
}

}  // namespace fake
