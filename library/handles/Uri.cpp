// Reader URI parsing.
#include "handles/Uri.h"

#include <cstring>

#include "Limits.h"
#include "userdir/com_name.h"

namespace qm900 {
namespace {

// Scheme names are matched without regard to case.
bool Scheme(const std::string& s, const char* name) {
  const size_t n = std::strlen(name);
  if (s.size() < n + 1 || s[n] != ':') return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (ch != name[i]) return false;
  }
  return true;
}

// Null with *out filled, or why the URI is refused.
const char* Parse(const char* text, ReaderUri* out) {
  const size_t length = strnlen(text, QM_URI_MAX);
  if (length == 0) return "the URI is empty";
  if (length >= QM_URI_MAX) return "the URI is too long";
  const std::string uri(text, length);
  for (char ch : uri) {
    // Control bytes have no place in a device name and would only mislead
    // whoever reads the URI back in a log.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return "the URI holds a control character";
  }
  ReaderUri r;
  if (IsNetUri(uri)) {
    if (const char* why = ParseNetUri(uri, &r.net)) return why;
    r.kind = r.net.kind == NetTarget::kTcp ? ReaderUri::kTcp : ReaderUri::kRfc2217;
    r.baud = r.net.baud;
    if (CanonicalUri(r).size() >= QM_URI_MAX) return "the URI is too long";
    *out = r;
    return nullptr;
  }
  std::string rest;
  if (Scheme(uri, "com")) {
    r.kind = ReaderUri::kCom;
    rest = uri.substr(4);
  } else if (Scheme(uri, "serial")) {
    r.kind = ReaderUri::kSerialPath;
    rest = uri.substr(7);
  } else if (Scheme(uri, "hid")) {
    rest = uri.substr(4);
    if (rest.find('?') != std::string::npos) return "hid: takes no options";
    r.kind = rest.empty() ? ReaderUri::kHidFirst : ReaderUri::kHidPath;
    r.path = rest;
    *out = r;
    return nullptr;
  } else {
    return "no known scheme: com:N, serial:PATH, hid:, hid:PATH, tcp://HOST:PORT, rfc2217://HOST:PORT";
  }
  const size_t q = rest.find('?');
  const std::string target = rest.substr(0, q);
  r.baud = kDefaultBaud;
  if (q != std::string::npos) {
    if (const char* why = ParseBaudQuery(rest.substr(q + 1), &r.baud)) return why;
  }
  if (r.kind == ReaderUri::kCom) {
    if (!ParseDecimal(target, 3, &r.com) || !platform::IsComTableNumber(r.com))
      return "a COM number is 1..255";
  } else {
    if (target.empty()) return "serial: needs a device path";
#ifndef _WIN32
    if (target[0] != '/') return "serial: takes a device by its absolute path";
#endif
    r.path = target;
  }
  // The canonical form (which adds the rate) must fit where qm_uri keeps it,
  // and must read back as the same reader.
  if (CanonicalUri(r).size() >= QM_URI_MAX) return "the URI is too long";
  *out = r;
  return nullptr;
}

}  // namespace

int ParseReaderUri(const char* text, ReaderUri* out, const char** why) {
  const char* ignored = nullptr;
  if (why == nullptr) why = &ignored;
  *why = "";
  if (text == nullptr || out == nullptr) {
    *why = "no URI given";
    return QM_E_ARG;
  }
  const char* problem = Parse(text, out);
  if (problem == nullptr) return QM_OK;
  *why = problem;
  return QM_E_URI;
}

std::string CanonicalUri(const ReaderUri& uri) {
  switch (uri.kind) {
    case ReaderUri::kCom:
      return "com:" + std::to_string(uri.com) + "?baud=" + std::to_string(uri.baud);
    case ReaderUri::kSerialPath:
      return "serial:" + uri.path + "?baud=" + std::to_string(uri.baud);
    case ReaderUri::kHidFirst:
      return "hid:";
    case ReaderUri::kHidPath:
      return "hid:" + uri.path;
    case ReaderUri::kTcp:
    case ReaderUri::kRfc2217: {
      NetTarget net = uri.net;
      net.baud = uri.baud;  // the handle's rate, which qm_change_baud moves
      return CanonicalNetUri(net);
    }
  }
  return {};
}

}  // namespace qm900
