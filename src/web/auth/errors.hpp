#pragma once
// Fixed messages that callers of the account layer tell apart.
#include <string_view>

#include "platform/error.hpp"

namespace vost::auth {

inline constexpr std::string_view kSessionNotFound = "auth: session not found";
inline constexpr std::string_view kAccountNotActive = "auth: account is not active";
inline constexpr std::string_view kUserNotFound = "auth: user not found";

// The two refusals that mean "this request has no session", as opposed to the
// authentication service being unavailable.
inline bool IsNoSession(const Error& e) { return e.message == kSessionNotFound || e.message == kAccountNotActive; }

}  // namespace vost::auth
