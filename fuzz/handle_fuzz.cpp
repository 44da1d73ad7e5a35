// Every handle call against arbitrary reader answers, on both models. The
// first bytes pick the model, the call, its arguments and the room of its
// outputs; the rest are the reader's answers, one per request, framed
// right in "fix-up" mode so mutations reach the routines. Outputs live on
// the heap at exactly the room the call is told, so a write past it is
// caught; a success must report no more than that room.
#include <cstdlib>
#include <cstring>

#include "fake_reader.h"
#include "qm900_reader.h"

namespace {

using fuzz::Heap;

uint32_t U32(fuzz::Input& in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | in.Byte();
  return v;
}

void Fail() { std::abort(); }

void Call(qm_reader* r, int which, fuzz::Input& in) {
  // Addresses around the fields' edges, QM_ADDRESS_DEFAULT included.
  const int32_t addr = static_cast<int32_t>(static_cast<int16_t>(in.Byte() << 8 | in.Byte()));
  const size_t epc_len = in.Byte() % 70;
  Heap<> epc(epc_len);
  for (size_t i = 0; i < epc_len; ++i) epc.p[i] = in.Byte();
  const int a = static_cast<int8_t>(in.Byte()), b = in.Byte(), c = in.Byte();
  const uint32_t pwd = U32(in);
  const size_t room = in.Byte() * 5u;
  Heap<> out(room);
  size_t n = 0;
  int v = 0;
  int code = QM_OK;
  switch (which) {
    case 0: {
      int x, y;
      code = qm_get_version(r, addr, &x, &y);
      break;
    }
    case 1:
      code = qm_get_reader_id(r, addr, &v);
      break;
    case 2:
      code = qm_set_reader_id(r, addr, static_cast<int>(pwd));
      break;
    case 3:
      code = qm_get_power(r, addr, &v);
      break;
    case 4:
      code = qm_set_power(r, addr, a);
      break;
    case 5:
      code = qm_change_baud(r, addr, static_cast<int>(pwd));
      break;
    case 6: {
      Heap<> rec(6);
      code = qm_get_work_mode(r, addr, rec.p);
      break;
    }
    case 7: {
      Heap<> rec(6);
      code = qm_set_work_mode(r, addr, rec.p);
      break;
    }
    case 8:
      code = qm_get_serial_number(r, addr, out.p, room, &n);
      break;
    case 9: {
      Heap<> no(1);
      code = qm_get_reader_no(r, addr, no.p);
      break;
    }
    case 10:
      code = qm_get_threshold(r, addr, &v);
      break;
    case 11:
      code = qm_set_threshold(r, addr, static_cast<int>(pwd));
      break;
    case 12:
      code = qm_buzzer(r, addr, a, b, c);
      break;
    case 13:
      code = qm_led(r, addr, a, b, c, a, b);
      break;
    case 14: {
      const size_t tags = room / 64;
      Heap<qm_tag> t(tags);
      const qm_inventory_request req{a, b, c};
      code = qm_inventory(r, addr, (pwd & 1) ? &req : nullptr, t.p, tags, &n, &v);
      if (code == QM_OK && n > tags) Fail();
      break;
    }
    case 15:
      code = qm_read(r, addr, epc.p, epc_len, a, b, c, pwd, out.p, room, &n);
      break;
    case 16:
      code = qm_write(r, addr, epc.p, epc_len, a, b, pwd, out.p, room & ~size_t{1});
      break;
    case 17:
      code = qm_write_epc(r, addr, epc.p, epc_len, pwd);
      break;
    case 18:
      code = qm_erase(r, addr, epc.p, epc_len, a, b, c, pwd);
      break;
    case 19:
      code = qm_kill(r, addr, epc.p, epc_len, pwd);
      break;
    case 20:
      code = qm_lock(r, addr, epc.p, epc_len, a, b, pwd);
      break;
    case 21:
      code = qm_read_protect(r, addr, (pwd & 1) ? nullptr : epc.p, epc_len, pwd);
      break;
    case 22:
      code = qm_read_unprotect(r, addr, pwd);
      break;
    case 23:
      code = qm_test_read_protect(r, addr, &v);
      break;
    case 24:
      code = qm_set_eas(r, addr, epc.p, epc_len, pwd, a);
      break;
    case 25:
      code = qm_test_eas(r, addr, out.p, room, &n);
      break;
    case 26:
      code = qm_lock_user(r, addr, epc.p, epc_len, pwd, a);
      break;
    case 27: {
      Heap<> uid(QM_UID_LEN);
      code = qm_6b_inventory_single(r, addr, uid.p);
      break;
    }
    case 28: {
      const size_t uids = room / QM_UID_LEN;
      Heap<> u(uids * QM_UID_LEN);
      code = qm_6b_inventory(r, addr, u.p, uids, &n);
      if (code == QM_OK && n > uids) Fail();
      break;
    }
    case 29: {
      Heap<> uid(QM_UID_LEN);
      code = qm_6b_read(r, addr, uid.p, a, b, out.p, room, &n);
      break;
    }
    case 30: {
      Heap<> uid(QM_UID_LEN);
      code = qm_6b_write(r, addr, uid.p, a, out.p, room);
      break;
    }
    case 31: {
      Heap<> uid(QM_UID_LEN);
      code = qm_6b_test_lock(r, addr, uid.p, a, &v);
      break;
    }
    case 32: {
      Heap<> uid(QM_UID_LEN);
      code = qm_6b_lock(r, addr, uid.p, a);
      break;
    }
    default:
      break;
  }
  // Sized outputs never report more than their room on success.
  if (code == QM_OK && (which == 8 || which == 15 || which == 25 || which == 29) && n > room) Fail();
  // Only the documented codes.
  if (code > 0 || (code < QM_E_TOO_SMALL && !QM_IS_STATUS(code) && !QM_IS_MODULE(code))) Fail();
  if (qm_strerror(code) == nullptr) Fail();
}

constexpr int kCalls = 33;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::CallChoice choice = fuzz::ReadCallChoice(in, kCalls, 96);
  const bool hid = choice.hid;
  const int which = choice.which;
  fuzz::Answers answers(in, hid, choice.fixup);
  fuzz::Input call_args(choice.args.data(), choice.args.size());
  fuzz::WithFakeReader(hid, answers, [&] {
    qm_reader* r = nullptr;
    if (qm_open(hid ? "hid:" : "com:1", &r) != QM_OK) std::abort();
    Call(r, which, call_args);
    qm_close(r);
  });
  return 0;
}
