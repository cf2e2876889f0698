#pragma once
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "GET /account/passkeys/": the operator's passkeys, with removal above the floor.
void passkeysPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
