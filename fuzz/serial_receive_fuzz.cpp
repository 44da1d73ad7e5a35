// The serial receive assembly: arbitrary bytes arriving in arbitrary pieces
// at arbitrary times, into a receive buffer of arbitrary room.
#include <cstdlib>

#include "transport/Pccomm.h"
#include "fake_serial.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t room = 1 + in.Byte() * 5;
  auto line = std::make_shared<fake::Line>();
  uint32_t t = 0;
  while (!in.empty()) {
    t += in.Byte();  // gap before this piece, 0..255 ms
    const size_t len = in.Byte() % 200;
    line->Arrive(t, in.Take(len));
  }
  fake::Port port(line);
  qm900::platform::SetTickSource([line] { return line->now; });
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room)));
  const int32_t n = qm900::ComReceiveFrame(&port, buf, room, 1);
  if (n < 0 || n > room) std::abort();
  std::free(buf);
  qm900::platform::SetTickSource(nullptr);
  return 0;
}
