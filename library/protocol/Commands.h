// Every command code the library sends, one family a namespace: the wire's
// command set in one place (a family's unit takes its own with
// `using namespace commands;`).
#pragma once

#include <cstdint>

namespace qm900 {

// Reader parameters, both models (serial codes, then the HID model's; kSub* select a setting of
// kHidSettings).
namespace reader::commands {
constexpr uint8_t kReaderInfo = 0x21;
constexpr uint8_t kSerialSetId = 0x24;
constexpr uint8_t kSerialBaud = 0x28;
constexpr uint8_t kSerialSetPower = 0x2F;
constexpr uint8_t kSerialSetWorkMode = 0x35;
constexpr uint8_t kSerialGetWorkMode = 0x36;
constexpr uint8_t kHidSetId = 0x02;
constexpr uint8_t kHidGetId = 0x03;
constexpr uint8_t kHidVersion = 0x04;
constexpr uint8_t kHidSerial = 0x05;
constexpr uint8_t kHidBuzzer = 0x06;
constexpr uint8_t kHidLed = 0x07;
constexpr uint8_t kHidSettings = 0xF8;
constexpr uint8_t kSubPower = 0x01;
constexpr uint8_t kSubThreshold = 0x02;
}  // namespace reader::commands

// EPC Gen2 tag commands of the serial models.
namespace gen2::commands {
constexpr uint8_t kInventory = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kWrite = 0x03;
constexpr uint8_t kWriteEpc = 0x04;
constexpr uint8_t kKill = 0x05;
constexpr uint8_t kLock = 0x06;
constexpr uint8_t kErase = 0x07;
constexpr uint8_t kProtectWithEpc = 0x08;
constexpr uint8_t kProtect = 0x09;
constexpr uint8_t kUnprotect = 0x0A;
constexpr uint8_t kTestProtected = 0x0B;
constexpr uint8_t kSetEas = 0x0C;
constexpr uint8_t kTestEas = 0x0D;
constexpr uint8_t kLockUser = 0x0E;
}  // namespace gen2::commands

// ISO 18000-6B tag commands of the serial models.
namespace iso6b::commands {
constexpr uint8_t kSingleInventory = 0x50;
constexpr uint8_t kMultiInventory = 0x51;
constexpr uint8_t kRead = 0x52;
constexpr uint8_t kWrite = 0x53;
constexpr uint8_t kTestLock = 0x54;
constexpr uint8_t kLock = 0x55;
}  // namespace iso6b::commands

// The HID model's RF-module tunnel: the HID command that carries it, the module frame's marks, and the
// module's own commands.
namespace module::commands {
constexpr uint8_t kTunnel = 0xF7;
constexpr uint8_t kHeader = 0xBB;
constexpr uint8_t kEnd = 0x7E;
constexpr uint8_t kErrorAnswer = 0xFF;
constexpr uint8_t kCmdPoll = 0x22;
constexpr uint8_t kCmdSelectParam = 0x0C;
constexpr uint8_t kCmdSelectMode = 0x12;
constexpr uint8_t kCmdRead = 0x39;
constexpr uint8_t kCmdWrite = 0x49;
constexpr uint8_t kCmdKill = 0x65;
constexpr uint8_t kCmdLock = 0x82;
constexpr uint8_t kCmdReadProtect = 0xE1;
constexpr uint8_t kCmdSetEas = 0xE3;
constexpr uint8_t kCmdTestEas = 0xE4;
constexpr uint8_t kCmdPermalock = 0xD3;
constexpr uint8_t kCmdPower = 0xB7;
}  // namespace module::commands

}  // namespace qm900
