// Whole assertion responses against a user who owns the credential they name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  // Built once per process, and value() assumes the configuration is accepted; the fixed clock
  // keeps time checks the same on every run.
  static const Verifier verifier = Verifier::New(Config{.rp_id = "example.org",
                                                        .rp_origins = {"https://example.org"},
                                                        .now = [] { return vost::from_unix_seconds(1'800'000'000); }})
                                       .value();
  // An ES256 key on P-256 (the generator point), so that signature checks are reached.
  static const std::string key =
      "\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20"
      "\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2\x77\x03\x7d\x81\x2d\xeb\x33\xa0\xf4\xa1\x39\x45\xd8\x98\xc2\x96"
      "\x22\x58\x20"
      "\x4f\xe3\x42\xe2\xfe\x1a\x7f\x9b\x8e\xe7\xeb\x4a\x7c\x0f\x9e\x16\x2b\xce\x33\x57\x6b\x31\x5e\xce\xcb\xb6\x40\x68\x37\xbf\x51\xf5";
  auto parsed = ParseCredentialRequestResponseBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  BasicUser user;
  // The user and its one credential come from the parsed response itself, so the ownership and
  // allow-list checks pass and validation reaches the signature; an empty user handle falls back
  // to the fixed id.
  user.id = parsed->user_handle.empty() ? "user" : parsed->user_handle;
  Credential cred;
  cred.id = parsed->raw_id;
  cred.public_key = key;
  user.credentials = {cred};
  // The session repeats the response's own challenge, so a challenge mismatch is not what stops
  // the check; user verification is required.
  SessionData session{.challenge = parsed->client_data.challenge, .user_id = user.id, .allowed_credentials = {cred.id},
                      .user_verification = "required"};
  (void)verifier.ValidateLogin(user, *parsed, session);
  return 0;
}
