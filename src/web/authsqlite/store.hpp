#pragma once
// The account store: the web foundation's schema (qwf_ tables) on the console's database
// file, with the user, session, audit and passkey repository operations.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/chain.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/auth/records.hpp"
#include "web/auth/repository.hpp"
#include "web/authsqlite/passkeys.hpp"

namespace vost::authsqlite {

class Store;
// The account audit table and its hash chain.
extern const auditchain::Table kAuditChain;

// Opens (creating it privately when missing) and migrates the database file at path.
Result<std::unique_ptr<Store>> Open(std::string_view path);

class Store final : public auth::Repository, public authwebauthn::Repository {
 public:
  explicit Store(std::unique_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}

  Status Migrate();
  // Reaches the database within the bound, or fails: timeout when no connection frees up or
  // the statement stalls, cancelled when stop fires.
  Status Ping(std::stop_token stop = {}, std::chrono::milliseconds bound = kPingBound);
  static constexpr std::chrono::milliseconds kPingBound{2000};
  void Close();

  // Accounts in the users table, whatever their status.
  Result<std::int64_t> UserCount();
  // Checks the account audit chain: all of it, or only its last `window` links.
  Result<auditchain::Verdict> VerifyAuditChain(std::optional<std::int64_t> window);

  Result<auth::User> UserByID(std::string_view id) override;
  Result<auth::User> UserByIdentifier(std::string_view identifier) override;
  Result<auth::User> UserByCredentialID(std::string_view credential_id) override;
  Status UpdateLastLogin(std::string_view user_id, Time now) override;

  Status CreateSession(const auth::Session& session) override;
  Result<auth::SessionPrincipal> PrincipalBySession(std::string_view digest, Time now) override;
  Status TouchSession(std::string_view digest, Time now) override;
  Status DeleteSession(std::string_view digest) override;

  // The passkey repository.
  Status CreatePasskeyUser(const auth::User& user, const EnrollmentToken& token, const auth::AuditEvent& audit) override;
  Result<auth::User> RecoverUser(std::string_view identifier, const EnrollmentToken& token,
                                 const auth::AuditEvent& audit) override;
  Result<auth::User> ConsumeEnrollmentToken(std::string_view digest, Time now) override;
  // Also deletes, in the same transaction, every ceremony expired by the new one's creation
  // time, so that unfinished ceremonies cannot pile up.
  Status CreateCeremony(const Ceremony& ceremony) override;
  // Deletes the ceremonies expired at now; returns how many. Housekeeping: no audit row.
  Result<std::int64_t> DeleteExpiredCeremonies(Time now);
  Result<Ceremony> TakeCeremony(std::string_view digest) override;
  Result<std::vector<Credential>> CredentialsByUserID(std::string_view user_id) override;
  Result<int> CredentialCount(std::string_view user_id) override;
  Status SaveCredential(const Credential& credential, const auth::AuditEvent& audit) override;
  Status UpdateCredential(std::string_view credential_id, std::string_view user_id, std::string_view data,
                          Time now) override;
  Status DeleteCredential(std::string_view user_id, std::string_view credential_id, int floor,
                          const auth::AuditEvent& audit,
                          const authwebauthn::ApprovalEvidence* evidence = nullptr) override;

  // Passkeys an account may hold.
  static constexpr int kCredentialLimit = 16;

 private:
  friend Result<std::unique_ptr<Store>> Open(std::string_view path);
  Result<sqlite::Lease> conn();
  Status migrate(sqlite::Connection& c);
  std::unique_ptr<sqlite::Pool> pool_;
};

}  // namespace vost::authsqlite
