// Assertions: user-bound and discoverable logins.
#include <algorithm>

#include "platform/crypto.hpp"
#include "web/authwebauthn/checks.hpp"
#include "web/authwebauthn/cose.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace vost::authwebauthn {

// Checks the session against the user's WebAuthn ID and the configured clock before any assertion
// work, then hands off to validate_assertion, which the discoverable path also uses.
Outcome<Credential> Verifier::ValidateLogin(const User& user, const ParsedCredentialAssertionData& response,
                                            const SessionData& session) const {
  if (auto s = check_session_user(user.WebAuthnID(), session, config_->now()); !s) return std::unexpected(s.error());
  return validate_assertion(user, response, session);
}

// Discoverable login: the session must carry no user ID and the response must carry a user handle,
// which the caller's lookup turns into a user. The returned PasskeyLogin pairs that user with the
// updated credential.
Outcome<PasskeyLogin> Verifier::ValidatePasskeyLogin(const DiscoverableUserHandler& lookup,
                                                     const ParsedCredentialAssertionData& response,
                                                     const SessionData& session) const {
  if (!session.user_id.empty())
    return refuse(error_type::invalid_request, "Session was not initiated as a client-side discoverable login");
  if (response.user_handle.empty())
    return refuse(error_type::invalid_request, "Client-side Discoverable Assertion was attempted with a blank User Handle");
  // Starts as a not_found failure, so an empty lookup handler is refused the same way as a failed
  // lookup, with "no lookup" in the message.
  Result<std::shared_ptr<const User>> user = fail("no lookup", ErrorKind::not_found);
  if (lookup) user = lookup(response.raw_id, response.user_handle);
  // A successful lookup that yields a null pointer is refused too; the message then ends in "no
  // user" instead of the lookup's error text.
  if (!user || !*user)
    return refuse(error_type::invalid_request,
                  "Failed to lookup Client-side Discoverable Credential: " + (user ? std::string("no user") : user.error().message));
  // Expiry is checked here directly, and only when the session sets one, because this path does
  // not call check_session_user.
  if (session.expires && config_->now() > *session.expires) return refuse(error_type::invalid_request, "Session has Expired");
  auto cred = validate_assertion(**user, response, session);
  if (!cred) return std::unexpected(cred.error());
  return PasskeyLogin{std::move(*user), std::move(*cred)};
}

Outcome<Credential> Verifier::validate_assertion(const User& user, const ParsedCredentialAssertionData& response,
                                                 const SessionData& session) const {
  const Config& c = *config_;
  const std::vector<Credential> credentials = user.WebAuthnCredentials();
  auto owned = [&](std::string_view id) {
    return std::any_of(credentials.begin(), credentials.end(), [&](const Credential& cr) { return cr.id == id; });
  };
  // With an empty allowed list, any credential the user owns passes. Otherwise every listed ID
  // must belong to the user, and the response's ID must be both owned and listed.
  if (!session.allowed_credentials.empty()) {
    for (const auto& id : session.allowed_credentials)
      if (!owned(id)) return refuse(error_type::invalid_request, "User does not own all credentials from the allowed credential list");
    if (!owned(response.raw_id)) return refuse(error_type::invalid_request, "The credential ID provided is not owned by the user");
    if (std::find(session.allowed_credentials.begin(), session.allowed_credentials.end(), response.raw_id) ==
        session.allowed_credentials.end())
      return refuse(error_type::invalid_request, "The credential ID provided is not in the sessions allowed credential list");
  }
  // The user handle is optional in an assertion; when present it must equal the user's ID,
  // compared in constant time.
  if (!response.user_handle.empty() && !crypto::constant_time_equal(response.user_handle, user.WebAuthnID()))
    return refuse(error_type::invalid_request, "User handle and User ID do not match");
  auto found = std::find_if(credentials.begin(), credentials.end(), [&](const Credential& cr) { return cr.id == response.raw_id; });
  if (found == credentials.end())
    return refuse(error_type::invalid_request, "Unable to find the credential for the returned credential ID");
  // A copy, so the counter and flag updates below reach only the returned credential, which the
  // caller must store.
  Credential cred = *found;

  if (auto s = verify_client_data(response.client_data, "webauthn.get", session.challenge, c.rp_origins); !s)
    return std::unexpected(s.error());
  const AuthenticatorData& ad = response.authenticator_data;
  if (auto s = check_authenticator_data(ad, c.rp_id, session); !s) return std::unexpected(s.error());

  auto key = cose::parse_public_key(cred.public_key);
  if (!key) return refuse(error_type::invalid_signature, "Error parsing the assertion public key", key.error());
  // The signature covers the authenticator data exactly as received, followed by the SHA-256
  // digest of the client data JSON.
  std::string signed_data = response.authenticator_data_raw + crypto::sha256_bytes(response.client_data_json);
  if (auto s = key->verify(signed_data, response.signature); !s)
    return refuse(error_type::invalid_signature, "Error validating the assertion signature", s.error());

  // Backup eligibility must match what was stored. Backup state may change between logins, but it
  // is refused when set without eligibility.
  bool be = ad.has(flag::backup_eligible), bs = ad.has(flag::backup_state);
  if (be != cred.flags.backup_eligible)
    return refuse(error_type::verification_error, "Backup Eligible flag inconsistency detected during login validation");
  if (bs && !be)
    return refuse(error_type::verification_error, "Backup State Flag is true but Backup Eligible flag is false which is invalid");

  // A counter that did not grow hints at a cloned authenticator; the caller decides what to do.
  if (ad.sign_count > cred.authenticator.sign_count || (ad.sign_count == 0 && cred.authenticator.sign_count == 0))
    cred.authenticator.sign_count = ad.sign_count;
  else
    cred.authenticator.clone_warning = true;

  // All four flags are replaced by this assertion's values, so the stored backup state follows the
  // authenticator.
  cred.flags = CredentialFlags{ad.has(flag::user_present), ad.has(flag::user_verified), be, bs};
  return cred;
}

}  // namespace vost::authwebauthn
