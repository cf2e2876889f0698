#pragma once
// The targets overview ("/app/") and its live status stream ("/api/events"), both behind
// requireSession. They share one observation pass at a time: the stream waits for a pass
// begun after it asked, the page takes the latest one while it is younger than the stream's
// interval, so page loads and open streams cost about one sweep of the hosts between them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "inventory/live.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "targets/observer.hpp"

namespace vost::store {
class Store;
}

namespace vost::server {

struct App;

struct OverviewSources {
  inventory::Source Inventory;  // a snapshot per pass, so a reload shows at the next one; absent: no rows
  store::Store* Store = nullptr;                    // target policies; absent: policies shown empty
  std::shared_ptr<const targets::Observer> Observer;
  // The page's CSRF token for the request's session; a failure answers 503 "session unavailable".
  std::function<Result<std::string>(const httpserver::Request&)> CSRF;
  // Whether the request's session is still live, asked before every pass after the first, so
  // a stream ends with its session (expiry, sign-out, recovery). Absent: never asked.
  std::function<bool(const httpserver::Request&)> SignedIn;
  // Whether the operator holds fewer passkeys than approvals need. Absent: never.
  std::function<bool(const httpserver::Request&, std::string_view user_id)> PasskeysShort;
  vost::Now Now;                                    // "observed_at"; the system clock when unset
  std::chrono::milliseconds Interval{10000};        // between stream passes; the page's freshness
  std::size_t MaxStreamsPerOperator = 4;            // open streams of one operator; more get 429
};

// What the App provides: its inventory, console store, host agent client and CSRF tokens.
OverviewSources overviewSources(const App& app);

// The passes and open streams that the page and the stream share.
class Overview;
std::shared_ptr<Overview> NewOverview(OverviewSources sources);

httpserver::Handler overviewPage(std::shared_ptr<Overview> overview);

// Server-sent events: "retry: 10000", then one "status" event at once and one per interval.
// Ends when the request's stop token fires (client gone, server shutting down), a write
// fails or the session has ended. An operator past MaxStreamsPerOperator open streams gets 429 "too many event streams".
httpserver::Handler statusEvents(std::shared_ptr<Overview> overview);

// Each with an overview of its own.
inline httpserver::Handler overviewPage(OverviewSources sources) { return overviewPage(NewOverview(std::move(sources))); }
inline httpserver::Handler statusEvents(OverviewSources sources) { return statusEvents(NewOverview(std::move(sources))); }

}  // namespace vost::server
