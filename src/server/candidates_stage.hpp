#pragma once
// The operator forms that stage a candidate for a target: a registry package version, or a
// verified build. Plain-text errors; success redirects to the target page with a notice.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "POST /app/targets/{target}/candidates/stage": csrf, version, sha256, configuration_sha256.
void stagePackageCandidate(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /app/targets/{target}/builds/{job}/stage": csrf, configuration_sha256.
void stageBuildCandidate(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
