// qm_open's URI parser on arbitrary text. The platform seams stand in for
// every device, so no URI the fuzzer makes up ever reaches a real one.
// Checks: a URI that parses has a canonical form that parses to itself; a
// refused one leaves *out NULL; qm_open gives only the documented codes.
#include <cstdlib>
#include <string>

#include "handles/Uri.h"
#include "fake_hid.h"
#include "fake_serial.h"
#include "qm900_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NULs end it early
  qm900::ReaderUri parsed;
  const int code = qm900::ParseReaderUri(text.c_str(), &parsed);
  if (code != QM_OK && code != QM_E_URI) std::abort();
  if (code == QM_OK) {
    const std::string canonical = qm900::CanonicalUri(parsed);
    qm900::ReaderUri again;
    if (qm900::ParseReaderUri(canonical.c_str(), &again) != QM_OK) std::abort();
    if (qm900::CanonicalUri(again) != canonical) std::abort();
    if (again.kind != parsed.kind || again.com != parsed.com || again.path != parsed.path ||
        again.baud != parsed.baud) {
      std::abort();
    }
  }
  fake::SerialSeam serial;
  fakehid::HidSeam hid;
  auto reader = hid.system->Add();
  reader->responder = fakehid::AnswerOpenQuery(3);
  qm_reader* r = reinterpret_cast<qm_reader*>(&parsed);
  const int opened = qm_open(text.c_str(), &r);
  if (opened == QM_OK) {
    if (r == nullptr || code != QM_OK) std::abort();
    qm_close(r);
  } else if (r != nullptr || (opened != QM_E_URI && opened != QM_E_NO_DEVICE && opened != QM_E_ARG)) {
    std::abort();
  }
  return 0;
}
