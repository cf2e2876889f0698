// Build jobs, attempts, events and the blob references that pruning must keep.
#include "platform/encoding.hpp"
#include "store/builds.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace detail {

// Ends in a space and names no table, so callers append their own FROM and WHERE; positions 0 to
// 16 are the indices read_job reads, so reordering one side breaks the other.
const std::string_view kJobColumns =
    "SELECT j.id, j.idempotency_key, j.project, j.repository, j.source_ref, j.commit_id, j.tree_id, j.source_digest, "
    "j.profile_digest, j.plan_digest, j.status, j.source_size, j.plan_json, j.required_labels_json, j.created_at, "
    "j.updated_at, j.completed_at ";

// Only the labels can fail to read: if decode_strings rejects the stored blob, the whole row is
// refused rather than returning a job with missing labels.
Result<store::BuildJob> read_job(const sqlite::Row& r) {
  auto labels = decode_strings(r.blob(13));
  if (!labels) return refuse("corrupt build labels");
  store::BuildJob j;
  j.ID = r.text(0);
  j.IdempotencyKey = r.text(1);
  j.Project = r.text(2);
  j.Repository = r.text(3);
  j.Ref = r.text(4);
  j.Commit = r.text(5);
  j.Tree = r.text(6);
  j.SourceDigest = r.text(7);
  j.ProfileDigest = r.text(8);
  j.PlanDigest = r.text(9);
  j.Status = r.text(10);
  j.SourceSize = r.integer(11);
  j.Plan = r.blob(12);
  j.RequiredLabels = std::move(*labels);
  j.CreatedAt = time_of(r.integer(14));
  j.UpdatedAt = time_of(r.integer(15));
  // completed_at is NULL until the job completes (EnqueueBuild writes NULL), so it is read through
  // optional_integer.
  j.CompletedAt = time_of(r.optional_integer(16));
  return j;
}

Result<store::BuildJob> job_by_id(sqlite::Connection& c, std::string_view id) {
  // Starts as not found, so a query that matches no row needs no further check; a matching row
  // replaces it with read_job's result, which may itself be a refusal.
  Result<store::BuildJob> out = not_found("build job");
  auto found = c.first(std::string(kJobColumns) + "FROM vc_build_jobs j WHERE j.id = ?", {id},
                       [&](const sqlite::Row& r) { out = read_job(r); });
  if (!found) return fail(found.error());
  return out;
}

// The lower bound 11 is the length of "refs/heads/"; besides the prefix, the ref must hold no NUL,
// CR, LF, tab or space and no "..", so "refs/heads/a..b" is refused.
bool is_source_ref(std::string_view ref) {
  if (!bytes(ref, 11, 256)) return false;
  if (!ref.starts_with("refs/heads/") && !ref.starts_with("refs/tags/")) return false;
  // The explicit length 5 is needed because the set begins with NUL: built from the bare literal,
  // the string_view would stop at that NUL and be empty.
  if (ref.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) return false;
  return ref.find("..") == std::string_view::npos;
}

}  // namespace detail

namespace {

constexpr std::string_view kAttemptColumns =
    "SELECT id, job_id, worker_id, status, artifact_digest, sbom_digest, failure, lease_expires_at, started_at, "
    "updated_at, completed_at, receipt_json FROM vc_build_attempts ";

// A NULL receipt_json is read as an empty string instead of through blob.
store::BuildAttempt read_attempt(const sqlite::Row& r) {
  return store::BuildAttempt{r.text(0),
                             r.text(1),
                             r.text(2),
                             r.text(3),
                             r.text(4),
                             r.text(5),
                             r.text(6),
                             time_of(r.integer(7)),
                             time_of(r.integer(8)),
                             time_of(r.integer(9)),
                             time_of(r.optional_integer(10)),
                             r.null(11) ? std::string() : r.blob(11)};
}

// Admits only a job about to be queued: Status must be "queued", CompletedAt is not looked at
// since the insert writes NULL, SourceSize runs from 1 to 536870912 (512 MiB) and the plan is
// capped at 262144 bytes (256 KiB).
bool valid_job(const store::BuildJob& j) {
  return bytes(j.ID, 1, 64) && bytes(j.IdempotencyKey, 1, 128) && bytes(j.Project, 1, 64) &&
         bytes(j.Repository, 1, 256) && is_source_ref(j.Ref) && encoding::is_git_object_name(j.Commit) &&
         encoding::is_git_object_name(j.Tree) && is_digest(j.SourceDigest) && is_digest(j.ProfileDigest) &&
         is_digest(j.PlanDigest) && j.Status == "queued" && j.SourceSize >= 1 && j.SourceSize <= 536870912 &&
         valid_json(j.Plan, 262144) && valid_labels(j.RequiredLabels) && is_set(j.CreatedAt) && is_set(j.UpdatedAt);
}

// where follows the column list directly, so it may also carry ORDER BY and LIMIT; only the first
// row is read, and no row gives not_found.
Result<store::BuildAttempt> one_attempt(sqlite::Connection& c, std::string_view where, sqlite::Params params) {
  store::BuildAttempt out;
  auto found =
      c.first(std::string(kAttemptColumns) + std::string(where), params, [&](const sqlite::Row& r) { out = read_attempt(r); });
  if (!found) return fail(found.error());
  if (!*found) return not_found("build attempt");
  return out;
}

}  // namespace

// Returns true with the caller's job when it is newly queued, or false with the stored job when
// the insert fails and a job already holds the idempotency key.
Result<EnqueuedBuild> Store::EnqueueBuild(const store::BuildJob& job, const Audit& audit) {
  if (!valid_job(job) || !valid_audit(audit)) return invalid("invalid build job");
  std::string labels = encode_strings(job.RequiredLabels);
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  auto tx = c.begin();
  if (!tx) return fail(tx.error());
  auto inserted = c.run(
      "INSERT INTO vc_build_jobs (id, idempotency_key, project, repository, commit_id, tree_id, profile_digest, "
      "plan_digest, plan_json, required_labels_json, status, created_at, updated_at, completed_at, source_digest, "
      "source_size, source_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, NULL, ?, ?, ?)",
      {job.ID, job.IdempotencyKey, job.Project, job.Repository, job.Commit, job.Tree, job.ProfileDigest, job.PlanDigest,
       sqlite::Blob{job.Plan}, sqlite::Blob{labels}, secs(job.CreatedAt), secs(job.UpdatedAt), job.SourceDigest,
       job.SourceSize, job.Ref});
  if (!inserted) {
    // A repeated delivery finds the job it already queued; no second audit is written.
    std::string existing;
    auto found = c.first("SELECT id FROM vc_build_jobs WHERE idempotency_key = ?", {job.IdempotencyKey},
                         [&](const sqlite::Row& r) { existing = r.text(0); });
    // Nothing was written, so the transaction is rolled back right after the key lookup and before
    // any return; the stored job is then read outside it.
    tx->rollback();
    if (!found) return fail(found.error());
    // No job holds the key, so the insert failed for some other reason and that original error is
    // returned.
    if (!*found) return fail(inserted.error());
    auto stored = job_by_id(c, existing);
    if (!stored) return fail(stored.error());
    return EnqueuedBuild{std::move(*stored), false};
  }
  // The audit row joins the job's transaction and commit runs only after it succeeds, so the job
  // is committed only together with its audit.
  if (auto s = insert_audit(c, audit); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  // Returns the caller's job rather than rereading it; CompletedAt is cleared to match the NULL
  // just inserted.
  store::BuildJob stored = job;
  stored.CompletedAt = Time{};
  return EnqueuedBuild{std::move(stored), true};
}

Result<store::BuildJob> Store::BuildJob(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return job_by_id(**lease, id);
}

Result<std::vector<store::BuildJob>> Store::BuildJobs(int limit) {
  if (!valid_limit(limit, 200)) return invalid("invalid build job query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::vector<store::BuildJob> out;
  // Most recently updated first; a single row with corrupt labels fails the whole listing.
  auto s = (*lease)->each(std::string(kJobColumns) + "FROM vc_build_jobs j ORDER BY j.updated_at DESC, j.id DESC LIMIT ?",
                          {limit}, [&](const sqlite::Row& r) -> Status {
                            auto j = read_job(r);
                            if (!j) return fail(j.error());
                            out.push_back(std::move(*j));
                            return {};
                          });
  if (!s) return fail(s.error());
  return out;
}

Result<store::BuildAttempt> Store::BuildAttempt(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return one_attempt(**lease, "WHERE id = ?", {id});
}

Result<store::BuildAttempt> Store::SuccessfulBuildAttempt(std::string_view job_id) {
  if (!bytes(job_id, 1, 64)) return invalid("invalid build job identity");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // A job may have several succeeded attempts; the latest completed_at wins and id DESC breaks
  // ties.
  return one_attempt(**lease, "WHERE job_id = ? AND status = 'succeeded' ORDER BY completed_at DESC, id DESC LIMIT 1",
                     {job_id});
}

Status Store::AppendBuildEvent(const BuildEvent& e) {
  if (!bytes(e.ID, 1, 64) || !bytes(e.JobID, 1, 64) || !bytes(e.AttemptID, 1, 64) || e.Sequence < 0 ||
      !bytes(e.Kind, 1, 64) || !bytes(e.Summary, 1, 1024) || !is_set(e.CreatedAt))
    return invalid("invalid build event");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Written straight through on the leased connection, with no transaction and no audit row.
  auto r = (*lease)->run(
      "INSERT INTO vc_build_events (id, job_id, attempt_id, sequence, kind, summary, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {e.ID, e.JobID, e.AttemptID, e.Sequence, e.Kind, e.Summary, secs(e.CreatedAt)});
  if (!r) return fail(r.error());
  return {};
}

// Returns the digests pruning must keep: every candidate digest whatever its age, plus job
// sources, attempt artifacts and SBOMs that pass the cutoff test; values failing is_digest are
// skipped, not treated as errors.
Result<std::set<std::string>> Store::CASReferences(Time cutoff) {
  if (!is_set(cutoff)) return invalid("invalid CAS evidence cutoff");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  std::set<std::string> keep;
  auto collect = [&](const sqlite::Row& r) -> Status {
    std::string d = r.text(0);
    if (is_digest(d)) keep.insert(std::move(d));
    return {};
  };
  // Each bounded query binds this one value: with cutoff at 1000, a 'succeeded' job updated at 999
  // drops out while a 'queued' one updated at 999 stays.
  const std::int64_t at = secs(cutoff);
  struct Query {
    std::string_view sql;
    // Whether the query takes the cutoff as its single parameter; the unbounded one binds none.
    bool bounded;
  } queries[] = {
      {"SELECT digest FROM vc_candidates", false},
      // A job still waiting for a worker needs its source however long it waits.
      {"SELECT source_digest FROM vc_build_jobs WHERE updated_at >= ? OR status IN ('queued', 'leased')", true},
      {"SELECT artifact_digest FROM vc_build_attempts WHERE completed_at >= ? AND artifact_digest <> ''", true},
      {"SELECT sbom_digest FROM vc_build_attempts WHERE completed_at >= ? AND sbom_digest <> ''", true},
  };
  for (const auto& q : queries) {
    // The first failing query ends the call, discarding whatever digests were gathered so far.
    auto s = q.bounded ? (*lease)->each(q.sql, {at}, collect) : (*lease)->each(q.sql, {}, collect);
    if (!s) return fail(s.error());
  }
  return keep;
}

}  // namespace vost::store
