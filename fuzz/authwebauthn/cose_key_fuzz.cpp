// COSE keys and signature checks with them; the input's tail serves as the signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/authwebauthn/cbor.hpp"
#include "web/authwebauthn/cose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::authwebauthn;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto item = cbor::decode_first(in);
  if (!item) return 0;
  auto key = cose::parse_public_key(item->value);
  std::string_view signature = in.substr(item->size);
  if (key) (void)key->verify("signed data", signature);
  (void)cose::canonical_ecdsa_signature(signature);
  return 0;
}
