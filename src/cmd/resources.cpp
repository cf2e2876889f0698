#include "cmd/resources.hpp"

#include <chrono>
#include <cstdlib>

namespace vost::cmd {

void Resources::close() {
  if (consoleStore) consoleStore->Close();
  if (authStore) authStore->Close();
}

Result<std::unique_ptr<Resources>> openConfiguredResources(const config::Config& config) {
  auto r = std::make_unique<Resources>();
  r->config = config;

  auto inv = inventory::Load(config.inventory);
  if (!inv) return fail(inv.error());
  r->inventory = std::move(*inv);

  auto accounts = authsqlite::Open(config.database);
  if (!accounts) return fail(accounts.error());
  r->authStore = std::move(*accounts);
  r->auth = std::make_unique<auth::Service>(*r->authStore, Random(), Now(), std::chrono::minutes(5));

  // The console store needs the file the account store made; on failure the
  // destructor closes what is open, console store first.
  auto console = store::Open(config.database);
  if (!console) return fail(console.error());
  r->consoleStore = std::move(*console);

  r->events = std::make_shared<eventstream::Log>(eventstream::Log::ForDatabase(config.database));
  if (auto st = r->events->Check(); !st) return fail(st.error());

  r->app.Config = &r->config;
  r->app.Auth = r->auth.get();
  r->app.AuthStore = r->authStore.get();
  r->app.Inventory = &r->inventory;
  return r;
}

Status applyListenOverride(config::Config& config) {
  const char* listen = std::getenv("VOST_CONSOLE_LISTEN");
  if (!listen) return {};
  config.listen = listen;
  return config::Validate(config);
}

Result<std::unique_ptr<Resources>> openResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  return openConfiguredResources(*config);
}

Result<std::unique_ptr<Resources>> openServerResources(const std::string& config_path) {
  auto config = config::Load(config_path);
  if (!config) return fail(config.error());
  if (auto st = applyListenOverride(*config); !st) return fail(st.error());
  return openConfiguredResources(*config);
}

}  // namespace vost::cmd
