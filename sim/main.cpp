// qm900-sim: emulated QM-900 readers for development and tests without
// hardware. The serial reader listens on a pseudo-terminal linked as
// ~/.qm900/com<n>; the USB HID reader on a virtual HID socket.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baud.h"
#include "host/host.h"
#include "serial_reader.h"
#include "world.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: qm900-sim [options]\n"
               "\n"
               "Emulates QM-900 readers so the library, the CLI and the demo run without\n"
               "hardware. Without --com, --hid, --tcp or --rfc2217 it serves a serial\n"
               "reader on COM1.\n"
               "\n"
               "Readers:\n"
               "  --com N            serial reader on COM N (link ~/.qm900/comN -> a pty)\n"
               "  --hid [NAME]       USB HID reader on ~/.qm900/hid/0471_124a_NAME.sock\n"
               "                     (NAME defaults to \"reader\")\n"
               "  --tcp PORT         the serial reader on TCP PORT, raw, as a device\n"
               "                     server's port in raw mode (tcp://ADDR:PORT); 0\n"
               "                     takes a free port, named in the start-up line\n"
               "  --rfc2217 PORT     the serial reader on TCP PORT as a Telnet COM-PORT\n"
               "                     server (RFC 2217: rfc2217://ADDR:PORT?baud=N); the\n"
               "                     client sets the line's rate\n"
               "  --listen ADDR      the address --tcp and --rfc2217 listen on (an IPv4\n"
               "                     or IPv6 address, default 127.0.0.1). Each port\n"
               "                     serves one client at a time and refuses a second,\n"
               "                     as a device server does; there is no password:\n"
               "                     listen beyond loopback on a closed network only\n"
               "Serial reader state:\n"
               "  --address A        reader address it answers to (0..254, default 0; it\n"
               "                     also answers the broadcast address 255)\n"
               "  --version MAJ.MIN  firmware version it reports, each 0..255 (default 1.5)\n"
               "  --power P          RF power it starts with (0..30, default 20); a set\n"
               "                     power outside 0..30 is refused with 0xFD (the HID\n"
               "                     reader: 1200..2000, starting at 1800)\n"
               "  --baud RATE        the reader listens at RATE only, one of\n"
               "                     %s:\n"
               "                     what the host sends at another line speed goes\n"
               "                     unanswered, as on a real line.\n"
               "                     Without it the reader answers at whatever rate the\n"
               "                     host opens the port at\n"
               "Tags in the field:\n"
               "  --tags N           N Gen2 tags, random but seeded (default 0)\n"
               "  --tags-file FILE   Gen2 tags from FILE: one per line, EPC hex, optional\n"
               "                     TID hex and user-memory hex ('-' for none), then\n"
               "                     optional access=HEX kill=HEX level=N; '#' starts\n"
               "                     a comment\n"
               "  --tags-6b N        N ISO 18000-6B tags, random but seeded (default 0):\n"
               "                     UID E004..., 256 bytes of memory, bytes 0-7 hold\n"
               "                     the UID and are locked\n"
               "  --seed S           seed of the random population (default 1)\n"
               "  --schedule FILE    Gen2 tags enter and leave the field over time, one\n"
               "                     change a line: <milliseconds from start> <+|-><EPC\n"
               "                     hex>, e.g. \"1500 +E2001234\", \"4000 -E2001234\";\n"
               "                     '#' starts a comment. A tag new to the field gets a\n"
               "                     TID, 64 bytes of user memory and passwords 0; one\n"
               "                     that leaves keeps its memory for when it returns.\n"
               "                     Both readers see the same field.\n"
               "Timing and faults:\n"
               "  --delay-ms MS      wait MS before each answer\n"
               "  --pace             send answers no faster than the wire at the\n"
               "                     line's rate (10 bits a byte): the rate the host\n"
               "                     opened the port at, or the --baud rate\n"
               "  --fault KIND       spoil answers: %s\n"
               "  --fault-every N    spoil only every N-th answer (default 1: all)\n"
               "  --fault unplug-after=MS[,back-after=MS[,repeat]]\n"
               "                     the reader goes away MS after the start (its pty\n"
               "                     and link, or its HID socket: an open port sees the\n"
               "                     device gone) and comes back as a fresh device\n"
               "                     back-after MS later (never without it); with\n"
               "                     repeat, again unplug-after MS after each return.\n"
               "                     May be given beside a --fault KIND.\n"
               "  --trace            print one line per frame (hex) and per reader event\n"
               "  -h, --help         this text\n"
               "Numbers are decimal, or hexadecimal written 0x...\n"
               "\n"
               "Status bytes of the serial reader's own refusals: 0xFD value out of range,\n"
               "0xFE unknown command. Gen2 tag commands add: 0xFB no such tag in the\n"
               "field, 0xFA wrong access or kill password, 0xF9 bank, password or user\n"
               "block locked, 0xF8 address past the end of the bank. A Gen2 inventory\n"
               "answers 1 when every tag is in the answer, 2 when it stopped at the\n"
               "record cap of its request, 3 when the answer was full (249 bytes, or\n"
               "what the baud rate carries in 150 ms); the next round goes on from\n"
               "there. It removes its links and sockets when it exits\n"
               "(SIGINT, SIGTERM).\n"
               "\n"
               "6B tag commands add: 0xFB no tag (with that UID) in the field, 0xFC a\n"
               "byte to write is locked (nothing is written); a lock test answers 1\n"
               "locked, 0 unlocked. A 6B multiple inventory answers 0x15 when every tag\n"
               "is in the answer (none too), 0x16 when the field holds more than the 31\n"
               "one answer carries; the next round goes on from there.\n"
               "\n"
               "The HID reader's RF module (tunnel command 0xF7) answers an error frame\n"
               "(command 0xFF) whose last payload byte is: 0x09 no tag in the field or\n"
               "none matching the selection, 0x0A wrong access or kill password (a lock\n"
               "carries no password, so it needs a tag whose access password is 0),\n"
               "0x0B memory, password or user block locked, 0x0C address past the end\n"
               "of the bank, 0x0D malformed request or a read of more than 32 words,\n"
               "0x0E unknown module command. A poll answers one tag at a time, walking\n"
               "the field, with its level byte (tags-file level=N); the module does not\n"
               "filter by the reader's threshold, the host does. Module answers reach\n"
               "the host in pieces of up to 64 bytes, one HID frame each. A tunnel\n"
               "request that is no module frame is refused with status 0xFD.\n",
               qm900::baud::List(", ").c_str(), sim::FaultNames());
}

// A number as the qm900 tool takes it: decimal, or hexadecimal written
// 0x...; no sign, no spaces, no octal.
bool ToInt(const char* s, long long lo, long long hi, long long* out) {
  const std::string text = s;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 12) return false;
  long long v = 0;
  for (char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(hex ? std::isxdigit(u) : std::isdigit(u))) return false;
    v = v * (hex ? 16 : 10) + (std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10);
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// MAJOR.MINOR, each a decimal number 0..255.
bool ParseVersion(const std::string& text, int* major, int* minor) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  const std::string parts[2] = {text.substr(0, dot), text.substr(dot + 1)};
  int values[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    values[i] = std::stoi(p);
    if (values[i] > 255) return false;
  }
  *major = values[0];
  *minor = values[1];
  return true;
}

// The reader's index of a rate (its change-baud command's argument), or -1
// for a rate that is none of the list a host may open at.
int BaudIndex(const std::string& text) {
  for (const std::string& rate : qm900::baud::Texts()) {
    if (text == rate) return sim::SerialReader::BaudIndexOf(std::stoi(rate));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  sim::World world;
  sim::HostOptions options;
  long long com = 0, address = 0, power = 20, tags = 0, tags6b = 0, seed = 1;
  int major = 1, minor = 5;
  bool hid = false;
  long long tcp_port = -1, rfc2217_port = -1;
  std::string listen_address = "127.0.0.1";
  int baud_index = -1;
  std::string hid_name = "reader", tags_file, schedule_file;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qm900-sim: %s needs %s\n", a.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* what, long long lo, long long hi, long long* out) {
      const char* v = value(what);
      if (!ToInt(v, lo, hi, out)) {
        std::fprintf(stderr, "qm900-sim: %s: '%s' is not %s (%lld..%lld)\n", a.c_str(), v, what, lo, hi);
        std::exit(2);
      }
    };
    long long n = 0;
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--com") {
      number("a COM port number", 1, 255, &com);
    } else if (a == "--tcp") {
      number("a TCP port", 0, 65535, &tcp_port);
    } else if (a == "--rfc2217") {
      number("a TCP port", 0, 65535, &rfc2217_port);
    } else if (a == "--listen") {
      listen_address = value("an address");
    } else if (a == "--hid") {
      hid = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') hid_name = argv[++i];
    } else if (a == "--address") {
      number("an address", 0, 254, &address);
    } else if (a == "--version") {
      const char* v = value("MAJOR.MINOR");
      if (!ParseVersion(v, &major, &minor)) {
        std::fprintf(stderr, "qm900-sim: --version: '%s' is not MAJOR.MINOR\n", v);
        return 2;
      }
    } else if (a == "--baud") {
      const char* v = value("a baud rate");
      baud_index = BaudIndex(v);
      if (baud_index < 0) {
        std::fprintf(stderr, "qm900-sim: --baud: '%s' is none of %s\n", v, qm900::baud::List(", ").c_str());
        return 2;
      }
      options.strict_baud = true;
    } else if (a == "--power") {
      number("a power", 0, 255, &power);
    } else if (a == "--tags") {
      number("a tag count", 0, 100000, &tags);
    } else if (a == "--tags-file") {
      tags_file = value("a file");
    } else if (a == "--tags-6b") {
      number("a tag count", 0, 100000, &tags6b);
    } else if (a == "--seed") {
      number("a seed", 0, 0xFFFFFFFFLL, &seed);
    } else if (a == "--delay-ms") {
      number("milliseconds", 0, 60000, &n);
      options.delay_ms = static_cast<int>(n);
    } else if (a == "--pace") {
      options.pace = true;
    } else if (a == "--schedule") {
      schedule_file = value("a file");
    } else if (a == "--fault" && i + 1 < argc && sim::IsUnplugOption(argv[i + 1])) {
      std::string error;
      if (!sim::ParseUnplug(value("a fault"), &options.unplug, &error)) {
        std::fprintf(stderr, "qm900-sim: --fault: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--fault") {
      const char* v = value("a fault");
      if (!sim::ParseFault(v, &options.fault)) {
        std::fprintf(stderr, "qm900-sim: --fault: '%s' is none of %s\n", v, sim::FaultNames());
        return 2;
      }
    } else if (a == "--fault-every") {
      number("a count", 1, 1000000, &n);
      options.fault_every = static_cast<int>(n);
    } else if (a == "--trace") {
      options.trace = true;
    } else {
      std::fprintf(stderr, "qm900-sim: unknown option '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (com == 0 && !hid && tcp_port < 0 && rfc2217_port < 0) com = 1;

  if (!tags_file.empty()) {
    std::string error;
    if (!sim::LoadGen2File(world.gen2, tags_file, &error)) {
      std::fprintf(stderr, "qm900-sim: %s: %s\n", tags_file.c_str(), error.c_str());
      return 1;
    }
  }
  if (tags > 0) sim::PopulateGen2(world.gen2, static_cast<int>(tags), static_cast<uint32_t>(seed));
  if (tags6b > 0) sim::Populate6B(world.iso6b, static_cast<int>(tags6b), static_cast<uint32_t>(seed));

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // The stop signals stay blocked except inside ppoll: one that arrives
  // between the loop's check and the wait would otherwise be noticed only
  // at the next event, which may never come.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGHUP);
  (void)signal(SIGPIPE, SIG_IGN);  // SIG_ERR only for a signal number that does not exist

  sim::SerialReader serial(world);
  serial.address = static_cast<uint8_t>(address);
  serial.version_major = static_cast<uint8_t>(major);
  serial.version_minor = static_cast<uint8_t>(minor);
  serial.power = static_cast<uint8_t>(power);
  if (baud_index >= 0) serial.baud_index = static_cast<uint8_t>(baud_index);
  if (options.trace) serial.trace = [](const std::string& line) { sim::Trace("serial: " + line); };

  std::vector<std::unique_ptr<sim::Host>> hosts;
  std::string error;
  if (com > 0) {
    auto h = sim::MakePtyHost(serial, static_cast<int>(com), options, &error);
    if (!h) {
      std::fprintf(stderr, "qm900-sim: COM%lld: %s\n", com, error.c_str());
      sim::RemoveAllEndpoints();
      return 1;
    }
    hosts.push_back(std::move(h));
  }
  for (const auto& [port, rfc2217] : {std::pair<long long, bool>{tcp_port, false}, {rfc2217_port, true}}) {
    if (port < 0) continue;
    auto h = sim::MakeTcpHost(serial, listen_address, static_cast<int>(port), rfc2217, options, &error);
    if (!h) {
      std::fprintf(stderr, "qm900-sim: %s: %s\n", rfc2217 ? "--rfc2217" : "--tcp", error.c_str());
      sim::RemoveAllEndpoints();
      return 1;
    }
    hosts.push_back(std::move(h));
  }
  if (hid) {
    auto h = sim::MakeHidHost(world, hid_name, options, &error);
    if (!h) {
      std::fprintf(stderr, "qm900-sim: HID: %s\n", error.c_str());
      sim::RemoveAllEndpoints();
      return 1;
    }
    hosts.push_back(std::move(h));
  }
  if (!schedule_file.empty()) {
    auto h = sim::MakeScheduleHost(world, schedule_file, options.trace, &error);
    if (!h) {
      std::fprintf(stderr, "qm900-sim: %s: %s\n", schedule_file.c_str(), error.c_str());
      return 1;
    }
    hosts.push_back(std::move(h));
  }
  for (const auto& h : hosts) std::printf("qm900-sim: %s\n", h->Describe().c_str());
  std::printf("qm900-sim: ready (Ctrl-C to stop)\n");
  std::fflush(stdout);

  std::vector<pollfd> fds;
  while (g_stop == 0) {
    fds.clear();
    int timeout = -1;
    for (const auto& h : hosts) {
      h->AddPollFds(fds);
      const int t = h->NextTimeoutMs();
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    timespec wait{};
    wait.tv_sec = timeout / 1000;
    wait.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
    const int r = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &wait, &wait_mask);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      for (const auto& h : hosts) h->OnPoll(fds);
    }
    for (const auto& h : hosts) h->OnTimer();
  }
  hosts.clear();
  sim::RemoveAllEndpoints();
  std::printf("qm900-sim: stopped\n");
  return 0;
}
