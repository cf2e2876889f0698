#pragma once
// The build worker API under "/api/v1/workers/": registration, long-polled leases,
// heartbeats, progress, completion and resumable blob uploads. Answers are short fixed
// messages that never say why an authority check failed.
#include "platform/http/http.hpp"
#include "server/app.hpp"
#include "server/throttle.hpp"

namespace vost::server {

void workerRegister(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);   // POST .../register
// POST .../lease; a poll that would wait needs a slot of waits (one per worker), else "no job".
void workerLease(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w, ConcurrencyCap& waits);
void workerHeartbeat(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);  // POST .../heartbeat
void workerProgress(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);   // POST .../progress
void workerComplete(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);   // POST .../complete
// HEAD and PUT ".../attempts/{attempt}/blobs/{digest}", behind the lease header "X-Vost-Lease".
void workerBlobOffset(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void workerBlobUpload(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

// The route's guard: a live worker credential and no cookie; refusals are 401 with
// "WWW-Authenticate: Bearer".
httpserver::Handler requireWorkerCredential(const App& app, httpserver::Handler next);

}  // namespace vost::server
