// HID report assembly: arbitrary input reports (any chunk length byte, any
// report length, late ones, a device that goes away) joined by HidRead into
// a receive buffer of arbitrary room.
#include <cstdlib>

#include "transport/PccommHid.h"
#include "fake_hid.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fakehid::HidSeam seam;
  auto device = seam.system->Add();
  device->responder = fakehid::AnswerOpenQuery(0x40);
  auto link = qm900::HidOpen(0x0471, 0x124A);
  if (!link) std::abort();
  const int32_t room = in.Byte() * 9;
  const int32_t units = in.Byte() % 4;
  uint32_t t = 0;
  while (!in.empty()) {
    t += static_cast<uint32_t>(in.Byte()) * 10;
    const size_t len = in.Byte() % 70;  // reports shorter and longer than 65
    device->Arrive(t, in.Take(len));
  }
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room) + 1));
  int32_t got = -7;
  const int32_t r = qm900::HidRead(link.get(), buf, room, &got, units);
  if (r > room || (r >= 0 && got != r)) std::abort();
  std::free(buf);
  return 0;
}
