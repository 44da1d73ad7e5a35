// Reader URI parsing.
#include "handles/Uri.h"

#include <cstring>

#include "Limits.h"

namespace qm900 {
namespace {

// A decimal number of at most `digits` digits, nothing else.
bool Decimal(const std::string& s, size_t digits, int* out) {
  if (s.empty() || s.size() > digits) return false;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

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

// "baud=B" and nothing else; an empty query is no query.
bool ParseQuery(const std::string& query, int* baud) {
  static const char kBaud[] = "baud=";
  if (query.compare(0, sizeof kBaud - 1, kBaud) != 0) return false;
  int b = 0;
  if (!Decimal(query.substr(sizeof kBaud - 1), 6, &b) || !KnownBaud(b)) return false;
  *baud = b;
  return true;
}

}  // namespace

int ParseReaderUri(const char* text, ReaderUri* out) {
  if (text == nullptr || out == nullptr) return QM_E_ARG;
  const size_t length = strnlen(text, QM_URI_MAX);
  if (length == 0 || length >= QM_URI_MAX) return QM_E_URI;
  const std::string uri(text, length);
  for (char ch : uri) {
    // Control bytes have no place in a device name and would only mislead
    // whoever reads the URI back in a log.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return QM_E_URI;
  }
  ReaderUri r;
  std::string rest;
  if (Scheme(uri, "com")) {
    r.kind = ReaderUri::kCom;
    rest = uri.substr(4);
  } else if (Scheme(uri, "serial")) {
    r.kind = ReaderUri::kSerialPath;
    rest = uri.substr(7);
  } else if (Scheme(uri, "hid")) {
    rest = uri.substr(4);
    if (rest.find('?') != std::string::npos) return QM_E_URI;  // no options on HID
    r.kind = rest.empty() ? ReaderUri::kHidFirst : ReaderUri::kHidPath;
    r.path = rest;
    *out = r;
    return QM_OK;
  } else {
    return QM_E_URI;
  }
  const size_t q = rest.find('?');
  const std::string target = rest.substr(0, q);
  r.baud = kDefaultBaud;
  if (q != std::string::npos && !ParseQuery(rest.substr(q + 1), &r.baud)) return QM_E_URI;
  if (r.kind == ReaderUri::kCom) {
    if (!Decimal(target, 3, &r.com) || r.com < 1 || r.com > 255) return QM_E_URI;
  } else {
    if (target.empty()) return QM_E_URI;
#ifndef _WIN32
    if (target[0] != '/') return QM_E_URI;  // a device node, by absolute path
#endif
    r.path = target;
  }
  // The canonical form (which adds the rate) must fit where qm_uri keeps it,
  // and must read back as the same reader.
  if (CanonicalUri(r).size() >= QM_URI_MAX) return QM_E_URI;
  *out = r;
  return QM_OK;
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
  }
  return {};
}

}  // namespace qm900
