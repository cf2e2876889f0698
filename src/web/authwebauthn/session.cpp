/*
 * Converts a ceremony's SessionData to and from the JSON text that the passkey service keeps in
 * the ceremony row between begin and finish. Encoding writes byte fields as padded standard base64
 * and writes a missing expiry as the no_expiry marker. Decoding reads the same keys back, reverses
 * the base64 and maps the marker or an empty value back to no expiry, so a record survives the
 * round trip.
 */
#include "web/authwebauthn/session.hpp"

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::authwebauthn {

namespace bj = boost::json;

namespace {
// Written for a session without expiry, the zero time of the record's original form.
constexpr std::string_view no_expiry = timefmt::kZeroTime;
}  // namespace

std::string encode_session_data(const SessionData& s) {
  bj::object o;
  o["challenge"] = s.challenge;
  if (!s.rp_id.empty()) o["rpId"] = s.rp_id;
  if (!s.user_id.empty()) o["user_id"] = encoding::base64(s.user_id);
  if (!s.allowed_credentials.empty()) {
    bj::array a;
    for (const auto& id : s.allowed_credentials) a.emplace_back(encoding::base64(id));
    o["allowed_credentials"] = std::move(a);
  }
  // An unset expiry is written as the marker rather than left out; decode_session_data treats both
  // the marker and an empty string as no expiry.
  o["expires"] = s.expires ? timefmt::rfc3339_nano(*s.expires) : std::string(no_expiry);
  o["userVerification"] = s.user_verification;
  if (!s.cred_params.empty()) {
    bj::array a;
    for (const auto& p : s.cred_params) a.emplace_back(bj::object{{"type", p.type}, {"alg", p.alg}});
    o["credParams"] = std::move(a);
  }
  if (!s.mediation.empty()) o["mediation"] = s.mediation;
  return json::encode(o);
}

Result<SessionData> decode_session_data(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail("session data", v.error());
  auto f = json::Fields::of(*v);
  if (!f) return fail("session data", f.error());
  SessionData s;
  std::string user_id, expires;
  std::vector<std::string> allowed;
  const bj::array* params = nullptr;
  const bj::value* extensions = nullptr;
  // Each read runs only while the previous one succeeded, so the first failing member decides the
  // error that is returned.
  Status st = f->text("challenge", s.challenge);
  if (st) st = f->text("rpId", s.rp_id);
  if (st) st = f->text("user_id", user_id);
  if (st) st = f->texts("allowed_credentials", allowed);
  if (st) st = f->text("expires", expires);
  if (st) st = f->text("userVerification", s.user_verification);
  // extensions is read into a local only; SessionData has no member for it, so its content is not
  // kept.
  if (st) st = f->value("extensions", extensions);
  if (st) st = f->array("credParams", params);
  if (st) st = f->text("mediation", s.mediation);
  if (st) st = f->finish();
  if (!st) return fail("session data", st.error());
  // challenge is the only member whose absence is an error, because a ceremony cannot be checked
  // without it.
  if (s.challenge.empty()) return fail("session data: challenge is missing", ErrorKind::invalid);
  if (!user_id.empty()) {
    auto d = encoding::decode_base64(user_id);
    if (!d) return fail("session data: user_id is not base64", ErrorKind::invalid);
    s.user_id = std::move(*d);
  }
  for (const auto& a : allowed) {
    auto d = encoding::decode_base64(a);
    if (!d) return fail("session data: allowed credential is not base64", ErrorKind::invalid);
    s.allowed_credentials.push_back(std::move(*d));
  }
  if (!expires.empty() && expires != no_expiry) {
    auto t = timefmt::parse_rfc3339(expires);
    if (!t) return fail("session data: expires", t.error());
    s.expires = *t;
  }
  if (params) {
    for (const auto& p : *params) {
      auto pf = json::Fields::of(p, "credParams");
      if (!pf) return fail("session data", pf.error());
      CredentialParameter cp;
      Status ps = pf->text("type", cp.type);
      // Each credParams entry is read with its own field reader, needs a text type and an integer
      // alg, and runs its own finish.
      if (ps) ps = pf->integer("alg", cp.alg);
      if (ps) ps = pf->finish();
      if (!ps) return fail("session data", ps.error());
      s.cred_params.push_back(cp);
    }
  }
  return s;
}

}  // namespace vost::authwebauthn
