// The host receipt decoder: it fails only with its two fixed texts, and whatever decodes
// encodes to bytes that decode to the same receipt (the receipt digest is taken over them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "onboarding/onboarding.hpp"
#include "onboarding/receipt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::onboarding;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = DecodeReceipt(bytes);
  if (!r) {
    if (r.error().message != kReceiptMalformed && r.error().message != kReceiptTrailing) std::abort();
    return 0;
  }
  const std::string encoded = EncodeReceipt(*r);
  auto again = DecodeReceipt(encoded);
  if (!again || !(*again == *r) || EncodeReceipt(*again) != encoded) std::abort();
  return 0;
}
