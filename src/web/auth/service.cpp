/*
 * Issues, resolves and revokes browser sessions against the repository, which holds only the
 * SHA-256 digest of each token while the raw token goes back to the caller once. IssueSession
 * writes the session, then reads it back through the same lookup Session uses, so the account's
 * status is checked the same way, and deletes the row if it cannot be used. Bookkeeping writes
 * that fail go to report and never change the answer.
 */
#include "web/auth/service.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/errorlog.hpp"
#include "platform/text.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/rules.hpp"

namespace vost::auth {

namespace {

using namespace std::chrono_literals;

// Checked before hashing, so an implausible token costs no digest or lookup and answers as an
// unknown session rather than as invalid input.
bool token_shape(std::string_view token) { return token.size() >= 32 && token.size() <= 128; }

std::unexpected<Error> no_session() { return fail(std::string(kSessionNotFound), ErrorKind::unauthenticated); }
std::unexpected<Error> not_active() { return fail(std::string(kAccountNotActive), ErrorKind::unauthenticated); }

// Clean-up and bookkeeping whose failure must not change the answer, but is not lost.
void report(std::string_view what, const Status& st) {
  if (!st) errorlog::Report(what, st.error());
}

}  // namespace

// Empty names are dropped first, then sorting puts duplicates side by side for unique: {"b", "",
// "a", "b"} becomes {"a", "b"}.
std::vector<std::string> NormalizeRoles(std::vector<std::string> roles) {
  std::erase_if(roles, [](const std::string& r) { return r.empty(); });
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

Service::Service(Repository& repository, Random random, Now now, std::chrono::nanoseconds touch_interval)
    : repo_(repository), random_(or_system(std::move(random))), now_(or_system(std::move(now))), touch_(touch_interval) {}

Result<IssuedSession> Service::IssueSession(std::string_view user_id, std::chrono::nanoseconds lifetime) const {
  if (lifetime < 5min || lifetime > std::chrono::hours(24 * 30)) return fail("auth: invalid session lifetime", ErrorKind::invalid);
  std::string id(text::trim_space(user_id));
  if (!IsIdentifier(id)) return fail("auth: invalid user id", ErrorKind::invalid);
  auto token = random_token(random_, 32);
  if (!token) return fail("auth: secure randomness unavailable", token.error());
  Time now = now_();
  std::string digest = crypto::sha256_bytes(*token);
  auth::Session s{digest, id, now, now + lifetime, now};
  if (auto r = repo_.CreateSession(s); !r) return fail(r.error());
  // Bookkeeping only: a failure must not block the login.
  report("auth: record last login", repo_.UpdateLastLogin(id, now));
  // Read back to learn the account's status and roles; a session just created for an account that
  // cannot use it is removed again rather than handed out.
  auto sp = repo_.PrincipalBySession(digest, now);
  if (!sp) {
    report("auth: delete unusable session", repo_.DeleteSession(digest));
    return fail(sp.error());
  }
  if (sp->Principal.User.Status != "active") {
    report("auth: delete session of inactive account", repo_.DeleteSession(digest));
    return not_active();
  }
  sp->Principal.Roles = NormalizeRoles(std::move(sp->Principal.Roles));
  return IssuedSession{std::move(*token), std::move(sp->Principal)};
}

Result<Principal> Service::Session(std::string_view token) const {
  if (!token_shape(token)) return no_session();
  std::string digest = crypto::sha256_bytes(token);
  Time now = now_();
  auto sp = repo_.PrincipalBySession(digest, now);
  if (!sp) {
    if (sp.error().is(ErrorKind::not_found)) return no_session();
    return fail("auth: load session", sp.error());
  }
  if (sp->Principal.User.Status != "active") {
    report("auth: delete session of inactive account", repo_.DeleteSession(digest));
    return not_active();
  }
  // Touching only records use; the expiry never moves.
  if (now - sp->Session.LastSeenAt >= touch_) report("auth: touch session", repo_.TouchSession(digest, now));
  Principal p = std::move(sp->Principal);
  p.Roles = NormalizeRoles(std::move(p.Roles));
  return p;
}

Status Service::RevokeSession(std::string_view token) const {
  if (!token_shape(token)) return no_session();
  return repo_.DeleteSession(crypto::sha256_bytes(token));
}

}  // namespace vost::auth
