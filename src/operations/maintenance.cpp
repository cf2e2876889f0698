// The maintenance passes: expiring unapproved operations and recovering executing ones.
#include "operations/coordinator.hpp"
#include "operations/internal.hpp"
#include "operations/state.hpp"
#include "platform/errorlog.hpp"
#include "store/store.hpp"

namespace vost::operations {

using namespace detail;

namespace {

// The inventory target of an executing operation. Rows recorded before targets were stored
// carry no target ID: the one target with their host and service is theirs.
Result<const inventory::Target*> target_of(const inventory::Inventory& inventory, const store::Operation& op) {
  if (!op.TargetID.empty()) {
    const auto* t = inventory.FindTarget(op.TargetID);
    if (!t || t->host_id != op.Host || t->service != op.Service ||
        (!op.Environment.empty() && t->environment != op.Environment))
      return refuse("operation target is unavailable");
    return t;
  }
  const inventory::Target* found = nullptr;
  for (const auto& t : inventory.targets) {
    if (t.host_id != op.Host || t.service != op.Service) continue;
    if (found) return refuse("legacy operation target is ambiguous");
    found = &t;
  }
  if (!found) return refuse("legacy operation target is unavailable");
  return found;
}

// The host moved exactly as the approval asked.
bool moved_as_approved(const store::Operation& op, const approval::Payload& p, const host::Snapshot& s) {
  if (op.Action == "activate") return s.PreviousRelease == p.ActiveRelease;
  return s.ActiveRelease == p.PreviousRelease && s.PreviousRelease == p.ActiveRelease;
}

// The configuration digest the operation installs: its own, or for rows recorded before it was
// stored, the one the host shows.
const std::string& expected_configuration(const store::Operation& op, const host::Snapshot& seen) {
  return op.ConfigurationDigest.empty() ? seen.ActiveConfigurationDigest : op.ConfigurationDigest;
}

// The settled host shows the approved change made.
bool shows_approved(const store::Operation& op, const approval::Payload& p, const host::Snapshot& seen) {
  const std::string& expected = expected_configuration(op, seen);
  auto digest = ReleaseDigest(seen.ActiveRelease);
  return host::RequireSettled(seen).has_value() && !expected.empty() && expected == seen.ActiveConfigurationDigest &&
         digest && *digest == op.Digest && moved_as_approved(op, p, seen);
}

// Text a person gives for closing an operation.
bool valid_reason(std::string_view reason) {
  if (reason.empty() || reason.size() > 512) return false;
  for (char c : reason)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return true;
}

constexpr std::string_view kResolved = "A stuck deployment operation was closed as failed by a root-local operator.";

}  // namespace

Status Coordinator::InvalidateExpiredPending(std::stop_token stop) const {
  Time at = now();
  auto expired = Store->ExpiredPendingOperations(at, kPassLimit);
  if (!expired) return fail(expired.error());
  std::optional<Error> errors;
  for (const auto& op : *expired) {
    if (stop.stop_requested()) break;
    auto a = audit(op, "operation.invalidated", kWindowExpired, at);
    Status s = a ? Store->InvalidateOperation(op.ID, "passkey approval window expired", at, *a)
                 : Status(fail(a.error()));
    if (!s) errors = errors ? Join(*errors, s.error()) : s.error();
  }
  if (errors) return fail(*errors);
  return {};
}

Status Coordinator::RecoverExecuting(std::stop_token stop) const {
  // Rows that stay executing keep their place at the front of the list; each pass continues
  // after the last row the previous one examined, so every row is reached in turn.
  auto cursor = owned_->cursor();
  auto rows = Store->ExecutingOperationsAfter(cursor.UpdatedAt, cursor.ID, kPassLimit);
  if (!rows) return fail(rows.error());
  if (rows->size() < static_cast<std::size_t>(kPassLimit)) owned_->set_cursor({});
  else owned_->set_cursor({rows->back().UpdatedAt, rows->back().ID});

  // One observation per target serves all its rows in this pass.
  Observations seen;
  const Time at = now();
  for (const auto& op : *rows) {
    if (stop.stop_requested()) break;
    // A row no execution can still be running has stayed as it is for long: it costs an
    // observation only now and then.
    if (!owned_->RecoveryDue(op.ID, op.UpdatedAt, at, kAbandonedAfter, kRecoveryBackoff)) continue;
    // An execution in this process owns the operation: its own finish records the outcome.
    auto claim = owned_->ForRecovery(op.ID);
    if (!claim) continue;
    if (auto s = recover(stop, op, seen); !s) errorlog::Report("operation recovery not recorded", s.error());
  }
  return {};
}

// Skips silently unless the host shows the outcome: the approved state (succeeded), or,
// long after any execution could still run, exactly the state approved from (failed).
Status Coordinator::recover(std::stop_token stop, const store::Operation& op, Observations& observed) const {
  auto payload = StoredPayload(op);
  if (!payload) return {};
  const inventory::Snapshot inv = inventory();
  auto target = target_of(*inv, op);
  if (!target) return {};
  const auto* host = inv->FindHost((*target)->host_id);
  if (!host) return {};
  auto it = observed.find((*target)->id);
  if (it == observed.end()) it = observed.emplace((*target)->id, Hosts->Observe(stop, *host, (*target)->id)).first;
  const auto& seen = it->second;
  if (!seen || !host::RequireSettled(*seen)) return {};

  Time at = now();
  if (shows_approved(op, *payload, *seen)) {
    const std::string& expected = expected_configuration(op, *seen);
    if (auto s = Store->BindExecutingOperation(op.ID, (*target)->id, (*target)->environment, expected, at); !s)
      return s;
    auto a = audit(op, "operation.succeeded", kReconciledAfterRestart, at);
    if (!a) return fail(a.error());
    return Store->FinishOperation(op.ID, "succeeded", "", at, *a);
  }

  // Nothing changed on the host, and no execution can still be running (every execution
  // gives up long before this), so the change never happened: record that rather than
  // leave the operation executing for ever.
  if (at - op.UpdatedAt >= kAbandonedAfter && Belongs(*payload, op) && ShowsApprovedFrom(*seen, *payload)) {
    auto a = audit(op, "operation.failed", kAbandoned, at);
    if (!a) return fail(a.error());
    return Store->FinishOperation(op.ID, "failed", std::string(kAbandonedFailure), at, *a);
  }
  return {};
}

Result<Coordinator::Resolution> Coordinator::ResolveFailed(std::stop_token stop, std::string_view operation_id,
                                                           std::string_view reason, std::string_view actor) const {
  if (!valid_reason(reason))
    return refuse("resolution reason must be 1 to 512 bytes without control characters", ErrorKind::invalid);
  auto op = Store->Operation(operation_id);
  if (!op && !op.error().is(ErrorKind::not_found)) return fail(op.error());
  if (!op) return refuse("operation is unavailable", ErrorKind::not_found);
  if (op->Status != "executing") return refuse("operation is not executing");
  if (now() - op->UpdatedAt < kAbandonedAfter)
    return refuse("operation changed less than 20 minutes ago; an execution may still be running");
  // In this process, nothing else decides on it meanwhile; elsewhere the store's conditional
  // transition does.
  auto claim = owned_->ForRecovery(op->ID);
  if (!claim) return refuse("operation is being recovered");

  Resolution r;
  auto payload = StoredPayload(*op);
  const inventory::Snapshot inv = inventory();
  auto target = target_of(*inv, *op);
  const auto* host = target ? inv->FindHost((*target)->host_id) : nullptr;
  if (!target) r.ObservationError = target.error().message;
  else if (!host) r.ObservationError = "operation host is unavailable";
  else if (auto seen = Hosts->Observe(stop, *host, (*target)->id); !seen) r.ObservationError = seen.error().message;
  else r.Seen = std::move(*seen);
  // Without its payload, a host running exactly the operation's artifact and configuration
  // counts as changed: nothing is closed as failed that may have succeeded.
  auto runs_operation = [&](const host::Snapshot& seen) {
    auto digest = ReleaseDigest(seen.ActiveRelease);
    return digest && *digest == op->Digest && seen.ActiveConfigurationDigest == op->ConfigurationDigest;
  };
  if (r.Seen && (payload ? shows_approved(*op, *payload, *r.Seen) : runs_operation(*r.Seen)))
    return refuse("managed host shows the approved change; the recovery pass records it as succeeded");

  Time at = now();
  auto id = token(18);
  if (!id) return fail(id.error());
  store::Audit a{std::move(*id), std::string(actor), "operation.resolve", "operation", op->ID, std::string(kResolved), at};
  if (auto s = Store->FinishOperation(op->ID, "failed", std::string(reason), at, a); !s) return fail(s.error());

  const bool previous_active = payload && r.Seen && host::RequireSettled(*r.Seen) &&
                               r.Seen->ActiveRelease == payload->ActiveRelease;
  const std::string correlation_id = correlation(*op);
  emit(eventstream::kDeploymentSchema, "deployment-" + op->ID, correlation_id, at,
       eventstream::Deployment{op->ID, op->TargetID, op->Service, op->Action, op->Digest, op->ConfigurationDigest,
                               payload ? payload->ActiveRelease : "", "failed",
                               previous_active ? "confirmed_previous_active" : "unconfirmed", 0});
  emit(eventstream::kAuditSchema, "audit-" + op->ID + "-resolved", correlation_id, at,
       eventstream::Audit{std::string(actor), "operation.resolve", "operation", op->ID, "failed"});
  op->Status = "failed";
  op->Failure = std::string(reason);
  op->UpdatedAt = at;
  r.Operation = std::move(*op);
  return r;
}

}  // namespace vost::operations
