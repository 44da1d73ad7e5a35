// Handle-URI form check (the grammar is the one qm_open takes).
#include "device_uri.h"

#include <cstdlib>
#include <string_view>

namespace qm900::gateway {

namespace {

// The nine-digit cap keeps the largest value, 999999999, within a 32-bit int, so callers can pass
// the text to atoi without overflow.
bool all_digits(std::string_view s)
{
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The query of a serial URI: nothing, or baud=B with a rate the readers know.
std::string check_serial_query(std::string_view query)
{
    if (query.empty())
        return {};
    if (query.substr(0, 5) != "baud=")
        return "unknown option '" + std::string(query.substr(0, query.find('='))) +
               "' (a serial device takes only ?baud=B)";
    // The rate is everything after the '=', so "baud=9600&x=1" fails the digit check.
    const std::string_view rate = query.substr(5);
    if (!all_digits(rate))
        return "baud must be a number";
    switch (std::atoi(std::string(rate).c_str())) {
    case 9600: case 19200: case 38400: case 57600: case 115200:
        return {};
    default:
        return "baud must be one of 9600, 19200, 38400, 57600, 115200";
    }
}

} // namespace

// Returns an empty string when the form is good, else the message; no device is opened here.
std::string check_device_uri(const std::string &uri)
{
    const std::string_view u(uri);
    const size_t colon = u.find(':');
    if (colon == std::string_view::npos)
        return "a device is a URI: com:N, serial:PATH, hid: or hid:PATH";
    const std::string_view scheme = u.substr(0, colon);
    std::string_view rest = u.substr(colon + 1);
    // Runs before the scheme is quoted in a message, so no control character gets into that text.
    // Without the cast, UTF-8 bytes would be negative where char is signed and be refused.
    for (char c : u)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "control characters in the device URI";

    if (scheme == "hid") {
        if (rest.find('?') != std::string_view::npos)
            return "a HID device takes no options";
        return {};
    }
    if (scheme != "com" && scheme != "serial")
        return "unknown scheme '" + std::string(scheme) + "' (com:, serial: or hid:)";

    std::string_view query;
    // Splits at the first '?', so a serial path cannot contain one. "com:3?baud=9600" leaves "3"
    // and "baud=9600"; a bare "com:3?" leaves an empty query, which passes.
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (scheme == "com") {
        if (!all_digits(rest) || std::atoi(std::string(rest).c_str()) < 1)
            return "com: takes a COM port number, 1 or more (com:3)";
    } else if (rest.empty() || rest[0] != '/') {
        return "serial: takes an absolute device path (serial:/dev/ttyUSB0)";
    }
    return check_serial_query(query);
}

} // namespace qm900::gateway
