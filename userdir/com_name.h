// COM numbers and their names, on every system: COM n is "COM<n>" to people
// and "com<n>" as its entry in ~/.qm900, n in decimal without leading zeros,
// n >= 1. The table (links.h) holds com1 .. com255.
#pragma once
#include <string>

namespace qm900::platform {

// COM numbers the table holds: com1 .. com255.
constexpr int kMaxComNumber = 255;

// Whether n is a number of the table (1 .. kMaxComNumber).
constexpr bool IsComTableNumber(long long n) { return n >= 1 && n <= kMaxComNumber; }

// "com3": COM n's entry in ~/.qm900; empty for n < 1.
std::string ComLinkName(int n);
// "COM3": COM n as people write it; empty for n < 1.
std::string ComDisplayName(int n);
// The n whose entry is `name` ("com3" -> 3); 0 for any name ComLinkName
// does not give: "com03", "com0", "COM3", "com3.lock", "com+3", "com3 ",
// a number too large for an int.
int ComNumberOfLinkName(const std::string& name);

}  // namespace qm900::platform
