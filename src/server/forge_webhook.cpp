// The forge webhook. Once a delivery is signed by its source, for its repository, from a
// trusted sender, the intake belongs to the application's tasks: a forge that hangs up (or
// times out) before the answer cannot cut it short, and a redelivery finds the job queued.
#include "server/forge_webhook.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "forge/service.hpp"
#include "platform/errorlog.hpp"
#include "platform/taskgroup.hpp"
#include "server/respond.hpp"

namespace vost::server {

namespace {

// How long an intake (four forge calls, a plan, an archive of up to 512 MiB) may take in all;
// the forge calls have their own idle bounds within it.
constexpr std::chrono::minutes kIntakeDeadline{30};

// Deliveries refused by policy; anything else (a forge, agent or store failure) is worth an
// operator's attention.
bool expected_refusal(const Error& e) {
  switch (e.kind) {
    case ErrorKind::unauthenticated:
    case ErrorKind::forbidden:
      return true;
    default:
      return false;
  }
}

// An intake's outcome, handed from its task to the request while the forge waits.
struct Handover {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<forge::Intake>> outcome;
};

}  // namespace

void forgeWebhook(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  if (req.headers.get("Content-Type") != "application/json") return writeError(w, 400, "forge webhook requires JSON");
  auto body = httpserver::read_body(req, forge::kMaxPushBytes + 1);
  if (!body || body->empty() || body->size() > forge::kMaxPushBytes)
    return writeError(w, 400, "forge webhook is empty or oversized");
  if (!app.Forge) return writeError(w, 401, "forge webhook was not accepted");
  auto delivery = app.Forge->Accept(req.path_value("source"), req.headers.get("X-Gitea-Event"),
                                    req.headers.get("X-Gitea-Signature"), *body);
  if (!delivery) return writeError(w, 401, "forge webhook was not accepted");
  if (!app.Tasks) return writeError(w, 503, "forge webhook intake is unavailable");

  const std::string request_id(w.headers().get("X-Request-ID"));
  auto handover = std::make_shared<Handover>();
  auto run = [handover, forge = app.Forge, d = std::move(*delivery), request_id](std::stop_token stop) {
    std::string stage;
    auto intake = forge->Continue(stop, d, stage);
    if (!intake && !expected_refusal(intake.error()))
      errorlog::Report("forge intake of " + d.JobID + " failed at " + stage, intake.error(), request_id);
    std::lock_guard lock(handover->mu);
    handover->outcome = std::move(intake);
    handover->cv.notify_all();
  };
  if (auto st = app.Tasks->Start("", kIntakeDeadline, std::move(run)); !st) {
    reportError(req, "forge intake could not start", st.error());
    return writeError(w, 503, "forge webhook intake is unavailable");
  }
  std::unique_lock lock(handover->mu);
  // The forge has gone (or the console is shutting down): the intake goes on without it.
  if (!handover->cv.wait(lock, req.stop, [&] { return handover->outcome.has_value(); })) return;
  auto intake = std::move(*handover->outcome);
  lock.unlock();
  if (!intake) return writeError(w, 401, "forge webhook was not accepted");
  writeJSON(w, intake->Mutation == "queued" ? 202 : 200,
            boost::json::object{{"accepted", true}, {"job_id", intake->Job.ID}, {"mutation", intake->Mutation}});
}

}  // namespace vost::server
