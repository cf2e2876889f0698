// Stored environment objects and reference lists, read back for the page and for export:
// what decodes must encode to the same values again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configuration/revision.hpp"
#include "platform/json.hpp"

namespace cfg = vost::configuration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto environment = cfg::DecodeEnvironment(in)) {
    cfg::Document d;
    d.Environment = *environment;
    auto encoded = cfg::EnvironmentJSON(d);
    if (!encoded) std::abort();
    auto again = cfg::DecodeEnvironment(*encoded);
    if (!again || again->size() != environment->size()) std::abort();
    for (const auto& [key, raw] : *again)
      if (raw != *vost::json::compact(environment->at(key))) std::abort();
  }
  if (auto references = cfg::DecodeSecretReferences(in)) {
    cfg::Document d;
    d.SecretReferences = *references;
    auto again = cfg::DecodeSecretReferences(cfg::SecretReferencesJSON(d));
    if (!again || *again != *references) std::abort();
  }
  return 0;
}
