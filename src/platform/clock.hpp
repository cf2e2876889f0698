#pragma once
// Injected time and randomness: services take a Now and a Random and fall back to the system's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace vost {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Now = std::function<Time()>;
// Fills the span with cryptographically secure bytes.
using Random = std::function<Status(std::span<std::uint8_t>)>;

Time system_now();
Status system_random(std::span<std::uint8_t> out);

inline Now or_system(Now n) { return n ? std::move(n) : Now(system_now); }
inline Random or_system(Random r) { return r ? std::move(r) : Random(system_random); }

// n random bytes as unpadded base64url (32 bytes give 43 characters, 18 give 24).
Result<std::string> random_token(const Random& random, std::size_t n);
// n random bytes, raw.
Result<std::string> random_bytes(const Random& random, std::size_t n);

std::int64_t unix_seconds(Time t);
// Saturates at Time::min() and Time::max() outside about 1678 to 2262.
Time from_unix_seconds(std::int64_t s);

}  // namespace vost
