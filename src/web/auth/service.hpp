#pragma once
// Browser sessions: issue after a verified passkey login, resolve on every request, revoke
// on sign-out. Holds no mutable state; safe to call from any number of threads.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/auth/records.hpp"
#include "web/auth/repository.hpp"

namespace vost::auth {

struct IssuedSession {
  std::string Token;  // 43 characters; shown to the browser once, never stored
  auth::Principal Principal;
};

class Service {
 public:
  // A null random or clock falls back to the system's.
  Service(Repository& repository, Random random, Now now, std::chrono::nanoseconds touch_interval);

  Result<IssuedSession> IssueSession(std::string_view user_id, std::chrono::nanoseconds lifetime) const;
  Result<auth::Principal> Session(std::string_view token) const;
  Status RevokeSession(std::string_view token) const;

 private:
  Repository& repo_;
  Random random_;
  Now now_;
  std::chrono::nanoseconds touch_;
};

// Roles without empty names or duplicates, sorted.
std::vector<std::string> NormalizeRoles(std::vector<std::string> roles);

}  // namespace vost::auth
