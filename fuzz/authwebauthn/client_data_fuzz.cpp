/*
 * Parses arbitrary bytes as client data, checks any result against a fixed get ceremony, challenge
 * and origin list, and runs the relying-party ID check on the raw input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/client_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cd = parse_client_data(in);
  if (cd) {
    (void)verify_client_data(*cd, "webauthn.get", "Y2hhbGxlbmdl", {"https://example.org", "android:apk-key-hash:x"});
    (void)origin_matches(cd->origin, {"https://example.org"});
  }
  (void)rp_id_problem(in);
  return 0;
}
