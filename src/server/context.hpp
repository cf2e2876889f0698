#pragma once
// Request-scoped values the layers and guards attach and the handlers read.
#include "inventory/live.hpp"
#include "platform/http/http.hpp"
#include "web/auth/records.hpp"

namespace vost::server {

struct App;

// The inventory snapshot a request reads: taken from the App at its first use and kept with
// the request, so every lookup of one request sees the same inventory, however a reload
// falls. Null when the App has no inventory.
const inventory::Inventory* InventoryOf(const App& app, httpserver::Request& req);

// Attached by the session layer when the request carries a valid session cookie.
inline const httpserver::Key<auth::Principal> principalKey{"principal"};

inline const auth::Principal* PrincipalOf(const httpserver::Request& r) { return r.value(principalKey); }
inline void AttachPrincipal(httpserver::Request& r, auth::Principal p) { r.set_value(principalKey, std::move(p)); }

// The authenticated build worker's record, attached by requireWorker; one key per record type.
template <class Worker>
const httpserver::Key<Worker>& workerContextKey() {
  static const httpserver::Key<Worker> key{"worker"};
  return key;
}

// The authenticated machine credential's record, attached by requireMachine.
template <class Credential>
const httpserver::Key<Credential>& machineContextKey() {
  static const httpserver::Key<Credential> key{"machine"};
  return key;
}

}  // namespace vost::server
