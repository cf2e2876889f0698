#pragma once
// IP addresses and prefixes in plain form: parsing without zones, IPv4-mapped unmapping,
// canonical (masked) prefixes and containment.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vost::requestmeta {

struct IP {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;

  // IPv4-mapped IPv6 ("::ffff:1.2.3.4") becomes plain IPv4.
  IP unmapped() const;
  // Standard text form ("10.0.0.1", "2001:db8::1").
  std::string text() const;
  bool operator==(const IP&) const = default;
};

// Parses an address without a zone; nullopt for anything else.
std::optional<IP> ParseIP(std::string_view text);

struct Prefix {
  IP address;  // masked
  int bits = 0;

  bool contains(const IP& ip) const;
  std::string text() const;
};

// "10.0.0.0/8", "fd00::/8"; the address is masked to the prefix length.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace vost::requestmeta
