/*
 * Derives a CSRF token as base64url of HMAC-SHA256 keyed by the secret over the purpose, and
 * verifies a token by recomputing it. An invalid key or purpose makes VerifyCSRF return false
 * rather than an error.
 */
#include "web/websec/csrf.hpp"

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace vost::websec {

Result<std::string> CSRFToken(std::string_view key, std::string_view purpose) {
  if (key.size() < 16 || purpose.empty() || purpose.size() > 128 ||
      purpose.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return fail("websec: invalid CSRF input", ErrorKind::invalid);
  return encoding::base64url(crypto::hmac_sha256_bytes(key, purpose));
}

bool VerifyCSRF(std::string_view key, std::string_view purpose, std::string_view presented) {
  auto expected = CSRFToken(key, purpose);
  return expected && crypto::constant_time_equal(*expected, presented);
}

}  // namespace vost::websec
