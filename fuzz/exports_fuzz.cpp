// Every export against arbitrary reader answers, on both models. The first
// bytes pick the model, the export and its arguments; the rest are the
// reader's answers, one per request. In "fix-up" mode each answer gets a
// right length, CRC or XOR, so mutations reach the command routines instead
// of dying at the checksum. Every caller buffer is allocated on the heap at
// exactly the size the header promises is enough, so any overrun is caught.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fake_reader.h"
#include "qm900.h"

namespace {

using fuzz::Heap;

int32_t I32(fuzz::Input& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | in.Byte();
  return static_cast<int32_t>(v);
}

void Call(int which, fuzz::Input& in) {
  const int32_t addr = in.Byte();
  const int32_t epc_len = in.Byte() % 32;
  Heap<> epc(static_cast<size_t>(epc_len));
  for (int i = 0; i < epc_len; ++i) epc.p[i] = in.Byte();
  const int32_t a = in.Byte(), b = in.Byte(), c = in.Byte();
  const int32_t pwd = I32(in);
  Heap<> big(1024);
  Heap<int32_t> n1(1), n2(1);
  switch (which) {
    case 0:
      QM_GetReaderVersion(addr);
      break;
    case 1:
      QM_GetReaderID(addr);
      break;
    case 2:
      QM_GetPower(addr);
      break;
    case 3:
      QM_SetReaderID(addr, pwd);
      break;
    case 4:
      QM_ChangeBaud(addr, pwd);
      break;
    case 5:
      QM_SetPower(addr, pwd);
      break;
    case 6: {
      Heap<> mode(6);
      QM_GetWorkMode(addr, mode.p);
      break;
    }
    case 7: {
      Heap<> rec(2);
      QM_SetWorkMode(addr, rec.p);
      break;
    }
    case 8:
      QM_GetReaderSerial(addr, big.p);
      break;
    case 9: {
      Heap<> no(1);
      QM_GetReaderNo(addr, no.p);
      break;
    }
    case 10:
      QM_Buzzer(addr, a, b, c);
      break;
    case 11:
      QM_Led(addr, a, b, c, a, b);
      break;
    case 12:
      QM_SetInventoryThreshold(addr, pwd);
      break;
    case 13:
      QM_GetInventoryThreshold(addr);
      break;
    case 14:
      QM_G2_Inventory(addr, a, b, c, n1.p, n2.p, big.p);
      break;
    case 15:
      QM_G2_Read(addr, epc_len, epc.p, a, b, c, pwd, n1.p, big.p);
      break;
    case 16: {
      const int32_t len = c % 128;
      Heap<> d(static_cast<size_t>(len));
      QM_G2_Write(addr, epc_len, epc.p, a, b, pwd, len, d.p);
      break;
    }
    case 17:
      QM_G2_WriteEPC(addr, epc_len, epc.p, pwd);
      break;
    case 18:
      QM_G2_KillTag(addr, epc_len, epc.p, pwd);
      break;
    case 19:
      QM_G2_SetProtected(addr, epc_len, epc.p, a, b, pwd);
      break;
    case 20:
      QM_G2_Earse(addr, epc_len, epc.p, a, b, c, pwd);
      break;
    case 21:
      QM_G2_SetReadProtectedWithEPC(addr, epc_len, epc.p, pwd);
      break;
    case 22:
      QM_G2_SetReadProtected(addr, pwd);
      break;
    case 23:
      QM_G2_SetUnlockReadProtected(addr, pwd);
      break;
    case 24:
      QM_G2_TestReadProtected(addr, n1.p);
      break;
    case 25:
      QM_G2_SetEASAlert(addr, epc_len, epc.p, pwd, a);
      break;
    case 26:
      QM_G2_TestEASAlert(addr, big.p);
      break;
    case 27:
      QM_G2_LockUser(addr, epc_len, epc.p, pwd, a);
      break;
    case 28: {
      Heap<> uid(8);
      QM_6B_SingleInventory(addr, uid.p);
      break;
    }
    case 29:
      QM_6B_MultiInventory(addr, n1.p, big.p);
      break;
    case 30: {
      Heap<> uid(8), d(256);
      QM_6B_Read(addr, uid.p, a, b, d.p);
      break;
    }
    case 31: {
      Heap<> uid(8), d(static_cast<size_t>(c));
      QM_6B_Write(addr, uid.p, a, c, d.p);
      break;
    }
    case 32: {
      Heap<> uid(8);
      QM_6B_TestLock(addr, uid.p, a, n1.p);
      break;
    }
    case 33: {
      Heap<> uid(8);
      QM_6B_Lock(addr, uid.p, a);
      break;
    }
    default:
      break;
  }
}

constexpr int kExports = 34;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::CallChoice choice = fuzz::ReadCallChoice(in, kExports, 48);
  const bool hid = choice.hid;
  const int which = choice.which;
  fuzz::Answers answers(in, hid, choice.fixup);
  fuzz::Input call_args(choice.args.data(), choice.args.size());
  fuzz::WithFakeReader(hid, answers, [&] {
    if (hid) {
      if (QM_USBHIDInitial() != 1) std::abort();
      Call(which, call_args);
      QM_USBHIDFree();
    } else {
      if (QM_ComInitial(1, 19200) != 1) std::abort();
      Call(which, call_args);
      QM_ComFree();
    }
  });
  return 0;
}
