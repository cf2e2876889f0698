// Deployment endpoints. Execution of an approved operation outlives its request: it runs as
// a task of App::Tasks, so shutdown cancels and waits for it instead of the process leaving a
// thread behind that still uses the stores.
#include "server/deployments.hpp"

#include <chrono>
#include <string>

#include "approval/payload.hpp"
#include "inventory/inventory.hpp"
#include "operations/coordinator.hpp"
#include "operations/review.hpp"
#include "platform/errorlog.hpp"
#include "platform/json.hpp"
#include "platform/taskgroup.hpp"
#include "platform/timefmt.hpp"
#include "server/approval_steps.hpp"
#include "server/context.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "targets/policy.hpp"

namespace vost::server {

namespace bj = boost::json;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kNotFound = "operation not found";
constexpr std::string_view kOperationFailed = "operation failed or host state changed";
constexpr std::string_view kPolicyRefused = "only explicit non-production targets can change activation policy";
// The approval is answered before execution starts, so the browser hears 202 at once.
constexpr std::chrono::milliseconds kExecutionDelay{250};

// The signed-in operator, after the request token: both hold before any body is read.
const auth::Principal* authorised(const App& app, Request& req, ResponseWriter& w) {
  if (!checkCSRF(app, req, w)) return nullptr;
  const auth::Principal* p = PrincipalOf(req);
  if (!p) writeError(w, 401, "authentication required");
  return p;
}

// The ceremony token and the browser's assertion of a finish body. The assertion is passed
// on as JSON text; absent, null or an empty string is no assertion.
bool read_assertion(json::Fields& f, std::string& ceremony_token, std::string& credential) {
  const bj::value* raw = nullptr;
  if (!f.text("ceremony_token", ceremony_token) || !f.value("credential", raw) || !raw) return false;
  credential = json::encode(*raw);
  return !credential.empty() && credential != "\"\"";
}

// Both begins: one text member names what to act on; the coordinator does the rest.
using BeginCall = Result<operations::Begin> (operations::Coordinator::*)(std::stop_token, std::string_view,
                                                                         std::string_view) const;
void begin_operation(const App& app, Request& req, ResponseWriter& w, std::string_view member, BeginCall call,
                     std::string_view invalid, std::string_view refused) {
  const auth::Principal* p = authorised(app, req, w);
  if (!p) return;
  std::string subject;
  if (!readJSONTexts(req, {{member, &subject}}) || subject.empty()) return writeError(w, 400, invalid);
  if (!app.Operations) return writeError(w, 409, refused);
  auto begun = (app.Operations->*call)(req.stop, p->User.ID, subject);
  auto answer = begun ? operations::BeginJSON(*begun) : Result<bj::object>(fail(begun.error()));
  if (!answer) return writeRefusal(req, w, 409, refused, answer.error());
  // After the existing keys; read by the person approving, never signed.
  (*answer)["review"] = operations::ReviewJSON(begun->Approval, operations::GatherReview(*app.Store, begun->Approval));
  writeJSON(w, 200, *answer);
}

struct PolicyRequest {
  std::string TargetID;
  std::string ActivationPolicy;

  bj::object json() const { return bj::object{{"target_id", TargetID}, {"activation_policy", ActivationPolicy}}; }
};

// The console binding of a policy change; only an inventory target outside production may
// change, and only to one of the two policies.
Result<std::string> policy_binding(const inventory::Inventory* inv, std::string_view operator_id,
                                   const PolicyRequest& r) {
  const auto* target = inv ? inv->FindTarget(r.TargetID) : nullptr;
  const bool policy = r.ActivationPolicy == targets::kHumanPasskey || r.ActivationPolicy == targets::kTrustedCI;
  if (!target || target->environment == "production" || !policy) return fail(std::string(kPolicyRefused), ErrorKind::invalid);
  return approval::ConsoleBinding(
      {std::string(approval::kTargetActivationPolicy), std::string(operator_id), r.json()});
}

}  // namespace

void activationBegin(const App& app, Request& req, ResponseWriter& w) {
  begin_operation(app, req, w, "candidate_id", &operations::Coordinator::BeginActivation, "invalid activation request",
                  "candidate or managed-host state is unavailable");
}

void rollbackBegin(const App& app, Request& req, ResponseWriter& w) {
  begin_operation(app, req, w, "target_id", &operations::Coordinator::BeginRollback, "invalid rollback request",
                  "rollback or managed-host state is unavailable");
}

void operationFinish(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* p = authorised(app, req, w);
  if (!p) return;
  std::string operation_id, ceremony_token, credential;
  {
    auto v = readJSON(req);
    auto f = v ? json::Fields::of(*v) : Result<json::Fields>(fail(v.error()));
    if (!f || !f->text("operation_id", operation_id) || !read_assertion(*f, ceremony_token, credential) ||
        !f->finish())
      return writeError(w, 400, "invalid operation approval");
  }
  // Approving what nothing here can run would leave the host unchanged and the operation
  // executing until recovery gives up on it.
  if (!app.Operations || !app.Tasks) return writeError(w, 409, kOperationFailed);
  auto op = app.Operations->Approve(req.stop, p->User.ID, operation_id, ceremony_token, credential);
  if (!op) return writeRefusal(req, w, 409, kOperationFailed, op.error());

  // Only shutdown stops the task: the execution's own deadline ends the host change, and the
  // outcome is recorded after it.
  const operations::Coordinator* coordinator = app.Operations;
  const auto deadline = sshclient::deadline_in(operations::kExecutionDeadline);
  auto started = app.Tasks->Start(op->ID, TaskGroup::kNoDeadline, [coordinator, deadline, id = op->ID](std::stop_token stop) {
    if (!SleepFor(stop, kExecutionDelay)) return;  // shutting down: recovery decides
    auto done = coordinator->Execute(stop, id, deadline);
    if (!done) errorlog::Report("operation " + id + " ended with an error", done.error());
  });
  if (!started) {
    // Approved but not running (the console is shutting down): the operation stays executing
    // and the recovery pass settles it from what the host shows.
    reportError(req, "approved operation could not start", started.error());
    return writeError(w, 503, "operation execution is unavailable");
  }
  writeJSON(w, 202, bj::object{{"accepted", true}, {"operation_id", op->ID}, {"status", op->Status}});
  (void)w.flush();
}

void operationStatus(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* p = PrincipalOf(req);
  if (!p || !app.Operations) return writeError(w, 404, kNotFound);
  auto op = app.Operations->OperationFor(p->User.ID, req.path_value("operation"));
  if (!op) {
    if (op.error().is(ErrorKind::not_found)) return writeError(w, 404, kNotFound);
    reportError(req, "operation status lookup failed", op.error());
    return writeError(w, 503, "operation status unavailable");
  }
  writeJSON(w, 200,
            bj::object{{"failure", op->Failure},
                       {"operation_id", op->ID},
                       {"status", op->Status},
                       {"updated_at", timefmt::rfc3339(op->UpdatedAt)}});
}

void targetPolicyBegin(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* p = authorised(app, req, w);
  if (!p) return;
  PolicyRequest r;
  if (!readJSONTexts(req, {{"target_id", &r.TargetID}, {"activation_policy", &r.ActivationPolicy}}))
    return writeError(w, 400, "invalid target policy request");
  auto binding = policy_binding(InventoryOf(app, req), p->User.ID, r);
  if (!binding) return writeError(w, 400, binding.error().message);
  auto ceremony = beginApproval(app, p->User.ID, *binding);
  if (!ceremony) return writeError(w, 409, "target policy approval is unavailable");
  writeJSON(w, 200, bj::object{{"ceremony", std::move(*ceremony)}, {"request", r.json()}});
}

void targetPolicyFinish(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* p = authorised(app, req, w);
  if (!p) return;
  PolicyRequest r;
  std::string ceremony_token, credential;
  {
    auto v = readJSON(req);
    auto f = v ? json::Fields::of(*v) : Result<json::Fields>(fail(v.error()));
    const bj::object* request = nullptr;
    if (!f || !f->object("request", request) || !request || !read_assertion(*f, ceremony_token, credential) ||
        !f->finish())
      return writeError(w, 400, "invalid target policy approval");
    json::Fields inner(*request, "request");
    if (!inner.text("target_id", r.TargetID) || !inner.text("activation_policy", r.ActivationPolicy) ||
        !inner.finish())
      return writeError(w, 400, "invalid target policy approval");
  }
  auto binding = policy_binding(InventoryOf(app, req), p->User.ID, r);
  if (!binding) return writeError(w, 400, "target policy request changed");
  auto approved = approvedBy(app, p->User.ID, ceremony_token, *binding, credential);
  if (!approved) return writeError(w, 401, "target policy approval failed");

  const Time now = system_now();
  auto audit_id = randomID(18);
  if (!audit_id) {
    reportError(req, "target policy audit identifier unavailable", audit_id.error());
    return writeError(w, 500, "target policy could not be recorded");
  }
  store::TargetPolicy policy{r.TargetID, r.ActivationPolicy, p->User.ID, now};
  store::Audit audit{*audit_id,
                     p->User.ID,
                     "target.activation_policy",
                     "target",
                     r.TargetID,
                     "Activation policy changed to " + r.ActivationPolicy + " after fresh passkey approval.",
                     now,
                     operations::EvidenceOf(*approved, "policy", r.TargetID)};
  if (auto st = app.Store->SetTargetPolicy(policy, audit); !st) {
    reportError(req, "target policy could not be changed", st.error());
    return writeError(w, 409, "target policy could not be changed");
  }
  writeJSON(w, 200, bj::object{{"updated", true}});
}

}  // namespace vost::server
