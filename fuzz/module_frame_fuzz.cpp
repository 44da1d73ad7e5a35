// RF-module frames: ParseModuleFrame on arbitrary answers, and a frame built
// by BuildModuleFrame parsed back. Every buffer is on the heap at exactly the
// size the routine is promised, so a read or write past one is caught.
#include <cstdlib>
#include <cstring>

#include "protocol/Unt6chid.h"
#include "fuzz_common.h"

namespace {

using qm900::kModuleAnswerMax;
using qm900::kModuleAnswerRoom;

uint8_t* HeapCopy(const fuzz::Bytes& b) {
  uint8_t* p = static_cast<uint8_t*>(std::malloc(b.size() + (b.empty() ? 1 : 0)));
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}

// An arbitrary answer: the payload is only written when the parse succeeds,
// never past what the answer holds, and never past the payload buffer.
void ParseArbitrary(const fuzz::Bytes& answer) {
  uint8_t* in = HeapCopy(answer);
  uint8_t* payload = static_cast<uint8_t*>(std::malloc(kModuleAnswerRoom));
  std::memset(payload, 0xA5, kModuleAnswerRoom);
  uint8_t command = 0x5A, error = 0x5A;
  const int32_t n = static_cast<int32_t>(answer.size());
  const int32_t pl = qm900::module::ParseModuleFrame(n, in, &command, &error, payload);
  if (pl < -1) std::abort();
  if (pl == -1) {
    // Refused: nothing stored.
    if (command != 0x5A || error != 0x5A) std::abort();
    for (int i = 0; i < kModuleAnswerRoom; ++i) {
      if (payload[i] != 0xA5) std::abort();
    }
  } else {
    if (n > kModuleAnswerMax || 5 + pl > n || in[0] != 0xBB || command != in[2]) std::abort();
    if (pl > 0 && std::memcmp(payload, in + 5, static_cast<size_t>(pl)) != 0) std::abort();
    if (error != (in[2] == 0xFF ? in[4 + pl] : 0)) std::abort();
  }
  std::free(payload);
  std::free(in);
}

// A built frame into a buffer of `room` bytes parses back to what was built.
void BuildAndParse(uint8_t command, const fuzz::Bytes& payload, int32_t room) {
  uint8_t* p = HeapCopy(payload);
  uint8_t* frame = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room) + (room == 0 ? 1 : 0)));
  const int32_t len = static_cast<int32_t>(payload.size());
  const int32_t n = qm900::module::BuildModuleFrame(command, len, p, frame, room);
  if (n == -1) {
    if (len <= 255 && 7 + len <= room) std::abort();  // it fitted and was refused
  } else {
    if (n != 7 + len || n > room || frame[n - 1] != 0x7E) std::abort();
    uint8_t* back = static_cast<uint8_t*>(std::malloc(kModuleAnswerRoom));
    uint8_t c = 0, e = 0;
    if (qm900::module::ParseModuleFrame(n, frame, &c, &e, back) != len || c != command) std::abort();
    if (len > 0 && std::memcmp(back, p, static_cast<size_t>(len)) != 0) std::abort();
    std::free(back);
  }
  std::free(frame);
  std::free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t what = in.Byte();
  if (what & 1) {
    const uint8_t command = in.Byte();
    const int32_t room = in.Byte() * 2;  // 0 .. 510: frames that fit and some that do not
    BuildAndParse(command, in.Rest(), room);
  } else {
    ParseArbitrary(in.Rest());
  }
  return 0;
}
