// "Authorization" values from any caller: parsing never crashes, and what it accepts has the
// token's exact form, "Bearer", one space and 75 characters, with the ID inside.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machineauth/machineauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto parsed = machineauth::ParseAuthorization(header);
  if (!parsed) {
    if (parsed.error().message != machineauth::kUnavailable) std::abort();
    return 0;
  }
  const std::string& token = parsed->Token;
  if (header != "Bearer " + token || token.size() != machineauth::kTokenSize ||
      !token.starts_with(machineauth::kTokenPrefix) || token.substr(7, 24) != parsed->ID || token[31] != '.')
    std::abort();
  auto again = machineauth::ParseToken(token);
  if (!again || again->ID != parsed->ID || again->Token != token) std::abort();
  return 0;
}
