// --log-level takes every name its help offers.
#include <gtest/gtest.h>

#include "logging.h"

namespace qm900::gateway {
namespace {

TEST(LogLevel, EveryNameTheHelpOffers) {
  const std::pair<const char*, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
  };
  for (const auto& [name, level] : names) {
    SCOPED_TRACE(name);
    const auto parsed = parse_log_level(name);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, level);
  }
  EXPECT_FALSE(parse_log_level("loud").has_value());
  EXPECT_FALSE(parse_log_level("").has_value());
}

}  // namespace
}  // namespace qm900::gateway
