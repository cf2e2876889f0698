#pragma once
// The targets overview ("/app/") and its live status stream ("/api/events"). Both sit behind
// requireSession and observe every target afresh; nothing is cached between calls.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "inventory/inventory.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "targets/observer.hpp"

namespace vost::store {
class Store;
}

namespace vost::server {

struct App;

struct OverviewSources {
  const inventory::Inventory* Inventory = nullptr;  // absent: no rows
  store::Store* Store = nullptr;                    // target policies; absent: policies shown empty
  std::shared_ptr<const targets::Observer> Observer;
  // The page's CSRF token for the request's session; a failure answers 503 "session unavailable".
  std::function<Result<std::string>(const httpserver::Request&)> CSRF;
  vost::Now Now;                                    // "observed_at"; the system clock when unset
  std::chrono::milliseconds Interval{10000};        // between stream passes
};

// What the App provides: its inventory, console store, host agent client and CSRF tokens.
OverviewSources overviewSources(const App& app);

httpserver::Handler overviewPage(OverviewSources sources);

// Server-sent events: "retry: 10000", then one "status" event at once and one per interval.
// Ends when the server shuts down or a write fails because the client has gone. Streams of
// one handler that ask at about the same time share a pass begun after they asked, so each
// event still carries observations newer than its own request.
httpserver::Handler statusEvents(OverviewSources sources);

}  // namespace vost::server
