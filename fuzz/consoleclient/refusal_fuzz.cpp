// Refusal bodies from any server the client is pointed at: the message printed never crashes,
// keeps the fixed text first, and stays one bounded line of printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "consoleclient/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  const std::string message =
      consoleclient::RefusalMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  constexpr std::string_view fixed = "Console API rejected the bounded operation";
  if (!message.starts_with(fixed) || message.size() > fixed.size() + 2 + consoleclient::kMaxRefusalReason)
    std::abort();
  for (char c : message)
    if (c < 0x20 || c >= 0x7f) std::abort();
  return 0;
}
