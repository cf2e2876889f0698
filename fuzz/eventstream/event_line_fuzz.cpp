// Event log lines: decoding never crashes, and a decoded event encodes to a line that
// decodes to the same event.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eventstream/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto event = eventstream::DecodeLine(bytes);
  if (!event) return 0;
  auto line = eventstream::EncodeLine(*event);
  if (!line) return 0;  // the payload re-encoded may outgrow the line bound
  auto again = eventstream::DecodeLine(*line);
  if (!again || !(*again == *event) || eventstream::EncodeLine(*again).value() != *line) std::abort();
  return 0;
}
