#include "web/authhttp/passkey.hpp"

#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "web/auth/rules.hpp"

namespace vost::authhttp {

namespace bj = boost::json;

namespace {

bool tchar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter value: a token or a quoted string; returns the rest after it, or nothing.
std::optional<std::string_view> skip_value(std::string_view s) {
  if (!s.empty() && s.front() == '"') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == '"') return s.substr(i + 1);
    }
    return std::nullopt;
  }
  std::size_t n = 0;
  while (n < s.size() && tchar(s[n])) ++n;
  if (n == 0) return std::nullopt;
  return s.substr(n);
}

std::unexpected<Error> invalid() { return fail("authhttp: invalid passkey response", ErrorKind::invalid); }

}  // namespace

std::string MediaType(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = trim_ows(value.substr(0, semi));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1))) return {};
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest = trim_ows(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return {};
    rest = trim_ows(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return {};
    auto after = skip_value(rest.substr(eq + 1));
    if (!after) return {};
    rest = *after;
  }
  return auth::ToLowerASCII(type);
}

Status WritePasskeyBegin(httpserver::ResponseWriter& w, const authwebauthn::BeginResult& begin) {
  auto refused = [] { return fail("authhttp: invalid passkey ceremony", ErrorKind::invalid); };
  if (begin.CeremonyToken.size() < 32 || begin.PublicKey.empty() || begin.ExpiresAt == Time{}) return refused();
  auto options = json::parse(begin.PublicKey);
  if (!options) return refused();
  bj::object o;
  o["ceremony_token"] = begin.CeremonyToken;
  o["public_key"] = std::move(*options);
  o["expires_at"] = timefmt::rfc3339_nano(begin.ExpiresAt);
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(200);
  (void)w.write(json::html_safe(json::encode(o)) + "\n");
  return {};
}

Result<PasskeyFinish> ParsePasskeyFinish(std::string_view body) {
  if (body.size() >= kPasskeyFinishLimit) return invalid();
  auto parsed = json::parse_first(body);
  if (!parsed) return invalid();
  auto fields = json::Fields::of(parsed->value);
  if (!fields) return invalid();
  PasskeyFinish out;
  const bj::value* credential = nullptr;
  if (!fields->text("ceremony_token", out.CeremonyToken) || !fields->value("credential", credential) ||
      !fields->finish())
    return invalid();
  if (parsed->trailing) return fail("authhttp: passkey response contains trailing data", ErrorKind::invalid);
  out.CeremonyToken = std::string(auth::TrimSpace(out.CeremonyToken));
  if (credential) out.Credential = json::encode(*credential);
  if (out.CeremonyToken.size() < 32 || out.CeremonyToken.size() > 128 || out.Credential.empty() ||
      out.Credential.size() > kPasskeyFinishLimit - 1)
    return invalid();
  return out;
}

Result<PasskeyFinish> ReadPasskeyFinish(httpserver::Request& request) {
  if (request.method != "POST") return fail("authhttp: passkey response requires POST", ErrorKind::invalid);
  if (MediaType(request.headers.get("Content-Type")) != "application/json")
    return fail("authhttp: passkey response requires application/json", ErrorKind::invalid);
  auto body = httpserver::read_body(request, kPasskeyFinishLimit);
  if (!body) return invalid();
  return ParsePasskeyFinish(*body);
}

}  // namespace vost::authhttp
