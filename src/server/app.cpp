/*
 * Builds the console's request handler from App and lets each request read one inventory snapshot.
 * Handler first checks that every required service and store is present and the cookie settings
 * are valid. It then fills a shared router with the route table, puts the optional session
 * middleware in front of it, and puts the security layer, bound to the configured origin, outside
 * both. InventoryOf takes a snapshot on its first call in a request and keeps it on the request,
 * so every later read in that request sees the same inventory.
 */
#include "server/app.hpp"

#include <memory>

#include "candidates/stager.hpp"
#include "config/config.hpp"
#include "machineauth/machineauth.hpp"
#include "server/context.hpp"
#include "server/router.hpp"
#include "server/security.hpp"
#include "workers/workers.hpp"

namespace vost::server {

namespace {
// Holds the request's inventory snapshot, which keeps the returned pointer alive until the request
// ends.
const httpserver::Key<inventory::Snapshot> inventoryKey{"inventory"};
}  // namespace

const inventory::Inventory* InventoryOf(const App& app, httpserver::Request& req) {
  if (const auto* held = req.value(inventoryKey)) return held->get();
  auto snapshot = app.Inventory.Current();
  const inventory::Inventory* out = snapshot.get();
  // A null snapshot is not stored, so a later call in the same request asks the source again.
  if (snapshot) req.set_value(inventoryKey, std::move(snapshot));
  return out;
}

Result<httpserver::Handler> App::Handler() const {
  // A service without its store would answer every call with a refusal that looks like the
  // caller's fault; better not to start at all.
  if (!Config || !Auth || !AuthStore || !Passkeys || !Store || !Onboarding || !Machines || !Machines->Store || !Workers ||
      !Workers->Store || !Candidates || !Candidates->Store || !Candidates->Gate || !authhttp::Validate(Cookie))
    return fail("console server dependencies are incomplete");
  // Shared so that each copy of the handler keeps the router alive.
  auto router = std::make_shared<Router>();
  if (auto st = registerRoutes(*router, *this); !st) return fail(st.error());
  httpserver::Handler routed = [router](httpserver::Request& req, httpserver::ResponseWriter& w) {
    router->Serve(req, w);
  };
  if (Session) {
    // The session layer receives the routed handler as next and decides whether to call it.
    routed = [session = Session, next = std::move(routed)](httpserver::Request& req, httpserver::ResponseWriter& w) {
      session(req, w, next);
    };
  }
  // Security wraps everything, so it runs before the session layer and the router.
  return security(Config->origin, std::move(routed));
}

}  // namespace vost::server
