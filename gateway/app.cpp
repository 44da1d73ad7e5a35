// main() of the gateway, shared by the program and its test build.
#include "app.h"

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <pthread.h>

#include "config.h"
#include "gateway.h"
#include "logging.h"
#include "web/http_server.h"

namespace qm900::gateway {

namespace {

constexpr const char* kDefaultConfig = "/etc/qm900-gateway/gateway.toml";

void print_messages(const ConfigResult& r, const std::string& path) {
  for (const ConfigMessage& m : r.warnings)
    std::fprintf(stderr, "%s (warning)\n", format_message(path, m).c_str());
  for (const ConfigMessage& m : r.errors) std::fprintf(stderr, "%s\n", format_message(path, m).c_str());
}

}  // namespace

int run_gateway(int argc, char** argv, const EventSourceFactory& factory) {
  CLI::App app{
      "qm900-gateway: publishes the watch events of a site's QM900 readers to an MQTT "
      "broker, with nothing lost while the broker or the gateway is down (Linux).",
      "qm900-gateway"};
  std::string config_path = kDefaultConfig;
  std::string check_path;
  std::string level_name = "info";
  app.add_option("-c,--config", config_path, "configuration file (TOML)")->capture_default_str();
  app.add_option("--check-config", check_path,
                 "check FILE and exit: 0 when usable, 2 with FILE:LINE: messages when not");
  app.add_option("--log-level", level_name,
                 "trace, debug, info, warn or error; over log_level in the configuration "
                 "(debug: a line per tag arrival and departure)")
      ->capture_default_str();
  app.set_version_flag("--version", std::string("qm900-gateway ") + QM900_GATEWAY_VERSION);
  app.footer(
      "Signals: SIGHUP reloads the reader list (a removed reader's tags depart and its retained\n"
      "topics are cleared, a changed one restarts with its tags); SIGTERM or SIGINT stop cleanly,\n"
      "keeping the tags in the field for the next start (no depart events; depart_on_stop = true\n"
      "per reader to have them).\n"
      "Secrets: [mqtt] password_file (relative to $CREDENTIALS_DIRECTORY when set), or\n"
      "QM900_MQTT_PASSWORD / QM900_MQTT_USER in the environment.\n"
      "Topics: qm900/<site>/<reader>/events (QoS 1; topic_layout = \"per-kind\": .../events/<kind>),\n"
      "qm900/<site>/<reader>/status and .../present (retained: the status, the tags in the field);\n"
      "qm900/<site>/gateway/status (retained, with the last will: the gateway itself).\n"
      "Brokers: [mqtt] url, or urls = [...] for a cluster's nodes (failover, a random first node);\n"
      "protocol = 5 adds user properties and sets refused events aside in the spool's\n"
      "dead-letter.jsonl.\n"
      "[homeassistant] discovery = true adds Home Assistant discovery configs.\n"
      "Status page: [http] listen = \"127.0.0.1:8900\" serves /, /events, /api/status and /metrics\n"
      "(read-only; token_file: every request needs Authorization: Bearer <token>).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  const auto level = parse_log_level(level_name);
  if (!level) {
    std::fprintf(stderr, "qm900-gateway: unknown log level '%s'\n", level_name.c_str());
    return 2;
  }

  if (!check_path.empty()) {
    const ConfigResult r = load_config_file(check_path, factory.check_device);
    print_messages(r, check_path);
    if (!r.ok()) return 2;
    std::printf("%s: usable (site %s, %zu readers)\n", check_path.c_str(), r.config.site.c_str(),
                r.config.readers.size());
    return 0;
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);  // SIG_ERR only for a signal number that does not exist
  // A file size limit (RLIMIT_FSIZE) makes a write fail with EFBIG, which
  // the spool handles like a full disk, instead of ending the process.
  (void)std::signal(SIGXFSZ, SIG_IGN);

  setup_logging(*level);
  ConfigResult r = load_config_file(config_path, factory.check_device);
  for (const ConfigMessage& m : r.warnings) spdlog::warn("{}", format_message(config_path, m));
  for (const ConfigMessage& m : r.errors) spdlog::error("{}", format_message(config_path, m));
  if (!r.ok()) return 2;
  // The command line's level wins; else the file's.
  const bool level_given = app.count("--log-level") > 0;
  std::string file_level = r.config.log_level;
  if (!level_given && !file_level.empty()) spdlog::set_level(*parse_log_level(file_level));

  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<StatusServer> web;  // stops before the gateway does
  HttpConfig http = r.config.http;
  try {
    gateway = std::make_unique<Gateway>(r.config, factory);
    if (http.enabled) {
      Gateway* g = gateway.get();
      web = std::make_unique<StatusServer>(
          http, [g] { return g->status(); }, g->feed());
      web->set_present([g](const std::string& reader) { return g->present_now(reader); });
      web->start();
      spdlog::info("status page on http://{}/{}", web->address(),
                   http.token.empty() ? "" : " (requests need the token of " + http.token_file + ")");
    }
    gateway->start();
  } catch (const std::exception& e) {
    spdlog::critical("cannot start: {}", e.what());
    return 1;
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      spdlog::info("SIGHUP: reading {} again", config_path);
      ConfigResult again = load_config_file(config_path, factory.check_device);
      for (const ConfigMessage& m : again.warnings) spdlog::warn("{}", format_message(config_path, m));
      for (const ConfigMessage& m : again.errors) spdlog::error("{}", format_message(config_path, m));
      if (!again.ok()) {
        spdlog::error("reload refused: the configuration has errors; the readers keep running");
        continue;
      }
      if (!level_given && again.config.log_level != file_level) {
        spdlog::set_level(*parse_log_level(again.config.log_level.empty() ? "info" : again.config.log_level));
        spdlog::info("reload: log_level {} -> {}", file_level.empty() ? "info" : file_level,
                     again.config.log_level.empty() ? "info" : again.config.log_level);
        file_level = again.config.log_level;
      }
      gateway->reload(again.config);
      const HttpConfig& h = again.config.http;
      if (!h.same_listener(http)) {
        spdlog::warn(
            "reload: [http] changes of listen and max_connections take effect only when the gateway "
            "restarts");
      } else if (web && (h.token != http.token || h.token_file != http.token_file)) {
        web->set_token(h.token);
        http.token = h.token;
        http.token_file = h.token_file;
        spdlog::info("reload: [http] {}",
                     h.token.empty() ? "no token needed any more" : "token taken from " + h.token_file);
      }
      continue;
    }
    spdlog::info("{}: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    break;
  }
  if (web) web->stop();
  gateway->stop();
  return 0;
}

}  // namespace qm900::gateway
