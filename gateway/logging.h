// Log set-up: spdlog to stderr; under systemd (JOURNAL_STREAM names our
// stderr) each line carries its syslog priority as "<N>" so the journal
// files it at the right level, and the journal adds the time itself.
#pragma once

#include <optional>
#include <string>

#include <spdlog/common.h>

namespace qm900::gateway {

void setup_logging(spdlog::level::level_enum level);
std::optional<spdlog::level::level_enum> parse_log_level(const std::string& name);

}  // namespace qm900::gateway
