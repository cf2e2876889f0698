#include "cmd/resources.hpp"

#include <cstdlib>

namespace vost::cmd {

void Resources::close() {}

Result<Resources> openConfiguredResources(const config::Config& config) {
  Resources r;
  r.config = config;
  auto inv = inventory::Load(config.inventory);
  if (!inv) return fail(inv.error());
  r.inventory = std::move(*inv);
  r.events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(config.database));
  if (auto st = r.events->Check(); !st) {
    r.close();
    return fail(st.error());
  }
  return r;
}

Status applyListenOverride(config::Config& config) {
  const char* listen = std::getenv("VOST_CONSOLE_LISTEN");
  if (!listen) return {};
  config.listen = listen;
  return config::Validate(config);
}

Result<Resources> openResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  return openConfiguredResources(*config);
}

Result<Resources> openServerResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  if (auto st = applyListenOverride(*config); !st) return fail(st.error());
  return openConfiguredResources(*config);
}

}  // namespace vost::cmd
