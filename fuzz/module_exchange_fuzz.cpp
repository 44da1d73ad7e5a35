// ModuleExchange against arbitrary HID answers: input reports of any length
// and chunk length, or whole HID frames (in fix-up mode with a right XOR and,
// optionally, the tunnel command and status 0, so that chunks get joined),
// arriving at arbitrary virtual times. The joined answer goes into a heap
// buffer of exactly kModuleAnswerRoom bytes and is then parsed as an
// operation would parse it.
#include <cstdlib>
#include <cstring>

#include "protocol/Unt6chid.h"
#include "exports/ModuleState.h"
#include "protocol/Untfunction.h"
#include "fake_reader.h"
#include "qm900.h"

namespace {

using qm900::kModuleAnswerRoom;

// One scripted arrival, relative to the request.
struct Arrival {
  uint32_t delay_ms;
  bool whole_message;  // a HID frame cut into reports, or one raw report
  fuzz::Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t setup = in.Byte();
  const bool fixup = setup & 1;
  const bool tunnel = setup & 2;  // fix-up also makes them status-0 tunnel frames
  const int32_t units = (setup >> 2) % 5;
  const int32_t frame_len = in.Byte() % 104;  // a few past the request room
  const fuzz::Bytes frame = in.Take(static_cast<size_t>(frame_len));

  std::vector<Arrival> script;
  uint32_t t = 0;
  while (!in.empty()) {
    const uint8_t kind = in.Byte();
    t += static_cast<uint32_t>(kind >> 1) * 40;  // up to ~5 s apart: past every wait
    if (kind & 1) {
      fuzz::Bytes body = in.Take(in.Byte() * 4u);
      if (fixup && tunnel) {
        // Length, address, command F7, status 0, then the chunk.
        fuzz::Bytes head = {0x00, 0x00, 0x00, 0x00, 0xF7, 0x00};
        head.insert(head.end(), body.begin(), body.end());
        body = std::move(head);
      }
      script.push_back({t, true, fixup ? fuzz::HidFrame(std::move(body)) : body});
    } else {
      script.push_back({t, false, in.Take(in.Byte() % 70)});  // shorter and longer than 65
    }
  }

  fakehid::HidSeam seam;
  auto device = seam.system->Add();
  bool opened = false;
  device->responder = [&](fakehid::Device& d, const fakehid::Bytes&) {
    if (fuzz::AnswerOpenQuery(d, &opened)) return;
    for (const Arrival& a : script) {
      if (a.whole_message) {
        d.Answer(a.delay_ms, a.bytes);
      } else {
        d.Arrive(a.delay_ms, a.bytes);
      }
    }
  };
  if (QM_USBHIDInitial() != 1) std::abort();

  uint8_t* request = static_cast<uint8_t*>(std::malloc(frame.size() + 1));
  if (!frame.empty()) std::memcpy(request, frame.data(), frame.size());
  uint8_t* answer = static_cast<uint8_t*>(std::malloc(kModuleAnswerRoom));
  int32_t answer_len = -7;
  const int32_t r = qm900::module::ModuleExchange(
      qm900::ModuleRecord(), 0, static_cast<int32_t>(frame.size()), request, &answer_len, answer, units);
  if (r < -128 || r > 127) std::abort();  // a status byte as signed 8 bits, or -1, 0, 1
  if (answer_len < 0 || answer_len > kModuleAnswerRoom) std::abort();
  if (r == 1) {
    uint8_t* payload = static_cast<uint8_t*>(std::malloc(kModuleAnswerRoom));
    uint8_t command = 0, error = 0;
    const int32_t pl = qm900::module::ParseModuleFrame(answer_len, answer, &command, &error, payload);
    if (pl > answer_len) std::abort();
    std::free(payload);
  }
  std::free(answer);
  std::free(request);
  QM_USBHIDFree();
  return 0;
}
