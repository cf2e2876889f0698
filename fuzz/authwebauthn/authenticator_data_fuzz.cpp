#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/authenticator_data.hpp"
#include "web/authwebauthn/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ad = parse_authenticator_data(in);
  if (ad && !ad->aaguid.empty()) (void)format_uuid(ad->aaguid);
  // The same bytes as a CBOR item, re-encoded and decoded again.
  if (auto v = cbor::decode(in)) (void)cbor::decode(cbor::encode(*v)).value();
  return 0;
}
