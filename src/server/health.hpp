#pragma once
// Metrics for a scraper holding a "metrics:read" machine credential, and the health page.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "GET /metrics" behind its guard: a request a browser made ("Origin" or "Sec-Fetch-Site") is
// refused like a machine route's mutation, then the bearer credential must hold "metrics:read".
httpserver::Handler metricsRoute(const App& app);
void metricsScrape(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void healthPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);     // "GET /app/health/"

}  // namespace vost::server
