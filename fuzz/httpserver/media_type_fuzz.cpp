// Content-Type parsing: a result is lower case "type/subtype" and parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto mt = vost::text::media_type(in);
  if (!mt) return 0;
  if (mt->find('/') == std::string::npos) std::abort();
  for (char c : *mt)
    if (c >= 'A' && c <= 'Z') std::abort();
  auto again = vost::text::media_type(*mt);
  if (!again || *again != *mt) std::abort();
  return 0;
}
