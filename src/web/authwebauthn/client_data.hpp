#pragma once
// Collected client data, the origin rule and the relying-party ID rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "web/authwebauthn/error.hpp"

namespace vost::authwebauthn {

struct ClientData {
  std::string type;
  std::string challenge;  // as written by the client
  std::string origin;
  bool cross_origin = false;
  std::optional<std::string> top_origin;
  std::optional<std::string> token_binding_status;  // only when "tokenBinding" is an object
};

// Reads clientDataJSON: a JSON object; members beyond those used are allowed.
Result<ClientData> parse_client_data(std::string_view json);

// http and https origins match by scheme and host, ignoring case and the default port;
// any other origin must equal an allowed one exactly.
bool origin_matches(std::string_view origin, const std::vector<std::string>& allowed);

// Empty when the RP ID is acceptable, otherwise the reason ("the port component must be empty").
std::optional<std::string> rp_id_problem(std::string_view rp_id);

// The checks shared by registration and assertion: type, challenge, origin, cross-origin use,
// top origin and token binding. session_challenge is unpadded base64url.
Checked verify_client_data(const ClientData& cd, std::string_view expected_type, std::string_view session_challenge,
                           const std::vector<std::string>& origins);

}  // namespace vost::authwebauthn
