/*
 * Declares the probe, root and asset handlers; only ready and launchReady take the App.
 */
#pragma once
// Probes, the root redirect and the fixed assets.
#include <string_view>

#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

void health(httpserver::Request& req, httpserver::ResponseWriter& w);
void ready(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void launchReady(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void root(httpserver::Request& req, httpserver::ResponseWriter& w);
httpserver::Handler asset(std::string_view content_type, std::string_view bytes);

}  // namespace vost::server
