#include "web/auth/service.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/rules.hpp"

namespace vost::auth {

namespace {

using namespace std::chrono_literals;

bool token_shape(std::string_view token) { return token.size() >= 32 && token.size() <= 128; }

std::unexpected<Error> no_session() { return fail(std::string(kSessionNotFound), ErrorKind::not_found); }

}  // namespace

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
  std::string id(TrimSpace(user_id));
  if (!IsIdentifier(id)) return fail("auth: invalid user id", ErrorKind::invalid);
  auto token = random_token(random_, 32);
  if (!token) return fail("auth: secure randomness unavailable", token.error());
  Time now = now_();
  std::string digest = crypto::sha256_bytes(*token);
  auth::Session s{digest, id, now, now + lifetime, now};
  if (auto r = repo_.CreateSession(s); !r) return fail(r.error());
  (void)repo_.UpdateLastLogin(id, now);  // bookkeeping only; a failure must not block the login
  auto sp = repo_.PrincipalBySession(digest, now);
  if (!sp) {
    (void)repo_.DeleteSession(digest);
    return fail(sp.error());
  }
  if (sp->Principal.User.Status != "active") {
    (void)repo_.DeleteSession(digest);
    return fail(std::string(kAccountNotActive));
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
    if (sp.error().message == kSessionNotFound) return fail(sp.error());
    return fail("auth: load session", sp.error());
  }
  if (sp->Principal.User.Status != "active") {
    (void)repo_.DeleteSession(digest);
    return fail(std::string(kAccountNotActive));
  }
  // Touching only records use; the expiry never moves.
  if (now - sp->Session.LastSeenAt >= touch_) (void)repo_.TouchSession(digest, now);
  Principal p = std::move(sp->Principal);
  p.Roles = NormalizeRoles(std::move(p.Roles));
  return p;
}

Status Service::RevokeSession(std::string_view token) const {
  if (!token_shape(token)) return no_session();
  return repo_.DeleteSession(crypto::sha256_bytes(token));
}

}  // namespace vost::auth
