#pragma once
// Opening every resource a state-touching command needs, in a fixed order.
#include <memory>
#include <optional>
#include <string>

#include "candidates/stager.hpp"
#include "config/config.hpp"
#include "eventstream/log.hpp"
#include "exporter/exporter.hpp"
#include "forge/service.hpp"
#include "inventory/inventory.hpp"
#include "inventory/live.hpp"
#include "onboarding/onboarding.hpp"
#include "machineauth/machineauth.hpp"
#include "metrics/service.hpp"
#include "operations/coordinator.hpp"
#include "platform/error.hpp"
#include "platform/taskgroup.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "web/auth/service.hpp"
#include "web/authsqlite/store.hpp"
#include "web/authwebauthn/service/service.hpp"
#include "workers/workers.hpp"

namespace vost::cmd {

// Held between opening and closing. Services point into it, so it never moves.
struct Resources {
  config::Config config;
  // Replaced whole by a reload (reloadInventory); every service reads snapshots of it.
  inventory::Live inventory;
  std::unique_ptr<authsqlite::Store> authStore;
  std::unique_ptr<store::Store> consoleStore;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<authwebauthn::Service> passkeys;
  std::shared_ptr<eventstream::Log> events;
  // Request, event and host metrics; the server runs its sampler and host watch.
  std::unique_ptr<metrics::Service> metrics;
  std::unique_ptr<operations::Coordinator> operations;
  std::unique_ptr<forge::Service> forge;
  std::unique_ptr<candidates::Stager> candidates;
  std::unique_ptr<onboarding::Service> onboarding;
  std::unique_ptr<machineauth::Service> machines;
  std::unique_ptr<workers::Service> workers;
  // Present when the configuration has a "farwatch" section.
  std::unique_ptr<exporter::StoreCursors> exportCursors;
  std::optional<exporter::Exporter> exporter;
  // Background work (maintenance, executions started by requests); it uses the stores, so
  // close ends it first.
  std::unique_ptr<TaskGroup> tasks;
  server::App app;

  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  ~Resources() { close(); }

  // Cancels the background tasks and waits for them, then closes the console store and the
  // account store, in that order.
  void close();
};

Result<std::unique_ptr<Resources>> openConfiguredResources(const config::Config& config);
Result<std::unique_ptr<Resources>> openResources(const std::string& config_path);
// As openResources, with the VOST_CONSOLE_LISTEN override between loading and opening.
Result<std::unique_ptr<Resources>> openServerResources(const std::string& config_path);

// Reads the configured inventory again and checks it as at start (the document's rules, then
// the forge authorities it names); on success it serves every request that starts afterwards,
// while work under way keeps the snapshot it began with. On failure nothing changes.
// The server configuration itself is not read again. Gives the new host and target counts.
struct Reloaded {
  std::size_t Hosts = 0;
  std::size_t Targets = 0;
};
Result<Reloaded> reloadInventory(Resources& r);
// The same, with its outcome in the error log: a refusal as an error, a success as one
// "inventory reloaded" line with the counts.
void reloadInventoryLogged(Resources& r);

// Applies VOST_CONSOLE_LISTEN (present, even empty) and validates again.
Status applyListenOverride(config::Config& config);

}  // namespace vost::cmd
