// The console's route table. Each row: method and pattern, guard, handler.
#include "server/app.hpp"
#include "server/guards.hpp"
#include "server/probes.hpp"
#include "server/router.hpp"

namespace vost::server {

Status registerRoutes(Router& r, const App& app) {
  const App* a = &app;
  struct Row {
    const char* pattern;
    httpserver::Handler handler;
  };
  Row rows[] = {
      {"GET /{$}", root},
      {"GET /healthz", health},
      {"GET /readyz", [a](auto& req, auto& w) { ready(*a, req, w); }},
      {"GET /launch-readyz", [a](auto& req, auto& w) { launchReady(*a, req, w); }},
      {"GET /assets/console.css", asset("text/css; charset=utf-8", app.Stylesheet)},
      {"GET /assets/passkeys.js", asset("text/javascript; charset=utf-8", app.PasskeyScript)},
  };
  for (auto& row : rows)
    if (auto st = r.Handle(row.pattern, std::move(row.handler)); !st) return st;
  return {};
}

}  // namespace vost::server
