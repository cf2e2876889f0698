#pragma once
// Operator sign-in, enrollment, passkey registration and removal, and sign-out. Every failure
// answers a fixed message; no service error text reaches the browser.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

using httpserver::Request;
using httpserver::ResponseWriter;

void loginPage(const App& app, Request& req, ResponseWriter& w);   // "GET /login/"
void enrollPage(const App& app, Request& req, ResponseWriter& w);  // "GET /enroll/"
void loginBegin(const App& app, Request& req, ResponseWriter& w);
void loginFinish(const App& app, Request& req, ResponseWriter& w);
void enrollBegin(const App& app, Request& req, ResponseWriter& w);
void enrollFinish(const App& app, Request& req, ResponseWriter& w);
void registrationBegin(const App& app, Request& req, ResponseWriter& w);
void registrationFinish(const App& app, Request& req, ResponseWriter& w);
void credentialRemovalBegin(const App& app, Request& req, ResponseWriter& w);
void credentialRemovalFinish(const App& app, Request& req, ResponseWriter& w);
void logout(const App& app, Request& req, ResponseWriter& w);  // "POST /logout/", form

}  // namespace vost::server
