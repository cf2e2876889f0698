#pragma once
// The relying-party verifier: ceremony options, session data, and the verification of
// registration and assertion responses. Immutable after New; safe to share between tasks.
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/authwebauthn/credential.hpp"
#include "web/authwebauthn/error.hpp"
#include "web/authwebauthn/response.hpp"
#include "web/authwebauthn/session.hpp"
#include "web/authwebauthn/x509.hpp"

namespace vost::authwebauthn {

struct AuthenticatorSelection {
  std::string authenticator_attachment;  // empty: no preference
  bool require_resident_key = true;
  std::string resident_key = "required";
  std::string user_verification = "required";
};

struct Config {
  std::string rp_id;
  std::string rp_display_name;
  std::vector<std::string> rp_origins;
  std::string attestation_preference = "none";
  AuthenticatorSelection authenticator_selection;
  // Only the "timeout" member of the options; zero takes the default.
  std::chrono::milliseconds login_timeout{0};
  std::chrono::milliseconds registration_timeout{0};
  Now now;
  Random random;
  // Trust anchors for "android-key" and "apple" chains; empty takes the compiled-in vendor roots.
  std::vector<x509::Certificate> android_key_roots;
  std::vector<x509::Certificate> apple_roots;
};

// The account as the verifier sees it.
class User {
 public:
  virtual ~User() = default;
  virtual std::string WebAuthnID() const = 0;  // user handle bytes
  virtual std::string WebAuthnName() const = 0;
  virtual std::string WebAuthnDisplayName() const = 0;
  virtual std::vector<Credential> WebAuthnCredentials() const = 0;
};

// A User held as plain values.
struct BasicUser final : User {
  std::string id, name, display_name;
  std::vector<Credential> credentials;

  std::string WebAuthnID() const override { return id; }
  std::string WebAuthnName() const override { return name; }
  std::string WebAuthnDisplayName() const override { return display_name; }
  std::vector<Credential> WebAuthnCredentials() const override { return credentials; }
};

struct RegistrationOptions {
  std::string challenge;  // raw bytes; empty draws 32 random bytes
  std::vector<CredentialParameter> credential_parameters;  // empty offers every supported algorithm
  std::optional<std::string> resident_key;                  // "required", "preferred", "discouraged"
  std::optional<std::string> conveyance;                    // "none", "indirect", "direct", "enterprise"
};

struct LoginOptions {
  std::string challenge;  // raw bytes; empty draws 32 random bytes
  std::optional<std::string> user_verification;
};

// Options for the browser (the publicKey member of its call) and the session data to keep.
struct Ceremony {
  boost::json::object options;
  SessionData session;
};

struct PasskeyLogin {
  std::shared_ptr<const User> user;
  Credential credential;
};

// Finds the owner of a discoverable credential from its ID and the response's user handle.
using DiscoverableUserHandler = std::function<Result<std::shared_ptr<const User>>(std::string_view raw_id, std::string_view user_handle)>;

class Verifier {
 public:
  // Fails with "must provide at least one value to the 'RPOrigins' field" or
  // "field 'RPID' is not a valid domain string: <reason>".
  static Result<Verifier> New(Config config);

  Outcome<Ceremony> BeginMediatedRegistration(const User& user, RegistrationOptions options = {}) const;
  Outcome<Credential> CreateCredential(const User& user, const ParsedCredentialCreationData& response,
                                       const SessionData& session) const;

  // Fails with "Found no credentials for user" when the user holds none.
  Outcome<Ceremony> BeginMediatedLogin(const User& user, LoginOptions options = {}) const;
  // Discoverable login: no allowed credentials and no user handle.
  Outcome<Ceremony> BeginDiscoverableMediatedLogin(LoginOptions options = {}) const;
  Outcome<Credential> ValidateLogin(const User& user, const ParsedCredentialAssertionData& response,
                                    const SessionData& session) const;
  Outcome<PasskeyLogin> ValidatePasskeyLogin(const DiscoverableUserHandler& lookup,
                                             const ParsedCredentialAssertionData& response, const SessionData& session) const;

  const Config& config() const { return *config_; }

 private:
  explicit Verifier(std::shared_ptr<const Config> c) : config_(std::move(c)) {}
  Outcome<std::string> challenge(const std::string& given) const;
  Outcome<Credential> validate_assertion(const User& user, const ParsedCredentialAssertionData& response,
                                         const SessionData& session) const;
  std::shared_ptr<const Config> config_;
};

// Every algorithm the verifier can check, in the order offered by default.
std::vector<CredentialParameter> supported_credential_parameters();

}  // namespace vost::authwebauthn
