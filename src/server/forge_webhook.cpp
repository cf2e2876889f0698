#include "server/forge_webhook.hpp"

#include "forge/service.hpp"
#include "platform/errorlog.hpp"
#include "server/respond.hpp"

namespace vost::server {

namespace {

// Deliveries refused by policy, or abandoned by the sender; anything else (a forge, agent or
// store failure) is worth an operator's attention.
bool expected_refusal(const Error& e) {
  switch (e.kind) {
    case ErrorKind::unauthenticated:
    case ErrorKind::forbidden:
    case ErrorKind::cancelled:
      return true;
    default:
      return false;
  }
}

}  // namespace

void forgeWebhook(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  if (req.headers.get("Content-Type") != "application/json") return writeError(w, 400, "forge webhook requires JSON");
  auto body = httpserver::read_body(req, forge::kMaxPushBytes + 1);
  if (!body || body->empty() || body->size() > forge::kMaxPushBytes)
    return writeError(w, 400, "forge webhook is empty or oversized");
  if (!app.Forge) return writeError(w, 401, "forge webhook was not accepted");
  auto intake = app.Forge->Handle(req.stop, req.path_value("source"), req.headers.get("X-Gitea-Event"),
                                  req.headers.get("X-Gitea-Signature"), *body);
  if (!intake) {
    if (!expected_refusal(intake.error()))
      errorlog::Report("forge webhook failed", intake.error(), w.headers().get("X-Request-ID"));
    return writeError(w, 401, "forge webhook was not accepted");
  }
  writeJSON(w, intake->Mutation == "queued" ? 202 : 200,
            boost::json::object{{"accepted", true}, {"job_id", intake->Job.ID}, {"mutation", intake->Mutation}});
}

}  // namespace vost::server
