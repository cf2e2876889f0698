// Configuration revisions and target activation policies.
#include "store/internal.hpp"
#include "store/store.hpp"

namespace vost::store {

using namespace detail;

namespace {

// revision_digest maps to the record's Digest. Column order fixes the indexes read uses, and the
// trailing space lets a WHERE clause be appended.
constexpr std::string_view kColumns =
    "SELECT id, target_id, base_digest, revision_digest, creator_id, service_spec_json, environment_json, "
    "secret_references_json, created_at FROM vc_configuration_revisions ";

// The three JSON columns are read as blobs, as SaveConfigurationRevision stores them.
store::ConfigurationRevision read(const sqlite::Row& r) {
  return store::ConfigurationRevision{r.text(0), r.text(1), r.text(2), r.text(3),          r.text(4),
                                      r.blob(5), r.blob(6), r.blob(7), time_of(r.integer(8))};
}

// Size caps for the JSON fields: service spec 1048576 bytes, environment 262144 bytes and secret
// references 65536 bytes. The base digest may be empty, as for a revision with no base.
bool valid(const store::ConfigurationRevision& v) {
  return bytes(v.ID, 1, 128) && bytes(v.TargetID, 1, 64) && empty_or_digest(v.BaseDigest) && is_digest(v.Digest) &&
         bytes(v.CreatorID, 1, 128) && valid_json(v.ServiceSpec, 1048576) && valid_json(v.Environment, 262144) &&
         valid_json(v.SecretReferences, 65536) && is_set(v.CreatedAt);
}

// Only the two known activation policies are accepted.
bool valid(const store::TargetPolicy& p) {
  return bytes(p.TargetID, 1, 64) && (p.ActivationPolicy == "human_passkey" || p.ActivationPolicy == "trusted_ci") &&
         bytes(p.UpdatedBy, 1, 128) && is_set(p.UpdatedAt);
}

}  // namespace

// The INSERT lists creator_id after the JSON columns, unlike kColumns. The bound values follow the
// INSERT's order.
Status Store::SaveConfigurationRevision(const store::ConfigurationRevision& v, const Audit& audit) {
  if (!valid(v) || !valid_audit(audit)) return invalid("invalid configuration revision");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  return write_with_audit(c, audit, [&]() -> Status {
    auto r = c.run(
        "INSERT INTO vc_configuration_revisions (id, target_id, base_digest, revision_digest, service_spec_json, "
        "environment_json, secret_references_json, creator_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {v.ID, v.TargetID, v.BaseDigest, v.Digest, sqlite::Blob{v.ServiceSpec}, sqlite::Blob{v.Environment},
         sqlite::Blob{v.SecretReferences}, v.CreatorID, secs(v.CreatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

// Looks up by target and digest together, with no size check on either. With no match the result
// is not_found.
Result<store::ConfigurationRevision> Store::ConfigurationRevision(std::string_view target_id, std::string_view digest) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  store::ConfigurationRevision out;
  auto found = (*lease)->first(std::string(kColumns) + "WHERE target_id = ? AND revision_digest = ?",
                               {target_id, digest}, [&](const sqlite::Row& r) { out = read(r); });
  if (!found) return fail(found.error());
  if (!*found) return not_found("configuration revision");
  return out;
}

// Newest first, with id descending breaking ties in created_at.
Result<std::vector<store::ConfigurationRevision>> Store::ConfigurationRevisions(std::string_view target_id, int limit) {
  if (!bytes(target_id, 1, 64) || !valid_limit(limit, 100)) return invalid("invalid configuration revision query");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return all(**lease, std::string(kColumns) + "WHERE target_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
             {target_id, limit}, read);
}

Status Store::SetTargetPolicy(const store::TargetPolicy& p, const Audit& audit) {
  if (!valid(p) || !valid_audit(audit)) return invalid("invalid target policy");
  auto lease = conn();
  if (!lease) return fail(lease.error());
  sqlite::Connection& c = **lease;
  // INSERT OR REPLACE replaces a row that conflicts on a unique key instead of failing. Setting a
  // policy again overwrites rather than refuses.
  return write_with_audit(c, audit, [&]() -> Status {
    auto r = c.run(
        "INSERT OR REPLACE INTO vc_target_policies (target_id, activation_policy, updated_by, updated_at) "
        "VALUES (?, ?, ?, ?)",
        {p.TargetID, p.ActivationPolicy, p.UpdatedBy, secs(p.UpdatedAt)});
    if (!r) return fail(r.error());
    return {};
  });
}

// With no stored row, the result carries the fallback policy with an empty UpdatedBy and an unset
// UpdatedAt. The fallback is not validated.
Result<store::TargetPolicy> Store::TargetPolicy(std::string_view target_id, std::string_view fallback) {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  store::TargetPolicy out{std::string(target_id), std::string(fallback), "", Time{}};
  auto found = (*lease)->first(
      "SELECT target_id, activation_policy, updated_by, updated_at FROM vc_target_policies WHERE target_id = ?",
      {target_id}, [&](const sqlite::Row& r) {
        out = store::TargetPolicy{r.text(0), r.text(1), r.text(2), time_of(r.integer(3))};
      });
  if (!found) return fail(found.error());
  return out;
}

}  // namespace vost::store
