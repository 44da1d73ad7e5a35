// A NULL pointer argument, one at a time for every pointer of every export:
// -1 with nothing on the wire, whether a serial reader, the HID reader or
// nothing is open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "fake_serial.h"
#include "qm900.h"

namespace {

// Valid buffers; a call gets these except for the one pointer set to NULL.
unsigned char g_buf[1024];
unsigned char g_epc[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
int32_t g_a, g_b;

// p(i, ptr): the pointer argument numbered i, or NULL when i is the one
// under test.
struct Pick {
  int null_index;
  template <typename T>
  T* operator()(int i, T* p) const {
    return i == null_index ? nullptr : p;
  }
};

struct Export {
  const char* name;
  int pointers;  // pointer arguments the call reads or writes
  std::function<int32_t(const Pick&)> call;
};

const std::vector<Export>& Exports() {
  static const std::vector<Export> table = {
      {"QM_GetReaderSerial", 1, [](const Pick& p) { return QM_GetReaderSerial(0, p(0, g_buf)); }},
      {"QM_GetReaderNo", 1, [](const Pick& p) { return QM_GetReaderNo(0, p(0, g_buf)); }},
      {"QM_GetWorkMode", 1, [](const Pick& p) { return QM_GetWorkMode(0, p(0, g_buf)); }},
      {"QM_SetWorkMode", 1, [](const Pick& p) { return QM_SetWorkMode(0, p(0, g_buf)); }},
      {"QM_G2_Inventory", 3,
       [](const Pick& p) { return QM_G2_Inventory(0, 1, 0, 0, p(0, &g_a), p(1, &g_b), p(2, g_buf)); }},
      {"QM_G2_Read", 3,
       [](const Pick& p) { return QM_G2_Read(0, 12, p(0, g_epc), 3, 0, 2, 0, p(1, &g_a), p(2, g_buf)); }},
      {"QM_G2_Write", 2,
       [](const Pick& p) { return QM_G2_Write(0, 12, p(0, g_epc), 3, 0, 0, 2, p(1, g_buf)); }},
      {"QM_G2_WriteEPC", 1, [](const Pick& p) { return QM_G2_WriteEPC(0, 12, p(0, g_epc), 0); }},
      {"QM_G2_KillTag", 1, [](const Pick& p) { return QM_G2_KillTag(0, 12, p(0, g_epc), 0); }},
      {"QM_G2_SetProtected", 1,
       [](const Pick& p) { return QM_G2_SetProtected(0, 12, p(0, g_epc), 0, 0, 0); }},
      {"QM_G2_Earse", 1, [](const Pick& p) { return QM_G2_Earse(0, 12, p(0, g_epc), 3, 0, 2, 0); }},
      {"QM_G2_SetReadProtectedWithEPC", 1,
       [](const Pick& p) { return QM_G2_SetReadProtectedWithEPC(0, 12, p(0, g_epc), 0); }},
      {"QM_G2_TestReadProtected", 1, [](const Pick& p) { return QM_G2_TestReadProtected(0, p(0, &g_a)); }},
      {"QM_G2_SetEASAlert", 1, [](const Pick& p) { return QM_G2_SetEASAlert(0, 12, p(0, g_epc), 0, 1); }},
      {"QM_G2_TestEASAlert", 1, [](const Pick& p) { return QM_G2_TestEASAlert(0, p(0, g_buf)); }},
      {"QM_G2_LockUser", 1, [](const Pick& p) { return QM_G2_LockUser(0, 12, p(0, g_epc), 0, 0); }},
      {"QM_6B_SingleInventory", 1, [](const Pick& p) { return QM_6B_SingleInventory(0, p(0, g_buf)); }},
      {"QM_6B_MultiInventory", 2,
       [](const Pick& p) { return QM_6B_MultiInventory(0, p(0, &g_a), p(1, g_buf)); }},
      {"QM_6B_Read", 2, [](const Pick& p) { return QM_6B_Read(0, p(0, g_epc), 0, 4, p(1, g_buf)); }},
      {"QM_6B_Write", 2, [](const Pick& p) { return QM_6B_Write(0, p(0, g_epc), 0, 4, p(1, g_buf)); }},
      {"QM_6B_TestLock", 2, [](const Pick& p) { return QM_6B_TestLock(0, p(0, g_epc), 0, p(1, &g_a)); }},
      {"QM_6B_Lock", 1, [](const Pick& p) { return QM_6B_Lock(0, p(0, g_epc), 0); }},
      {"DES", 3, [](const Pick& p) { return DES(0, p(0, g_buf), p(1, g_buf + 8), p(2, g_buf + 16)); }},
      {"DES3", 3, [](const Pick& p) { return DES3(0, p(0, g_buf), p(1, g_buf + 16), p(2, g_buf + 24)); }},
      {"DES3_CBC", 4,
       [](const Pick& p) {
         return DES3_CBC(0, p(0, g_buf), p(1, g_buf + 16), p(2, g_buf + 24), p(3, g_buf + 32));
       }},
  };
  return table;
}

enum class Open { kNothing, kSerial, kHid };

class NullArguments : public ::testing::TestWithParam<Open> {};

TEST_P(NullArguments, EveryPointerOfEveryExportGivesMinusOneAndSendsNothing) {
  fake::SerialSeam serial;
  fakehid::HidSeam hid;
  auto device = hid.system->Add();
  device->responder = fakehid::AnswerOpenQuery();
  if (GetParam() == Open::kSerial) {
    ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  }
  if (GetParam() == Open::kHid) {
    ASSERT_EQ(QM_USBHIDInitial(), 1);
  }
  const size_t hid_before = device->written.size();

  for (const Export& e : Exports()) {
    for (int i = 0; i < e.pointers; ++i) {
      EXPECT_EQ(e.call(Pick{i}), -1) << e.name << " pointer " << i;
    }
  }
  EXPECT_TRUE(serial.line->written.empty());
  EXPECT_EQ(device->written.size(), hid_before);
  QM_ComFree();
  QM_USBHIDFree();
}

INSTANTIATE_TEST_SUITE_P(Modes, NullArguments, ::testing::Values(Open::kNothing, Open::kSerial, Open::kHid),
                         [](const ::testing::TestParamInfo<Open>& info) {
                           switch (info.param) {
                             case Open::kSerial:
                               return std::string("serial");
                             case Open::kHid:
                               return std::string("hid");
                             default:
                               return std::string("nothing_open");
                           }
                         });

// A buffer whose length is 0 is not read: NULL is fine there and the
// request still goes out.
TEST(NullArguments, EmptyBufferMayBeNull) {
  fake::SerialSeam seam;
  seam.line->responder = fake::Reply(fake::Answer(0, 0x03, 0, {}));
  ASSERT_EQ(QM_ComInitial(1, 19200), 1);
  EXPECT_EQ(QM_G2_Write(0, 0, nullptr, 3, 0, 0, 0, nullptr), 1);
  EXPECT_EQ(seam.line->written.size(), 1u);
  QM_ComFree();
}

}  // namespace
