#pragma once
// The passkey service: every WebAuthn ceremony of the console on top of the verifier and the
// account store. Local bootstrap and recovery hand out one-time enrollment tokens; enrollment
// and registration add passkeys; discoverable login issues a browser session; approvals bind
// a fresh assertion to caller-defined bytes; removal is itself approved and never crosses the
// required number of passkeys.
//
// Each ceremony is a row keyed by the SHA-256 of a token only the browser holds, taken
// (deleted) exactly once by the first finish that presents it. The service holds no mutable
// state; single use and the passkey limits rest on the store's transactions.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/auth/records.hpp"
#include "web/authwebauthn/evidence.hpp"
#include "web/authwebauthn/service/repository.hpp"
#include "web/authwebauthn/verifier.hpp"

namespace vost::auth {
class Service;
}

namespace vost::authwebauthn {

// Service settings; zero durations and counts take the defaults.
struct ServiceConfig {
  std::string RPID;
  std::string RPDisplayName;  // 1 to 80 bytes after trimming
  std::string Origin;         // exactly "https://" + RPID
  std::chrono::nanoseconds EnrollmentLifetime{0};  // 15 minutes; 1 to 60 minutes
  std::chrono::nanoseconds RegistrationTTL{0};     // 5 minutes; 1 to 10 minutes
  std::chrono::nanoseconds LoginTTL{0};            // 2 minutes; 1 to 5 minutes
  std::chrono::nanoseconds ApprovalTTL{0};         // 90 seconds; 30 seconds to 2 minutes
  std::chrono::nanoseconds SessionLifetime{0};     // 12 hours; 5 minutes to 30 days
  int RequiredCredentialCount = 0;                 // 2; 1 to 8
  vost::Random Random;                             // system secure source when null
  vost::Now Now;                                   // system clock when null
};

// The begin answer of every ceremony.
struct BeginResult {
  std::string CeremonyToken;  // 43 characters; only the browser holds it
  std::string PublicKey;      // the verifier's creation or request options as JSON
  Time ExpiresAt{};
};

// A one-time enrollment token (never stored, shown once) and its account.
struct Enrollment {
  std::string Token;
  auth::User User;
};

struct LoginResult {
  std::string SessionToken;
  auth::Principal Principal;
  std::string CredentialID;
  bool CloneWarning = false;
};

struct Approval {
  auth::User User;
  std::string CredentialID;   // the passkey used
  std::string BindingDigest;  // SHA-256 of the binding, 32 bytes
  bool CloneWarning = false;
  Time ApprovedAt{};
  ApprovalEvidence Evidence;  // kept with the change it approved
};

struct CredentialSummary {
  std::string ID;
  std::string Label;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;  // unset until first use
};

// Fixed messages of the service besides the repository's; callers tell errors apart by kind:
// not_found (ceremony, credential, enrollment token, account), unauthenticated (a refused
// assertion, a binding mismatch, an inactive account), forbidden (not ready, the removal
// floor), invalid (malformed input).
inline constexpr std::string_view kBindingMismatch = "authwebauthn: operation binding does not match";  // unauthenticated
inline constexpr std::string_view kNotReady = "authwebauthn: at least two passkeys are required";  // forbidden

class Service {
 public:
  Result<Enrollment> Bootstrap(std::string_view username, std::string_view email, std::string_view display_name) const;
  // Revokes every session, ceremony and enrollment token of the account; passkeys stay.
  Result<Enrollment> Recover(std::string_view identifier, std::string_view reason) const;

  // Spends the enrollment token before anything else is checked.
  Result<BeginResult> BeginEnrollment(std::string_view enrollment_token, std::string_view label) const;
  Result<BeginResult> BeginRegistration(std::string_view user_id, std::string_view label) const;
  Result<CredentialRecord> FinishRegistration(std::string_view ceremony_token, std::string_view response) const;

  Result<BeginResult> BeginLogin() const;
  Result<LoginResult> FinishLogin(std::string_view ceremony_token, std::string_view response) const;

  Result<BeginResult> BeginApproval(std::string_view user_id, std::string_view binding) const;
  // Consumes the ceremony whatever follows.
  Result<Approval> FinishApproval(std::string_view ceremony_token, std::string_view binding,
                                  std::string_view response) const;

  Result<BeginResult> BeginCredentialRemoval(std::string_view user_id, std::string_view credential_id) const;
  Status FinishCredentialRemoval(std::string_view ceremony_token, std::string_view user_id,
                                 std::string_view credential_id, std::string_view response) const;

  // Ready when the account holds at least the required number of passkeys.
  Status RequireReady(std::string_view user_id) const;
  int RequiredCredentialCount() const { return config_.RequiredCredentialCount; }
  std::chrono::nanoseconds SessionLifetime() const { return config_.SessionLifetime; }
  // Creation order, then credential ID.
  Result<std::vector<CredentialSummary>> CredentialSummaries(std::string_view user_id) const;

  // The binding a removal approval is bound to.
  static std::string RemovalBinding(std::string_view user_id, std::string_view credential_id);

 private:
  friend Result<std::unique_ptr<Service>> New(Repository*, auth::Service*, ServiceConfig);
  Service(Repository& repo, auth::Service& sessions, ServiceConfig config, Verifier verifier)
      : repo_(repo), sessions_(sessions), config_(std::move(config)), verifier_(std::move(verifier)) {}

  // An active account with its passkeys decoded for the verifier.
  struct Account {
    auth::User User;
    std::shared_ptr<BasicUser> Verifier;
  };
  Result<std::string> token(std::size_t n) const;
  Result<BeginResult> store_ceremony(std::string_view kind, std::string_view user_id, std::string_view label,
                                     const Ceremony& ceremony, std::string_view binding_digest,
                                     std::chrono::nanoseconds lifetime, std::string ceremony_token = {}) const;
  Result<CeremonyRecord> take_ceremony(std::string_view token, std::string_view kind) const;
  Result<Account> load_account(std::string_view user_id) const;
  Result<BeginResult> begin_registration(const auth::User& user, std::string_view label) const;
  Status persist_used(const Credential& used, std::string_view user_id) const;
  Result<auth::AuditEvent> audit(std::string_view action, std::string_view type, std::string_view resource,
                                 std::string_view actor, std::string summary, Time now) const;

  Repository& repo_;
  auth::Service& sessions_;
  ServiceConfig config_;
  Verifier verifier_;
};

// Checks the settings, fills in the defaults and configures the verifier.
Result<std::unique_ptr<Service>> New(Repository* repository, auth::Service* sessions, ServiceConfig config);

}  // namespace vost::authwebauthn
