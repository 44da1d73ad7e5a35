// qm900 watch: continuous reading with the library's watch engine, one line
// per event (tag arrivals, repeats, departures, the reader going offline and
// coming back, statistics) as a table, JSON lines or CSV.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "epc_filter.h"
#include "qm900_reader.h"
#include "epc.h"
#include "watch.h"

namespace cli {

namespace {

struct WatchArgs {
  std::string format;  // empty: table, or json with the global --json
  long long depart_ms = 3000;
  long long repeat_ms = 0;
  long long interval_ms = 50;
  long long stats_ms = 0;  // 0: no stats lines
  long long min_level = -1;
  std::string filter;
  std::vector<long long> addresses;
  std::string name;
  bool decode = false;
  WatchOptions w;
};

// --filter HEX[/MASK] (epc_filter.h, the gateway's form too).
bool ParseFilter(const std::string& text, std::vector<uint8_t>* prefix, std::vector<uint8_t>* mask,
                 std::string* why) {
  return qm900::epc_filter::Parse(text, QM_EPC_MAX, prefix, mask, why);
}

CLI::Validator FilterValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::vector<uint8_t> prefix, mask;
        std::string why;
        if (!ParseFilter(text, &prefix, &mask, &why)) return "'" + text + "': " + why;
        return {};
      },
      "HEX[/MASK]");
}

CLI::Validator NameValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty()) return "an empty name";
        for (char c : text) {
          if (std::iscntrl(static_cast<unsigned char>(c))) return "a name without control characters, please";
        }
        return {};
      },
      "NAME");
}

int Watch(const GlobalOptions& g, const WatchArgs& a) {
  Format format = Format::kTable;
  if (a.format == "json" || (a.format.empty() && g.json)) format = Format::kJson;
  if (a.format == "csv") format = Format::kCsv;
  if (g.json && !a.format.empty() && a.format != "json") {
    return UsageError("watch: --json and --format " + a.format + " contradict each other");
  }
  const bool hid = IsHid(g);
  if (!hid && a.min_level >= 0) {
    return UsageError(
        "watch: --min-level filters by the HID reader's signal level; a serial reader "
        "reports none");
  }
  std::vector<int32_t> addresses;
  for (long long v : a.addresses) addresses.push_back(static_cast<int32_t>(v));
  if (addresses.empty() && g.address >= 0) addresses.push_back(g.address);
  for (int32_t v : addresses) {
    if (!hid && v > 0xFF) {
      return UsageError("watch: --address " + std::to_string(v) +
                        " is past 255, the last address of a serial reader");
    }
  }
  std::vector<uint8_t> prefix, mask;
  if (!a.filter.empty()) {
    std::string why;
    ParseFilter(a.filter, &prefix, &mask, &why);  // checked while parsing
  }

  Reader reader(g);
  if (!reader) return reader.failure();
  Console console;

  qm_watch_options o;
  qm_watch_options_init(&o);
  o.addresses = addresses.empty() ? nullptr : addresses.data();
  o.address_count = addresses.size();
  o.interval_ms = static_cast<uint32_t>(a.interval_ms);
  o.depart_ms = static_cast<uint32_t>(a.depart_ms);
  o.seen_ms = static_cast<uint32_t>(a.repeat_ms);
  // Stats events for the lines asked for, else for the live line only.
  o.stats_ms = static_cast<uint32_t>(a.stats_ms > 0 ? a.stats_ms : (console.live() ? 1000 : 0));
  o.epc_prefix = prefix.empty() ? nullptr : prefix.data();
  o.epc_mask = mask.empty() ? nullptr : mask.data();
  o.filter_len = prefix.size();
  o.min_level = static_cast<int>(a.min_level);

  EventStyle style;
  style.format = format;
  style.reader = a.name.empty() ? reader.uri() : a.name;
  style.several_addresses = addresses.size() > 1;
  style.stats = a.stats_ms > 0;
  style.decode = a.decode;
  const std::string header = EventHeader(style);
  if (!header.empty()) console.Out(header);
  return RunEngineWatch(reader, o, a.w, console, [&](const qm_event& e) {
    if (e.kind == QM_EVENT_STATS && !style.stats) return;
    console.Out(EventLine(style, e));
  });
}

}  // namespace

void AddWatchCommand(Commands& c) {
  const GlobalOptions& g = c.global();
  auto a = std::make_shared<WatchArgs>();
  CLI::App* cmd =
      c.Add(nullptr, "watch", "read continuously: a line when a tag arrives, is seen again, departs",
            [&g, a] { return Watch(g, *a); });
  cmd->group("Gen2 tags");
  cmd->footer(
      "Reads Gen2 tags until Ctrl-C (or SIGTERM, or --seconds), one line per event:\n"
      "  arrive          a tag's first read\n"
      "  seen            read again, at most every --repeat MS (off by default)\n"
      "  depart          gone; COUNT is its reads, and a reason says why:\n"
      "                  not-read (not read for --depart-after MS), reader-offline\n"
      "                  (the reader stayed away past --offline-hold), stop\n"
      "  reader-offline  the reader stopped answering (once per outage)\n"
      "  reader-online   it answers: at the start and after each outage, with\n"
      "                  its address, firmware version and device\n"
      "  stats           rounds and reads per second, every --stats MS\n"
      "Stopping prints a final depart (reason stop) for every tag still present,\n"
      "then exits 0.\n"
      "\n"
      "--format json: one object a line with the keys time (ISO 8601 UTC with\n"
      "milliseconds), reader (--name, or the reader's URI), event, epc (hex),\n"
      "level (the HID reader's) and count, null where they do not apply;\n"
      "depart adds reason, reader-offline error and message, reader-online\n"
      "address, firmware and device, stats rounds_per_s, reads_per_s, rounds,\n"
      "reads, failed_rounds and tags_present.\n"
      "--format csv: time, reader, event, epc, level, count and reason under a\n"
      "header line (the stats columns too with --stats), quoted where a value\n"
      "holds a comma or quote.\n"
      "--decode adds each tag event's GS1 tag data: the Pure Identity URI and the\n"
      "GS1 key with its AI, (01)80614141123458, after the table's columns; in JSON\n"
      "a key gs1, {scheme, uri, ai, key} or null for an EPC that is not GS1 (a\n"
      "chip maker's E280...); in CSV the columns id_uri and gs1_key, last.\n"
      "With several --address values a tag event's reader is NAME#ADDRESS.\n"
      "Each line is flushed as it happens. When stdout and stderr are a\n"
      "terminal, stderr keeps a live line of rounds/s, reads/s and tags present.\n"
      "\n"
      "--filter HEX[/MASK]: only EPCs that start with HEX, comparing the bits\n"
      "MASK sets (as many hex digits as HEX; default all). An odd number of\n"
      "digits ends in a half byte: --filter E2801 takes E2 80 10..1F,\n"
      "--filter 3000/F0FF takes 3x 00.\n"
      "\n"
      "When the reader stops answering it is reopened (backing off to once a\n"
      "second) and said on stderr; its tags neither depart nor arrive again\n"
      "while it is away (up to --offline-hold). Without --reconnect the command\n"
      "exits 1 after --give-up seconds offline. Exit status: 0 stopped, 1 the\n"
      "reader could not be opened or was given up, 2 usage.");
  cmd->add_option("--format", a->format, "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}))
      ->type_name("FORMAT");
  cmd->add_option("--depart-after", a->depart_ms,
                  "a tag not read for MS milliseconds departs (default 3000; above the\n"
                  "time the reader takes to report every tag of the field)")
      ->transform(Number(1, UINT32_MAX))
      ->type_name("MS");
  cmd->add_option("--repeat", a->repeat_ms,
                  "a seen line per tag at most every MS while it stays (default 0: none)")
      ->transform(Number(0, UINT32_MAX))
      ->type_name("MS");
  cmd->add_option("--interval", a->interval_ms, "pause after each pass over the field (default 50)")
      ->transform(Number(0, UINT32_MAX))
      ->type_name("MS");
  cmd->add_option("--filter", a->filter, "only EPCs starting with HEX under MASK (see below)")
      ->check(FilterValidator());
  cmd->add_option("--min-level", a->min_level, "HID reader: ignore reads below signal level N")
      ->transform(Number(0, 255))
      ->type_name("N");
  cmd->add_option("--address", a->addresses,
                  "reader addresses polled in turn, comma-separated (several readers\n"
                  "on one serial bus; default the global --address, else the usual one)")
      ->delimiter(',')
      ->transform(Number(0, 65535))
      ->type_name("A[,A...]");
  cmd->add_option("--stats", a->stats_ms, "a stats line every MS")
      ->transform(Number(1, UINT32_MAX))
      ->type_name("MS");
  cmd->add_option("--seconds", a->w.seconds, "stop after S seconds")
      ->transform(Number(1, 1000000))
      ->type_name("S");
  cmd->add_option("--name", a->name, "the reader's name in the lines (default its URI)")
      ->check(NameValidator());
  cmd->add_flag("--decode", a->decode, kDecodeHelp);
  AddWatchOptions(cmd, &a->w);
}

}  // namespace cli
