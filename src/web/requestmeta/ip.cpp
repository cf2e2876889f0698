/*
 * Holds IPv4 and IPv6 addresses as 16 bytes plus a family flag, converts them to and from text
 * with inet_pton and inet_ntop, and tests prefix membership. ParsePrefix clears every bit past the
 * prefix length. contains relies on that: it compares whole bytes directly and masks only the
 * candidate's partial byte.
 */
#include "web/requestmeta/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vost::requestmeta {

IP IP::unmapped() const {
  if (v4) return *this;
  // Ten zero bytes then 0xff 0xff; the IPv4 address is bytes 12 to 15.
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  IP out;
  out.v4 = true;
  // The other bytes of out stay zero, matching what ParseIP produces for IPv4, so operator== and
  // contains agree.
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IP::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);  // inet_pton wants a terminated string; zones ("%eth0") fail here
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool Prefix::contains(const IP& ip) const {
  if (ip.v4 != address.v4) return false;
  // Example: bits 20 gives full 2 and rest 4, so two bytes are compared whole and the third under
  // mask 0xf0. Bits 0 matches every address of the same family.
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes.data(), address.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.bytes[static_cast<std::size_t>(full)] & mask) == address.bytes[static_cast<std::size_t>(full)];
}

std::string Prefix::text() const { return address.text() + "/" + std::to_string(bits); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!ip || len.empty() || ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
  // A leading zero such as "08" is refused; "0" alone passes.
  if (len.size() > 1 && len.front() == '0') return std::nullopt;
  int max = ip->v4 ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  Prefix out{*ip, bits};
  int full = bits / 8, rest = bits % 8;
  for (int i = full; i < 16; ++i) {
    auto idx = static_cast<std::size_t>(i);
    if (i == full && rest != 0) {
      out.address.bytes[idx] &= static_cast<std::uint8_t>(0xff << (8 - rest));
    } else {
      out.address.bytes[idx] = 0;
    }
  }
  return out;
}

}  // namespace vost::requestmeta
