#pragma once
// The operator's JSON deployment endpoints: begin, approve and follow release operations, and
// change a non-production target's activation policy. All behind requireSession; every POST
// checks the "X-CSRF-Token" header before it reads the body. The release logic is the
// coordinator's; these map JSON to it and every failure to a fixed status and message.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "POST /api/operations/activate/begin" {"candidate_id"}
void activationBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /api/operations/rollback/begin" {"target_id"}
void rollbackBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /api/operations/finish" {"operation_id", "ceremony_token", "credential"}: approves,
// answers 202 and leaves the execution to a task of App::Tasks.
void operationFinish(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "GET /api/operations/{operation}": the operator's own operations only.
void operationStatus(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /api/targets/policy/begin" {"target_id", "activation_policy"}
void targetPolicyBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /api/targets/policy/finish" {"request", "ceremony_token", "credential"}
void targetPolicyFinish(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
