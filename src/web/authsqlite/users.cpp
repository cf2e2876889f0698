// Accounts, sessions and the account audit writer.
#include <string>

#include "platform/text.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/rules.hpp"
#include "web/authsqlite/internal.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::authsqlite {

using sqlite::Blob;
using sqlite::Row;

namespace detail {

// Fills a User from eight consecutive columns starting at index i: id, username, email, display
// name, status, created_at, updated_at and password_change_required. Every SELECT that uses it
// must list the user columns in exactly this order. PrincipalBySession passes 5 because its five
// session columns come first. last_login_at is not read.
auth::User read_user(const Row& r, int i) {
  auth::User u;
  u.ID = r.text(i);
  u.Username = r.text(i + 1);
  u.Email = r.text(i + 2);
  u.DisplayName = r.text(i + 3);
  u.Status = r.text(i + 4);
  // Timestamps are stored as whole Unix seconds and converted back here, so any sub-second
  // precision is lost in the round trip.
  u.CreatedAt = from_seconds(r.integer(i + 5));
  u.UpdatedAt = from_seconds(r.integer(i + 6));
  // The column's CHECK allows only 0 or 1. Comparing against 1 maps 1 to true and 0 to false.
  u.PasswordChangeRequired = r.integer(i + 7) == 1;
  return u;
}

// Rejects an event that fails ValidAuditEvent before touching the database. It then inserts the
// audit row and appends its chain link, both on the caller's connection. A caller that wraps this
// in a transaction therefore keeps the row and its link together.
Status write_audit(sqlite::Connection& c, const auth::AuditEvent& e) {
  if (!auth::ValidAuditEvent(e)) return fail("authsqlite: invalid audit event", ErrorKind::invalid);
  // An empty actor is stored as NULL rather than an empty string. NULL also matches what the
  // foreign key's ON DELETE SET NULL leaves behind when the actor's account is removed.
  sqlite::Value actor = e.ActorUserID.empty() ? sqlite::Value(nullptr) : sqlite::Value(e.ActorUserID);
  auto r = c.run(
      "INSERT INTO qwf_audit_events (id, actor_user_id, action, resource_type, resource_id, request_id, summary, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.ID, actor, e.Action, e.ResourceType, e.ResourceID, e.RequestID, e.Summary, unix_seconds(e.CreatedAt)});
  // When the insert fails, for example on a duplicate id, the chain is not extended.
  if (!r) return fail(r.error());
  // The link is appended by event id after the row exists, so the chain refers to a row that is
  // already written.
  return auditchain::Append(c, kAuditChain, e.ID);
}

namespace {

// Keeps a query error apart from an empty result. An error is passed through, while no matching
// row becomes kUserNotFound with ErrorKind::not_found.
Result<auth::User> one_user(sqlite::Connection& c, const std::string& sql, sqlite::Params params) {
  auth::User u;
  auto found = c.first(sql, params, [&](const Row& r) { u = read_user(r); });
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(auth::kUserNotFound), ErrorKind::not_found);
  return u;
}

}  // namespace

Result<auth::User> user_by_id(sqlite::Connection& c, std::string_view id) {
  // An id that fails IsIdentifier gets the same not_found as a missing row, without running a
  // query, so callers cannot tell the two apart.
  if (!auth::IsIdentifier(id)) return fail(std::string(auth::kUserNotFound), ErrorKind::not_found);
  return one_user(c, "SELECT " + std::string(kUserColumns) + " FROM qwf_users u WHERE u.id = ?", {id});
}

Result<auth::User> user_by_identifier(sqlite::Connection& c, std::string_view raw) {
  std::string_view trimmed = text::trim_space(raw);
  // Surrounding whitespace is trimmed first. An identifier that is empty, or longer than 320 bytes
  // after trimming, is reported as not found without a query.
  if (trimmed.empty() || trimmed.size() > 320) return fail(std::string(auth::kUserNotFound), ErrorKind::not_found);
  std::string key = text::lower(trimmed);
  // Each normalized column is unique on its own, but one user's username can equal another user's
  // email. ORDER BY u.id LIMIT 1 then picks the lowest id, so the result is always a single,
  // stable user.
  return one_user(c,
                  "SELECT " + std::string(kUserColumns) +
                      " FROM qwf_users u WHERE u.username_normalized = ? OR u.email_normalized = ? "
                      "ORDER BY u.id LIMIT 1",
                  {key, key});
}

}  // namespace detail

Result<auditchain::Verdict> Store::VerifyAuditChain(std::optional<std::int64_t> window) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return auditchain::Verify(**lease, kAuditChain, window);
}

Result<std::int64_t> Store::UserCount() {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::int64_t n = 0;
  // count(*) always yields one row, so n is always overwritten. Accounts of every status are
  // counted.
  auto r = (*lease)->first("SELECT count(*) FROM qwf_users", {}, [&](const Row& row) { n = row.integer(0); });
  if (!r) return fail(r.error());
  return n;
}

Result<auth::User> Store::UserByID(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return detail::user_by_id(**lease, id);
}

Result<auth::User> Store::UserByIdentifier(std::string_view identifier) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return detail::user_by_identifier(**lease, identifier);
}

Result<auth::User> Store::UserByCredentialID(std::string_view credential_id) {
  auto missing = [] { return fail(std::string(authwebauthn::kCredentialNotFound), ErrorKind::not_found); };
  // Credential ids shorter than 16 bytes or longer than 1024 bytes are reported as a missing
  // credential, with no connection leased.
  if (credential_id.size() < 16 || credential_id.size() > 1024) return missing();
  auto lease = conn();
  if (!lease) return fail(lease.error());
  auth::User u;
  auto found = (*lease)->first("SELECT " + std::string(detail::kUserColumns) +
                                   " FROM qwf_passkey_credentials pc JOIN qwf_users u ON u.id = pc.user_id "
                                   "WHERE pc.credential_id = ?",
                               {Blob{credential_id}}, [&](const Row& r) { u = detail::read_user(r); });
  if (!found) return fail(found.error());
  if (!*found) return missing();
  return u;
}

Status Store::UpdateLastLogin(std::string_view user_id, Time now) {
  if (!auth::IsIdentifier(user_id) || !auth::IsSet(now))
    return fail("authsqlite: invalid login update", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  auto s = unix_seconds(now);
  // Both columns receive the same second, s. An id with no matching row changes nothing and still
  // returns success.
  auto r = (*lease)->run("UPDATE qwf_users SET last_login_at = ?, updated_at = ? WHERE id = ?", {s, s, user_id});
  if (!r) return fail(r.error());
  return {};
}

Status Store::CreateSession(const auth::Session& s) {
  // Requires a well-formed digest and user id, and a set creation time. ExpiresAt must be strictly
  // after CreatedAt, and LastSeenAt must lie within [CreatedAt, ExpiresAt]. For example, created
  // 100, expires 160, last seen 100 passes, while expires 100 fails.
  if (!auth::IsSecretDigest(s.Digest) || !auth::IsIdentifier(s.UserID) || !auth::IsSet(s.CreatedAt) ||
      s.ExpiresAt <= s.CreatedAt || s.LastSeenAt < s.CreatedAt || s.LastSeenAt > s.ExpiresAt)
    return fail("authsqlite: invalid session", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // A digest that is already stored fails on the token_hash primary key, and that error is
  // returned.
  auto r = (*lease)->run(
      "INSERT INTO qwf_auth_sessions (token_hash, user_id, created_at, expires_at, last_seen_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {Blob{s.Digest}, s.UserID, unix_seconds(s.CreatedAt), unix_seconds(s.ExpiresAt), unix_seconds(s.LastSeenAt)});
  if (!r) return fail(r.error());
  return {};
}

Result<auth::SessionPrincipal> Store::PrincipalBySession(std::string_view digest, Time now) {
  auto missing = [] { return fail(std::string(auth::kSessionNotFound), ErrorKind::not_found); };
  // A malformed digest or an unset time gets the same not_found as an unknown or expired session.
  if (!auth::IsSecretDigest(digest) || !auth::IsSet(now)) return missing();
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  auth::SessionPrincipal out;
  auto found = c.first("SELECT s.token_hash, s.user_id, s.created_at, s.expires_at, s.last_seen_at, " +
                           std::string(detail::kUserColumns) +
                           " FROM qwf_auth_sessions s JOIN qwf_users u ON u.id = s.user_id "
                           "WHERE s.token_hash = ? AND s.expires_at > ?",
                       {Blob{digest}, unix_seconds(now)}, [&](const Row& r) {
                         out.Session.Digest = r.blob(0);
                         out.Session.UserID = r.text(1);
                         out.Session.CreatedAt = detail::from_seconds(r.integer(2));
                         out.Session.ExpiresAt = detail::from_seconds(r.integer(3));
                         out.Session.LastSeenAt = detail::from_seconds(r.integer(4));
                         // User columns start at index 5, right after the five session columns
                         // selected before them.
                         out.Principal.User = detail::read_user(r, 5);
                       });
  if (!found) return fail(found.error());
  if (!*found) return missing();
  // Grants naming a role missing from qwf_roles fall out of the join; roles without
  // permissions still count.
  auto roles = c.each(
      "SELECT r.name, p.name FROM qwf_user_roles ur JOIN qwf_roles r ON r.name = ur.role_name "
      "LEFT JOIN qwf_role_permissions rp ON rp.role_name = r.name "
      "LEFT JOIN qwf_permissions p ON p.name = rp.permission_name "
      "WHERE ur.user_id = ? ORDER BY r.name, p.name",
      {out.Principal.User.ID}, [&](const Row& r) -> Status {
        std::string role = r.text(0);
        // Rows are ordered by role name, so all rows of one role are adjacent. Checking only the
        // last entry therefore adds each role once. For example, a role with two permissions
        // yields two rows but a single entry in Roles.
        if (out.Principal.Roles.empty() || out.Principal.Roles.back() != role) out.Principal.Roles.push_back(role);
        // A role with no permissions arrives with a NULL permission from the LEFT JOINs. It still
        // counts as a role but adds no permission.
        if (!r.null(1)) out.Principal.Permissions.insert(r.text(1));
        return {};
      });
  if (!roles) return fail(roles.error());
  return out;
}

Status Store::TouchSession(std::string_view digest, Time now) {
  if (!auth::IsSecretDigest(digest) || !auth::IsSet(now))
    return fail("authsqlite: invalid session touch", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Neither expiry nor the session's window is checked here. An unknown digest updates no row and
  // still returns success.
  auto r = (*lease)->run("UPDATE qwf_auth_sessions SET last_seen_at = ? WHERE token_hash = ?",
                         {unix_seconds(now), Blob{digest}});
  if (!r) return fail(r.error());
  return {};
}

Status Store::DeleteSession(std::string_view digest) {
  if (!auth::IsSecretDigest(digest)) return fail("authsqlite: invalid session digest", ErrorKind::invalid);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Deleting a digest that is not stored also returns success, so repeating a delete does not
  // fail.
  auto r = (*lease)->run("DELETE FROM qwf_auth_sessions WHERE token_hash = ?", {Blob{digest}});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vost::authsqlite
