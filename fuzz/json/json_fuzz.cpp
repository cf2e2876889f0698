/*
 * Parses arbitrary bytes, reads field "a" of any object and finishes the field reader, and
 * requires compacted input to parse again.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = vost::json::parse(in);
  if (v && v->is_object()) {
    vost::json::Fields f(v->as_object());
    std::string s;
    (void)f.text("a", s);
    (void)f.finish();
  }
  auto c = vost::json::compact(in);
  if (c) (void)vost::json::parse(*c).value();
  return 0;
}
