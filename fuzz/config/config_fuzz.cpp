/*
 * Feeds arbitrary bytes to the configuration parser and ignores whatever it returns.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vost::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
