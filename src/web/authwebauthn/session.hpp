#pragma once
// Per-ceremony session data, stored by the passkey service between begin and finish.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::authwebauthn {

struct CredentialParameter {
  std::string type = "public-key";
  std::int64_t alg = 0;
};

struct SessionData {
  std::string challenge;  // unpadded base64url
  std::string rp_id;
  std::string user_id;  // user handle bytes; empty for a discoverable login
  std::vector<std::string> allowed_credentials;
  std::optional<Time> expires;
  std::string user_verification;
  std::vector<CredentialParameter> cred_params;
  std::string mediation;
};

// {"challenge", "rpId", "user_id", "allowed_credentials", "expires", "userVerification",
//  "credParams", "mediation"}; empty members other than "challenge", "expires" and
// "userVerification" are omitted; bytes are padded standard base64.
std::string encode_session_data(const SessionData& s);
Result<SessionData> decode_session_data(std::string_view json);

}  // namespace vost::authwebauthn
