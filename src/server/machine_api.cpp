// The machine deployment API. A target is visible to a credential when it and its host are
// managed and the credential holds a grant for it; an invisible target reads as missing.
// Observing every target and activating on a host can outlast the write deadline, and CI
// never retries, so those answers lift it: the request's stop token and the host calls'
// own deadlines bound them instead. An activation itself belongs to the application's tasks,
// not to the request: a client that gives up waiting cannot cut it short.
#include "server/machine_api.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "candidates/stager.hpp"
#include "inventory/inventory.hpp"
#include "machineauth/machineauth.hpp"
#include "operations/coordinator.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "server/guards.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "targets/observer.hpp"
#include "targets/policy.hpp"
#include "targets/services.hpp"

namespace vost::server {

namespace bj = boost::json;

namespace {

// Sent as "schema_version" in every successful JSON answer in this file.
constexpr std::int64_t kSchemaVersion = 2;
// The most rows each store-backed list returns for one target.
constexpr int kListLimit = 50;

// This is the credential the requireMachine guard stored in the request context. It is null when
// the handler runs without that guard.
const store::MachineCredential* credential_of(const Request& req) {
  return req.value(machineContextKey<store::MachineCredential>());
}

// An exact string match, found by a linear scan over the credential's grants.
bool granted(const store::MachineCredential& c, std::string_view target_id) {
  return std::find(c.TargetGrants.begin(), c.TargetGrants.end(), target_id) != c.TargetGrants.end();
}

// Returns null when there is no credential or inventory, when the ID is not granted, or when the
// target or its host is absent from the inventory. Callers answer every one of these with the same
// 404, so an ungranted target cannot be told apart from a missing one.
const inventory::Target* visible(const App& app, Request& req, std::string_view target_id) {
  const auto* c = credential_of(req);
  const auto* inv = InventoryOf(app, req);
  if (!c || !inv || !granted(*c, target_id)) return nullptr;
  const auto* target = inv->FindTarget(target_id);
  if (!target || !inv->FindHost(target->host_id)) return nullptr;
  return target;
}

// Both release fields are always present. The two configuration digests are omitted when they are
// empty, rather than sent as empty strings.
bj::object target_view(const targets::ServiceRow& row) {
  bj::object o{{"target_id", row.TargetID},
               {"environment", row.Environment},
               {"activation_policy", row.ActivationPolicy},
               {"host", row.Host},
               {"service", row.Service},
               {"active_release", row.Active},
               {"previous_release", row.Previous}};
  if (!row.ActiveConfiguration.empty()) o["active_configuration_digest"] = row.ActiveConfiguration;
  if (!row.PreviousConfiguration.empty()) o["previous_configuration_digest"] = row.PreviousConfiguration;
  o["consistent"] = row.Consistent;
  o["disposition"] = row.Status;
  return o;
}

bj::object candidate_view(const store::Candidate& c) {
  return {{"id", c.ID},
          {"version", c.Version},
          {"digest", c.Digest},
          {"configuration_digest", c.ConfigurationDigest},
          {"approve_forward_only", c.ApproveForwardOnly},
          {"created_at", timefmt::rfc3339(c.CreatedAt)}};
}

bj::object operation_view(const store::Operation& op) {
  bj::object o{{"id", op.ID},
               {"action", op.Action},
               {"digest", op.Digest},
               {"configuration_digest", op.ConfigurationDigest},
               {"status", op.Status}};
  // "failure" appears only when the operation recorded one.
  if (!op.Failure.empty()) o["failure"] = op.Failure;
  o["updated_at"] = timefmt::rfc3339(op.UpdatedAt);
  return o;
}

bj::object configuration_view(const store::ConfigurationRevision& r) {
  bj::object o{{"configuration_sha256", r.Digest}};
  // The base digest is written only for a revision that names one.
  if (!r.BaseDigest.empty()) o["base_configuration_sha256"] = r.BaseDigest;
  o["creator"] = r.CreatorID;
  o["created_at"] = timefmt::rfc3339(r.CreatedAt);
  return o;
}

// The three store-backed lists share their shape: {"<key>": [...], "schema_version", "target_id"}.
template <class Load, class View>
void list(const App& app, Request& req, ResponseWriter& w, std::string_view key, std::string_view unavailable,
          Load load, View view) {
  // The target comes from the path and goes through visible, so an ungranted target answers 404
  // here as well.
  const auto* target = visible(app, req, req.path_value("target"));
  if (!target) return writeError(w, 404, "managed target not found");
  // A store failure is logged under the unavailable text and answered 503 with that same text. An
  // empty list still answers 200 with an empty array.
  auto rows = load(*target);
  if (!rows) {
    reportError(req, std::string(unavailable), rows.error());
    return writeError(w, 503, unavailable);
  }
  bj::array items;
  for (const auto& row : *rows) items.push_back(view(row));
  writeJSON(w, 200, bj::object{{key, std::move(items)}, {"schema_version", kSchemaVersion}, {"target_id", target->id}});
}

// An object of exactly these text members (absent ones stay empty).
bool read_texts(Request& req, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Each listed key is read as text into its output string. The call returns false if the body
  // cannot be read, if any member fails or if finish refuses, and some outputs may already be
  // filled by then.
  return readJSON(req, [&](const bj::value& v) -> Status {
           auto f = json::Fields::of(v);
           if (!f) return fail(f.error());
           for (const auto& [key, out] : fields)
             if (auto st = f->text(key, *out); !st) return st;
           return f->finish();
         })
      .has_value();
}

// How a failed trusted-CI activation is answered, and whether the console logs it.
struct MachineAnswer {
  int status;
  std::string_view message;
  bool log;
};
// For candidate_unavailable and configuration_unavailable, a not_found cause is answered without
// logging and any other cause is logged. The failed refusal, and any value not listed, falls
// through to the last return.
MachineAnswer answer_for(const operations::MachineFailure& why) {
  using operations::MachineRefusal;
  switch (why.Refusal) {
    case MachineRefusal::candidate_unavailable:
      return {409, "candidate is unavailable for this target", !why.Cause.is(ErrorKind::not_found)};
    case MachineRefusal::configuration_unavailable:
      return {409, "candidate configuration is unavailable", !why.Cause.is(ErrorKind::not_found)};
    case MachineRefusal::not_settled:
      return {409, "managed host is not settled", false};
    case MachineRefusal::stale_host:
      return {409, "candidate configuration is based on stale managed-host state", false};
    case MachineRefusal::not_recorded:
      // This is the only refusal answered with 500; every other one is 409.
      return {500, "activation could not be recorded", true};
    case MachineRefusal::nonce_consumed:
      return {409, "operation nonce was already consumed or could not be recorded", false};
    case MachineRefusal::could_not_start:
      return {409, "operation could not start", true};
    case MachineRefusal::failed:
      break;
  }
  return {409, "activation failed or did not reconcile", true};
}

// An activation's outcome, handed from its task to the request while the client waits.
struct Handover {
  // Guards both outcome and abandoned. The struct is held through a shared_ptr, so it outlives
  // whichever of the task and the request finishes last.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::expected<store::Operation, operations::MachineFailure>> outcome;
  bool abandoned = false;  // the request has gone: the task logs what it would have
};

// Accepts 16 to 64 characters drawn only from ASCII letters, digits, '-' and '_'. A 15-character
// nonce is refused, and a 64-character one of letters passes.
bool nonce_ok(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The app is captured by pointer and Machines is read on every request. A console without machine
// credentials therefore refuses each request as unauthenticated with machineauth::kUnavailable,
// and does not fail when the route is built.
httpserver::Handler requireMachineScope(const App& app, std::string scope, httpserver::Handler next) {
  const App* a = &app;
  MachineAuthenticate<store::MachineCredential> authenticate =
      [a](const Request&, std::string_view authorization, std::string_view scope) -> Result<store::MachineCredential> {
    if (!a->Machines) return fail(std::string(machineauth::kUnavailable), ErrorKind::unauthenticated);
    return a->Machines->Authenticate(authorization, scope);
  };
  return requireMachine<store::MachineCredential>(std::move(authenticate), std::move(scope), std::move(next));
}

void machineTargets(const App& app, Request& req, ResponseWriter& w, const targets::Observer& observer) {
  const auto* c = credential_of(req);
  // A copy of the inventory that keeps every host but only the granted targets, so Services never
  // sees an ungranted one. With no credential or inventory it stays empty and the answer is still
  // 200 with no targets.
  inventory::Inventory granted_only;
  const auto* inv = InventoryOf(app, req);
  if (c && inv) {
    granted_only.hosts = inv->hosts;
    for (const auto& t : inv->targets)
      if (granted(*c, t.id)) granted_only.targets.push_back(t);
  }
  (void)w.clear_write_deadline();
  bj::array views;
  // Services is handed the request's stop token, so a client that leaves ends the observation of
  // every target.
  for (const auto& row : targets::Services(req.stop, granted_only, app.Store, observer)) views.push_back(target_view(row));
  writeJSON(w, 200, bj::object{{"schema_version", kSchemaVersion}, {"targets", std::move(views)}});
}

void machineTarget(const App& app, Request& req, ResponseWriter& w, const targets::Observer& observer) {
  const auto* target = visible(app, req, req.path_value("target"));
  if (!target) return writeError(w, 404, "managed target not found");
  // Dereferenced without a check, because visible returned non-null only after finding this host
  // in the inventory.
  const auto* host = InventoryOf(app, req)->FindHost(target->host_id);
  auto seen = observer.Observe(req.stop, *host, target->id);
  if (!seen) {
    // A cancelled observation is not logged, but it still answers 503.
    if (!seen.error().is(ErrorKind::cancelled))
      reportError(req, "managed service unavailable", seen.error());
    return writeError(w, 503, "managed service unavailable");
  }
  // A policy that cannot be read becomes an empty string in the row, rather than failing the
  // request.
  auto policy = targets::EffectiveTargetPolicy(app.Store, *target);
  targets::ServiceRow row{target->id,
                          target->environment,
                          policy ? *policy : std::string(),
                          host->id,
                          host->name,
                          target->service,
                          seen->ActiveRelease,
                          seen->PreviousRelease,
                          seen->ActiveConfigurationDigest,
                          seen->PreviousConfigurationDigest,
                          seen->Disposition,
                          seen->Consistent};
  writeJSON(w, 200, bj::object{{"schema_version", kSchemaVersion}, {"target", target_view(row)}});
}

void machineCandidates(const App& app, Request& req, ResponseWriter& w) {
  list(app, req, w, "candidates", "candidate state unavailable",
       [&](const inventory::Target& t) { return app.Store->CandidatesByTarget(t.id, kListLimit); }, candidate_view);
}

void machineOperations(const App& app, Request& req, ResponseWriter& w) {
  list(app, req, w, "operations", "operation state unavailable",
       [&](const inventory::Target& t) { return app.Store->OperationsByTarget(t.id, kListLimit); }, operation_view);
}

void machineConfigurations(const App& app, Request& req, ResponseWriter& w) {
  list(app, req, w, "configurations", "configuration state unavailable",
       [&](const inventory::Target& t) { return app.Store->ConfigurationRevisions(t.id, kListLimit); },
       configuration_view);
}

void machineStage(const App& app, Request& req, ResponseWriter& w) {
  const auto* c = credential_of(req);
  candidates::StageRequest request;
  if (!c || !read_texts(req, {{"target_id", &request.TargetID},
                              {"version", &request.Version},
                              {"sha256", &request.SHA256},
                              {"configuration_sha256", &request.ConfigurationSHA256}}))
    return writeError(w, 400, "invalid candidate selection");
  // Unlike the routes that take the target from the path, an ungranted target named in the body
  // answers 403, not 404.
  if (!granted(*c, request.TargetID)) return writeError(w, 403, "machine credential is not granted to this target");
  // The named configuration revision must already exist for this target. Not-found and invalid
  // lookups are answered without logging, any other failure is logged, and all of them answer 409.
  auto revision = app.Store->ConfigurationRevision(request.TargetID, request.ConfigurationSHA256);
  if (!revision) {
    if (!revision.error().is(ErrorKind::not_found) && !revision.error().is(ErrorKind::invalid))
      reportError(req, "configuration revision lookup failed", revision.error());
    return writeError(w, 409, "configuration revision is not staged");
  }
  // A pull streams a whole artifact from the registry, as the stage forms do.
  (void)w.clear_write_deadline();
  auto staged = app.Candidates->Stage({.Stop = req.stop}, operations::MachineActor(c->ID), request);
  if (!staged) {
    // Only a timeout answers 503; every other staging failure is logged and answered 409.
    if (staged.error().is(ErrorKind::timeout)) {
      reportError(req, "candidate staging timed out", staged.error());
      return writeError(w, 503, "candidate staging timed out");
    }
    reportError(req, "candidate could not be staged", staged.error());
    return writeError(w, 409, "candidate could not be staged");
  }
  const auto& cand = staged->Candidate;
  writeJSON(w, 200,
            bj::object{{"candidate_id", cand.ID},
                       {"configuration_digest", cand.ConfigurationDigest},
                       {"digest", cand.Digest},
                       {"mutation", staged->Status},
                       {"schema_version", kSchemaVersion},
                       {"target_id", cand.TargetID}});
}

void machineActivate(const App& app, Request& req, ResponseWriter& w) {
  const auto* c = credential_of(req);
  const auto* target = visible(app, req, req.path_value("target"));
  std::string candidate_id, nonce;
  // Every input failure (no credential, an invisible target, no coordinator, a bad body or a
  // malformed nonce) shares one 400 message.
  if (!c || !target || !app.Operations ||
      !read_texts(req, {{"candidate_id", &candidate_id}, {"operation_nonce", &nonce}}) || !nonce_ok(nonce))
    return writeError(w, 400, "invalid non-production activation request");
  // Checked again here, not only when the grant was made: the policy may have changed since.
  auto policy = targets::EffectiveTargetPolicy(app.Store, *target);
  // Production targets are refused outright, and so is any target whose policy is unreadable or
  // anything other than trusted CI.
  if (target->environment == "production" || !policy || *policy != targets::kTrustedCI)
    return writeError(w, 403, "machine activation is not enabled for this target");

  if (!app.Tasks) return writeError(w, 503, "machine activation is unavailable");
  (void)w.clear_write_deadline();
  // Only shutdown stops the task; the activation's own deadline ends the host change.
  auto handover = std::make_shared<Handover>();
  // The credential ID, candidate ID and nonce are copied into the task, so it never reads the
  // request after the handler returns.
  auto run = [handover, coordinator = app.Operations, target, credential_id = c->ID, candidate_id,
              nonce](std::stop_token stop) {
    // The stop token here belongs to the task group, not to the request, so a departing client
    // does not cancel the activation.
    auto done = coordinator->ActivateForMachine(stop, *target, credential_id, candidate_id, nonce,
                                                sshclient::deadline_in(operations::kExecutionDeadline));
    std::lock_guard lock(handover->mu);
    // The abandoned flag is read under mu, so exactly one side logs a failure. The task logs only
    // when the request has already gone, using answer_for's log flag; otherwise the request logs
    // it.
    if (handover->abandoned && !done) {
      auto a = answer_for(done.error());
      if (a.log) errorlog::Report(std::string(a.message), done.error().Cause);
    }
    handover->outcome = std::move(done);
    handover->cv.notify_all();
  };
  // Started with an empty name and no task-group deadline.
  if (auto st = app.Tasks->Start("", TaskGroup::kNoDeadline, std::move(run)); !st) {
    reportError(req, "machine activation could not start", st.error());
    return writeError(w, 503, "machine activation is unavailable");
  }
  std::unique_lock lock(handover->mu);
  // Waits under mu until an outcome is set. The wait returns false if the request's stop is
  // requested first, and the predicate is checked with the lock held.
  if (!handover->cv.wait(lock, req.stop, [&] { return handover->outcome.has_value(); })) {
    // The client has gone (or the console is shutting down): the outcome is recorded without it.
    handover->abandoned = true;
    return;
  }
  // The outcome is moved out and the lock released before any response is written, so the task is
  // never held up by a slow client.
  auto done = std::move(*handover->outcome);
  lock.unlock();
  if (done) {
    return writeJSON(w, 200,
                     bj::object{{"operation_id", done->ID}, {"status", done->Status}, {"target_id", target->id}});
  }
  auto a = answer_for(done.error());
  // The request side logs only failures that answer_for marks for logging, mirroring what the task
  // does when the request is abandoned.
  if (a.log) reportError(req, std::string(a.message), done.error().Cause);
  writeError(w, a.status, a.message);
}

}  // namespace vost::server
