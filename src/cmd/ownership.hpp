#pragma once
// What another local user could swap or read is refused before the console serves: storage
// roots must belong to the console's own user under folders only root or that user can
// change, and key and token files must belong to that user.
#include <string>
#include <vector>

#include "config/config.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::cmd {

struct Owned {
  std::vector<std::string> Roots;    // folders
  std::vector<std::string> Secrets;  // files
};

// The database folder, the blob store, the onboarding root; every identity, token and
// credential file the configuration and the inventory name.
Owned ownedPaths(const config::Config& config, const inventory::Inventory& inventory);

// Fails (ErrorKind::forbidden) naming the first path that is not safely the console user's.
// A path that does not exist is left to whoever creates or opens it.
Status checkOwnership(const Owned& owned);

}  // namespace vost::cmd
