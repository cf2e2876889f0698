#pragma once
// "POST /hooks/gitea/{source}": a signed push notification from the forge becomes a build
// job. Refusals never say which check failed.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

void forgeWebhook(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
