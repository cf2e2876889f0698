// Agent replies: the decoders must never crash, and the raw member scanner must agree with
// the JSON parser on every member of a valid object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/replies.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)host::DecodeSnapshot(bytes);
  (void)host::DecodeConfiguration(bytes);
  (void)host::Quote(bytes);

  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return 0;
  for (const auto& member : parsed->get_object()) {
    auto raw = host::RawMember(bytes, member.key());
    if (!raw || raw->empty()) std::abort();
    auto value = json::parse(*raw);
    if (!value || *value != member.value()) std::abort();
  }
  return 0;
}
