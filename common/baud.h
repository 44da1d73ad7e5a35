// The serial line rates of qm900_reader.h (QM_BAUD_LIST) as the in-tree tools
// check and show them: the qm900 tool, qm900-sim's options, the doctor's
// probe, the gateway's URI message and QMDemo's lists. Header-only.
#pragma once
#include <string>
#include <vector>

#include "qm900_reader.h"

namespace qm900::baud {

inline constexpr int kRates[] = QM_BAUD_LIST;
inline constexpr int kDefault = QM_BAUD_DEFAULT;
static_assert(sizeof kRates / sizeof kRates[0] == QM_BAUD_COUNT, "QM_BAUD_COUNT counts QM_BAUD_LIST");

constexpr bool Known(long long rate) {
  for (int r : kRates) {
    if (r == rate) return true;
  }
  return false;
}

// "9600", "19200", ...: what a command line or a list box offers.
inline std::vector<std::string> Texts() {
  std::vector<std::string> out;
  for (int r : kRates) out.push_back(std::to_string(r));
  return out;
}

// "9600, 19200, 38400, 57600 or 115200" (`last` joins the last two).
inline std::string List(const char* last = " or ") {
  std::string out;
  const int n = static_cast<int>(sizeof kRates / sizeof kRates[0]);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += i == n - 1 ? last : ", ";
    out += std::to_string(kRates[i]);
  }
  return out;
}

}  // namespace qm900::baud
