// The build queue: label-matched leasing in creation order, lazy expiry of dead leases,
// lease authority, bounded extension and single-shot completion.
#include "store/builds.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// Shared refusal for a lease that no longer grants authority. It is always raised with kind stale,
// so callers can tell a lost lease apart from a database failure.
constexpr std::string_view kStale = "build lease is stale or invalid";

// Checks the attempt the caller built before LeaseBuild inserts it. The ID must be 1 to 64 bytes,
// the attempt must belong to this worker and be "leased", and its start and update times must be
// set. Its expiry must be strictly later than now in whole seconds, so an expiry in the same
// second as now is refused.
bool valid_attempt(const store::BuildAttempt& a, const Worker& w, Time now) {
  return bytes(a.ID, 1, 64) && a.WorkerID == w.ID && a.Status == "leased" && is_set(a.StartedAt) &&
         is_set(a.UpdatedAt) && later(a.LeaseExpiresAt, now);
}

// Every required label is among the worker's; both lists are sorted.
bool fits(const Labels& required, const Labels& offered) {
  // std::includes needs both ranges sorted the same way, which the Labels rule gives. An empty
  // required list fits any worker. Required {arm64} against offered {arm64, linux} fits; required
  // {gpu} does not.
  return std::includes(offered.begin(), offered.end(), required.begin(), required.end());
}

// Returns the job of an attempt whose lease is still live: the digest matches, the status is
// leased and the expiry is after now. When worker_id is given, the worker must match as well. With
// no matching row, the result stays the stale refusal it starts with.
Result<store::BuildJob> live_lease_job(sqlite::Connection& c, std::string_view attempt_id,
                                       std::optional<std::string_view> worker_id, std::string_view lease_digest,
                                       Time now) {
  // The callback replaces this only when a row matches, so "no row" needs no separate check.
  Result<store::BuildJob> out = refuse(kStale, ErrorKind::stale);
  // A stored "leased" attempt past its expiry is dead even before a sweep marks it.
  std::string sql = std::string(kJobColumns) +
                    "FROM vc_build_attempts a JOIN vc_build_jobs j ON j.id = a.job_id "
                    "WHERE a.id = ? AND a.lease_digest = ? AND a.status = 'leased' AND a.lease_expires_at > ?";
  auto on_row = [&](const sqlite::Row& r) { out = read_job(r); };
  // The digest is bound as a Blob, as LeaseBuild inserts it. In SQLite a BLOB never equals TEXT,
  // so binding it as text would match no row.
  auto found = worker_id ? c.first(sql + " AND a.worker_id = ?",
                                   {attempt_id, sqlite::Blob{lease_digest}, secs(now), *worker_id}, on_row)
                         : c.first(sql, {attempt_id, sqlite::Blob{lease_digest}, secs(now)}, on_row);
  // Only a database error escapes here. A missing row has already been turned into the stale
  // refusal.
  if (!found) return fail(found.error());
  return out;
}

}  // namespace

// Sweeps dead leases, requeues their jobs, then takes the oldest queued job whose labels the
// worker covers. The attempt is recorded under the given lease digest, all in one transaction. The
// caller supplies the attempt's ID and times; this method supplies the job.
Result<LeasedBuild> Store::LeaseBuild(const Worker& worker, const store::BuildAttempt& attempt,
                                      std::string_view lease_digest, Time now) {
  if (!valid_worker(worker) || !valid_attempt(attempt, worker, now) || !is_secret_digest(lease_digest) || !is_set(now))
    return invalid("invalid build lease");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // One timestamp drives the sweep, the requeue and the job update, so they agree on which leases
  // are dead.
  const std::int64_t at = secs(now);
  // Any refusal or error inside rolls back every step, the sweep included.
  auto chosen = c.transaction([&]() -> Result<std::string> {
    // The caller's worker record may predate a revocation (a long poll holds it for seconds):
    // the worker must still be active now, under the same write lock as a revocation.
    bool active = false;
    // Because the worker is checked inside the write transaction, a revocation either commits
    // before this check or waits until this lease commits.
    auto checked = c.first("SELECT 1 FROM vc_workers WHERE id = ? AND status = 'active'", {worker.ID},
                           [&](const sqlite::Row&) { active = true; });
    if (!checked) return fail(checked.error());
    if (!active) return refuse("worker is unavailable or already revoked", ErrorKind::stale);
    // An expiry equal to now counts as dead here. This matches the strict "lease_expires_at > ?"
    // test in live_lease_job, so no lease is both live and sweepable.
    auto swept = c.run(
        "UPDATE vc_build_attempts SET status = 'expired', updated_at = ?, completed_at = ? "
        "WHERE status = 'leased' AND lease_expires_at <= ?",
        {at, at, at});
    if (!swept) return fail(swept.error());
    // Jobs left leased with no leased attempt return to the queue, including those whose attempt
    // the sweep just expired. created_at is untouched, so a requeued job keeps its place in line.
    auto requeued = c.run(
        "UPDATE vc_build_jobs SET status = 'queued', updated_at = ? WHERE status = 'leased' AND NOT EXISTS "
        "(SELECT 1 FROM vc_build_attempts a WHERE a.job_id = vc_build_jobs.id AND a.status = 'leased')",
        {at});
    if (!requeued) return fail(requeued.error());

    // Only the oldest window of queued jobs is examined; a fitting job beyond it waits.
    std::string job_id;
    // The scan runs oldest first, with id breaking ties in created_at, and keeps only the first
    // job that fits.
    auto scanned = c.each(
        "SELECT id, required_labels_json FROM vc_build_jobs WHERE status = 'queued' "
        "ORDER BY created_at ASC, id ASC LIMIT ?",
        {kLeaseWindow}, [&](const sqlite::Row& r) -> Status {
          // Once a job is chosen, later rows are skipped, so a corrupt row after the match does
          // not fail the lease.
          if (!job_id.empty()) return {};
          auto required = decode_strings(r.blob(1));
          // A corrupt row met before any match aborts the whole transaction.
          if (!required) return refuse("corrupt build labels");
          if (fits(*required, worker.Labels)) job_id = r.text(0);
          return {};
        });
    if (!scanned) return fail(scanned.error());
    // Nothing fits: the sweep is rolled back with the rest and repeated by the next call.
    if (job_id.empty()) return not_found("queued build job");

    // The status guard catches another connection that leased the job after the scan. Zero changed
    // rows becomes a stale refusal and rolls everything back.
    if (auto s = exactly_one(c.run("UPDATE vc_build_jobs SET status = 'leased', updated_at = ? "
                                   "WHERE id = ? AND status = 'queued'",
                                   {at, job_id}),
                             "build job was leased concurrently");
        !s)
      return fail(s.error());
    // The stored times come from the caller's attempt, not from now. The digest is stored as a
    // Blob so that the lookups that bind a Blob can find it.
    auto inserted = c.run(
        "INSERT INTO vc_build_attempts (id, job_id, worker_id, lease_digest, status, lease_expires_at, started_at, "
        "updated_at) VALUES (?, ?, ?, ?, 'leased', ?, ?, ?)",
        {attempt.ID, job_id, worker.ID, sqlite::Blob{lease_digest}, secs(attempt.LeaseExpiresAt),
         secs(attempt.StartedAt), secs(attempt.UpdatedAt)});
    if (!inserted) return fail(inserted.error());
    return job_id;
  });
  if (!chosen) return fail(chosen.error());
  // The job is read again on the same connection after the commit, so it reflects the leased
  // status just written.
  auto job = job_by_id(c, *chosen);
  if (!job) return fail(job.error());
  LeasedBuild out{std::move(*job), attempt};
  // The caller could not know the job in advance, so the returned copy of the attempt gets its
  // JobID here.
  out.Attempt.JobID = *chosen;
  return out;
}

// A read-only check that the worker still holds a live lease on the attempt. It returns that
// attempt's job, or a stale refusal.
Result<store::BuildJob> Store::AuthorizedBuildLease(std::string_view attempt_id, std::string_view worker_id,
                                                    std::string_view lease_digest, Time now) {
  if (!bytes(attempt_id, 1, 64) || !bytes(worker_id, 1, 64) || !is_secret_digest(lease_digest) || !is_set(now))
    return invalid("invalid build lease authority");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return live_lease_job(**lease, attempt_id, worker_id, lease_digest, now);
}

// The same check without a worker: the attempt ID and lease digest alone carry the authority.
Result<store::BuildJob> Store::AuthorizedBuildLeaseToken(std::string_view attempt_id, std::string_view lease_digest,
                                                         Time now) {
  if (!bytes(attempt_id, 1, 64) || !is_secret_digest(lease_digest) || !is_set(now))
    return invalid("invalid build lease authority");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return live_lease_job(**lease, attempt_id, std::nullopt, lease_digest, now);
}

// The new expiry must be later than now and at most kMaxLeaseExtension seconds ahead. For example,
// with now at 1000 the accepted values run from 1001 to 1000 + kMaxLeaseExtension.
Status Store::ExtendBuildLease(std::string_view attempt_id, std::string_view worker_id, std::string_view lease_digest,
                               Time now, Time expires_at) {
  const std::int64_t at = secs(now), until = secs(expires_at);
  if (!bytes(attempt_id, 1, 64) || !bytes(worker_id, 1, 64) || !is_secret_digest(lease_digest) || !is_set(now) ||
      until <= at || until > at + kMaxLeaseExtension)
    return invalid("invalid build lease extension");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // A lapsed lease is never revived: the current expiry must still be ahead.
  return exactly_one((*lease)->run("UPDATE vc_build_attempts SET lease_expires_at = ?, updated_at = ? "
                                   "WHERE id = ? AND worker_id = ? AND lease_digest = ? AND status = 'leased' "
                                   "AND lease_expires_at > ?",
                                   {until, at, attempt_id, worker_id, sqlite::Blob{lease_digest}, at}),
                     kStale);
}

// Closes a live lease once. The attempt takes the result and the job takes the same final status,
// and both are written together with the audit row.
Status Store::CompleteBuild(std::string_view attempt_id, std::string_view worker_id, bool succeeded,
                            const BuildCompletion& done, const Audit& audit) {
  if (!bytes(attempt_id, 1, 64) || !bytes(worker_id, 1, 64) || !is_secret_digest(done.LeaseDigest) ||
      !valid_json(done.Receipt, 262144) || !empty_or_digest(done.ArtifactDigest) ||
      !empty_or_digest(done.SBOMDigest) || done.Failure.size() > 1024 || !is_set(done.CompletedAt) ||
      !valid_audit(audit))
    return invalid("invalid build completion");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // The completion time is used both for the liveness check and as the stored time. A lease that
  // had expired by CompletedAt is refused even if no sweep has marked it yet.
  const std::int64_t at = secs(done.CompletedAt);
  const char* status = succeeded ? "succeeded" : "failed";
  return write_with_audit(c, audit, [&]() -> Status {
    // The check runs inside the transaction, so the lease, the worker and the digest are confirmed
    // under the write lock. A refusal here also drops the audit row.
    auto job = live_lease_job(c, attempt_id, worker_id, done.LeaseDigest, done.CompletedAt);
    if (!job) return fail(job.error());
    // The status guard makes a second completion of the same attempt change no row. That gives a
    // stale "already consumed" refusal.
    if (auto s = exactly_one(c.run("UPDATE vc_build_attempts SET status = ?, updated_at = ?, completed_at = ?, "
                                   "receipt_json = ?, artifact_digest = ?, sbom_digest = ?, failure = ? "
                                   "WHERE id = ? AND status = 'leased'",
                                   {status, at, at, sqlite::Blob{done.Receipt}, done.ArtifactDigest, done.SBOMDigest,
                                    done.Failure, attempt_id}),
                             "build completion was already consumed");
        !s)
      return s;
    // Only a database error fails here; the number of job rows changed is not checked.
    auto r = c.run("UPDATE vc_build_jobs SET status = ?, updated_at = ?, completed_at = ? "
                   "WHERE id = ? AND status = 'leased'",
                   {status, at, at, job->ID});
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace vost::store
