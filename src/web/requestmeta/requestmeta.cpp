/*
 * Builds per-request metadata: a random hex request ID, the client address, the scheme and the
 * host. Resolver::New parses the trusted proxy prefixes once. Resolve starts from the connection's
 * peer address and the Host value. Only when the peer falls in a trusted prefix does it read
 * X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host, and it fails with ErrorKind::invalid on
 * a malformed or repeated value. Middleware holds a copy of the resolver, turns failures into 400
 * or 503 responses, and otherwise attaches the metadata and X-Request-ID before calling the next
 * handler.
 */
#include "web/requestmeta/requestmeta.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace vost::requestmeta {

namespace {

// The system's secure source through a per-thread block of getrandom output: one system call
// per 256 request IDs instead of one per request.
Status buffered_system_random(std::span<std::uint8_t> out) {
  thread_local std::uint8_t block[4096];
  thread_local std::size_t left = 0;
  // Requests larger than the block go straight to system_random.
  if (out.size() > sizeof block) return system_random(out);
  if (left < out.size()) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues until the block is full
    // and retries on EINTR.
    while (got < sizeof block) {
      ssize_t n = ::getrandom(block + got, sizeof block - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        left = 0;
        return fail("secure random source failed");
      }
      got += static_cast<std::size_t>(n);
    }
    left = sizeof block;
  }
  // Bytes are taken from the front: after one 16-byte request left is 4080, and the next copy
  // starts at offset 16.
  std::uint8_t* from = block + sizeof block - left;
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());  // each byte is handed out once
  left -= out.size();
  return {};
}

std::unexpected<Error> forwarding_error() { return fail(std::string(kForwardingError), ErrorKind::invalid); }

bool valid_host(std::string_view host) {
  // Rejects empty values and characters that cannot occur inside one host value; a comma would
  // mean a list.
  if (host.empty() || host.size() > 1024) return false;
  for (char c : host)
    if (c == '\\' || c == '/' || c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' ' || c == ',') return false;
  return true;
}

// The single element of a forwarding header that may carry one value only.
std::optional<std::string> single_element(std::string_view value) {
  // A comma means several values were appended; that is refused rather than picking one.
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  return text::lower(text::trim_space(value));
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  // "[::1]:8080" gives host "::1" and port "8080"; the ']' must be followed directly by ':'.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  // Unbracketed, the split is at the last colon and the host may hold no colon, so a bare IPv6
  // such as "::1:80" is refused.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return host.find(':') == std::string_view::npos && host.find_first_of("[]") == std::string_view::npos &&
         port.find_first_of("[]") == std::string_view::npos;
}

Result<Resolver> Resolver::New(const std::vector<std::string>& trusted, Random random, std::size_t idBytes) {
  if (idBytes == 0) idBytes = 16;
  // The upper bound also keeps the ID within the 32-byte buffer in Resolve.
  if (idBytes < 12 || idBytes > 32) return fail("requestmeta: request ID entropy must be 12 to 32 bytes");
  Resolver r;
  for (std::size_t i = 0; i < trusted.size(); ++i) {
    auto p = ParsePrefix(trusted[i]);
    if (!p) return fail("requestmeta: trusted proxy " + std::to_string(i) + " is invalid");
    r.trusted_.push_back(*p);
  }
  r.random_ = random ? std::move(random) : Random(buffered_system_random);
  r.idBytes_ = idBytes;
  return r;
}

bool Resolver::trusts(const IP& ip) const {
  return std::any_of(trusted_.begin(), trusted_.end(), [&](const Prefix& p) { return p.contains(ip); });
}

Result<Metadata> Resolver::Resolve(const httpserver::Request& request) const {
  Metadata m;
  std::uint8_t raw[32];
  if (auto st = random_(std::span<std::uint8_t>(raw, idBytes_)); !st)
    return fail("requestmeta: generate request ID", st.error());
  static constexpr char digits[] = "0123456789abcdef";
  m.RequestID.resize(idBytes_ * 2);
  for (std::size_t i = 0; i < idBytes_; ++i) {
    // High nibble first: byte 0xa5 becomes "a5", so 16 bytes give 32 characters.
    m.RequestID[2 * i] = digits[raw[i] >> 4];
    m.RequestID[2 * i + 1] = digits[raw[i] & 15];
  }

  std::string_view host, port;
  if (!SplitHostPort(request.remote_address, host, port))
    return fail("requestmeta: remote address must contain host and port");
  auto peer = ParseIP(host);
  if (!peer) return fail("requestmeta: remote address is invalid");
  *peer = peer->unmapped();

  if (!valid_host(request.host)) return forwarding_error();

  m.ClientIP = *peer;
  m.ClientIPSource = "peer";
  m.ProxyPeerIP = *peer;
  m.Scheme = request.tls ? "https" : "http";
  m.Host = request.host;
  // An untrusted peer's forwarding headers are never read.
  if (!trusts(*peer)) return m;

  const auto& h = request.headers;
  std::string xff;
  bool has_xff = false;
  // Several X-Forwarded-For lines are joined with commas in order and read as one list.
  for (auto v : h.values("X-Forwarded-For")) {
    if (has_xff) xff += ',';
    xff += v;
    has_xff = true;
  }
  if (h.count("X-Forwarded-Proto") > 1 || h.count("X-Forwarded-Host") > 1) return forwarding_error();
  bool has_proto = h.has("X-Forwarded-Proto"), has_fhost = h.has("X-Forwarded-Host");
  auto proto = h.get("X-Forwarded-Proto");
  auto fhost = h.get("X-Forwarded-Host");
  if (xff.size() > 4096 || proto.size() > 64 || fhost.size() > 1024) return forwarding_error();

  if (has_xff) {
    std::vector<IP> entries;
    std::string_view rest = xff;
    for (;;) {
      auto comma = rest.find(',');
      auto ip = ParseIP(text::trim_space(rest.substr(0, comma)));
      if (!ip) return forwarding_error();
      entries.push_back(ip->unmapped());
      if (entries.size() > 32) return forwarding_error();
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    IP current = *peer;
    std::size_t next = entries.size();
    while (trusts(current) && next > 0) current = entries[--next];
    m.ClientIP = current;
    m.ClientIPSource = "forwarded";
    m.ForwardedFor = xff;
  }
  if (has_proto) {
    auto p = single_element(proto);
    if (!p || (*p != "http" && *p != "https")) return forwarding_error();
    m.Scheme = *p;
  }
  if (has_fhost) {
    auto fh = single_element(fhost);
    if (!fh || !valid_host(*fh)) return forwarding_error();
    m.Host = *fh;
  }
  return m;
}

httpserver::Handler Resolver::Middleware(httpserver::Handler next) const {
  return [self = *this, next = std::move(next)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    auto m = self.Resolve(req);
    if (!m) {
      w.headers().set("Cache-Control", "no-store");
      // Only forwarding errors give 400; a failed random source or a malformed remote address
      // gives 503.
      if (m.error().is(ErrorKind::invalid)) return httpserver::text_error(w, 400, "invalid forwarding metadata");
      return httpserver::text_error(w, 503, "request metadata unavailable");
    }
    w.headers().set("X-Request-ID", m->RequestID);
    req.set_value(metadataKey, std::move(*m));
    next(req, w);
  };
}

}  // namespace vost::requestmeta
