// RFC 3339 times in UTC, the form the device clock is set with
// ("2026-12-20T20:18:39Z").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessadon::tools {

// Seconds since 1970-01-01T00:00:00Z of "YYYY-MM-DDTHH:MM:SS[.frac]Z"
// ('T' or 't', 'Z' or 'z'); nullopt for anything else, out-of-range fields
// (month 13, 31 April, 29 February in a common year, hour 24, second 60)
// included. Fractions of a second are dropped.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch.
std::string FormatUtcTime(std::int64_t seconds);

}  // namespace tessadon::tools
