#pragma once
// Checks shared by registration and assertion.
#include <string>

#include "platform/clock.hpp"
#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/error.hpp"
#include "web/authwebauthn/session.hpp"

namespace vost::authwebauthn {

// The session belongs to this user handle and has not expired.
Checked check_session_user(const std::string& user_id, const SessionData& session, Time now);
// RP ID hash, user presence, and user verification when the session requires it.
Checked check_authenticator_data(const AuthenticatorData& ad, const std::string& rp_id, const SessionData& session);

}  // namespace vost::authwebauthn
