// Stored approval payloads: decoding never crashes, and once decoded, encoding is stable:
// decoding the encoding gives the same payload and the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "approval/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = approval::Decode(bytes);
  if (!first) return 0;
  std::string encoded = first->Encode();
  auto second = approval::Decode(encoded);
  if (!second || !(*second == *first) || second->Encode() != encoded) std::abort();
  // Validation reads every field; canonical bytes, when given, are those same bytes.
  Time now = first->ExpiresAt - std::chrono::seconds(1);
  if (auto canonical = first->Canonical(now); canonical && *canonical != encoded) std::abort();
  return 0;
}
