#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::timefmt {

// RFC 3339 in UTC with the nanosecond fraction trimmed of trailing zeros ("2026-08-22T20:27:04.5Z").
std::string rfc3339_nano(Time t);
// RFC 3339 in UTC, whole seconds ("2026-08-22T20:27:04Z").
std::string rfc3339(Time t);
// Accepts "Z" or a numeric offset and an optional fraction of up to 9 digits.
Result<Time> parse_rfc3339(std::string_view text);

// Durations in the "720h0m0s" form ("1.5s", "250ms", "0s").
std::string duration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace vost::timefmt
