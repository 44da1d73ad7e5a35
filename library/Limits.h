// Every size and reader limit the library works with, in one place. Those a
// caller must know are public (qm900.h, qm900_reader.h); this header takes
// them from there and adds the internal ones.
#pragma once
#include "qm900_reader.h"

namespace qm900 {

// ---- Answers and outputs -------------------------------------------------------

// Every command routine receives into and parses into buffers of this size;
// qm900.h promises callers that 1024-byte output buffers always suffice.
constexpr int kBufSize = QM_DATA_MAX;
static_assert(kBufSize == 1024, "qm900.h promises callers 1024-byte output buffers");
// SendCommand's frame buffer: a HID request carries at most 4093 data bytes.
constexpr int kFrameBufSize = 4099;
// The largest HID response ParseFrame accepts.
constexpr int kMaxHidResponse = 4096;
// A command's receive time-out, in 200 ms units.
constexpr int kCommandTimeoutUnits = 1;
constexpr int kTimeoutUnitMs = 200;

// ---- Serial models -------------------------------------------------------------

// The length byte and the CRC count are 8 bits wide: 251 data bytes at most
// in a request, 250 in an answer (length byte 255 checks no bytes).
constexpr int kMaxSerialRequestData = 251;
// ComRead moves at most this many bytes; more waiting than this are discarded.
constexpr int kComReadMax = 1024;
// The serial readers take at most 100 bytes of Gen2 request data.
constexpr int kMaxGen2RequestData = 100;
// A 6B UID.
constexpr int kUidSize = QM_UID_LEN;
// The rates a serial reader can be switched to, by the index its change-baud
// command carries (3 and 4 unused): the wire's table. The rates themselves
// are the public QM_BAUD_LIST; the two must name the same rates.
constexpr int kBaudTable[7] = {9600, 19200, 38400, 0, 0, 57600, 115200};
constexpr int kBaudRates[] = QM_BAUD_LIST;
constexpr int kDefaultBaud = QM_BAUD_DEFAULT;

// Whether `baud` is one of QM_BAUD_LIST (a URI's baud, qm_change_baud).
constexpr bool KnownBaud(int baud) {
  for (int b : kBaudRates) {
    if (b == baud) return true;
  }
  return false;
}

constexpr bool BaudTableIsTheList() {
  int listed = 0;
  for (int b : kBaudTable) {
    if (b != 0 && !KnownBaud(b)) return false;
    listed += b != 0;
  }
  return listed == QM_BAUD_COUNT && sizeof kBaudRates / sizeof kBaudRates[0] == QM_BAUD_COUNT;
}
static_assert(BaudTableIsTheList(), "the wire's baud table names the rates of QM_BAUD_LIST");
static_assert(KnownBaud(kDefaultBaud), "QM_BAUD_DEFAULT is one of QM_BAUD_LIST");

// ---- Readers on the network ----------------------------------------------------

// An open of tcp:// or rfc2217:// (name lookup, connect, the Telnet set-up)
// ends within this: a refused connection, a silent server and a Telnet
// server without the COM-PORT option each with its own error.
constexpr int kNetOpenMs = 3000;

// ---- USB HID model -------------------------------------------------------------

constexpr int kHidVendorId = QM_HID_VENDOR_ID;
constexpr int kHidProductId = QM_HID_PRODUCT_ID;
constexpr int kHidReportLen = 65;  // report ID, chunk length, 63 bytes
constexpr int kHidChunk = 63;
constexpr int kHidReportWaitMs = 2000;

// ---- RF module of the HID model ------------------------------------------------------

// A request module frame is built in a buffer of this size, so its payload
// holds 93 bytes at most.
constexpr int kModuleRequestRoom = 100;
// The joined answer and its payload each live in a buffer of this size.
constexpr int kModuleAnswerRoom = 1024;
// ParseModuleFrame refuses a longer answer. A joined answer cut at
// kModuleAnswerRoom is therefore always refused.
constexpr int kModuleAnswerMax = 1000;
// The selection payload holds 30 bytes: an EPC of at most 23 bytes.
constexpr int kMaxSelectEpc = 23;
// A write (and so an erase) carries at most 42 words.
constexpr int kMaxWriteBytes = 84;
// The PC's length field holds 31 words at most.
constexpr int kMaxPcEpcBytes = QM_EPC_MAX;

}  // namespace qm900
