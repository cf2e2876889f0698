#pragma once
// The application record and the console's complete routed handler.
//
//   server::App app{.Config = &config, .Auth = &auth, .AuthStore = store, .Inventory = &inventory};
//   auto routed = app.Handler();                         // dependency check
//   auto handler = httpobservability::Wrap(*routed);     // request IDs, access log
//   httpserver::Server server(*handler);
//
// The handler refers to the App and to everything it points at: they must outlive it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "host/client.hpp"
#include "inventory/live.hpp"
#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "platform/taskgroup.hpp"
#include "web/authhttp/cookie.hpp"

namespace vost::config {
struct Config;
}
namespace vost::auth {
class Service;
}
namespace vost::authsqlite {
class Store;
}
namespace vost::store {
class Store;
}
namespace vost::authwebauthn {
class Service;
}
namespace vost::operations {
class Coordinator;
}
namespace vost::forge {
class Service;
}
namespace vost::candidates {
struct Stager;
}
namespace vost::onboarding {
struct Service;
}
namespace vost::machineauth {
struct Service;
}
namespace vost::workers {
struct Service;
}
namespace vost::metrics {
class Service;
}

namespace vost::server {

class Router;
class CeremonyLimiter;

// A layer that may answer the request itself or pass it on to next.
using Middleware =
    std::function<void(httpserver::Request&, httpserver::ResponseWriter&, const httpserver::Handler& next)>;

struct App {
  const config::Config* Config = nullptr;
  auth::Service* Auth = nullptr;
  authsqlite::Store* AuthStore = nullptr;
  // The inventory in force; a request reads one snapshot of it (server::InventoryOf).
  inventory::Source Inventory;
  // The host agent client; without a runner it uses the default SSH runner.
  host::Client Hosts;
  // The console store.
  store::Store* Store = nullptr;
  // The passkey service.
  authwebauthn::Service* Passkeys = nullptr;
  // The operations coordinator: every passkey-approved release operation.
  operations::Coordinator* Operations = nullptr;
  // The forge intake behind the webhook. Absent: every delivery is refused.
  const forge::Service* Forge = nullptr;
  // The candidate stager, shared by everyone who stages (its gate is process-wide).
  const candidates::Stager* Candidates = nullptr;
  // Host onboarding: passkey-approved creation and receipt import.
  const onboarding::Service* Onboarding = nullptr;
  // The machine credential service behind the machine API's guard (required, with its store).
  const machineauth::Service* Machines = nullptr;
  // The build worker service behind the worker API (required, with its store).
  const workers::Service* Workers = nullptr;
  // Metrics behind "GET /metrics" and the health page. Absent: both answer 503.
  const metrics::Service* Metrics = nullptr;
  // The session cookie settings.
  authhttp::CookieConfig Cookie = authhttp::ConsoleCookie();
  // The owner of work a request leaves running after its answer (an operation's execution):
  // tasks.Start(operation_id, deadline, task); shutdown cancels them and waits. Absent: such
  // work cannot start.
  TaskGroup* Tasks = nullptr;

  // Session layer in front of the router: attaches the operator's principal
  // (server::AttachPrincipal) when the session cookie is valid. Absent: no principal.
  Middleware Session;
  // The passkey service's readiness check for an account (at least the required number of
  // passkeys). Absent: "/launch-readyz" reports enrollment incomplete.
  std::function<Status(std::string_view userID)> PasskeysReady;
  // The account whose readiness "/launch-readyz" reports.
  std::string LaunchOperator = VOST_LAUNCH_OPERATOR;
  // Where event export is held by a log line that cannot be read (nothing while it moves).
  // Absent: export is not configured. "/readyz" names the offset but stays ready: an
  // export problem must not take the console out of its load balancer.
  std::function<std::optional<std::int64_t>()> ExportStalledAt;
  // Rates of unauthenticated ceremony creation (sign-in and enrollment begins). Absent: the
  // default rates on the steady clock.
  std::shared_ptr<CeremonyLimiter> CeremonyLimit;
  // Fixed asset bytes served under "/assets/".
  std::string_view Stylesheet;
  std::string_view PasskeyScript;

  // The complete handler: security layer, session layer, router. Fails with
  // "console server dependencies are incomplete" when a required service is missing.
  Result<httpserver::Handler> Handler() const;
};

// The route table.
Status registerRoutes(Router& router, const App& app);

// Request body bytes the HTTP server reads before a route's handler takes a slot
// (httpserver::Options::read_ahead): the worker attempt routes stream uploads and Git
// packs after their guard and read inside the handler; every other route's body is small.
std::size_t BodyReadAhead(std::string_view method, std::string_view path);

}  // namespace vost::server
