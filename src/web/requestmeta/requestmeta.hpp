#pragma once
// Request identity and client address: a random request ID, and the client, scheme and host
// taken from the connection or, behind trusted reverse proxies, from their forwarding headers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/requestmeta/ip.hpp"

namespace vost::requestmeta {

inline constexpr std::string_view kForwardingError = "requestmeta: invalid trusted forwarding metadata";

struct Metadata {
  std::string RequestID;       // lower-case hex of idBytes random bytes
  IP ClientIP;
  std::string ClientIPSource;  // "peer" or "forwarded"
  IP ProxyPeerIP;
  std::string ForwardedFor;    // the joined "X-Forwarded-For" when it was used
  std::string Scheme;          // "http" or "https"
  std::string Host;
};

inline const httpserver::Key<Metadata> metadataKey{"requestmeta"};
inline const Metadata* MetadataOf(const httpserver::Request& r) { return r.value(metadataKey); }

class Resolver {
 public:
  // trusted: prefixes such as "10.0.0.0/8"; random absent: the system source; idBytes 0: 16.
  static Result<Resolver> New(const std::vector<std::string>& trusted, Random random = {}, std::size_t idBytes = 0);

  // Forwarding failures are ErrorKind::invalid with kForwardingError.
  Result<Metadata> Resolve(const httpserver::Request& request) const;
  // Resolves each request, answers 400/503 itself on failure, sets "X-Request-ID" and
  // attaches the metadata before passing the request on.
  httpserver::Handler Middleware(httpserver::Handler next) const;

  const std::vector<Prefix>& trusted() const { return trusted_; }

 private:
  bool trusts(const IP& ip) const;
  std::vector<Prefix> trusted_;
  Random random_;
  std::size_t idBytes_ = 16;
};

// Host and port of a remote address ("1.2.3.4:5", "[::1]:5").
bool SplitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

}  // namespace vost::requestmeta
