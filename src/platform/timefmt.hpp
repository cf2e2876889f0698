#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::timefmt {

// The zero time as records print it: the first instant of year 1, UTC. It stands for the
// unset Time{} in both directions.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 in UTC with the nanosecond fraction trimmed of trailing zeros ("2026-08-22T20:27:04.5Z");
// Time{} is written as kZeroTime.
std::string rfc3339_nano(Time t);
// RFC 3339 in UTC, whole seconds ("2026-08-22T20:27:04Z"); Time{} is written as kZeroTime.
std::string rfc3339(Time t);
// Accepts "Z" or a numeric offset and an optional fraction of up to 9 digits, years 0000 to
// 9999. The zero time reads as Time{}; any other instant outside what Time holds (about
// 1678 to 2262) is refused rather than wrapped.
Result<Time> parse_rfc3339(std::string_view text);

// Durations in the "720h0m0s" form ("1.5s", "250ms", "0s").
std::string duration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace vost::timefmt
