// Running an approved operation on its host and recording the outcome.
#include "operations/coordinator.hpp"
#include "operations/internal.hpp"
#include "operations/state.hpp"
#include "store/store.hpp"

namespace vost::operations {

using namespace detail;

namespace {

struct Outcome {
  std::string Status;  // "succeeded" or "failed"
  std::string Failure;
  std::string Summary;
  std::string Restoration;
  std::optional<Error> Result;
};

}  // namespace

Status Coordinator::Execute(std::stop_token stop, std::string_view operation_id,
                            sshclient::Deadline deadline) const {
  Time start = now();
  if (deadline == sshclient::Deadline{}) deadline = sshclient::deadline_in(kExecutionDeadline);
  ChangeStop change_stop(stop, deadline);
  const std::stop_token change = change_stop.token();
  auto claim = owned_->ForExecution(std::string(operation_id), change);
  if (!claim) return fail(claim.error());

  auto op = Store->Operation(operation_id);
  if (!op && !op.error().is(ErrorKind::not_found)) return fail(op.error());
  if (!op || op->Status != "executing") return refuse("approved operation is unavailable", ErrorKind::not_found);
  auto payload = approval::Decode(op->Payload);
  if (!payload || !Belongs(*payload, *op)) return refuse("stored operation is invalid", ErrorKind::other);
  std::string correlation_id = correlation(*op);
  // Held to the end: a reload meanwhile does not change the host this execution works on.
  const inventory::Snapshot inv = inventory();
  auto placed = Place(*inv, op->TargetID, op->Host, op->Service, op->Environment);
  if (!placed) return refuse("approved operation target changed");
  const inventory::Host& host = *placed->Host;

  // The approval covers the change from the host state it froze. Another approved change of
  // the target may have run, or be running, since: wait for it to end, then change nothing
  // unless the host still shows that state. Still waiting at the deadline, it fails untouched.
  auto target_claim = owned_->ForTarget(op->TargetID, change, deadline);
  if (!target_claim && target_claim.error().is(ErrorKind::cancelled)) return fail(target_claim.error());
  Status changed;
  if (!target_claim) {
    changed = fail(target_claim.error());
  } else if (auto before = Hosts->Observe(change, host, op->TargetID); !before) {
    changed = fail(before.error());
  } else if (!ShowsApprovedFrom(*before, *payload)) {
    changed = refuse("managed host changed after approval");
  } else if (op->Action == "activate") {
    auto candidate = Store->CandidateByTarget(op->TargetID, op->Digest, op->ConfigurationDigest);
    if (!candidate) changed = fail(candidate.error());
    else if (candidate->ConfigurationDigest != op->ConfigurationDigest)
      changed = refuse("candidate configuration binding changed");
    else if (auto r = Hosts->Activate(change, deadline, host, op->TargetID, op->Service, candidate->ArtifactPath, op->Digest,
                                      op->ConfigurationDigest, candidate->ApproveForwardOnly);
             !r)
      changed = fail(r.error());
  } else if (auto r = Hosts->Rollback(change, deadline, host, op->TargetID); !r) {
    changed = fail(r.error());
  }

  // Past the deadline these observations still run (each has its own time-out): they decide
  // what is recorded.
  Outcome out;
  if (!changed) {
    auto seen = Hosts->Observe(change, host, op->TargetID);
    bool still_previous = seen && host::RequireSettled(*seen) && seen->ActiveRelease == payload->ActiveRelease;
    out = Outcome{"failed", BoundedFailure(changed.error().message), std::string(kHostOperationFailed),
                  still_previous ? "confirmed_previous_active" : "unconfirmed", changed.error()};
  } else {
    auto seen = Hosts->Observe(change, host, op->TargetID);
    bool reconciled = seen && host::RequireSettled(*seen) && seen->ActiveConfigurationDigest == op->ConfigurationDigest;
    if (reconciled && op->Action == "rollback") {
      reconciled = seen->ActiveRelease == payload->PreviousRelease;
    } else if (reconciled) {
      auto digest = ReleaseDigest(seen->ActiveRelease);
      reconciled = digest && *digest == op->Digest;
    }
    if (reconciled) out = Outcome{"succeeded", "", std::string(kCompleted), "not_required", std::nullopt};
    else
      out = Outcome{"failed", std::string(kReconciliationFailed), std::string(kNotReconciled), "not_required",
                    Error{std::string(kReconciliationFailed), ErrorKind::conflict}};
  }

  // Cancelled part-way, the host may have changed without this call seeing it: the
  // operation stays executing and recovery decides from what the host shows. A stop at the
  // deadline found the change already ended by it: that outcome is recorded.
  if (change_stop.stopped()) {
    std::string m = "operation execution was cancelled; recovery finishes it";
    if (out.Result) m += ": " + out.Result->message;
    return fail(std::move(m), ErrorKind::cancelled);
  }

  Time finished = now();
  auto a = audit(*op, "operation." + out.Status, out.Summary, finished);
  Status recorded = a ? Store->FinishOperation(op->ID, out.Status, out.Failure, finished, *a) : Status(fail(a.error()));
  if (!recorded) return fail(out.Result ? Join(*out.Result, recorded.error()) : recorded.error());

  Time at = now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  emit(eventstream::kDeploymentSchema, "deployment-" + op->ID, correlation_id, at,
       eventstream::Deployment{op->ID, op->TargetID, op->Service, op->Action, op->Digest, op->ConfigurationDigest,
                               payload->ActiveRelease, out.Status, out.Restoration, elapsed > 0 ? elapsed : 0});
  emit(eventstream::kAuditSchema, "audit-" + op->ID + "-" + out.Status, correlation_id, at,
       eventstream::Audit{op->OperatorID, "operation." + out.Status, "operation", op->ID, out.Status});
  if (auto seen = Hosts->Observe(stop, host, op->TargetID)) {
    emit(eventstream::kReconciliationSchema, "reconcile-" + op->ID, correlation_id, now(),
         eventstream::Reconciliation{op->TargetID, seen->ActiveRelease, seen->PreviousRelease, seen->Disposition,
                                     host::RequireSettled(*seen) ? "settled" : "unsettled"});
  }
  if (out.Result) return fail(*out.Result);
  return {};
}

}  // namespace vost::operations
