#pragma once
// What the session service needs from the account store.
#include <string_view>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "web/auth/records.hpp"

namespace vost::auth {

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status CreateSession(const auth::Session& session) = 0;
  // The principal and session of a live session (expires_at later than now); the
  // account's status is not checked here.
  virtual Result<SessionPrincipal> PrincipalBySession(std::string_view digest, Time now) = 0;
  virtual Status TouchSession(std::string_view digest, Time now) = 0;
  virtual Status DeleteSession(std::string_view digest) = 0;
  virtual Status UpdateLastLogin(std::string_view user_id, Time now) = 0;
};

}  // namespace vost::auth
