// Runs under QM900_TRACE set by the e2e test: one kill with a password on a
// handle (argv[1], a URI) and one through the 42 exports on COM argv[2], so
// the test can read what the trace wrote. Exit 0 when both exchanges got an
// answer of any kind.
#include <cstdio>
#include <cstdlib>

#include "qm900.h"
#include "qm900_reader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trace_probe URI COM\n");
    return 2;
  }
  const unsigned char epc[4] = {0xE2, 0x00, 0x10, 0x20};
  qm_reader* r = nullptr;
  if (qm_open(argv[1], &r) != QM_OK) return 1;
  const int handle = qm_kill(r, QM_ADDRESS_DEFAULT, epc, sizeof epc, 0xA1B2C3D4u);
  qm_close(r);
  if (QM_ComInitial(std::atoi(argv[2]), 19200) != 1) return 1;
  const int exported =
      QM_G2_KillTag(0, 4, const_cast<unsigned char*>(epc), static_cast<int32_t>(0xA1B2C3D4u));
  QM_ComFree();
  // Any reader answer will do (the tag is not there): no time-out.
  return handle != QM_E_TIMEOUT && exported != -1 ? 0 : 1;
}
