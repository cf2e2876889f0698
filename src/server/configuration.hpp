#pragma once
// A target's configuration: the page, saving a revision (staged on the host, then recorded)
// and exporting a recorded one. All three behind requireSession.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "GET /app/targets/{target}/configuration/"
void configurationPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /app/targets/{target}/configuration/", a form
void configurationSave(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "GET /app/targets/{target}/configuration/{digest}/export"
void configurationExport(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
