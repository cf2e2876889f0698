#pragma once
// Fixed messages of the account layer; callers tell them apart by kind.
#include <string_view>

#include "platform/error.hpp"

namespace vost::auth {

inline constexpr std::string_view kSessionNotFound = "auth: session not found";
inline constexpr std::string_view kAccountNotActive = "auth: account is not active";
inline constexpr std::string_view kUserNotFound = "auth: user not found";

// The service answers "no session" (a missing, expired or malformed session, or an account
// that is not active) with kind unauthenticated; any other kind means it could not decide.
inline bool IsNoSession(const Error& e) { return e.is(ErrorKind::unauthenticated); }

}  // namespace vost::auth
