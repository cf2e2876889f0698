/*
 * Supplies the system defaults for the injected clock and random source, with bytes drawn from
 * OpenSSL's RAND_bytes, and converts between Time and whole Unix seconds; random_bytes and
 * random_token use system_random whenever the Random they get is empty.
 */
#include "platform/clock.hpp"

#include <openssl/rand.h>

#include <vector>

#include "platform/encoding.hpp"

namespace vost {

Time system_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

Status system_random(std::span<std::uint8_t> out) {
  // An empty span returns before RAND_bytes is called, so random_bytes with n of 0 gives an empty
  // string.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("secure random source failed");
  return {};
}

Result<std::string> random_bytes(const Random& random, std::size_t n) {
  std::string buf(n, '\0');
  auto r = (random ? random : Random(system_random))(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  if (!r) return fail(r.error());
  return buf;
}

Result<std::string> random_token(const Random& random, std::size_t n) {
  auto b = random_bytes(random, n);
  if (!b) return fail(b.error());
  return encoding::base64url(*b);
}

std::int64_t unix_seconds(Time t) {
  // This uses floor, not truncation: 1.5 seconds before the epoch gives -2, so each instant maps
  // to the second that contains it.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time from_unix_seconds(std::int64_t s) {
  // Beyond what nanoseconds hold the value saturates instead of wrapping.
  constexpr std::int64_t lo = Time::min().time_since_epoch().count() / 1000000000;
  // With a 64-bit count, hi is 9223372036, the last whole second that nanoseconds can hold;
  // 9223372037 returns Time::max().
  constexpr std::int64_t hi = Time::max().time_since_epoch().count() / 1000000000;
  if (s < lo) return Time::min();
  if (s > hi) return Time::max();
  return Time(std::chrono::seconds(s));
}

}  // namespace vost
