#pragma once
// Machine credentials from the browser: creation and revocation, each approved by a fresh
// passkey assertion over the console binding of the normalised request, and the page.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

void machineCredentialCreateBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void machineCredentialCreateFinish(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void machineCredentialRevokeBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void machineCredentialRevokeFinish(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
void credentialsPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);  // "GET /app/credentials/"

}  // namespace vost::server
