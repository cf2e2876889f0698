#pragma once
// Opening every resource a state-touching command needs, in a fixed order.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "eventstream/log.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::cmd {

struct Resources {
  config::Config config;
  inventory::Inventory inventory;
  std::shared_ptr<eventstream::Log> events;

  Resources() = default;
  Resources(Resources&&) = default;
  Resources& operator=(Resources&&) = default;
  ~Resources() { close(); }

  // Closes the console store first and the account store second.
  void close();
};

Result<Resources> openConfiguredResources(const config::Config& config);
Result<Resources> openResources(const std::string& config_path);
// As openResources, with the VOST_CONSOLE_LISTEN override between loading and opening.
Result<Resources> openServerResources(const std::string& config_path);

// Applies VOST_CONSOLE_LISTEN (present, even empty) and validates again.
Status applyListenOverride(config::Config& config);

}  // namespace vost::cmd
