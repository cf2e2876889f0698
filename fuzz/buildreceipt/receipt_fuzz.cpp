// Both receipt kinds; whatever decodes must encode to a document that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "buildreceipt/receipt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::buildreceipt;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = Decode(bytes)) {
    auto again = Decode(Encode(*r));
    if (!again || Encode(*again) != Encode(*r)) std::abort();
  }
  if (auto f = DecodeFailure(bytes)) {
    auto again = DecodeFailure(EncodeFailure(*f));
    if (!again || EncodeFailure(*again) != EncodeFailure(*f)) std::abort();
  }
  return 0;
}
