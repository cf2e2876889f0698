// Whole creation responses, verified with the challenge their own client data names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  // One verifier per process with a fixed relying party, origin and clock; value() assumes the
  // configuration is accepted.
  static const Verifier verifier = Verifier::New(Config{.rp_id = "example.org",
                                                        .rp_origins = {"https://example.org"},
                                                        .now = [] { return vost::from_unix_seconds(1'800'000'000); }})
                                       .value();
  auto parsed = ParseCredentialCreationResponseBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  BasicUser user;
  user.id = "user";
  // The session takes the challenge from the response's own client data and lists the supported
  // algorithms, so creation can go on to the attestation and key checks.
  SessionData session{.challenge = parsed->client_data.challenge, .user_id = "user", .user_verification = "preferred",
                      .cred_params = supported_credential_parameters()};
  // A created credential must survive encoding: decoding it again with value() ends the run if it
  // fails.
  if (auto cred = verifier.CreateCredential(user, *parsed, session)) (void)decode_credential(encode_credential(*cred)).value();
  return 0;
}
