// Registration: verifying a creation response and building the credential record.
#include "platform/crypto.hpp"
#include "web/authwebauthn/attestation.hpp"
#include "web/authwebauthn/checks.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace vost::authwebauthn {

// The RP ID hash is compared in constant time with SHA-256 of the configured RP ID. User presence
// is always required. Verification is required only when the session asked for "required", so
// "preferred" passes without the UV flag.
Checked check_authenticator_data(const AuthenticatorData& ad, const std::string& rp_id, const SessionData& session) {
  if (!crypto::constant_time_equal(ad.rp_id_hash, crypto::sha256_bytes(rp_id)))
    return refuse(error_type::verification_error, "RP Hash mismatch");
  if (!ad.has(flag::user_present)) return refuse(error_type::verification_error, "User presence flag not set by authenticator");
  if (session.user_verification == "required" && !ad.has(flag::user_verified))
    return refuse(error_type::verification_error, "User verification required but flag not set by authenticator");
  return {};
}

// A session without an expiry never expires here. One whose expiry equals now still passes, since
// only a strictly later time fails.
Checked check_session_user(const std::string& user_id, const SessionData& session, Time now) {
  if (!crypto::constant_time_equal(user_id, session.user_id))
    return refuse(error_type::invalid_request, "ID mismatch for User and Session");
  if (session.expires && now > *session.expires) return refuse(error_type::invalid_request, "Session has Expired");
  return {};
}

// Checks run in order: session owner and expiry, client data (type, challenge, origin),
// authenticator data flags, the attested-data flag, the key and finally the attestation statement.
// The first failure is returned.
Outcome<Credential> Verifier::CreateCredential(const User& user, const ParsedCredentialCreationData& response,
                                               const SessionData& session) const {
  const Config& c = *config_;
  const Time now = c.now();
  if (auto s = check_session_user(user.WebAuthnID(), session, now); !s) return std::unexpected(s.error());
  if (auto s = verify_client_data(response.client_data, "webauthn.create", session.challenge, c.rp_origins); !s)
    return std::unexpected(s.error());

  const AttestationObject& att = response.attestation_object;
  const AuthenticatorData& ad = att.auth_data;
  if (auto s = check_authenticator_data(ad, c.rp_id, session); !s) return std::unexpected(s.error());
  if (!ad.has(flag::attested_credential_data))
    return refuse(error_type::verification_error, "Attestation missing attested credential data flag");

  auto key = cose::parse_public_key(ad.credential_public_key);
  if (!key) return refuse(error_type::unsupported_key, "Unsupported Public Key Type", key.error());
  // The key's algorithm must be one of those offered when the ceremony began, read from the
  // session rather than from the current config.
  bool offered = false;
  for (const auto& p : session.cred_params)
    if (p.alg == key->alg) offered = true;
  if (!offered) return refuse(error_type::verification_error, "Credential public key algorithm not supported");

  std::string client_data_hash = crypto::sha256_bytes(response.client_data_json);
  // Unknown attestation formats are refused before any statement verification runs.
  if (!is_registered_format(att.format))
    return refuse(error_type::invalid_attestation, "Attestation format " + att.format + " is unsupported");
  AttestationContext ctx{att.raw_auth_data, ad, client_data_hash, *key, now, c.android_key_roots, c.apple_roots};
  auto type = verify_attestation_statement(att.format, att.statement, ctx);
  if (!type) return std::unexpected(type.error());
  // The AAGUID must format as a UUID, though the formatted text itself is discarded.
  if (auto uuid = format_uuid(ad.aaguid); !uuid) return refuse(error_type::invalid_attestation, "Error parsing AAGUID", uuid.error());

  Credential cred;
  cred.id = ad.credential_id;
  cred.public_key = ad.credential_public_key;
  cred.attestation_type = std::move(*type);
  cred.attestation_format = att.format;
  cred.transport = response.transports;
  cred.flags = CredentialFlags{ad.has(flag::user_present), ad.has(flag::user_verified), ad.has(flag::backup_eligible),
                               ad.has(flag::backup_state)};
  cred.authenticator = Authenticator{ad.aaguid, ad.sign_count, false, response.authenticator_attachment};
  // The raw client data, its hash, the raw auth data and the whole attestation object are kept
  // with the credential.
  cred.attestation = CredentialAttestation{response.client_data_json, std::move(client_data_hash), att.raw_auth_data,
                                           response.attestation_object_raw, response.public_key_algorithm};
  return cred;
}

}  // namespace vost::authwebauthn
