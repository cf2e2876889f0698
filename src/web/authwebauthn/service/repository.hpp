#pragma once
// What the passkey service needs from the account store: users, passkey ceremonies,
// enrollment tokens and stored credentials. The account store implements it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/auth/records.hpp"
#include "web/authwebauthn/evidence.hpp"

namespace vost::authwebauthn {

// One passkey ceremony, keyed by the digest of a token only the browser holds.
struct CeremonyRecord {
  std::string Digest;  // SHA-256 of the ceremony token (32 bytes, not all zero)
  std::string Kind;    // "registration", "login" or "approval"
  std::string UserID;  // empty only for "login"
  std::string Label;   // the new passkey's label for "registration"; empty otherwise
  std::string SessionData;    // the verifier's session data as JSON
  std::string BindingDigest;  // 32 bytes; all zero unless "approval"
  Time CreatedAt{};
  Time ExpiresAt{};
};

struct EnrollmentToken {
  std::string Digest;  // SHA-256 of the token text
  std::string UserID;
  Time CreatedAt{};
  Time ExpiresAt{};
};

// A stored passkey.
struct CredentialRecord {
  std::string ID;  // credential ID bytes, 16 to 1,024
  std::string UserID;
  std::string Label;
  std::string Data;  // the verifier's credential record as JSON
  Time CreatedAt{};
  Time LastUsedAt{};  // unset until first use
};

// Fixed messages that the store and the service share; callers tell them apart by kind.
inline constexpr std::string_view kCeremonyNotFound = "authwebauthn: ceremony not found";         // not_found
inline constexpr std::string_view kCredentialNotFound = "authwebauthn: credential not found";     // not_found
inline constexpr std::string_view kEnrollmentTokenNotFound = "authwebauthn: enrollment token not found";  // not_found
inline constexpr std::string_view kFloor = "authwebauthn: the required credential floor cannot be crossed";  // forbidden
inline constexpr std::string_view kLastCredential = "authwebauthn: the last credential cannot be removed remotely";  // forbidden

// Single use of ceremonies and enrollment tokens rests on delete-and-return: of two
// concurrent takers only one gets the row.
class Repository {
 public:
  virtual ~Repository() = default;

  // not_found when there is no such account.
  virtual Result<auth::User> UserByID(std::string_view id) = 0;
  virtual Result<auth::User> UserByIdentifier(std::string_view identifier) = 0;
  virtual Result<auth::User> UserByCredentialID(std::string_view credential_id) = 0;

  virtual Status CreatePasskeyUser(const auth::User& user, const EnrollmentToken& token,
                                   const auth::AuditEvent& audit) = 0;
  // Revokes every session, ceremony and enrollment token of the account found by identifier
  // and stores the new token; passkeys stay.
  virtual Result<auth::User> RecoverUser(std::string_view identifier, const EnrollmentToken& token,
                                         const auth::AuditEvent& audit) = 0;
  // Deletes the live token and returns its account.
  virtual Result<auth::User> ConsumeEnrollmentToken(std::string_view digest, Time now) = 0;

  virtual Status CreateCeremony(const CeremonyRecord& ceremony) = 0;
  // Deletes the ceremony and returns the row as it was; expiry, kind and binding are the
  // caller's to check.
  virtual Result<CeremonyRecord> TakeCeremony(std::string_view digest) = 0;

  // Creation order, then credential ID.
  virtual Result<std::vector<CredentialRecord>> CredentialsByUserID(std::string_view user_id) = 0;
  virtual Result<int> CredentialCount(std::string_view user_id) = 0;
  virtual Status SaveCredential(const CredentialRecord& credential, const auth::AuditEvent& audit) = 0;
  virtual Status UpdateCredential(std::string_view credential_id, std::string_view user_id, std::string_view data,
                                  Time now) = 0;
  // Deletes the credential unless that would leave fewer than floor (kFloor, kLastCredential:
  // forbidden), counted inside the deleting transaction. The approval's evidence, when given,
  // is kept in the same transaction.
  virtual Status DeleteCredential(std::string_view user_id, std::string_view credential_id, int floor,
                                  const auth::AuditEvent& audit, const ApprovalEvidence* evidence = nullptr) = 0;
};

}  // namespace vost::authwebauthn
