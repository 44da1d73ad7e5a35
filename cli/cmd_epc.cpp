// qm900 epc decode | epc encode | commission: GS1 tag data through the
// library's codec (qm_epc_*). decode and encode need no reader; commission
// writes the EPC of a GS1 key with write-epc's guard and read-back.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "epc.h"
#include "qm900_reader.h"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;  // keys in the order written

// Translates between EPC bytes and GS1 identifiers, and writes such an identifier to a tag. Decode
// takes hex from the arguments or stdin and prints what qm_epc_decode finds in it; encode passes a
// URI to EncodeUri and prints the bytes. Commission first settles on one URI, given directly or
// built from a GS1 key, encodes it through the same EncodeUri, and only then opens the reader for
// WriteNewEpc. Bad input is reported on stderr and ends in the usage status.
const char kGroup[] = "GS1 tag data";

// ---- decode ----------------------------------------------------------------

struct DecodeArgs {
  std::vector<std::string> epcs;
  std::string format;  // empty: text, or json with the global --json
};

// An empty string marks a missing value. It becomes null rather than being dropped, so each object
// has the same keys.
Json NullIfEmpty(const char* text) { return text[0] == '\0' ? Json(nullptr) : Json(text); }

Json DecodedJson(const std::string& hex, const qm_epc_info& info) {
  Json fields = Json::object();
  // Fields keep the library's order, because ordered_json preserves the order of insertion.
  for (int i = 0; i < info.field_count; ++i) fields[info.fields[i].name] = info.fields[i].value;
  Json line = {{"epc", hex}, {"scheme", info.scheme_name}};
  // A negative number means that the scheme has none. The test must let 0 through, as 0 is a valid
  // filter value.
  line["filter"] = info.filter >= 0 ? Json(info.filter) : Json(nullptr);
  line["partition"] = info.partition >= 0 ? Json(info.partition) : Json(nullptr);
  line["tag_uri"] = info.tag_uri;
  line["id_uri"] = NullIfEmpty(info.id_uri);
  line["fields"] = fields;
  line["key_ai"] = NullIfEmpty(info.key_ai);
  line["key"] = NullIfEmpty(info.key);
  line["element_string"] = NullIfEmpty(info.element_string);
  line["digital_link"] = NullIfEmpty(info.digital_link);
  return line;
}

void PrintDecoded(const std::string& hex, const qm_epc_info& info) {
  std::printf("%s\n", hex.c_str());
  // A raw EPC has only its tag URI to show, so the rest is skipped. That is still a successful
  // decode.
  if (info.scheme == QM_EPC_RAW) {
    std::printf("  %-19s raw (no GS1 tag data)\n", "scheme");
    std::printf("  %-19s %s\n", "tag uri", info.tag_uri);
    return;
  }
  if (info.filter >= 0) {
    std::printf("  %-19s %s (filter %d, partition %d)\n", "scheme", info.scheme_name, info.filter,
                info.partition);
  } else {
    std::printf("  %-19s %s\n", "scheme", info.scheme_name);
  }
  std::printf("  %-19s %s\n", "tag uri", info.tag_uri);
  std::printf("  %-19s %s\n", "pure identity uri", info.id_uri);
  for (int i = 0; i < info.field_count; ++i) {
    std::printf("  %-19s %s\n", info.fields[i].name, info.fields[i].value);
  }
  // The three lines stand or fall together: without an application identifier there is no key to
  // print.
  if (info.key_ai[0] != '\0') {
    std::printf("  %-19s (%s) %s\n", "gs1 key", info.key_ai, info.key);
    std::printf("  %-19s %s\n", "element string", info.element_string);
    std::printf("  %-19s %s\n", "digital link", info.digital_link);
  }
}

// One EPC given in hex; false (said on stderr) when it is no EPC.
bool DecodeOne(const std::string& text, bool json) {
  std::vector<uint8_t> epc;
  if (!ParseHex(text, &epc)) {
    std::fprintf(stderr, "qm900: epc decode: '%s' is not hex (an even number of hex digits)\n", text.c_str());
    return false;
  }
  // This test has to come before the decode, whose result is not looked at. The limit of 62 bytes
  // is 124 hex digits.
  if (epc.size() > QM_EPC_MAX) {
    std::fprintf(stderr, "qm900: epc decode: '%s' has %zu bytes; an EPC has at most %d\n", text.c_str(),
                 epc.size(), QM_EPC_MAX);
    return false;
  }
  qm_epc_info info;
  qm_epc_decode(epc.data(), epc.size(), &info);  // QM_OK for every EPC of up to QM_EPC_MAX bytes
  // Made again from the bytes, so separators in the input vanish: "30:74 25" is shown as 307425.
  const std::string hex = ToHex(epc.data(), epc.size());
  if (json) {
    std::printf("%s\n", DecodedJson(hex, info).dump().c_str());
  } else {
    PrintDecoded(hex, info);
  }
  // When EPCs arrive on stdin, each answer is out before the next line is awaited.
  std::fflush(stdout);
  return true;
}

int Decode(const GlobalOptions& g, const DecodeArgs& a) {
  // --json together with --format json agrees and passes; only a different format is refused.
  if (g.json && !a.format.empty() && a.format != "json") {
    return UsageError("epc decode: --json and --format " + a.format + " contradict each other");
  }
  const bool json = a.format == "json" || (a.format.empty() && g.json);
  // Turns false at the first bad input and stays so, while the remaining inputs are still decoded.
  bool all = true;
  for (const std::string& text : a.epcs) {
    if (text != "-") {
      // The call stands left of && on purpose: the other way round, one bad EPC would stop the
      // decoding of those after it.
      all = DecodeOne(text, json) && all;
      continue;
    }
    // One EPC a line; blank lines (and a trailing '\r') are no EPC.
    std::string line;
    // Reads to the end of stdin, so a second "-" among the arguments finds nothing more.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      const size_t from = line.find_first_not_of(" \t");
      // Only the outer blanks are cut off. For "  3074 " the first digit is at 2 and the last at
      // 5, so substr(2, 4) gives "3074".
      const size_t to = line.find_last_not_of(" \t");
      all = DecodeOne(line.substr(from, to - from + 1), json) && all;
    }
  }
  // A single bad input is enough for the usage status, even when the others were printed.
  return all ? kExitOk : kExitUsage;
}

// ---- encode ----------------------------------------------------------------

struct EncodeArgs {
  std::string uri;
  std::string scheme;
  // -1 lies outside the 0..7 that the option accepts, so EncodeUri can tell a filter of 0 from
  // none given.
  int filter = -1;
  std::string format;  // empty: text, or json with the global --json
};

int Encode(const GlobalOptions& g, const EncodeArgs& a) {
  if (g.json && !a.format.empty() && a.format != "json") {
    return UsageError("epc encode: --json and --format " + a.format + " contradict each other");
  }
  Encoded e;
  // An empty reason means success; `e` is read only after that check.
  const std::string why = EncodeUri(a.uri, a.scheme, a.filter, &e);
  if (!why.empty()) return UsageError("epc encode: " + why);
  const std::string hex = ToHex(e.epc.data(), e.epc.size());
  char pc[8];
  // Four digits with leading zeros. In Gen2 the length in words fills the top five bits, so six
  // words (96 bits) alone give 6 * 2048 = 12288, printed as 3000.
  std::snprintf(pc, sizeof pc, "%04X", e.pc);
  // No clash with the global --json can reach this point, as the test at the top refused it.
  if (a.format == "hex") {
    std::printf("%s\n", hex.c_str());
  } else if (a.format == "json" || (a.format.empty() && g.json)) {
    const Json line = {{"epc", hex}, {"pc", pc}, {"tag_uri", e.tag_uri}};
    std::printf("%s\n", line.dump().c_str());
  } else {
    std::printf("epc      %s\npc       %s\ntag uri  %s\n", hex.c_str(), pc, e.tag_uri.c_str());
  }
  return kExitOk;
}

// ---- commission ------------------------------------------------------------

struct CommissionArgs {
  std::string uri;  // a Pure Identity or Tag URI
  std::string gtin, serial, sscc, grai, giai;
  // 0 means not given; the option itself accepts only 6..12.
  int prefix = 0;
  std::string scheme;
  int filter = -1;
  std::string current;
  // Kept as text because the option only checks it; Commission turns it into a number.
  std::string password = "0";
  bool force = false;
};

// The URI the options name; "" with the reason in *why.
std::string CommissionUri(const CommissionArgs& a, std::string* why) {
  struct Key {
    const char* option;
    const char* ai;
    // Refers to the string inside the arguments, so a Key must not outlive them. The table is used
    // only within this function.
    const std::string& value;
  };
  const Key keys[] = {{"--gtin", "01", a.gtin},
                      {"--sscc", "00", a.sscc},
                      {"--grai", "8003", a.grai},
                      {"--giai", "8004", a.giai}};
  const Key* given = nullptr;
  // A URI counts as one of the choices, so a URI with --sscc makes 2 and no choice at all makes 0;
  // both are refused.
  int count = a.uri.empty() ? 0 : 1;
  for (const Key& k : keys) {
    if (!k.value.empty()) {
      // With several keys this holds the last one, but it is used only once the count is known to
      // be 1.
      given = &k;
      ++count;
    }
  }
  if (count != 1) {
    *why = "give one of URI, --gtin, --sscc, --grai or --giai";
    return {};
  }
  // Exactly one choice was made and it was no key, so it is the URI.
  if (given == nullptr) {
    if (a.prefix != 0 || !a.serial.empty()) {
      *why = "--prefix-length and --serial go with a GS1 key, not a URI (the URI says both)";
      return {};
    }
    return a.uri;
  }
  if (a.prefix == 0) {
    *why = std::string(given->option) +
           " needs --prefix-length L: a GS1 key does not say where its company prefix ends (6..12 digits)";
    return {};
  }
  // Compares characters because `ai` is a pointer, for which == would compare addresses. Both are
  // needed, as the SSCC's "00" also starts with 0.
  const bool gtin = given->ai[0] == '0' && given->ai[1] == '1';
  // True in both wrong cases: a GTIN without a serial, and another key with one.
  if (gtin != !a.serial.empty()) {
    *why = gtin ? "--gtin needs --serial N"
                : std::string("--serial goes with --gtin only (") + given->option +
                      " holds its serial, where it has one)";
    return {};
  }
  char uri[QM_EPC_TEXT_MAX];
  // The prefix length decides where the digits are split. GTIN 80614141123458 with length 7 and
  // serial 6789 gives prefix 0614141 and reference 812345: the leading 8 moves in front of 12345
  // and the check digit 8 is dropped. Length 8 would give 06141411 and 82345. The other keys pass
  // no separate serial.
  const int code = qm_epc_id_uri(given->ai, given->value.c_str(), gtin ? a.serial.c_str() : nullptr, a.prefix,
                                 uri, sizeof uri);
  if (code != QM_OK) {
    *why = std::string(given->option) + " " + given->value + " with --prefix-length " +
           std::to_string(a.prefix) + (gtin ? " and --serial " + a.serial : std::string()) +
           " is no GS1 key that fits an EPC (its length, check digit, characters, or a prefix length that "
           "leaves the reference too few digits)";
    return {};
  }
  // The return type makes a std::string copy, so the local buffer may go out of scope.
  return uri;
}

// All input is checked and encoded before the reader is opened, so a usage error never touches the
// port or the tag.
int Commission(const GlobalOptions& g, const CommissionArgs& a) {
  std::string why;
  const std::string uri = CommissionUri(a, &why);
  // An empty URI can only mean failure here, since a URI given by the user is returned only when
  // it is not empty.
  if (uri.empty()) return UsageError("commission: " + why);
  Encoded e;
  why = EncodeUri(uri, a.scheme, a.filter, &e);
  if (!why.empty()) return UsageError("commission: " + why);
  // Stays empty without --epc; WriteNewEpc then leaves the choice of the tag to the reader.
  std::vector<uint8_t> current;
  if (!a.current.empty()) ParseHex(a.current, &current);  // checked while parsing
  uint32_t password = 0;
  ParsePassword(a.password, &password);  // checked while parsing
  Reader r(g);
  if (!r) return r.failure();
  // Said before the write, so the output names the intended EPC even when the write fails.
  std::printf("commissioning %s\n", e.tag_uri.c_str());
  return WriteNewEpc(r, "commission", e.epc, current, password, a.force);
}

}  // namespace

void AddEpcCommands(Commands& c) {
  const GlobalOptions& g = c.global();
  CLI::App* epc = c.Add(nullptr, "epc", "GS1 tag data: decode EPCs, encode URIs (no reader needed)", {});
  epc->group(kGroup);
  // Add gives --device to the group and to each subcommand separately, so it is taken away from
  // each of them too.
  Commands::NoReader(epc);

  auto d = std::make_shared<DecodeArgs>();
  CLI::App* decode = c.Add(epc, "decode", "an EPC as GS1 tag data: scheme, fields, URIs, GS1 key",
                           [&g, d] { return Decode(g, *d); });
  Commands::NoReader(decode);
  decode->footer(
      "Decodes each EPC given in hex ('-': one EPC a line from stdin) as GS1 tag\n"
      "data: its scheme, filter and partition, its fields with their leading zeros,\n"
      "the EPC Tag URI and the Pure Identity URI, the GS1 key with its check digit,\n"
      "the element string and the GS1 Digital Link path. An EPC that is not GS1\n"
      "tag data (a chip maker's E280..., a length or value no scheme has) is shown\n"
      "as raw, urn:epc:raw:BITS.xHEX; that is no error. --format json gives one\n"
      "object a line: epc, scheme, filter, partition, tag_uri, id_uri, fields,\n"
      "key_ai, key, element_string, digital_link (null where the EPC has none).\n"
      "Exit status 2 when an input is not hex or longer than 62 bytes (the others\n"
      "are still decoded).\n"
      "Example: qm900 epc decode 3074257BF7194E4000001A85");
  decode->add_option("EPC", d->epcs, "EPCs in hex, or '-' to read them from stdin")->required();
  decode->add_option("--format", d->format, "text (default) or json")->check(CLI::IsMember({"text", "json"}));

  auto e = std::make_shared<EncodeArgs>();
  CLI::App* encode = c.Add(epc, "encode", "a Tag URI or Pure Identity URI as the EPC to write",
                           [&g, e] { return Encode(g, *e); });
  Commands::NoReader(encode);
  encode->footer(
      "Encodes an EPC Tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789), a Pure\n"
      "Identity URI (urn:epc:id:sgtin:0614141.812345.6789) or a raw URI\n"
      "(urn:epc:raw:96.xHEX) into the EPC bytes and the PC word for their length.\n"
      "A Pure Identity URI takes --filter (default 0) and --scheme (default: the\n"
      "shortest that holds it, sgtin-96 unless the serial needs sgtin-198); a Tag\n"
      "URI names both itself. --format hex prints the EPC alone (for write-epc),\n"
      "json an object {epc, pc, tag_uri}. Exit status 2 for what is no EPC URI,\n"
      "or does not fit the scheme.");
  encode->add_option("URI", e->uri, "the EPC's URI")->required();
  encode->add_option("--scheme", e->scheme, "the binary scheme, e.g. sgtin-96, sgtin-198, sscc-96")
      ->type_name("S");
  // Number rewrites the text before it is converted, so 0x3 is accepted and stored as 3.
  encode->add_option("--filter", e->filter, "the filter value 0..7 (default 0)")
      ->transform(Number(0, 7))
      ->type_name("F");
  encode->add_option("--format", e->format, "text (default), hex or json")
      ->check(CLI::IsMember({"text", "hex", "json"}));

  auto m = std::make_shared<CommissionArgs>();
  CLI::App* commission =
      c.Add(nullptr, "commission", "write the EPC of a GS1 key (GTIN and serial, SSCC, ...)",
            [&g, m] { return Commission(g, *m); });
  commission->group(kGroup);
  commission->footer(
      "Writes the EPC of a GS1 key to the one tag in the field: --gtin G --serial N\n"
      "(an SGTIN), --sscc S, --grai G (serial included), --giai G, each with\n"
      "--prefix-length L (the digits of the GS1 company prefix, 6..12, which the\n"
      "key does not say), or a Pure Identity or Tag URI. --filter F (0..7, default\n"
      "0) and --scheme S as for 'qm900 epc encode'. The write is write-epc's: it\n"
      "first takes the field's inventory and goes ahead only when exactly one tag\n"
      "is in the field, or --epc CURRENT names one; --force writes without\n"
      "looking. Afterwards it reads back and shows the old and the new EPC.\n"
      "Example: qm900 commission --gtin 80614141123458 --prefix-length 7 \\\n"
      "           --serial 6789 --filter 3");
  // Not marked as required, because a key option can stand in for it. CommissionUri enforces the
  // choice of exactly one.
  commission->add_option("URI", m->uri, "a Pure Identity or Tag URI (instead of a GS1 key)");
  commission->add_option("--gtin", m->gtin, "the GTIN (8, 12, 13 or 14 digits, check digit included)")
      ->type_name("G");
  commission->add_option("--serial", m->serial, "the GTIN's serial (GS1 AI 21: up to 20 characters)")
      ->type_name("N");
  commission->add_option("--sscc", m->sscc, "the SSCC (18 digits)")->type_name("S");
  commission->add_option("--grai", m->grai, "the GRAI with its serial (GS1 AI 8003)")->type_name("G");
  commission->add_option("--giai", m->giai, "the GIAI (GS1 AI 8004)")->type_name("G");
  // The lower bound keeps 0 free as the mark for a length that was not given.
  commission->add_option("--prefix-length", m->prefix, "digits of the GS1 company prefix, 6..12")
      ->transform(Number(6, 12))
      ->type_name("L");
  commission->add_option("--scheme", m->scheme, "the binary scheme (default: the shortest that holds it)")
      ->type_name("S");
  commission->add_option("--filter", m->filter, "the filter value 0..7 (default 0)")
      ->transform(Number(0, 7))
      ->type_name("F");
  // Takes whole 2-byte words, the unit of Gen2 tag memory: E280 passes, while the three bytes
  // E28011 are refused.
  commission
      ->add_option("--epc", m->current,
                   "the tag's EPC now (or its leading bytes): write only the tag it names")
      ->check(HexBytes(2, QM_EPC_MAX, true))
      ->type_name("CURRENT");
  commission->add_option("-p,--password", m->password, "the tag's access password in hex (default 0)")
      ->check(Password());
  // Drops the check that exactly one tag is in the field, so without --epc the write goes to
  // whichever tag the reader picks.
  commission->add_flag("--force", m->force,
                       "write at once, without the inventory that makes sure of the tag");
}

}  // namespace cli
