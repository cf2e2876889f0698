// Worker API request bodies: decoding any JSON value never crashes, refuses what is not an
// object of the known keys, and keeps a completion's receipt as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "workers/workers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const bool object = value->is_object();
  auto registration = workers::DecodeRegistration(*value);
  auto heartbeat = workers::DecodeHeartbeat(*value);
  auto progress = workers::DecodeProgress(*value);
  auto completion = workers::DecodeCompletion(*value);
  if (!object && (registration || heartbeat || progress || completion)) std::abort();
  if (completion && !completion->Receipt.empty()) {
    auto receipt = json::parse(completion->Receipt);
    if (!receipt || json::encode(*receipt) != completion->Receipt) std::abort();
  }
  return 0;
}
