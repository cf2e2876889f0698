// Worker enrollments and workers.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// The column order is the index order read_worker relies on: labels at 3 and the two nullable
// times at 5 and 6. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kWorkerColumns =
    "SELECT id, name, status, labels_json, created_at, last_seen_at, revoked_at FROM vc_workers ";

// Fails the whole row if labels_json is not a JSON array of strings. last_seen_at and revoked_at
// are read as optional because both columns stay NULL until the worker is seen or revoked.
Result<Worker> read_worker(const sqlite::Row& r) {
  auto labels = decode_strings(r.blob(3));
  if (!labels) return refuse("corrupt worker labels");
  return Worker{r.text(0),
                r.text(1),
                r.text(2),
                std::move(*labels),
                time_of(r.integer(4)),
                time_of(r.optional_integer(5)),
                time_of(r.optional_integer(6))};
}

// Only a pending enrollment can be saved, and its expiry is checked against its own creation time.
// Labels must already be sorted and unique, because valid_labels checks order and does not sort.
bool valid(const store::WorkerEnrollment& e) {
  return bytes(e.ID, 1, 64) && bytes(e.Name, 1, 64) && e.Status == "pending" && valid_labels(e.Labels) &&
         is_set(e.CreatedAt) && later(e.ExpiresAt, e.CreatedAt);
}

}  // namespace

namespace detail {

// Accepts revoked as well as active. ConsumeWorkerEnrollment adds its own check that the status is
// active.
bool valid_worker(const Worker& w) {
  return bytes(w.ID, 1, 64) && bytes(w.Name, 1, 64) && (w.Status == "active" || w.Status == "revoked") &&
         valid_labels(w.Labels) && is_set(w.CreatedAt);
}

}  // namespace detail

Status Store::SaveWorkerEnrollment(const store::WorkerEnrollment& e, std::string_view token_digest,
                                   const Audit& audit) {
  // Every check runs before a connection is leased, so input that fails them never touches the
  // database.
  if (!valid(e) || !is_secret_digest(token_digest) || !valid_audit(audit)) return invalid("invalid worker enrollment");
  std::string labels = encode_strings(e.Labels);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&]() -> Status {
    // Worker names are unique for good, so an enrollment whose name some worker (active or
    // revoked) or another live enrollment holds could never register.
    auto taken = c.first(
        "SELECT 1 FROM vc_workers WHERE name = ? UNION ALL "
        "SELECT 1 FROM vc_worker_enrollments WHERE name = ? AND status = 'pending' AND expires_at > ?",
        {e.Name, e.Name, secs(e.CreatedAt)}, [](const sqlite::Row&) {});
    // taken says only whether any row matched; the callback ignores the row itself.
    if (!taken) return fail(taken.error());
    // Consumed enrollments are not searched, but consuming one inserts a worker with the same
    // name, so the vc_workers half of the query covers them. The time used is e.CreatedAt, so an
    // enrollment with expires_at 100 no longer blocks a new one created at 100.
    if (*taken) return refuse("worker name is already in use", ErrorKind::conflict);
    auto r = c.run(
        "INSERT INTO vc_worker_enrollments (id, token_digest, name, labels_json, status, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, 'pending', ?, ?)",
        {e.ID, sqlite::Blob{token_digest}, e.Name, sqlite::Blob{labels}, secs(e.CreatedAt), secs(e.ExpiresAt)});
    // A repeated id or token digest breaks the primary key or a UNIQUE constraint and arrives here
    // as an error.
    if (!r) return fail(r.error());
    return {};
  });
}

Result<store::WorkerEnrollment> Store::WorkerEnrollment(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Stays not_found unless the callback runs. The lookup has no status filter, so consumed
  // enrollments are returned too.
  Result<store::WorkerEnrollment> out = not_found("worker enrollment");
  auto found = (*lease)->first(
      "SELECT id, name, status, labels_json, created_at, expires_at, consumed_at FROM vc_worker_enrollments "
      "WHERE id = ?",
      {id}, [&](const sqlite::Row& r) {
        auto labels = decode_strings(r.blob(3));
        if (!labels) {
          out = refuse("corrupt worker enrollment");
          return;
        }
        out = store::WorkerEnrollment{r.text(0),
                                      r.text(1),
                                      r.text(2),
                                      std::move(*labels),
                                      time_of(r.integer(4)),
                                      time_of(r.integer(5)),
                                      time_of(r.optional_integer(6))};
      });
  if (!found) return fail(found.error());
  return out;
}

Status Store::ConsumeWorkerEnrollment(std::string_view enrollment_id, std::string_view token_digest,
                                      const Worker& worker, std::string_view credential_digest, Time registered_at,
                                      const Audit& audit) {
  // worker.CreatedAt is checked and later stored. registered_at only decides expiry and sets
  // consumed_at.
  if (!bytes(enrollment_id, 1, 64) || !is_secret_digest(token_digest) || !valid_worker(worker) ||
      worker.Status != "active" || !is_secret_digest(credential_digest) || !is_set(registered_at) ||
      !valid_audit(audit))
    return invalid("invalid worker registration");
  std::string labels_json = encode_strings(worker.Labels);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  const std::int64_t at = secs(registered_at);
  return write_with_audit(c, audit, [&]() -> Status {
    constexpr std::string_view stale = "worker enrollment is stale, expired, or consumed";
    std::string name;
    std::optional<Labels> labels;
    // Matches only a pending enrollment with this token digest whose expires_at is later than the
    // registration time. An enrollment expiring at 200 and registered at 200 counts as expired. A
    // wrong token gets the same stale refusal as an expired or consumed enrollment.
    auto found = c.first(
        "SELECT name, labels_json FROM vc_worker_enrollments "
        "WHERE id = ? AND token_digest = ? AND status = 'pending' AND expires_at > ?",
        {enrollment_id, sqlite::Blob{token_digest}, at}, [&](const sqlite::Row& r) {
          name = r.text(0);
          labels = decode_strings(r.blob(1));
        });
    if (!found) return fail(found.error());
    if (!*found) return refuse(stale, ErrorKind::stale);
    // The labels are compared below as whole vectors, order included. The stored labels passed
    // valid_labels when the enrollment was saved, and the worker's passed valid_worker, so equal
    // sets compare equal.
    if (!labels) return refuse("corrupt worker enrollment");
    // The worker must be exactly what the operator enrolled.
    if (worker.Name != name || worker.Labels != *labels) return refuse("worker enrollment identity changed", ErrorKind::invalid);
    // The update repeats the select's conditions, so it changes only a row that is still pending
    // and unexpired. exactly_one turns any other row count into the same stale refusal.
    if (auto s = exactly_one(c.run("UPDATE vc_worker_enrollments SET status = 'consumed', consumed_at = ? "
                                   "WHERE id = ? AND token_digest = ? AND status = 'pending' AND expires_at > ?",
                                   {at, enrollment_id, sqlite::Blob{token_digest}, at}),
                             stale);
        !s)
      return s;
    // The worker row takes worker.CreatedAt, not registered_at. A name that another worker already
    // holds breaks the UNIQUE name constraint and fails here.
    auto r = c.run(
        "INSERT INTO vc_workers (id, name, credential_digest, labels_json, status, created_at) "
        "VALUES (?, ?, ?, ?, 'active', ?)",
        {worker.ID, worker.Name, sqlite::Blob{credential_digest}, sqlite::Blob{labels_json}, secs(worker.CreatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<Worker> Store::WorkerByCredentialDigest(std::string_view credential_digest, Time now) {
  if (!is_secret_digest(credential_digest) || !is_set(now)) return invalid("invalid worker credential");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  Result<Worker> out = not_found("worker");
  // Only an active worker matches, so a revoked credential gives not_found.
  auto found = c.first(std::string(kWorkerColumns) + "WHERE credential_digest = ? AND status = 'active'",
                       {sqlite::Blob{credential_digest}}, [&](const sqlite::Row& r) { out = read_worker(r); });
  if (!found) return fail(found.error());
  // Returns not_found or a corrupt-labels error before last_seen_at is written.
  if (!out) return out;
  // Last seen is bookkeeping outside any transaction; the worker is returned as read.
  auto seen = c.run("UPDATE vc_workers SET last_seen_at = ? WHERE id = ? AND status = 'active'", {secs(now), out->ID});
  if (!seen) return fail(seen.error());
  return out;
}

Result<std::vector<Worker>> Store::Workers(int limit) {
  // limit is checked by valid_limit, with 200 as its bound, before any query runs.
  if (!valid_limit(limit, 200)) return invalid("invalid worker query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<Worker> out;
  auto s = (*lease)->each(std::string(kWorkerColumns) + "ORDER BY created_at DESC, id DESC LIMIT ?", {limit},
                          [&](const sqlite::Row& r) -> Status {
                            auto w = read_worker(r);
                            // One corrupt row fails the whole listing rather than being skipped.
                            if (!w) return fail(w.error());
                            out.push_back(std::move(*w));
                            return {};
                          });
  if (!s) return fail(s.error());
  return out;
}

Status Store::RevokeWorker(std::string_view worker_id, Time now, const Audit& audit) {
  if (!bytes(worker_id, 1, 64) || !is_set(now) || !valid_audit(audit)) return invalid("invalid worker revocation");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  const std::int64_t at = secs(now);
  return write_with_audit(c, audit, [&]() -> Status {
    // Only an active worker can be revoked. A second revocation or an unknown id matches no row
    // and gets this refusal.
    if (auto s = exactly_one(c.run("UPDATE vc_workers SET status = 'revoked', revoked_at = ? "
                                   "WHERE id = ? AND status = 'active'",
                                   {at, worker_id}),
                             "worker is unavailable or already revoked");
        !s)
      return s;
    // Ends every lease this worker still holds, stamping completed_at and the reason on each
    // attempt.
    auto expired = c.run(
        "UPDATE vc_build_attempts SET status = 'expired', updated_at = ?, completed_at = ?, "
        "failure = 'worker credential revoked' WHERE worker_id = ? AND status = 'leased'",
        {at, at, worker_id});
    // The attempts must be expired before the requeue. The requeue picks leased jobs that have no
    // leased attempt left, and a job whose only attempt was just expired now fits that.
    if (!expired) return fail(expired.error());
    // The revoked worker's jobs go back to the queue at once rather than waiting for expiry.
    auto requeued = c.run(
        "UPDATE vc_build_jobs SET status = 'queued', updated_at = ?, completed_at = NULL WHERE status = 'leased' "
        "AND NOT EXISTS (SELECT 1 FROM vc_build_attempts a WHERE a.job_id = vc_build_jobs.id AND a.status = 'leased')",
        {at});
    // The requeue is not limited to this worker's jobs. Any job still marked leased with no leased
    // attempt goes back to queued with completed_at cleared.
    if (!requeued) return fail(requeued.error());
    return {};
  });
}

}  // namespace vost::store
