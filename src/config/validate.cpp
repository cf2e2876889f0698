/*
 * Checks a loaded console configuration before it is used. Validate applies the rules in a fixed
 * order and returns the first failure as ErrorKind::invalid: schema version, listen address and
 * its scope, origin against the RP ID, the named paths, the session cookie name, the optional
 * Farwatch block, then the trusted proxy prefixes. Each helper in the anonymous namespace judges
 * one field, and valid_origin relies on ValidDNSName for both the RP ID and the origin host.
 */
#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "config/config.hpp"
#include "platform/files.hpp"

namespace vost::config {
namespace {

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

struct HostPort {
  std::string host, port;
};

// Splits "host:port" or "[host]:port" as the listener would.
std::optional<HostPort> split_host_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    auto close = s.find(']');
    // The closing bracket must be followed directly by ':' with something after it, so
    // "[::1]:8443" gives host "::1" and port "8443", while "[::1]" or "[::1]8443" is refused.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  // Without brackets the last colon splits, and the host may hold no further colon or bracket, so
  // an unbracketed IPv6 form such as "::1:80" is refused.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

bool valid_port(std::string_view p) {
  // At most five ASCII digits, so from_chars cannot overflow the int. Leading zeros pass ("08443"
  // reads as 8443), while "0" and "65536" fail the range.
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  int v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v >= 1 && v <= 65535;
}

bool is_ip_address(std::string_view s) {
  std::string z(s);
  in_addr a4{};
  in6_addr a6{};
  // Any text containing ':' also counts as an address here, so ValidDNSName refuses it even when
  // neither parser accepts it.
  return inet_aton(z.c_str(), &a4) != 0 || inet_pton(AF_INET6, z.c_str(), &a6) == 1 ||
         s.find(':') != std::string_view::npos;
}

bool valid_origin(const Config& c) {
  auto u = boost::urls::parse_absolute_uri(c.origin);
  if (!u) return false;
  if (u->scheme() != "https" || u->has_userinfo() || u->has_port() || !u->encoded_path().empty() ||
      u->has_query() || u->has_fragment())
    return false;
  // Only a registered name passes, so IPv4 and bracketed IPv6 hosts are refused before the DNS
  // check.
  if (u->host_type() != boost::urls::host_type::name) return false;
  std::string host(u->encoded_host());
  if (!ValidDNSName(c.rp_id) || !ValidDNSName(host)) return false;
  if (host == c.rp_id) return true;
  // The host must equal the RP ID or be a proper subdomain of it. With RP ID "vost.test",
  // "a.vost.test" passes but "avost.test" fails the dot suffix.
  return host.size() > c.rp_id.size() + 1 && host.ends_with("." + c.rp_id);
}

bool valid_farwatch(const Farwatch& f) {
  auto u = boost::urls::parse_absolute_uri(f.url);
  if (!u) return false;
  if (u->scheme() != "https" || u->encoded_host().empty() || u->has_userinfo() || u->has_query() ||
      u->has_fragment() || u->encoded_path().empty())
    return false;
  if (!files::is_clean_absolute(f.credential_file)) return false;
  // The batch size must lie in 1 to 256 inclusive.
  return f.batch_size >= 1 && f.batch_size <= 256;
}

}  // namespace

// Labels may hold only lowercase letters, digits and inner hyphens, so "Vost.test" and "a-.test"
// both fail.
bool ValidDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  if (is_ip_address(name)) return false;
  std::size_t start = 0;
  // The loop runs once per label. The final label ends at name.size(), after which start passes
  // the end and the loop stops. Outer dots were refused above, so only an inner empty label, as in
  // "a..b", reaches the empty check.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    start = dot + 1;
  }
  return true;
}

// "address/length" with an IPv4 or IPv6 address and a length that fits it.
bool valid_prefix(std::string_view p) {
  auto slash = p.find('/');
  if (slash == std::string_view::npos || slash + 1 >= p.size() || p.size() - slash > 4) return false;
  std::string addr(p.substr(0, slash));
  in_addr a4{};
  in6_addr a6{};
  int bits = 0;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) bits = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) bits = 128;
  else return false;
  auto len = p.substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  return ec == std::errc() && end == len.data() + len.size() && n >= 0 && n <= bits;
}

Status Validate(const Config& c) {
  if (c.schema_version != kSchemaVersion) return fail("console config schema_version must be 2", ErrorKind::invalid);
  auto hp = split_host_port(c.listen);
  // Spaces, tabs, line breaks or NUL anywhere in the listen text are refused, even where the split
  // itself would have accepted them.
  if (!hp || !valid_port(hp->port) || has_any(c.listen, std::string_view("\0\r\n\t ", 5)))
    return fail("console listen address is invalid", ErrorKind::invalid);
  bool scope_ok = (c.listen_scope == "loopback" && hp->host == "127.0.0.1") ||
                  (c.listen_scope == "container_private" && hp->host == "0.0.0.0");
  if (!scope_ok) return fail("console listen address does not match its declared scope", ErrorKind::invalid);
  if (!valid_origin(c))
    return fail("console origin must be an exact HTTPS host at or beneath its RP ID", ErrorKind::invalid);
  const std::pair<const std::string*, const char*> paths[] = {
      {&c.database, "database"},         {&c.candidate_root, "candidate root"}, {&c.onboarding_root, "onboarding root"},
      {&c.vost_binary, "Vost binary"}, {&c.inventory, "inventory"}};
  for (const auto& [value, label] : paths)
    if (!files::is_clean_absolute_text(*value))
      return fail(std::string("console ") + label + " path must be clean and absolute", ErrorKind::invalid);
  if (c.session_cookie != kSessionCookie)
    return fail("console session cookie must be __Host-vost_session", ErrorKind::invalid);
  if (c.farwatch && !valid_farwatch(*c.farwatch))
    return fail("console Farwatch export authority is invalid", ErrorKind::invalid);
  if (c.trusted_proxies.size() > 64) return fail("console trusted_proxies holds more than 64 prefixes", ErrorKind::invalid);
  for (const auto& p : c.trusted_proxies)
    if (!valid_prefix(p))
      return fail("console trusted proxy \"" + p.substr(0, 64) + "\" is not an address prefix", ErrorKind::invalid);
  return {};
}

}  // namespace vost::config
