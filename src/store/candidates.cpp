// Staged candidates.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// Column positions are the indices read uses; the trailing space lets callers append a WHERE
// clause.
constexpr std::string_view kColumns =
    "SELECT id, target_id, host, service, package_name, version, filename, digest, configuration_digest, "
    "artifact_path, manifest_json, approve_forward_only, created_at, staged_at FROM vc_candidates ";

// A staged_at of zero or less falls back to created_at: created 1000 and staged 0 give StagedAt
// 1000. approve_forward_only is true only when stored as 1.
store::Candidate read(const sqlite::Row& r) {
  const std::int64_t created = r.integer(12), staged = r.integer(13);
  // A row written by an older version alongside this one has no staging time: its creation.
  return store::Candidate{r.text(0),  r.text(1), r.text(2), r.text(3),  r.text(4),
                          r.text(5),  r.text(6), r.text(7), r.text(8),  r.text(9),
                          r.blob(10), r.integer(11) == 1, time_of(created), time_of(staged > 0 ? staged : created)};
}

// ArtifactPath must start with '/', ConfigurationDigest may be empty, and StagedAt is optional
// but, when set, later(CreatedAt, StagedAt) must be false.
bool valid(const store::Candidate& c) {
  return bytes(c.ID, 1, 128) && bytes(c.TargetID, 1, 64) && bytes(c.Host, 1, 64) && bytes(c.Service, 1, 64) &&
         bytes(c.Package, 1, 128) && bytes(c.Version, 1, 128) && bytes(c.Filename, 1, 128) && is_digest(c.Digest) &&
         empty_or_digest(c.ConfigurationDigest) && !c.ArtifactPath.empty() && c.ArtifactPath.front() == '/' &&
         valid_json(c.Manifest, 1048576) && is_set(c.CreatedAt) && (!is_set(c.StagedAt) || !later(c.CreatedAt, c.StagedAt));
}

// Reads the first matching row only; no row gives not_found.
Result<store::Candidate> one(sqlite::Connection& c, std::string_view where, sqlite::Params params) {
  store::Candidate out;
  auto found = c.first(std::string(kColumns) + std::string(where), params, [&](const sqlite::Row& r) { out = read(r); });
  if (!found) return fail(found.error());
  if (!*found) return not_found("candidate");
  return out;
}

}  // namespace

// An unset StagedAt is stored as CreatedAt, so every row written here has a staging time; the
// insert and the audit go through write_with_audit together.
Status Store::SaveCandidate(const store::Candidate& cand, const Audit& audit) {
  if (!valid(cand) || !valid_audit(audit)) return invalid("invalid candidate");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&]() -> Status {
    auto r = c.run(
        "INSERT INTO vc_candidates (id, target_id, host, service, package_name, version, filename, digest, "
        "configuration_digest, artifact_path, manifest_json, approve_forward_only, created_at, staged_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {cand.ID, cand.TargetID, cand.Host, cand.Service, cand.Package, cand.Version, cand.Filename, cand.Digest,
         cand.ConfigurationDigest, cand.ArtifactPath, sqlite::Blob{cand.Manifest}, cand.ApproveForwardOnly ? 1 : 0,
         secs(cand.CreatedAt), secs(is_set(cand.StagedAt) ? cand.StagedAt : cand.CreatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

Status Store::RestageCandidate(std::string_view id, Time staged_at, const Audit& audit) {
  if (!bytes(id, 1, 128) || !is_set(staged_at) || !valid_audit(audit)) return invalid("invalid candidate restage");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // max keeps the latest of three values: stored 500, created 400 and new 450 leave 500, while new
  // 600 moves it to 600.
  return write_with_audit(c, audit, [&]() -> Status {
    // Never earlier than it was: a clock stepping back must not un-stage a candidate.
    auto changed = c.run("UPDATE vc_candidates SET staged_at = max(staged_at, created_at, ?) WHERE id = ?",
                         {secs(staged_at), id});
    if (!changed) return fail(changed.error());
    // Any count but one, including zero for an unknown id, is reported as not found.
    if (*changed != 1) return not_found("candidate");
    return {};
  });
}

Result<store::Candidate> Store::Candidate(std::string_view id) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return one(**lease, "WHERE id = ?", {id});
}

Result<store::Candidate> Store::CandidateByTarget(std::string_view target_id, std::string_view digest,
                                                  std::string_view configuration_digest) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // All three values must match exactly; no order is given, and the first row read is returned.
  return one(**lease, "WHERE target_id = ? AND digest = ? AND configuration_digest = ?",
             {target_id, digest, configuration_digest});
}

Result<std::vector<store::Candidate>> Store::CandidatesByTarget(std::string_view target_id, int limit) {
  if (!bytes(target_id, 1, 64) || !valid_limit(limit, 100)) return invalid("invalid target candidate query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  // Latest staging first, so a restaged candidate moves to the top of the list.
  return all(**lease, std::string(kColumns) + "WHERE target_id = ? ORDER BY staged_at DESC, id DESC LIMIT ?",
             {target_id, limit}, read);
}

}  // namespace vost::store
