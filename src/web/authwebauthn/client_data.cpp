/*
 * Reads the client data JSON into a ClientData and checks it against what a ceremony expects.
 * parse_client_data checks only member types: type, challenge and origin must be strings, and
 * crossOrigin and topOrigin are optional, with null treated as absent. A tokenBinding object
 * contributes its status. verify_client_data then checks type, challenge, origin and the optional
 * members in that order and returns the first refusal. Origins are compared after reducing http
 * and https URLs to a lower-case scheme and host with default ports removed. rp_id_problem
 * separately vets a relying-party ID.
 */
#include "web/authwebauthn/client_data.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "web/authwebauthn/base64.hpp"

namespace vost::authwebauthn {

namespace bj = boost::json;

Result<ClientData> parse_client_data(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("client data", parsed.error());
  const bj::object* obj = parsed->if_object();
  if (!obj) return fail("client data is not an object", ErrorKind::invalid);
  ClientData cd;
  auto text_member = [&](std::string_view key, std::string& out) -> Status {
    const bj::value* v = obj->if_contains(key);
    if (!v || !v->is_string()) return fail("client data member \"" + std::string(key) + "\" must be a string", ErrorKind::invalid);
    out.assign(v->get_string());
    return {};
  };
  if (auto s = text_member("type", cd.type); !s) return fail(s.error());
  if (auto s = text_member("challenge", cd.challenge); !s) return fail(s.error());
  if (auto s = text_member("origin", cd.origin); !s) return fail(s.error());
  if (const bj::value* v = obj->if_contains("crossOrigin"); v && !v->is_null()) {
    if (!v->is_bool()) return fail("client data member \"crossOrigin\" must be a boolean", ErrorKind::invalid);
    cd.cross_origin = v->get_bool();
  }
  if (const bj::value* v = obj->if_contains("topOrigin"); v && !v->is_null()) {
    if (!v->is_string()) return fail("client data member \"topOrigin\" must be a string", ErrorKind::invalid);
    cd.top_origin = std::string(v->get_string());
  }
  // Older clients wrote a bare string here; only the object form carries a status to check.
  if (const bj::value* v = obj->if_contains("tokenBinding"); v && v->is_object()) {
    const bj::value* status = v->get_object().if_contains("status");
    // An object without a string status stores an empty string, which verify_client_data then
    // refuses as an unknown status.
    cd.token_binding_status = (status && status->is_string()) ? std::string(status->get_string()) : std::string();
  }
  return cd;
}

namespace {


struct WebOrigin {
  std::string scheme;
  std::string host;  // with a non-default port
};

// Scheme and authority of an http or https URL; nothing for other schemes.
std::optional<WebOrigin> web_origin(std::string_view origin) {
  auto colon = origin.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = text::lower(origin.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = text::lower(authority);
  std::string_view default_port = scheme == "http" ? ":80" : ":443";
  auto close = host.rfind(']');
  // The last ':' counts as a port separator only if it follows any ']', so the colons inside a
  // bracketed IPv6 address such as [::1] are left alone.
  auto port = host.rfind(':');
  if (port != std::string::npos && (close == std::string::npos || port > close) &&
      std::string_view(host).substr(port) == default_port)
    host.resize(port);
  if (host.empty()) return std::nullopt;
  return WebOrigin{std::move(scheme), std::move(host)};
}

bool is_ip_address(std::string_view s) {
  // inet_pton needs a NUL-terminated string, so the view is copied.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool origin_matches(std::string_view origin, const std::vector<std::string>& allowed) {
  auto o = web_origin(origin);
  for (const auto& a : allowed) {
    // An origin that parses as a web origin is compared by scheme and host only; any other origin
    // must equal an allowed entry byte for byte.
    if (o) {
      auto w = web_origin(a);
      if (w && w->scheme == o->scheme && w->host == o->host) return true;
    } else if (origin == a) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> rp_id_problem(std::string_view id) {
  if (id.empty()) return "empty value provided";
  // IP addresses are accepted before the component checks, since an IPv6 address contains ':' and
  // would otherwise be taken for a port.
  if (is_ip_address(id)) return std::nullopt;
  if (id.find("://") != std::string_view::npos) return "the scheme component must be empty";
  if (id.find('#') != std::string_view::npos) return "the fragment component must be empty";
  if (id.find('?') != std::string_view::npos) return "the query component must be empty";
  if (id.find('/') != std::string_view::npos) return "the path component must be empty";
  if (id.find(':') != std::string_view::npos) return "the port component must be empty";
  // "localhost" is the only dotless name accepted.
  if (id != "localhost" && id.find('.') == std::string_view::npos) return "the domain component must actually be a domain";
  return std::nullopt;
}

Checked verify_client_data(const ClientData& cd, std::string_view expected_type, std::string_view session_challenge,
                           const std::vector<std::string>& origins) {
  if (cd.type != expected_type)
    return refuse(error_type::verification_error, "Error validating ceremony type",
                  "Expected Value: " + std::string(expected_type) + ", Received: " + cd.type);
  auto got = decode_lenient_base64url(cd.challenge);
  auto want = decode_lenient_base64url(session_challenge);
  // Both sides are decoded before the comparison, so quotes and padding do not matter; an empty or
  // undecodable session challenge is always refused.
  if (!got || !want || want->empty() || !crypto::constant_time_equal(*got, *want))
    return refuse(error_type::challenge_mismatch, "Error validating challenge");
  if (!origin_matches(cd.origin, origins))
    return refuse(error_type::verification_error, "Error validating origin", "Received: " + cd.origin);
  if (cd.cross_origin) return refuse(error_type::verification_error, "Error validating cross origin", "cross-origin use is not allowed");
  // Any topOrigin that is present is refused, whatever its value.
  if (cd.top_origin) return refuse(error_type::verification_error, "Error validating top origin", "Received: " + *cd.top_origin);
  if (cd.token_binding_status) {
    const std::string& s = *cd.token_binding_status;
    if (s != "present" && s != "supported" && s != "not-supported")
      return refuse(error_type::verification_error, "Invalid token binding status", "Received: " + s);
  }
  return {};
}

}  // namespace vost::authwebauthn
