// Configuration and the options of both ceremonies.
#include "platform/encoding.hpp"
#include "web/authwebauthn/client_data.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/roots.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace vost::authwebauthn {

namespace bj = boost::json;

namespace {

constexpr std::size_t challenge_length = 32;

// Two minutes when user verification is "discouraged", five minutes for any other value, including
// an empty preference.
std::chrono::milliseconds default_timeout(const std::string& user_verification) {
  return user_verification == "discouraged" ? std::chrono::milliseconds(120'000) : std::chrono::milliseconds(300'000);
}

}  // namespace

// Lists each algorithm as a "public-key" entry in this fixed order. It is used when registration
// options name no algorithms of their own.
std::vector<CredentialParameter> supported_credential_parameters() {
  std::vector<CredentialParameter> out;
  for (std::int64_t alg : {cose::ES256, cose::ES384, cose::ES512, cose::EdDSA, cose::RS256, cose::RS384, cose::RS512,
                           cose::PS256, cose::PS384, cose::PS512, cose::RS1})
    out.push_back(CredentialParameter{"public-key", alg});
  return out;
}

// Validates the config and fills in defaults before freezing it into a shared const Config, so
// every copy of the Verifier sees the same settings. Zero or negative timeouts take
// default_timeout, judged by the configured user-verification preference. Empty root lists take
// the compiled-in vendor roots.
Result<Verifier> Verifier::New(Config config) {
  if (config.rp_origins.empty()) return fail("must provide at least one value to the 'RPOrigins' field", ErrorKind::invalid);
  if (auto problem = rp_id_problem(config.rp_id))
    return fail("field 'RPID' is not a valid domain string: " + *problem, ErrorKind::invalid);
  const std::string& uv = config.authenticator_selection.user_verification;
  if (config.login_timeout.count() <= 0) config.login_timeout = default_timeout(uv);
  if (config.registration_timeout.count() <= 0) config.registration_timeout = default_timeout(uv);
  if (config.android_key_roots.empty()) config.android_key_roots = roots::android();
  if (config.apple_roots.empty()) config.apple_roots = roots::apple();
  config.now = or_system(std::move(config.now));
  config.random = or_system(std::move(config.random));
  return Verifier(std::make_shared<const Config>(std::move(config)));
}

// A caller-supplied challenge is used as given, with no length check. Otherwise 32 bytes are drawn
// from the configured random source, and a failure there becomes an invalid_request refusal.
Outcome<std::string> Verifier::challenge(const std::string& given) const {
  if (!given.empty()) return given;
  auto bytes = random_bytes(config_->random, challenge_length);
  if (!bytes) return refuse(error_type::invalid_request, "Error generating challenge", bytes.error());
  return std::move(*bytes);
}

// Builds the browser's creation options and the server-side session from the same challenge and
// parameters, so CreateCredential can later check the response against what was offered.
Outcome<Ceremony> Verifier::BeginMediatedRegistration(const User& user, RegistrationOptions options) const {
  const Config& c = *config_;
  auto ch = challenge(options.challenge);
  if (!ch) return std::unexpected(ch.error());
  auto params = options.credential_parameters.empty() ? supported_credential_parameters() : options.credential_parameters;
  AuthenticatorSelection sel = c.authenticator_selection;
  // An explicit resident-key preference overrides the config and sets requireResidentKey only when
  // it is "required".
  if (options.resident_key) {
    sel.resident_key = *options.resident_key;
    sel.require_resident_key = sel.resident_key == "required";
  }
  std::string conveyance = options.conveyance.value_or(c.attestation_preference);
  std::string user_id = user.WebAuthnID();

  Ceremony out;
  bj::array cred_params;
  for (const auto& p : params) cred_params.emplace_back(bj::object{{"type", p.type}, {"alg", p.alg}});
  bj::object selection;
  if (!sel.authenticator_attachment.empty()) selection["authenticatorAttachment"] = sel.authenticator_attachment;
  // requireResidentKey is always written; the other selection fields are omitted when empty.
  selection["requireResidentKey"] = sel.require_resident_key;
  if (!sel.resident_key.empty()) selection["residentKey"] = sel.resident_key;
  if (!sel.user_verification.empty()) selection["userVerification"] = sel.user_verification;
  out.options["rp"] = bj::object{{"name", c.rp_display_name}, {"id", c.rp_id}};
  out.options["user"] = bj::object{{"name", user.WebAuthnName()},
                                   {"displayName", user.WebAuthnDisplayName()},
                                   {"id", encoding::base64url(user_id)}};
  out.options["challenge"] = encoding::base64url(*ch);
  out.options["pubKeyCredParams"] = std::move(cred_params);
  out.options["timeout"] = c.registration_timeout.count();
  out.options["authenticatorSelection"] = std::move(selection);
  // An empty conveyance leaves "attestation" out of the options entirely.
  if (!conveyance.empty()) out.options["attestation"] = conveyance;

  // The session keeps the challenge as the same base64url text the options carry. cred_params
  // records the offered algorithms so registration can reject a key outside them.
  out.session.challenge = encoding::base64url(*ch);
  out.session.rp_id = c.rp_id;
  out.session.user_id = std::move(user_id);
  out.session.user_verification = sel.user_verification;
  out.session.cred_params = std::move(params);
  return out;
}

namespace {

// Shared by both login flows: options and session get the same encoded challenge, RP ID and
// user-verification value. The session's user ID and allowed credentials are left for the caller
// to fill.
Ceremony request(const Config& c, const std::string& challenge, const std::string& user_verification, bj::array allowed) {
  Ceremony out;
  out.options["challenge"] = encoding::base64url(challenge);
  out.options["timeout"] = c.login_timeout.count();
  out.options["rpId"] = c.rp_id;
  out.options["allowCredentials"] = std::move(allowed);
  out.options["userVerification"] = user_verification;
  out.session.challenge = encoding::base64url(challenge);
  out.session.rp_id = c.rp_id;
  out.session.user_verification = user_verification;
  return out;
}

}  // namespace

Outcome<Ceremony> Verifier::BeginMediatedLogin(const User& user, LoginOptions options) const {
  auto credentials = user.WebAuthnCredentials();
  // A user with no stored credentials is refused before any challenge is drawn.
  if (credentials.empty()) return refuse(error_type::invalid_request, "Found no credentials for user");
  auto ch = challenge(options.challenge);
  if (!ch) return std::unexpected(ch.error());
  bj::array allowed;
  for (const auto& cred : credentials) {
    bj::object d{{"type", "public-key"}, {"id", encoding::base64url(cred.id)}};
    // "transports" is written only when the credential has at least one.
    if (!cred.transport.empty()) {
      bj::array t;
      for (const auto& s : cred.transport) t.emplace_back(s);
      d["transports"] = std::move(t);
    }
    allowed.emplace_back(std::move(d));
  }
  std::string uv = options.user_verification.value_or(config_->authenticator_selection.user_verification);
  Ceremony out = request(*config_, *ch, uv, std::move(allowed));
  out.session.user_id = user.WebAuthnID();
  // The session holds raw credential IDs, while the options carry them base64url-encoded.
  for (const auto& cred : credentials) out.session.allowed_credentials.push_back(cred.id);
  return out;
}

// With an empty allowCredentials list the authenticator chooses a discoverable credential. The
// session carries no user ID; the user is identified later from the response.
Outcome<Ceremony> Verifier::BeginDiscoverableMediatedLogin(LoginOptions options) const {
  auto ch = challenge(options.challenge);
  if (!ch) return std::unexpected(ch.error());
  std::string uv = options.user_verification.value_or(config_->authenticator_selection.user_verification);
  return request(*config_, *ch, uv, bj::array{});
}

}  // namespace vost::authwebauthn
