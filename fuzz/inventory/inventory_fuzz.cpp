/*
 * Parses arbitrary bytes as an inventory and serializes any result back to JSON, discarding both.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inventory/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inv = vost::inventory::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (inv) (void)vost::inventory::ToJSON(*inv);
  return 0;
}
