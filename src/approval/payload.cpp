/*
 * Builds the exact byte strings that a passkey approval signs. A release Payload is checked by
 * Validate and serialised by ToJSON and Encode, and Canonical runs both so that OperationBinding
 * binds only a payload that passes validation at the given time. Decode reads stored payload bytes
 * back strictly but leaves validation to the caller. Console changes wrap their request in an
 * Envelope, which is encoded with HTML-safe escaping. Both bindings end in Bind, which puts a
 * label and a zero byte in front of the document.
 */
#include "approval/payload.hpp"

#include <boost/json.hpp>

#include "inventory/inventory.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace vost::approval {

namespace bj = boost::json;

namespace {

// Needs a length in [min, max] and only ASCII letters, digits, '_' and '-'. With min 8, a
// 7-character operator ID fails, and so does a 40-character nonce that contains a dot.
bool token_chars(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool empty_or_digest(std::string_view s) { return s.empty() || encoding::is_digest(s); }

bool release_text(std::string_view s) {
  // The set is built with an explicit length of 4 so that the NUL is part of it. Built from the
  // bare literal, the set would stop at the NUL and be empty, and every text would pass.
  return s.size() <= kMaxReleaseBytes && s.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
}

std::unexpected<Error> invalid(const char* message) { return fail(message, ErrorKind::invalid); }

}  // namespace

// Rules are checked in a fixed order and only the first failure is reported, so the same payload
// always yields the same message.
Status Payload::Validate(Time now) const {
  if (SchemaVersion != kSchemaVersion) return invalid("approval: unsupported schema");
  if (!token_chars(OperationNonce, 32, 128) || !token_chars(OperatorID, 8, 128))
    return invalid("approval: invalid operation or operator identity");
  if (Action != "activate" && Action != "rollback") return invalid("approval: invalid action");
  if (!inventory::IsIdentifier(TargetID) || !inventory::IsIdentifier(Host) || !inventory::IsIdentifier(Service))
    return invalid("approval: invalid host or service");
  if (Environment != "development" && Environment != "staging" && Environment != "production")
    return invalid("approval: invalid environment");
  if (!encoding::is_digest(ArtifactDigest)) return invalid("approval: invalid artifact digest");
  if (!encoding::is_digest(ConfigurationDigest) || !empty_or_digest(ActiveConfigurationDigest) ||
      !empty_or_digest(PreviousConfigurationDigest))
    return invalid("approval: invalid configuration digest");
  if (!release_text(ActiveRelease) || !release_text(PreviousRelease))
    return invalid("approval: invalid observed release identity");
  // A default Time counts as unset. Expiry must be strictly after now and at most kWindow later:
  // now + 90 s passes, while now itself and now + 91 s fail.
  if (ExpiresAt == Time{} || ExpiresAt <= now || ExpiresAt - now > kWindow) return invalid("approval: invalid expiry");
  return {};
}

bj::object Payload::ToJSON() const {
  bj::object o;
  o.emplace("schema_version", SchemaVersion);
  o.emplace("operation_nonce", OperationNonce);
  o.emplace("operator_id", OperatorID);
  o.emplace("action", Action);
  o.emplace("target_id", TargetID);
  o.emplace("environment", Environment);
  o.emplace("host", Host);
  o.emplace("service", Service);
  o.emplace("artifact_digest", ArtifactDigest);
  o.emplace("configuration_digest", ConfigurationDigest);
  o.emplace("active_release", ActiveRelease);
  o.emplace("previous_release", PreviousRelease);
  // Empty optional digests are left out rather than written as "", so an empty digest and an
  // absent key give the same encoding.
  if (!ActiveConfigurationDigest.empty()) o.emplace("active_configuration_digest", ActiveConfigurationDigest);
  if (!PreviousConfigurationDigest.empty()) o.emplace("previous_configuration_digest", PreviousConfigurationDigest);
  o.emplace("expires_at", timefmt::rfc3339_nano(ExpiresAt));
  return o;
}

// Compact, members in order, the standard escapes and no HTML escaping.
std::string Payload::Encode() const { return json::encode(ToJSON()); }

// A validation failure is passed on unchanged, so callers see the specific "approval: ..." text.
Result<std::string> Payload::Canonical(Time now) const {
  if (auto s = Validate(now); !s) return fail(s.error());
  return Encode();
}

// Every failure collapses into the single "payload is invalid" message, so the error does not show
// which field or which check failed.
Result<Payload> Decode(std::string_view bytes) {
  auto bad = [] { return invalid("approval: payload is invalid"); };
  if (bytes.empty() || bytes.size() > kMaxPayloadBytes) return bad();
  auto v = json::parse(bytes, 8);
  if (!v) return bad();
  auto f = json::Fields::of(*v);
  if (!f) return bad();
  Payload p;
  std::string expires;
  bool ok = f->integer("schema_version", p.SchemaVersion) && f->text("operation_nonce", p.OperationNonce) &&
            f->text("operator_id", p.OperatorID) && f->text("action", p.Action) && f->text("target_id", p.TargetID) &&
            f->text("environment", p.Environment) && f->text("host", p.Host) && f->text("service", p.Service) &&
            f->text("artifact_digest", p.ArtifactDigest) && f->text("configuration_digest", p.ConfigurationDigest) &&
            f->text("active_release", p.ActiveRelease) && f->text("previous_release", p.PreviousRelease) &&
            f->text("active_configuration_digest", p.ActiveConfigurationDigest) &&
            f->text("previous_configuration_digest", p.PreviousConfigurationDigest) &&
            f->text("expires_at", expires) && f->finish();
  if (!ok) return bad();
  // An empty expires_at leaves ExpiresAt at the default Time, which Validate later refuses as an
  // invalid expiry.
  if (!expires.empty()) {
    auto t = timefmt::parse_rfc3339(expires);
    if (!t) return bad();
    p.ExpiresAt = *t;
  }
  return p;
}

// The zero byte separates the label from the document, so the labels cannot run into the JSON.
// Bind("L", "{}") gives the 4 bytes L, NUL, '{', '}'.
std::string Bind(std::string_view label, std::string_view document) {
  std::string out;
  out.reserve(label.size() + 1 + document.size());
  out += label;
  out += '\0';
  out += document;
  return out;
}

Result<std::string> OperationBinding(const Payload& payload, Time now) {
  auto canonical = payload.Canonical(now);
  if (!canonical) return fail(canonical.error());
  return Bind(kOperationLabel, *canonical);
}

std::string EncodeEnvelope(const Envelope& e) {
  bj::object o;
  o.emplace("schema_version", 1);
  o.emplace("purpose", e.Purpose);
  o.emplace("operator_id", e.OperatorID);
  o.emplace("request", e.Request);
  // Unlike Payload::Encode, the envelope is passed through html_safe after compact encoding.
  return json::html_safe(json::encode(o));
}

Result<std::string> ConsoleBinding(const Envelope& e) {
  // Only the four purpose constants are accepted. The operator must then match the same pattern
  // Validate applies to OperatorID.
  bool purpose = e.Purpose == kHostOnboardingCreate || e.Purpose == kMachineCredentialCreate ||
                 e.Purpose == kMachineCredentialRevoke || e.Purpose == kTargetActivationPolicy;
  if (!purpose || !token_chars(e.OperatorID, 8, 128)) return invalid("approval: invalid console approval");
  return Bind(kConsoleLabel, EncodeEnvelope(e));
}

}  // namespace vost::approval
