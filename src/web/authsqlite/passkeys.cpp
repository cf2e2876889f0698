// Passkey repository: ceremonies, enrollment tokens, credentials, bootstrap and recovery.
#include <string>

#include "platform/text.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/rules.hpp"
#include "web/authsqlite/internal.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::authsqlite {

using sqlite::Blob;
using sqlite::Row;

namespace {

// Upper bound in bytes for stored JSON: ceremony session data, credential data and credential
// updates.
constexpr std::size_t kMaxJSON = 65536;

// A ceremony is dead once now is not before its expiry, the same rule the taker applies.
constexpr std::string_view kDeleteExpiredCeremonies = "DELETE FROM qwf_passkey_ceremonies WHERE expires_at <= ?";

// An empty input counts as all zero; valid_ceremony checks the binding's size before relying on
// this.
bool all_zero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

// Bootstrap accepts only users created active, with each display field valid text within its byte
// limit and both times set.
bool valid_user(const auth::User& u) {
  return auth::IsIdentifier(u.ID) && auth::IsText(u.Username, 1, 64) && auth::IsText(u.Email, 1, 320) &&
         auth::IsText(u.DisplayName, 1, 128) && u.Status == "active" && auth::IsSet(u.CreatedAt) &&
         auth::IsSet(u.UpdatedAt);
}

bool valid_token(const EnrollmentToken& t) {
  // Times compare in whole seconds, the unit stored, so a token expiring within the same second as
  // its creation is refused.
  return auth::IsSecretDigest(t.Digest) && auth::IsIdentifier(t.UserID) && auth::IsSet(t.CreatedAt) &&
         unix_seconds(t.ExpiresAt) > unix_seconds(t.CreatedAt);
}

// The kind decides the shape: login has no user, no label and a zero binding; registration has a
// user, a 1 to 80 byte label and a zero binding; approval has a user, no label and a non-zero
// binding. Any other kind is refused.
bool valid_ceremony(const Ceremony& c) {
  if (!auth::IsSecretDigest(c.Digest) || c.BindingDigest.size() != 32) return false;
  if (c.SessionData.empty() || c.SessionData.size() > kMaxJSON) return false;
  if (!auth::IsSet(c.CreatedAt) || unix_seconds(c.ExpiresAt) <= unix_seconds(c.CreatedAt)) return false;
  if (c.Kind == "login") return c.UserID.empty() && c.Label.empty() && all_zero(c.BindingDigest);
  if (!auth::IsIdentifier(c.UserID)) return false;
  if (c.Kind == "registration") return auth::IsText(c.Label, 1, 80) && all_zero(c.BindingDigest);
  if (c.Kind == "approval") return c.Label.empty() && !all_zero(c.BindingDigest);
  return false;
}

// Credential IDs are raw bytes, stored as blobs, 16 to 1024 long.
bool valid_credential_id(std::string_view id) { return id.size() >= 16 && id.size() <= 1024; }

bool valid_credential(const Credential& c) {
  return valid_credential_id(c.ID) && auth::IsIdentifier(c.UserID) && auth::IsText(c.Label, 1, 80) &&
         !c.Data.empty() && c.Data.size() <= kMaxJSON && auth::IsSet(c.CreatedAt);
}

// An unset time is stored as NULL, not as a zero second count.
sqlite::Value optional_time(Time t) {
  return auth::IsSet(t) ? sqlite::Value(unix_seconds(t)) : sqlite::Value(nullptr);
}

// Token rows hold the token's digest as a blob, never the token itself.
Status insert_token(sqlite::Connection& c, const EnrollmentToken& t) {
  auto r = c.run(
      "INSERT INTO qwf_passkey_enrollment_tokens (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
      {Blob{t.Digest}, t.UserID, unix_seconds(t.CreatedAt), unix_seconds(t.ExpiresAt)});
  if (!r) return fail(r.error());
  return {};
}

// Takes the caller's connection so the count can run inside a transaction already open on it.
Result<int> count_credentials(sqlite::Connection& c, std::string_view user_id) {
  int n = 0;
  auto r = c.first("SELECT count(*) FROM qwf_passkey_credentials WHERE user_id = ?", {user_id},
                   [&](const Row& row) { n = static_cast<int>(row.integer(0)); });
  if (!r) return fail(r.error());
  return n;
}

}  // namespace

Status Store::CreatePasskeyUser(const auth::User& user, const EnrollmentToken& token, const auth::AuditEvent& audit) {
  if (!valid_user(user) || !valid_token(token) || token.UserID != user.ID || !auth::ValidAuditEvent(audit))
    return fail("authsqlite: invalid passkey bootstrap", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // The user row, the enrollment token and the audit record share one transaction.
  return c.transaction([&]() -> Status {
    // The trimmed, lower-cased username and email are stored beside the originals: " Alice " is
    // kept as given and normalized to "alice".
    std::string username = text::lower(text::trim_space(user.Username));
    std::string email = text::lower(text::trim_space(user.Email));
    auto r = c.run(
        "INSERT INTO qwf_users (id, username, username_normalized, email, email_normalized, display_name, status, "
        "password_change_required, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {user.ID, user.Username, username, user.Email, email, user.DisplayName, user.Status,
         user.PasswordChangeRequired ? 1 : 0, unix_seconds(user.CreatedAt), unix_seconds(user.UpdatedAt)});
    if (!r) return fail(r.error());
    if (auto s = insert_token(c, token); !s) return s;
    return detail::write_audit(c, audit);
  });
}

Result<auth::User> Store::RecoverUser(std::string_view identifier, const EnrollmentToken& token,
                                      const auth::AuditEvent& audit) {
  std::string_view id = text::trim_space(identifier);
  // The identifier is trimmed and must then be 1 to 320 bytes.
  if (id.empty() || id.size() > 320 || !valid_token(token) || !auth::ValidAuditEvent(audit))
    return fail("authsqlite: invalid passkey recovery", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return c.transaction([&]() -> Result<auth::User> {
    auto user = detail::user_by_identifier(c, id);
    if (!user) return user;
    // The token and the audit event must already name the user the identifier resolves to; a
    // mismatch fails before any write.
    if (token.UserID != user->ID || audit.ResourceID != user->ID)
      return fail("authsqlite: passkey recovery identity mismatch");
    // Sessions, pending ceremonies and older enrollment tokens of the user are removed; passkey
    // credentials are left in place.
    for (const char* sql : {"DELETE FROM qwf_auth_sessions WHERE user_id = ?",
                            "DELETE FROM qwf_passkey_ceremonies WHERE user_id = ?",
                            "DELETE FROM qwf_passkey_enrollment_tokens WHERE user_id = ?"})
      if (auto r = c.run(sql, {user->ID}); !r) return fail(r.error());
    // The fresh token is inserted only after the old ones are deleted, so it survives the purge.
    if (auto s = insert_token(c, token); !s) return fail(s.error());
    if (auto s = detail::write_audit(c, audit); !s) return fail(s.error());
    return user;
  });
}

Result<auth::User> Store::ConsumeEnrollmentToken(std::string_view digest, Time now) {
  auto missing = [] { return fail(std::string(authwebauthn::kEnrollmentTokenNotFound), ErrorKind::not_found); };
  // A malformed digest or unset time answers not found rather than invalid, the same as an unknown
  // token.
  if (!auth::IsSecretDigest(digest) || !auth::IsSet(now)) return missing();
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return c.transaction([&]() -> Result<auth::User> {
    std::string user_id;
    // Deleting with RETURNING makes the token single-use: an expired or already consumed token
    // matches no row and answers not found.
    auto taken = c.first(
        "DELETE FROM qwf_passkey_enrollment_tokens WHERE token_hash = ? AND expires_at > ? RETURNING user_id",
        {Blob{digest}, unix_seconds(now)}, [&](const Row& r) { user_id = r.text(0); });
    if (!taken) return fail(taken.error());
    if (!*taken) return missing();
    // The user is loaded in the same transaction that consumed the token.
    return detail::user_by_id(c, user_id);
  });
}

Status Store::CreateCeremony(const Ceremony& ce) {
  if (!valid_ceremony(ce)) return fail("authsqlite: invalid passkey ceremony", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // Login ceremonies carry no user and store NULL.
  sqlite::Value user = ce.UserID.empty() ? sqlite::Value(nullptr) : sqlite::Value(ce.UserID);
  // One transaction: the purge costs no extra sync of the journal.
  return c.transaction([&]() -> Status {
    // The new ceremony's creation time is the cutoff, so rows expiring at or before it are purged
    // before the insert.
    if (auto r = c.run(kDeleteExpiredCeremonies, {unix_seconds(ce.CreatedAt)}); !r) return fail(r.error());
    auto r = c.run(
        "INSERT INTO qwf_passkey_ceremonies (token_hash, kind, user_id, label, session_json, binding_hash, "
        "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {Blob{ce.Digest}, ce.Kind, user, ce.Label, Blob{ce.SessionData}, Blob{ce.BindingDigest},
         unix_seconds(ce.CreatedAt), unix_seconds(ce.ExpiresAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

// Returns the number of rows the delete reported.
Result<std::int64_t> Store::DeleteExpiredCeremonies(Time now) {
  if (!auth::IsSet(now)) return fail("authsqlite: invalid ceremony expiry time", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  auto r = (*lease)->run(kDeleteExpiredCeremonies, {unix_seconds(now)});
  if (!r) return fail("authsqlite: delete expired ceremonies", r.error());
  return *r;
}

// Expiry is not checked here; the row is returned whatever its expires_at.
Result<Ceremony> Store::TakeCeremony(std::string_view digest) {
  auto missing = [] { return fail(std::string(authwebauthn::kCeremonyNotFound), ErrorKind::not_found); };
  if (!auth::IsSecretDigest(digest)) return missing();
  auto lease = conn();
  if (!lease) return fail(lease.error());
  Ceremony ce;
  // Deleted and read back in one statement: two concurrent takers cannot both get the row.
  auto taken = (*lease)->first(
      "DELETE FROM qwf_passkey_ceremonies WHERE token_hash = ? "
      "RETURNING token_hash, kind, user_id, label, session_json, binding_hash, created_at, expires_at",
      {Blob{digest}}, [&](const Row& r) {
        ce.Digest = r.blob(0);
        ce.Kind = r.text(1);
        // A NULL user, as stored for login ceremonies, reads back as an empty ID.
        ce.UserID = r.null(2) ? std::string() : r.text(2);
        ce.Label = r.text(3);
        ce.SessionData = r.blob(4);
        ce.BindingDigest = r.blob(5);
        ce.CreatedAt = detail::from_seconds(r.integer(6));
        ce.ExpiresAt = detail::from_seconds(r.integer(7));
      });
  if (!taken) return fail(taken.error());
  // Zero rows means no ceremony with that digest remains, whether it never existed or was already
  // taken.
  if (!*taken) return missing();
  return ce;
}

Result<std::vector<Credential>> Store::CredentialsByUserID(std::string_view user_id) {
  // A malformed ID answers the same not-found error as an unknown user.
  if (!auth::IsIdentifier(user_id)) return fail(std::string(auth::kUserNotFound), ErrorKind::not_found);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<Credential> out;
  // Ordered by creation time, then credential ID, so credentials with equal timestamps still list
  // in a fixed order.
  auto s = (*lease)->each(
      "SELECT credential_id, user_id, label, credential_json, created_at, last_used_at FROM qwf_passkey_credentials "
      "WHERE user_id = ? ORDER BY created_at, credential_id",
      {user_id}, [&](const Row& r) -> Status {
        Credential cr{r.blob(0), r.text(1), r.text(2), r.blob(3), detail::from_seconds(r.integer(4)), Time{}};
        // LastUsedAt stays unset unless the column holds a value.
        if (auto used = r.optional_integer(5)) cr.LastUsedAt = detail::from_seconds(*used);
        out.push_back(std::move(cr));
        return {};
      });
  if (!s) return fail(s.error());
  return out;
}

Result<int> Store::CredentialCount(std::string_view user_id) {
  if (!auth::IsIdentifier(user_id)) return fail(std::string(auth::kUserNotFound), ErrorKind::not_found);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return count_credentials(**lease, user_id);
}

Status Store::SaveCredential(const Credential& cr, const auth::AuditEvent& audit) {
  if (!valid_credential(cr) || !auth::ValidAuditEvent(audit))
    return fail("authsqlite: invalid passkey credential", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return c.transaction([&]() -> Status {
    // Counted inside the writing transaction, so two concurrent saves cannot both pass.
    auto n = count_credentials(c, cr.UserID);
    if (!n) return fail(n.error());
    // A user holds at most kCredentialLimit credentials: the save passes only while the current
    // count is below it.
    if (*n >= kCredentialLimit) return fail("authsqlite: passkey credential limit reached", ErrorKind::forbidden);
    auto r = c.run(
        "INSERT INTO qwf_passkey_credentials (credential_id, user_id, label, credential_json, created_at, "
        "last_used_at) VALUES (?, ?, ?, ?, ?, ?)",
        {Blob{cr.ID}, cr.UserID, cr.Label, Blob{cr.Data}, unix_seconds(cr.CreatedAt), optional_time(cr.LastUsedAt)});
    if (!r) return fail(r.error());
    return detail::write_audit(c, audit);
  });
}

Status Store::UpdateCredential(std::string_view credential_id, std::string_view user_id, std::string_view data,
                               Time now) {
  // Data must be 1 to kMaxJSON bytes, matching the limits on saved credentials.
  if (!valid_credential_id(credential_id) || !auth::IsIdentifier(user_id) || data.empty() || data.size() > kMaxJSON ||
      !auth::IsSet(now))
    return fail("authsqlite: invalid passkey credential update", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  auto r = (*lease)->run(
      "UPDATE qwf_passkey_credentials SET credential_json = ?, last_used_at = ? WHERE credential_id = ? AND user_id = ?",
      {Blob{data}, unix_seconds(now), Blob{credential_id}, user_id});
  if (!r) return fail(r.error());
  // The match includes user_id, so a credential of another user answers not found, just as an
  // unknown one does.
  if (*r != 1) return fail(std::string(authwebauthn::kCredentialNotFound), ErrorKind::not_found);
  return {};
}

Status Store::DeleteCredential(std::string_view user_id, std::string_view credential_id, int floor,
                               const auth::AuditEvent& audit, const authwebauthn::ApprovalEvidence* evidence) {
  // floor is the fewest credentials the user may keep after the deletion, 1 to 8.
  if (!auth::IsIdentifier(user_id) || !valid_credential_id(credential_id) || floor < 1 || floor > 8 ||
      !auth::ValidAuditEvent(audit))
    return fail("authsqlite: invalid passkey credential deletion", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return c.transaction([&]() -> Status {
    auto n = count_credentials(c, user_id);
    if (!n) return fail(n.error());
    // Example: with floor 2, a user holding 2 credentials is refused with kFloor, and one holding
    // 3 may drop to 2; floor 1 refuses a lone credential with kLastCredential.
    if (*n <= floor) {
      if (floor == 1) return fail(std::string(authwebauthn::kLastCredential), ErrorKind::forbidden);
      return fail(std::string(authwebauthn::kFloor), ErrorKind::forbidden);
    }
    auto r = c.run("DELETE FROM qwf_passkey_credentials WHERE credential_id = ? AND user_id = ?",
                   {Blob{credential_id}, user_id});
    if (!r) return fail(r.error());
    // Zero rows means the credential is unknown or not the user's; the count check above has
    // already passed by then.
    if (*r != 1) return fail(std::string(authwebauthn::kCredentialNotFound), ErrorKind::not_found);
    // Approval evidence is optional; when given, it is stored in the same transaction as the
    // deletion and its audit record, with approved_at taken from the audit event's creation time.
    if (evidence) {
      const authwebauthn::ApprovalEvidence& e = *evidence;
      auto kept = c.run(
          "INSERT INTO qwf_approval_evidence (kind, subject_id, operator_id, audit_id, binding, nonce, credential_id, "
          "public_key, authenticator_data, client_data_json, signature, approved_at) "
          "VALUES ('passkey_removal', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {audit.ResourceID, user_id, audit.ID, Blob{e.Binding}, Blob{e.Nonce}, Blob{e.CredentialID}, Blob{e.PublicKey},
           Blob{e.AuthenticatorData}, Blob{e.ClientDataJSON}, Blob{e.Signature}, unix_seconds(audit.CreatedAt)});
      if (!kept) return fail(kept.error());
    }
    // The audit record is written last, after every other change in the transaction has succeeded.
    return detail::write_audit(c, audit);
  });
}

}  // namespace vost::authsqlite
