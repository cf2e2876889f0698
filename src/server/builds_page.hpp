#pragma once
// The builds page and the repository onboarding form that drafts a project contract. Both
// behind requireSession.
#include "platform/http/http.hpp"
#include "server/app.hpp"
#include "ui/builds_view.hpp"

namespace vost::server {

// "GET /app/builds/"
void buildsPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /app/builds/onboard", a form: "csrf", "source_id", "profile_id"
void buildOnboard(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

// Completes view (operator, CSRF token, job history, sources, profiles) and renders it:
// 503 "session unavailable" without a token, 503 "build history unavailable" when the
// jobs cannot be read.
void renderBuilds(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w, ui::BuildsView view);

}  // namespace vost::server
