// qm900 doctor --probe (probe.h), through the public handle API only.
#include "doctor/probe.h"

#include <cstdlib>
#include <iterator>
#include <set>

#include "doctor/checks.h"
#include "userdir/com_name.h"

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace cli::doctor {
namespace {

// Codes after which another rate on the same port cannot fare better.
bool PortFailure(int code) {
  return code == QM_E_NO_DEVICE || code == QM_E_PERMISSION || code == QM_E_BUSY || code == QM_E_UNTRUSTED ||
         code == QM_E_URI || code == QM_E_GONE;
}

#ifndef _WIN32
// The line settings of a port, put back after the probe: the probe leaves
// the port at its last rate, and a device of another kind on it (a modem, a
// UPS) would otherwise find its line changed.
class SavedLine {
 public:
  explicit SavedLine(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    saved_ = isatty(fd) && tcgetattr(fd, &tio_) == 0;
    close(fd);
  }
  ~SavedLine() {
    if (!saved_) return;
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    tcsetattr(fd, TCSANOW, &tio_);
    close(fd);
  }
  SavedLine(const SavedLine&) = delete;
  SavedLine& operator=(const SavedLine&) = delete;

 private:
  std::string path_;
  termios tio_{};
  bool saved_ = false;
};
#endif

// What a failed network open means, for people.
std::string NetworkOpenFailure(int code) {
  switch (code) {
    case QM_E_NO_DEVICE:
      return "refused: nothing listens there, or the host name does not resolve";
    case QM_E_TIMEOUT:
      return "time-out: no answer to the connection, or to the Telnet negotiation";
    case QM_E_OPEN:
      return "Telnet negotiation refused: no RFC 2217 on that port (a raw port takes tcp://), or the rate "
             "was "
             "not taken";
    case QM_E_BUSY:
      return "the server hung up during the set-up: another client holds the port";
    default:
      return std::string("cannot open: ") + qm_strerror(code);
  }
}

ProbeResult NotProbed(const qm_device& d, const std::string& what, const std::string& why) {
  ProbeResult r;
  r.uri = d.uri;
  r.what = what;
  r.model = d.model;
  r.error = why;
  return r;
}

// The version query to the broadcast address on an open reader, and on an
// answer the address it came from: into *r, with the rate it was asked at.
// The query's code.
int AskVersion(qm_reader* reader, int baud, ProbeResult* r) {
  int major = 0, minor = 0;
  const int rc = qm_get_version(reader, kProbeAddress, &major, &minor);
  if (rc != QM_OK) return rc;
  int id = -1;
  // On a serial reader the ID query answers with the reader's address.
  if (qm_get_reader_id(reader, kProbeAddress, &id) != QM_OK) id = -1;
  r->answered = true;
  r->baud = baud;
  r->address = id;
  r->major = major;
  r->minor = minor;
  r->error.clear();
  return rc;
}

}  // namespace

ProbeResult ProbeSerial(const std::string& base, const std::string& what) {
  ProbeResult r;
  r.uri = base;
  r.what = what;
  for (const int baud : qm900::baud::kRates) {
    r.tried.push_back(baud);
    const std::string uri = base + "?baud=" + std::to_string(baud);
    qm_reader* reader = nullptr;
    int rc = qm_open(uri.c_str(), &reader);
    if (rc != QM_OK) {
      r.error = std::string("cannot open: ") + qm_strerror(rc);
      if (PortFailure(rc)) break;
      continue;
    }
    rc = AskVersion(reader, baud, &r);
    if (rc == QM_OK) {
      qm_close(reader);
      break;
    }
    r.error = qm_strerror(rc);
    qm_close(reader);
    if (PortFailure(rc)) break;
  }
  if (!r.answered && r.error == qm_strerror(QM_E_TIMEOUT)) r.error = "no answer at any rate";
  return r;
}

ProbeResult ProbeNetwork(const std::string& uri) {
  ProbeResult r;
  r.uri = uri.substr(0, uri.find('?'));
  const bool rfc2217 = r.uri.compare(0, 10, "rfc2217://") == 0;
  r.what = rfc2217 ? "device server port (RFC 2217)" : "device server port (raw TCP)";
  if (qm_check_uri(r.uri.c_str()) != QM_OK) {
    r.error = std::string("not a reader URI: ") + qm_uri_reason(r.uri.c_str());
    return r;
  }
  // A raw port's rate is the server's: one try. RFC 2217 sets each rate.
  const std::vector<int> rates =
      rfc2217 ? std::vector<int>(std::begin(qm900::baud::kRates), std::end(qm900::baud::kRates))
              : std::vector<int>{0};
  for (const int baud : rates) {
    if (baud > 0) r.tried.push_back(baud);
    const std::string at = baud > 0 ? r.uri + "?baud=" + std::to_string(baud) : r.uri;
    qm_reader* reader = nullptr;
    int rc = qm_open(at.c_str(), &reader);
    if (rc != QM_OK) {
      // Another rate cannot mend a connection that does not come up.
      r.error = NetworkOpenFailure(rc);
      break;
    }
    rc = AskVersion(reader, baud, &r);
    if (rc == QM_OK) {
      qm_close(reader);
      break;
    }
    r.error = rc == QM_E_TIMEOUT ? "connected, but no reader answered" : qm_strerror(rc);
    qm_close(reader);
    if (rc == QM_E_GONE) {
      r.error = "connected, then the server hung up (another client on the port?)";
      break;
    }
  }
  if (!r.answered && rfc2217 && r.error == "connected, but no reader answered") {
    r.error = "connected, but no reader answered at any rate";
  }
  return r;
}

ProbeResult ProbeHid(const qm_device& d) {
  ProbeResult r;
  r.uri = d.uri;
  r.what = d.description;
  r.model = QM_MODEL_HID;
  qm_reader* reader = nullptr;
  int rc = qm_open(d.uri, &reader);
  if (rc != QM_OK) {
    r.error = std::string("cannot open: ") + qm_strerror(rc);
    return r;
  }
  rc = qm_get_version(reader, QM_ADDRESS_DEFAULT, &r.major, &r.minor);
  if (rc == QM_OK) {
    r.answered = true;
    if (qm_get_reader_id(reader, QM_ADDRESS_DEFAULT, &r.address) != QM_OK) r.address = -1;
  } else {
    r.error = qm_strerror(rc);
  }
  qm_close(reader);
  return r;
}

std::vector<ProbeResult> ProbeAll(const std::vector<qm_device>& devices,
                                  const std::function<void(const ProbeResult&)>& each) {
  std::vector<ProbeResult> results;
  std::set<std::string> seen;
#ifndef _WIN32
  const std::vector<std::string> consoles = ConsoleTerminals(System{});
#endif
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_SERIAL) continue;
    // One probe per device, though a COM link may name it too (the list
    // is in URI order: com:N comes first, and names it).
    if (!seen.insert(d.path).second) continue;
    const std::string uri = d.uri;
    const std::string path = d.path;
    const std::string what = uri.compare(0, 4, "com:") == 0
                                 ? qm900::platform::ComDisplayName(std::atoi(uri.c_str() + 4))
                                 : std::string(d.description);
    std::string skip;
    if (d.accessible == 0) skip = "not probed: you may not open it";
#ifndef _WIN32
    if (IsConsole(consoles, path.substr(path.rfind('/') + 1))) skip = "not probed: the system console";
#endif
    if (!skip.empty()) {
      results.push_back(NotProbed(d, what, skip));
    } else if (path.compare(0, 6, "tcp://") == 0 || path.compare(0, 10, "rfc2217://") == 0) {
      // A COM link that names a reader on the network.
      results.push_back(ProbeNetwork(path));
      results.back().what = what;
    } else {
#ifdef _WIN32
      results.push_back(ProbeSerial(uri, what));
#else
      const SavedLine line(path);
      results.push_back(ProbeSerial("serial:" + path, what));
#endif
    }
    each(results.back());
  }
  for (const qm_device& d : devices) {
    if (d.model != QM_MODEL_HID) continue;
    results.push_back(d.accessible == 0 ? NotProbed(d, d.description, "not probed: you may not open it")
                                        : ProbeHid(d));
    each(results.back());
  }
  return results;
}

}  // namespace cli::doctor
