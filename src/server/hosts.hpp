#pragma once
// Host onboarding over HTTP: the passkey-approved creation (begin and finish), the receipt
// import form, and the hosts page. All behind requireSession.
#include "platform/http/http.hpp"
#include "server/app.hpp"

namespace vost::server {

// "POST /api/hosts/create/begin": {"id", "name", "address", "port"}
void hostCreateBegin(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /api/hosts/create/finish": {"request", "ceremony_token", "credential"}
void hostCreateFinish(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "POST /app/hosts/receipt/", a form: "csrf", "host_id", "receipt"
void hostReceiptImport(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "GET /app/hosts/"
void hostsPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);
// "GET /app/audits/"
void auditsPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w);

}  // namespace vost::server
