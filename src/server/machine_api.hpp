#pragma once
// The machine deployment API under "/api/v1": CI reads the targets its credential is granted,
// stages candidates and activates trusted-CI non-production targets. The machine guard has
// attached the authenticated credential; grants are checked here.
#include "platform/http/http.hpp"
#include "server/app.hpp"
#include "targets/observer.hpp"

namespace vost::server {

using httpserver::Request;
using httpserver::ResponseWriter;

// Observations go through observer, shared by all machine requests so that simultaneous ones
// share SSH sessions.
void machineTargets(const App& app, Request& req, ResponseWriter& w, const targets::Observer& observer);  // GET /api/v1/targets
void machineTarget(const App& app, Request& req, ResponseWriter& w,
                   const targets::Observer& observer);  // GET /api/v1/targets/{target}
void machineCandidates(const App& app, Request& req, ResponseWriter& w);      // GET .../candidates
void machineOperations(const App& app, Request& req, ResponseWriter& w);      // GET .../operations
void machineConfigurations(const App& app, Request& req, ResponseWriter& w);  // GET .../configurations
void machineStage(const App& app, Request& req, ResponseWriter& w);           // POST /api/v1/candidates/stage
void machineActivate(const App& app, Request& req, ResponseWriter& w);        // POST .../activate

// The route's guard: the bearer credential must be live and hold the scope.
httpserver::Handler requireMachineScope(const App& app, std::string scope, httpserver::Handler next);

}  // namespace vost::server
