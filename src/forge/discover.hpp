#pragma once
// Repository discovery: reads a repository's tree on the forge, recognises its modules and
// notable files, and drafts the project contract an operator reviews and commits by hand.
// Nothing is written anywhere: not to the repository, not to the console.
//
//   auto found = forge.Discover(stop, "shop", "default");   // forge::Service
//   found->Draft   // two-space indented JSON, keys sorted, one final line feed
#include <string>
#include <vector>

#include "forge/decode.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::forge {

inline constexpr std::string_view kDiscoveryBranch = "main";
inline constexpr std::size_t kMaxDiscoveryPathBytes = 512;

struct Discovery {
  std::string SourceID;
  std::string Repository;  // owner "/" name
  std::string Branch;      // always kDiscoveryBranch
  std::vector<std::string> Languages;  // sorted, each once
  std::vector<std::string> Modules;    // sorted module directories, "." for the root
  bool Templates = false;              // a ".tessel" file was seen
  bool Dockerfile = false;
  std::string Draft;  // the contract
};

// The walk over a listing already fetched, in listing order. A path past 512 bytes or
// holding NUL, CR or LF: "repository tree contains an invalid path" (invalid).
Result<Discovery> Survey(const inventory::PackageSource& source, const inventory::BuildProfile& profile,
                         const std::vector<TreeEntry>& entries);

// Contract names of sorted module directories, one per module and all distinct: "root" for
// ".", else the last element reduced to "-", digits and lower-case letters ("module" when
// shorter than two), a repeat taking "-n" with the first n that no other module holds.
std::vector<std::string> ModuleNames(const std::vector<std::string>& modules);

}  // namespace vost::forge
