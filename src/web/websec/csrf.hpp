#pragma once
// CSRF tokens derived from a session secret: unpadded base64url of HMAC-SHA256 with the secret
// as key and a purpose text as message. The token is fixed for the life of the secret.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::websec {

// Fails with "websec: invalid CSRF input" unless the key is at least 16 bytes and the purpose
// 1 to 128 bytes without NUL, carriage return or line feed.
Result<std::string> CSRFToken(std::string_view key, std::string_view purpose);
// True only when the expected token can be computed and presented equals it, compared in
// constant time.
bool VerifyCSRF(std::string_view key, std::string_view purpose, std::string_view presented);

}  // namespace vost::websec
