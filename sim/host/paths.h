// ~/.qm900, found the way the library finds it ($HOME, else the password
// database).
#pragma once
#include <string>

namespace sim {
std::string Qm900Dir();
}
