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

  for (const auto& op : *rows) {
    if (stop.stop_requested()) break;
    // An execution in this process owns the operation: its own finish records the outcome.
    auto claim = owned_->ForRecovery(op.ID);
    if (!claim) continue;
    if (auto s = recover(stop, op); !s) errorlog::Report("operation recovery not recorded", s.error());
  }
  return {};
}

// Skips silently unless the host shows the outcome: the approved state (succeeded), or,
// long after any execution could still run, exactly the state approved from (failed).
Status Coordinator::recover(std::stop_token stop, const store::Operation& op) const {
  auto payload = StoredPayload(op);
  if (!payload) return {};
  const inventory::Snapshot inv = inventory();
  auto target = target_of(*inv, op);
  if (!target) return {};
  const auto* host = inv->FindHost((*target)->host_id);
  if (!host) return {};
  auto seen = Hosts->Observe(stop, *host, (*target)->id);
  if (!seen || !host::RequireSettled(*seen)) return {};

  Time at = now();
  const std::string& expected = op.ConfigurationDigest.empty() ? seen->ActiveConfigurationDigest : op.ConfigurationDigest;
  auto digest = ReleaseDigest(seen->ActiveRelease);
  bool approved = !expected.empty() && expected == seen->ActiveConfigurationDigest && digest && *digest == op.Digest &&
                  moved_as_approved(op, *payload, *seen);
  if (approved) {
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

}  // namespace vost::operations
