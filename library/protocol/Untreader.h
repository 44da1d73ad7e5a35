// Reader parameter commands: one routine per model and export. Each is one
// exchange; a reader's table of its model (handles/Model.cpp) picks them.
#pragma once
#include <cstdint>

#include "protocol/Connection.h"

namespace qm900::reader {

// Serial models.
int32_t SerialChangeBaud(Connection& c, int32_t address, int32_t baud);
int32_t SerialSetReaderID(Connection& c, int32_t address, int32_t id);
int32_t SerialGetReaderID(Connection& c, int32_t address);
int32_t SerialGetReaderVersion(Connection& c, int32_t address);
int32_t SerialGetPower(Connection& c, int32_t address);
int32_t SerialSetPower(Connection& c, int32_t address, int32_t power);
int32_t SerialGetWorkMode(Connection& c, int32_t address, uint8_t* record);
int32_t SerialSetWorkMode(Connection& c, int32_t address, const uint8_t* record);

// The baud-rate index sent for a rate: the first equal table entry, else 3.
int BaudIndex(int32_t baud);

// USB HID model.
int32_t HidSetReaderID(Connection& c, int32_t address, int32_t id);
int32_t HidGetReaderID(Connection& c, int32_t address);
int32_t HidGetReaderVersion(Connection& c, int32_t address);
int32_t HidGetReaderSerial(Connection& c, int32_t address, uint8_t* serial);
int32_t HidGetReaderNo(Connection& c, int32_t address, uint8_t* number);
int32_t HidBuzzer(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3);
int32_t HidLed(Connection& c, int32_t address, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5);
int32_t HidSetPower(Connection& c, int32_t address, int32_t power);
int32_t HidSetInventoryThreshold(Connection& c, int32_t address, int32_t threshold);
int32_t HidGetInventoryThreshold(Connection& c, int32_t address);

// The query at open (00 07 00 00 F8 02 FD, sent as it is): the threshold, 0
// on refusal, -1 on no valid answer.
int32_t HidQueryThreshold(Connection& c);

}  // namespace qm900::reader
