// qm900: the reader from the command line, through the public C interface.
// Every command is a CLI11 subcommand built the same way (see Commands in
// cli.h); this file holds the global options and turns parse errors into the
// usage exit status.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "baud.h"
#include "cli.h"
#include "userdir/com_name.h"

namespace {

// "qm900 6b read" for the 6b read command.
std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// The deepest command the line got to before the error.
const CLI::App* Deepest(const CLI::App& root) {
  const CLI::App* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

// The command line, parsed and run.
int Run(int argc, char** argv) {
  cli::GlobalOptions g;
  CLI::App app(
      "Talks to QM-900 readers: a serial model on COM port N (default COM1 at\n"
      "19200 baud), the USB HID model with --hid, or any reader by its URI with\n"
      "--device (see 'qm900 ports' for what is present).",
      "qm900");
  app.require_subcommand(1);
  // The tool is built with the library it links: the project's version.
  app.set_version_flag("--version", std::string("qm900 ") + qm_version());
  app.add_option("--device", g.device,
                 "the reader's URI: com:N[?baud=RATE], serial:PATH[?baud=RATE] (a device\n"
                 "node such as /dev/ttyUSB0), hid: (the first USB HID reader), hid:PATH,\n"
                 "tcp://HOST:PORT (a device server's raw TCP port) or\n"
                 "rfc2217://HOST:PORT[?baud=RATE] (its Telnet RFC 2217 port);\n"
                 "may also follow the command's name")
      ->check(cli::DeviceValidator())
      ->type_name("URI");
  app.add_option("--com", g.com, "serial reader on COM port N (default 1): short for --device com:N")
      ->transform(cli::Number(1, qm900::platform::kMaxComNumber))
      ->type_name("N");
  app.add_option("--baud", g.baud,
                 "serial line rate: " + qm900::baud::List() + " (default " +
                     std::to_string(qm900::baud::kDefault) + ")\n(--com N --baud B is --device com:N?baud=B)")
      ->transform(cli::Number(1, INT32_MAX).description(""))
      ->check(CLI::IsMember(qm900::baud::Texts()).description(""))
      ->type_name("RATE");
  app.add_flag("--hid", g.hid,
               "the USB HID reader (QM-900-H) instead of a serial one: short for --device hid:");
  app.add_option("--address", g.address,
                 "reader address (default 255 on serial readers, 0 on the HID reader)")
      ->transform(cli::Number(0, 65535))
      ->type_name("A");
  app.add_flag("--json", g.json, "JSON lines where a command offers them (inventories)");

  cli::Commands commands(app, g);
  cli::AddReaderCommands(commands);
  cli::AddGen2Commands(commands);
  cli::AddWatchCommand(commands);
  cli::Add6BCommands(commands);
  cli::AddCipherCommands(commands);
  cli::AddPortCommands(commands);
  cli::AddDoctorCommands(commands);
  cli::AddEpcCommands(commands);
  // Set after the commands: a subcommand would inherit it.
  app.footer(
      "Numbers are decimal, or hexadecimal written 0x...; passwords are hex.\n"
      "A reader that cannot be opened is explained ('qm900 ports' lists them).\n"
      "See 'qm900 COMMAND --help' for each command.\n"
      "Exit status: 0 success, 1 the reader or port failed, 2 usage error.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = Deepest(app);
    const std::string path = CommandPath(at);
    // A word that is no command is left over, and the complaint would be
    // about the command missing; name the word instead.
    const std::vector<std::string> left = at->remaining();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !at->get_subcommands({}).empty() &&
        !left.empty()) {
      std::fprintf(stderr, "%s: '%s' is not a command\n", path.c_str(), left.front().c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
    }
    if (const auto f = std::dynamic_pointer_cast<CLI::Formatter>(at->get_formatter())) {
      std::fputs(f->make_usage(at, path).c_str(), stderr);
    }
    std::fprintf(stderr, "Run '%s --help' for more.\n", path.c_str());
    return cli::kExitUsage;
  }
  const cli::Action* action = commands.Chosen();
  if (action == nullptr) {
    std::fputs(app.help().c_str(), stderr);
    return cli::kExitUsage;
  }
  return (*action)();
}

}  // namespace

int main(int argc, char** argv) {
  // What no command catches (memory running out, a library's exception) ends
  // the program with its message instead of an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm900: %s\n", e.what());
    return cli::kExitFailed;
  }
}
