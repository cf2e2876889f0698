/*
 * Parses OpenSSH known-hosts text into entries and decides whether a server's wire-form key is
 * trusted for a host and port. parse splits each line into fields, reads an optional marker and
 * requires the key's embedded type to equal the declared type. check then matches each entry's
 * host field against the normalised name, either as glob patterns or as a salted HMAC-SHA1 hash.
 */
#include "platform/ssh/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace vost::sshclient {

namespace {

// Splits on runs of spaces and tabs only; leading, trailing and repeated separators yield no empty
// fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The key type string a wire-form key blob starts with.
bool blob_type(std::string_view blob, std::string_view& type) {
  if (blob.size() < 4) return false;
  // A big-endian 32-bit length prefix: bytes 00 00 00 0b announce an 11-byte type such as
  // "ssh-ed25519". A zero length, or one that runs past the blob, is rejected.
  std::size_t n = (std::size_t(std::uint8_t(blob[0])) << 24) | (std::size_t(std::uint8_t(blob[1])) << 16) |
                  (std::size_t(std::uint8_t(blob[2])) << 8) | std::size_t(std::uint8_t(blob[3]));
  if (n == 0 || n > blob.size() - 4) return false;
  type = blob.substr(4, n);
  return true;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Glob with "*" and "?", case-insensitive as host names are.
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hashed_match(std::string_view field, std::string_view host) {
  // "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, host))
  std::string_view rest = field.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = encoding::decode_base64(rest.substr(0, bar));
  auto want = encoding::decode_base64(rest.substr(bar + 1));
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &len))
    return false;
  return crypto::constant_time_equal(std::string_view(reinterpret_cast<const char*>(mac), len), *want);
}

}  // namespace

bool known_hosts_match(std::string_view field, std::string_view host) {
  if (field.starts_with("|1|")) return hashed_match(field, host);
  bool matched = false;
  std::size_t i = 0;
  while (i <= field.size()) {
    auto j = field.find(',', i);
    if (j == std::string_view::npos) j = field.size();
    std::string_view pattern = field.substr(i, j - i);
    i = j + 1;
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    // Empty items from a trailing or doubled comma are skipped. A matching negated pattern rejects
    // the host outright, even after an earlier match: "*.lan,!db.lan" gives false for "db.lan".
    if (pattern.empty() || !glob(pattern, host)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

Result<KnownHosts> KnownHosts::parse(std::string_view bytes) {
  KnownHosts out;
  std::size_t number = 0;
  while (!bytes.empty()) {
    // Counts every line, blank and comment lines included, so error messages give the file's own
    // line numbers.
    ++number;
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto f = fields_of(line);
    if (f.empty() || f.front().starts_with('#')) continue;
    auto bad = [&](std::string_view why) {
      return fail("line " + std::to_string(number) + ": " + std::string(why), ErrorKind::invalid);
    };
    Entry e;
    std::size_t k = 0;
    if (f[0].starts_with('@')) {
      if (f[0] == "@revoked") e.revoked = true;
      else if (f[0] == "@cert-authority") e.authority = true;
      else return bad("unknown marker");
      k = 1;
    }
    // Any fields after the key form a comment and are ignored.
    if (f.size() < k + 3) return bad("missing fields");
    e.hosts = std::string(f[k]);
    auto blob = encoding::decode_base64(f[k + 2]);
    if (!blob) return bad("key is not base64");
    std::string_view type;
    if (!blob_type(*blob, type) || type != f[k + 1]) return bad("key does not match its type");
    e.key_blob = std::move(*blob);
    out.entries_.push_back(std::move(e));
  }
  return out;
}

KnownHosts::Verdict KnownHosts::check(std::string_view host, int port, std::string_view key_blob) const {
  // Port 22 uses the bare host; any other port gives the bracketed form, such as "[h]:2222", which
  // the host patterns must then match.
  std::string name = port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
  // Revocation is checked across all entries before any host matching, so a revoked key is refused
  // even if another line lists it for this host.
  for (const auto& e : entries_)
    if (e.revoked && e.key_blob == key_blob) return Verdict::revoked;
  bool listed = false;
  for (const auto& e : entries_) {
    // Certificate-authority lines are never used for a direct match. A host that is listed only
    // with other keys yields mismatch rather than unknown.
    if (e.revoked || e.authority || !known_hosts_match(e.hosts, name)) continue;
    if (e.key_blob == key_blob) return Verdict::trusted;
    listed = true;
  }
  return listed ? Verdict::mismatch : Verdict::unknown;
}

}  // namespace vost::sshclient
