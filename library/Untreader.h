// Reader parameter commands: one routine per model and export. Each is one
// exchange; the export in Untinterface picks the routine by connection mode.
#pragma once
#include <cstdint>

namespace qm900::reader {

// Serial models.
int32_t SerialChangeBaud(int32_t address, int32_t baud);
int32_t SerialSetReaderID(int32_t address, int32_t id);
int32_t SerialGetReaderID(int32_t address);
int32_t SerialGetReaderVersion(int32_t address);
int32_t SerialGetPower(int32_t address);
int32_t SerialSetPower(int32_t address, int32_t power);
int32_t SerialGetWorkMode(int32_t address, uint8_t* record);
int32_t SerialSetWorkMode(int32_t address, const uint8_t* record);

// The baud-rate index sent for a rate: the first equal table entry, else 3.
int BaudIndex(int32_t baud);

// USB HID model.
int32_t HidSetReaderID(int32_t address, int32_t id);
int32_t HidGetReaderID(int32_t address);
int32_t HidGetReaderVersion(int32_t address);
int32_t HidGetReaderSerial(int32_t address, uint8_t* serial);
int32_t HidGetReaderNo(int32_t address, uint8_t* number);
int32_t HidBuzzer(int32_t address, int32_t v1, int32_t v2, int32_t v3);
int32_t HidLed(int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5);
int32_t HidSetPower(int32_t address, int32_t power);
int32_t HidSetInventoryThreshold(int32_t address, int32_t threshold);
int32_t HidGetInventoryThreshold(int32_t address);

}  // namespace qm900::reader
