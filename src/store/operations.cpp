// Release operations and their state machine:
//   pending -> executing -> succeeded | failed | invalidated;  pending -> invalidated.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// The column order fixes the indexes used by read. The trailing space lets a WHERE clause be
// appended directly.
constexpr std::string_view kColumns =
    "SELECT id, operator_id, action, target_id, environment, host, service, digest, configuration_digest, status, "
    "failure, payload_json, created_at, expires_at, updated_at FROM vc_operations ";

// Reads by position, matching kColumns from 0 to 14. The payload is read as a blob, as
// CreateOperation stores it.
store::Operation read(const sqlite::Row& r) {
  return store::Operation{r.text(0),  r.text(1),  r.text(2),  r.text(3),
                          r.text(4),  r.text(5),  r.text(6),  r.text(7),
                          r.text(8),  r.text(9),  r.text(10), r.blob(11),
                          time_of(r.integer(12)), time_of(r.integer(13)), time_of(r.integer(14))};
}

// Accepts only new operations. The status must be "pending", and the expiry must be strictly after
// creation in whole seconds. A CreatedAt of 100 with an ExpiresAt of 100 is refused. The digest is
// required; the configuration digest may be empty.
bool valid(const store::Operation& o) {
  return bytes(o.ID, 1, 128) && bytes(o.OperatorID, 1, 128) && (o.Action == "activate" || o.Action == "rollback") &&
         bytes(o.TargetID, 1, 64) && bytes(o.Environment, 1, 32) && bytes(o.Host, 1, 64) && bytes(o.Service, 1, 64) &&
         is_digest(o.Digest) && empty_or_digest(o.ConfigurationDigest) && o.Status == "pending" &&
         o.Failure.size() <= 512 && valid_json(o.Payload, 65536) && is_set(o.CreatedAt) &&
         later(o.ExpiresAt, o.CreatedAt) && is_set(o.UpdatedAt);
}

// Returns the first row that the clause selects, or not_found. Any ORDER BY or LIMIT in the clause
// decides which row comes first.
Result<store::Operation> one(sqlite::Connection& c, std::string_view where, sqlite::Params params) {
  store::Operation out;
  auto found = c.first(std::string(kColumns) + std::string(where), params, [&](const sqlite::Row& r) { out = read(r); });
  if (!found) return fail(found.error());
  if (!*found) return not_found("operation");
  return out;
}

Result<std::vector<store::Operation>> many(sqlite::Connection& c, std::string_view where, sqlite::Params params) {
  return all(c, std::string(kColumns) + std::string(where), params, read);
}

}  // namespace

// Status and failure are written as the SQL literals 'pending' and '', so the record's own Failure
// is checked for size but never stored.
Status Store::CreateOperation(const store::Operation& op, const Audit& audit) {
  if (!valid(op) || !valid_audit(audit)) return invalid("invalid operation");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&]() -> Status {
    auto r = c.run(
        "INSERT INTO vc_operations (id, operator_id, action, target_id, environment, host, service, digest, "
        "configuration_digest, status, failure, payload_json, created_at, expires_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', '', ?, ?, ?, ?)",
        {op.ID, op.OperatorID, op.Action, op.TargetID, op.Environment, op.Host, op.Service, op.Digest,
         op.ConfigurationDigest, sqlite::Blob{op.Payload}, secs(op.CreatedAt), secs(op.ExpiresAt),
         secs(op.UpdatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

// The ID is not checked for size; an unknown ID gives not_found.
Result<store::Operation> Store::Operation(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return one(**lease, "WHERE id = ?", {id});
}

// Newest change first, with id descending breaking ties within the same second; the limit runs
// from 1 to 100.
Result<std::vector<store::Operation>> Store::OperationsByTarget(std::string_view target_id, int limit) {
  if (!bytes(target_id, 1, 64) || !valid_limit(limit, 100)) return invalid("invalid target operation query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return many(**lease, "WHERE target_id = ? ORDER BY updated_at DESC, id DESC LIMIT ?", {target_id, limit});
}

// Rollback operations and every other status are ignored. If no activation has succeeded, the
// result is not_found.
Result<store::Operation> Store::LatestSucceededActivation(std::string_view target_id) {
  if (!bytes(target_id, 1, 64)) return invalid("invalid target operation query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return one(**lease,
             "WHERE target_id = ? AND status = 'succeeded' AND action = 'activate' "
             "ORDER BY updated_at DESC, id DESC LIMIT 1",
             {target_id});
}

// An expiry equal to now counts as expired here, while StartOperation requires expires_at > now.
// In any one second, an operation is either startable or listed here, never both.
Result<std::vector<store::Operation>> Store::ExpiredPendingOperations(Time now, int limit) {
  if (!is_set(now) || !valid_limit(limit, 100)) return invalid("invalid pending operation query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return many(**lease, "WHERE status = 'pending' AND expires_at <= ? ORDER BY expires_at ASC, id ASC LIMIT ?",
              {secs(now), limit});
}

// Returns only the first page, oldest change first. Passes that must reach every row page with
// ExecutingOperationsAfter.
Result<std::vector<store::Operation>> Store::ExecutingOperations(int limit) {
  if (!valid_limit(limit, 100)) return invalid("invalid executing operation query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return many(**lease, "WHERE status = 'executing' ORDER BY updated_at ASC, id ASC LIMIT ?", {limit});
}

// Moves pending to executing, and the audit row commits with it. The operation is then read back
// as it now stands.
Result<store::Operation> Store::StartOperation(std::string_view id, std::string_view operator_id, Time now,
                                               const Audit& audit) {
  if (!valid_audit(audit)) return invalid("invalid audit");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // All four conditions sit in one guarded update. A wrong operator, a used operation or a closed
  // window each change no row, giving the same stale refusal.
  auto s = write_with_audit(c, audit, [&] {
    // Only the operator who asked, only while pending, only before the approval window closes.
    return exactly_one(c.run("UPDATE vc_operations SET status = 'executing', updated_at = ? "
                             "WHERE id = ? AND operator_id = ? AND status = 'pending' AND expires_at > ?",
                             {secs(now), id, operator_id, secs(now)}),
                       "operation is stale or already consumed");
  });
  if (!s) return fail(s.error());
  // The read happens after the commit, outside the transaction.
  return one(c, "WHERE id = ?", {id});
}

// Ends an executing operation. Only the three final statuses are accepted, and the failure text is
// at most 512 bytes.
Status Store::FinishOperation(std::string_view id, std::string_view status, std::string_view failure, Time now,
                              const Audit& audit) {
  if ((status != "succeeded" && status != "failed" && status != "invalidated") || failure.size() > 512 ||
      !valid_audit(audit))
    return invalid("invalid operation result");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // The executing guard makes a second finish, or finishing a pending operation, change no row.
  // That gives a stale refusal.
  return write_with_audit(c, audit, [&] {
    return exactly_one(c.run("UPDATE vc_operations SET status = ?, failure = ?, updated_at = ? "
                             "WHERE id = ? AND status = 'executing'",
                             {status, failure, secs(now), id}),
                       "operation transition rejected");
  });
}

// Only pending operations are invalidated here. An executing one reaches "invalidated" through
// FinishOperation.
Status Store::InvalidateOperation(std::string_view id, std::string_view failure, Time now, const Audit& audit) {
  if (failure.size() > 512 || !valid_audit(audit)) return invalid("invalid operation invalidation");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&] {
    return exactly_one(c.run("UPDATE vc_operations SET status = 'invalidated', failure = ?, updated_at = ? "
                             "WHERE id = ? AND status = 'pending'",
                             {failure, secs(now), id}),
                       "operation invalidation rejected");
  });
}

// Each column is written only if it is empty or already holds the same value. Stored target "a"
// bound to "b" changes no row and is refused; an empty target becomes "b". Binding the same values
// again still changes the row, because updated_at moves, so a repeat succeeds.
Status Store::BindExecutingOperation(std::string_view id, std::string_view target_id, std::string_view environment,
                                     std::string_view configuration_digest, Time now) {
  if (!bytes(id, 1, 64) || !bytes(target_id, 1, 64) || !bytes(environment, 1, 32) ||
      !is_digest(configuration_digest) || !is_set(now))
    return invalid("invalid executing operation binding");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Completes columns still empty from before they existed; never changes a value already set.
  return exactly_one(
      (*lease)->run("UPDATE vc_operations SET target_id = ?, environment = ?, configuration_digest = ?, updated_at = ? "
                    "WHERE id = ? AND status = 'executing' AND (target_id = '' OR target_id = ?) "
                    "AND (environment = '' OR environment = ?) "
                    "AND (configuration_digest = '' OR configuration_digest = ?)",
                    {target_id, environment, configuration_digest, secs(now), id, target_id, environment,
                     configuration_digest}),
      "executing operation binding rejected");
}

// Paging through executing operations, for passes that must reach every row however many
// of them stay executing.
Result<std::vector<store::Operation>> Store::ExecutingOperationsAfter(Time updated_at, std::string_view id,
                                                                      int limit) {
  // Returns rows strictly after the given (updated_at, id) pair, in the query's order. Passing a
  // page's last row gives the next page without repeats, even when many rows share one second. The
  // id may be empty.
  if (!valid_limit(limit, 100) || id.size() > 128) return invalid("invalid executing operation query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return many(**lease,
              "WHERE status = 'executing' AND (updated_at > ? OR (updated_at = ? AND id > ?)) "
              "ORDER BY updated_at ASC, id ASC LIMIT ?",
              {secs(updated_at), secs(updated_at), id, limit});
}

}  // namespace vost::store
