// Attestation objects through every statement format, with whatever key the data carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/attestation.hpp"
#include "web/authwebauthn/roots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  auto att = parse_attestation_object(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!att) return 0;
  // Inputs whose attested credential key is not a COSE key stop here, since the statement checks
  // need a parsed key.
  auto key = cose::parse_public_key(att->auth_data.credential_public_key);
  if (!key) return 0;
  // A fixed 32-byte client data hash; the clock and the Android and Apple roots complete the
  // context each statement format reads.
  std::string hash(32, '\x5a');
  AttestationContext ctx{att->raw_auth_data, att->auth_data, hash, *key, vost::from_unix_seconds(1'800'000'000),
                         roots::android(), roots::apple()};
  (void)verify_attestation_statement(att->format, att->statement, ctx);
  return 0;
}
