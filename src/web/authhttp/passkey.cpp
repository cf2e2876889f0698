/*
 * Converts a WebAuthn ceremony start into the JSON the browser script receives, and checks the
 * JSON it sends back on finish. The begin path parses the stored public-key options so they are
 * embedded as a JSON object, not a quoted string. The finish path reads a bounded POST body and
 * accepts only the two known members.
 */
#include "web/authhttp/passkey.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/timefmt.hpp"

namespace vost::authhttp {

namespace bj = boost::json;

namespace {

std::unexpected<Error> invalid() { return fail("authhttp: invalid passkey response", ErrorKind::invalid); }

}  // namespace

Result<bj::object> PasskeyBeginJSON(const authwebauthn::BeginResult& begin) {
  auto refused = [] { return fail("authhttp: invalid passkey ceremony", ErrorKind::invalid); };
  if (begin.CeremonyToken.size() < 32 || begin.PublicKey.empty() || begin.ExpiresAt == Time{}) return refused();
  auto options = json::parse(begin.PublicKey);
  if (!options) return refused();
  bj::object o;
  o["ceremony_token"] = begin.CeremonyToken;
  o["public_key"] = std::move(*options);
  o["expires_at"] = timefmt::rfc3339_nano(begin.ExpiresAt);
  return o;
}

Status WritePasskeyBegin(httpserver::ResponseWriter& w, const authwebauthn::BeginResult& begin) {
  auto o = PasskeyBeginJSON(begin);
  if (!o) return fail(o.error());
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(200);
  (void)w.write(json::html_safe(json::encode(*o)) + "\n");
  return {};
}

Result<PasskeyFinish> ParsePasskeyFinish(std::string_view body) {
  // Bodies of 163,841 bytes or more are refused, so 163,840 is the largest accepted.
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
  // Checked only after the members pass, so a body with both an unknown key and trailing data
  // reports the generic error.
  if (parsed->trailing) return fail("authhttp: passkey response contains trailing data", ErrorKind::invalid);
  out.CeremonyToken = std::string(text::trim_space(out.CeremonyToken));
  // The credential is re-encoded from the parsed value rather than copied from the body text.
  if (credential) out.Credential = json::encode(*credential);
  if (out.CeremonyToken.size() < 32 || out.CeremonyToken.size() > 128 || out.Credential.empty() ||
      out.Credential.size() > kPasskeyFinishLimit - 1)
    return invalid();
  return out;
}

Result<PasskeyFinish> ReadPasskeyFinish(httpserver::Request& request) {
  if (request.method != "POST") return fail("authhttp: passkey response requires POST", ErrorKind::invalid);
  if (text::media_type(request.headers.get("Content-Type")) != "application/json")
    return fail("authhttp: passkey response requires application/json", ErrorKind::invalid);
  auto body = httpserver::read_body(request, kPasskeyFinishLimit);
  if (!body) return invalid();
  return ParsePasskeyFinish(*body);
}

}  // namespace vost::authhttp
