// Passkey finish bodies: an accepted body has a bounded token and a credential that is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "web/authhttp/passkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = vost::authhttp::ParsePasskeyFinish(in);
  if (f) {
    if (f->CeremonyToken.size() < 32 || f->CeremonyToken.size() > 128) std::abort();
    if (!vost::json::parse(f->Credential)) std::abort();
  }
  return 0;
}
