// Scope and grant lists from a browser or a command line, one entry per line: normalising
// never crashes, gives a sorted list without duplicates, and is idempotent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "machineauth/machineauth.hpp"

namespace {

void check(const vost::Result<std::vector<std::string>>& once,
           vost::Result<std::vector<std::string>> (*normalize)(std::vector<std::string>), std::size_t max) {
  if (!once) return;
  if (once->size() > max || !std::is_sorted(once->begin(), once->end()) ||
      std::adjacent_find(once->begin(), once->end()) != once->end())
    std::abort();
  auto twice = normalize(*once);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vost::machineauth;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> items;
  for (std::size_t start = 0; start <= input.size();) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    items.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto scopes = NormalizeScopes(items);
  check(scopes, NormalizeScopes, kScopes.size());
  if (scopes)
    for (const auto& s : *scopes)
      if (!IsScope(s)) std::abort();
  auto targets = NormalizeTargets(items);
  check(targets, NormalizeTargets, 256);
  if (targets)
    for (const auto& t : *targets)
      if (!IsLabel(t)) std::abort();
  return 0;
}
