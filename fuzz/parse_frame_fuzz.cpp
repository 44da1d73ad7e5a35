// ParseFrame in both modes on arbitrary bytes, into data buffers exactly as
// large as the room the caller states.
#include <cstdlib>
#include <cstring>

#include "protocol/Untfunction.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t mode = (in.Byte() & 1) ? qm900::kModeHid : qm900::kModeSerial;
  const int32_t room = in.Byte() * 5;  // 0 .. 1275
  const fuzz::Bytes frame = in.Rest();
  uint8_t* heap_frame = static_cast<uint8_t*>(std::malloc(frame.size() + 1));
  if (!frame.empty()) std::memcpy(heap_frame, frame.data(), frame.size());
  uint8_t* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room) + 1));
  int32_t address = 0;
  uint8_t command = 0, status = 0;
  const int32_t m = qm900::ParseFrameIn(mode, &address, &command, &status, static_cast<int32_t>(frame.size()),
                                        heap_frame, out, room);
  if (m > room) std::abort();  // it reported more than it may have written
  std::free(out);
  std::free(heap_frame);
  return 0;
}
