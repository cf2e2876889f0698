// The console schema and its migration. Creation, added columns and the version rows run on
// every open and change nothing on a current database; only the candidate rebuild is guarded
// by its version row.
#include <array>
#include <string>

#include "platform/sqlite/migrate.hpp"
#include "store/internal.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace vost::store::detail {

namespace {

// In creation order. Three tables start in their first shape and gain columns below.
constexpr std::array<std::string_view, 28> kCreate = {
    R"(CREATE TABLE IF NOT EXISTS vost_console_migrations (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS vc_candidates (
  id TEXT PRIMARY KEY,
  host TEXT NOT NULL,
  service TEXT NOT NULL,
  package_name TEXT NOT NULL,
  version TEXT NOT NULL,
  filename TEXT NOT NULL,
  digest TEXT NOT NULL,
  artifact_path TEXT NOT NULL,
  manifest_json BLOB NOT NULL,
  approve_forward_only INTEGER NOT NULL CHECK (approve_forward_only IN (0, 1)),
  created_at INTEGER NOT NULL,
  UNIQUE (host, service, digest)))",
    R"(CREATE TABLE IF NOT EXISTS vc_operations (
  id TEXT PRIMARY KEY,
  operator_id TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('activate', 'rollback')),
  host TEXT NOT NULL,
  service TEXT NOT NULL,
  digest TEXT NOT NULL,
  payload_json BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'executing', 'succeeded', 'failed', 'invalidated')),
  failure TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS vc_operations_recent ON vc_operations(updated_at DESC)",
    R"(CREATE TABLE IF NOT EXISTS vc_audit_events (
  id TEXT PRIMARY KEY,
  actor_id TEXT NOT NULL,
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS vc_audit_recent ON vc_audit_events(created_at DESC)",
    R"(CREATE TRIGGER IF NOT EXISTS vc_audit_no_update BEFORE UPDATE ON vc_audit_events
BEGIN SELECT RAISE(ABORT, 'audit events are append-only'); END)",
    R"(CREATE TRIGGER IF NOT EXISTS vc_audit_no_delete BEFORE DELETE ON vc_audit_events
BEGIN SELECT RAISE(ABORT, 'audit events are append-only'); END)",
    R"(CREATE TABLE IF NOT EXISTS vc_machine_credentials (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  token_digest BLOB NOT NULL UNIQUE CHECK (length(token_digest) = 32),
  scopes_json BLOB NOT NULL,
  target_grants_json BLOB NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS vc_configuration_revisions (
  id TEXT PRIMARY KEY,
  target_id TEXT NOT NULL,
  base_digest TEXT NOT NULL,
  revision_digest TEXT NOT NULL,
  service_spec_json BLOB NOT NULL,
  environment_json BLOB NOT NULL,
  secret_references_json BLOB NOT NULL,
  creator_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (target_id, revision_digest)))",
    "CREATE INDEX IF NOT EXISTS vc_configuration_revisions_recent "
    "ON vc_configuration_revisions(target_id, created_at DESC, id DESC)",
    R"(CREATE TABLE IF NOT EXISTS vc_target_policies (
  target_id TEXT PRIMARY KEY,
  activation_policy TEXT NOT NULL CHECK (activation_policy IN ('human_passkey', 'trusted_ci')),
  updated_by TEXT NOT NULL,
  updated_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS vc_pending_hosts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  port INTEGER NOT NULL,
  operator_id TEXT NOT NULL,
  nonce_digest BLOB NOT NULL UNIQUE CHECK (length(nonce_digest) = 32),
  deploy_public_key TEXT NOT NULL,
  observe_public_key TEXT NOT NULL,
  vost_sha256 TEXT NOT NULL,
  vost_version TEXT NOT NULL,
  vost_commit TEXT NOT NULL,
  vost_go TEXT NOT NULL,
  policy_sha256 TEXT NOT NULL,
  bootstrap_sha256 TEXT NOT NULL,
  host_public_key TEXT NOT NULL DEFAULT '',
  receipt_digest TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('pending', 'receipt_imported', 'expired')),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS vc_pending_hosts_recent ON vc_pending_hosts(updated_at DESC, id DESC)",
    R"(CREATE TABLE IF NOT EXISTS vc_worker_enrollments (
  id TEXT PRIMARY KEY,
  token_digest BLOB NOT NULL UNIQUE CHECK (length(token_digest) = 32),
  name TEXT NOT NULL,
  labels_json BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'consumed', 'expired')),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS vc_workers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  credential_digest BLOB NOT NULL UNIQUE CHECK (length(credential_digest) = 32),
  labels_json BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS vc_workers_recent ON vc_workers(created_at DESC, id DESC)",
    R"(CREATE TABLE IF NOT EXISTS vc_build_jobs (
  id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  project TEXT NOT NULL,
  repository TEXT NOT NULL,
  commit_id TEXT NOT NULL,
  tree_id TEXT NOT NULL,
  profile_digest TEXT NOT NULL,
  plan_digest TEXT NOT NULL,
  plan_json BLOB NOT NULL,
  required_labels_json BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'leased', 'succeeded', 'failed', 'cancelled')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS vc_build_jobs_queue ON vc_build_jobs(status, created_at, id)",
    R"(CREATE TABLE IF NOT EXISTS vc_build_attempts (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES vc_build_jobs(id),
  worker_id TEXT NOT NULL REFERENCES vc_workers(id),
  lease_digest BLOB NOT NULL UNIQUE CHECK (length(lease_digest) = 32),
  status TEXT NOT NULL CHECK (status IN ('leased', 'succeeded', 'failed', 'expired')),
  lease_expires_at INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER,
  receipt_json BLOB,
  artifact_digest TEXT NOT NULL DEFAULT '',
  sbom_digest TEXT NOT NULL DEFAULT '',
  failure TEXT NOT NULL DEFAULT ''))",
    "CREATE INDEX IF NOT EXISTS vc_build_attempts_job ON vc_build_attempts(job_id, started_at DESC, id DESC)",
    R"(CREATE TABLE IF NOT EXISTS vc_build_events (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES vc_build_jobs(id),
  attempt_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (attempt_id, sequence)))",
    "CREATE INDEX IF NOT EXISTS vc_build_events_job ON vc_build_events(job_id, created_at, id)",
    R"(CREATE TABLE IF NOT EXISTS vc_export_cursors (
  sink TEXT PRIMARY KEY,
  cursor INTEGER NOT NULL CHECK (cursor >= 0),
  updated_at INTEGER NOT NULL))",
    // Passkey approvals kept for re-verification; append-only like the audit rows they go with.
    R"(CREATE TABLE IF NOT EXISTS vc_approval_evidence (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('operation', 'policy', 'machine_credential', 'host')),
  subject_id TEXT NOT NULL,
  operator_id TEXT NOT NULL,
  audit_id TEXT NOT NULL,
  binding BLOB NOT NULL,
  nonce BLOB NOT NULL,
  credential_id BLOB NOT NULL,
  public_key BLOB NOT NULL,
  authenticator_data BLOB NOT NULL,
  client_data_json BLOB NOT NULL,
  signature BLOB NOT NULL,
  approved_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS vc_approval_evidence_subject ON vc_approval_evidence(kind, subject_id, id)",
    R"(CREATE TRIGGER IF NOT EXISTS vc_approval_evidence_no_update BEFORE UPDATE ON vc_approval_evidence
BEGIN SELECT RAISE(ABORT, 'approval evidence is append-only'); END)",
    R"(CREATE TRIGGER IF NOT EXISTS vc_approval_evidence_no_delete BEFORE DELETE ON vc_approval_evidence
BEGIN SELECT RAISE(ABORT, 'approval evidence is append-only'); END)",
};

// Each entry gives a table, a column and its declaration. Every declaration is NOT NULL with a
// default, which SQLite requires when a NOT NULL column is added by ALTER TABLE, so existing rows
// read as '', 0 or '[]'; an old candidate gets target_id '' and staged_at 0. target_grants_json
// already appears in the vc_machine_credentials CREATE statement, so a fresh database already has
// that column. The candidate rebuild's SELECT reads target_id, configuration_digest and staged_at
// from the old table, so on an old database it depends on these three additions.
constexpr sqlite::AddedColumn kAdded[] = {
    {"vc_candidates", "target_id", "TEXT NOT NULL DEFAULT ''"},
    {"vc_candidates", "configuration_digest", "TEXT NOT NULL DEFAULT ''"},
    {"vc_operations", "target_id", "TEXT NOT NULL DEFAULT ''"},
    {"vc_operations", "environment", "TEXT NOT NULL DEFAULT ''"},
    {"vc_operations", "configuration_digest", "TEXT NOT NULL DEFAULT ''"},
    {"vc_machine_credentials", "target_grants_json", "BLOB NOT NULL DEFAULT '[]'"},
    {"vc_build_jobs", "source_digest", "TEXT NOT NULL DEFAULT ''"},
    {"vc_build_jobs", "source_size", "INTEGER NOT NULL DEFAULT 0"},
    {"vc_build_jobs", "source_ref", "TEXT NOT NULL DEFAULT ''"},
    {"vc_candidates", "staged_at", "INTEGER NOT NULL DEFAULT 0"},
};

// Candidates keyed by target rather than by host and service, so one artifact can be staged
// for several targets on the same host.
constexpr std::string_view kRebuildCandidates[] = {
    R"(CREATE TABLE vc_candidates_rebuild (
  id TEXT PRIMARY KEY,
  host TEXT NOT NULL,
  service TEXT NOT NULL,
  package_name TEXT NOT NULL,
  version TEXT NOT NULL,
  filename TEXT NOT NULL,
  digest TEXT NOT NULL,
  artifact_path TEXT NOT NULL,
  manifest_json BLOB NOT NULL,
  approve_forward_only INTEGER NOT NULL CHECK (approve_forward_only IN (0, 1)),
  created_at INTEGER NOT NULL,
  target_id TEXT NOT NULL DEFAULT '',
  configuration_digest TEXT NOT NULL DEFAULT '',
  staged_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (target_id, digest, configuration_digest)))",
    R"(INSERT INTO vc_candidates_rebuild (id, host, service, package_name, version, filename, digest, artifact_path,
  manifest_json, approve_forward_only, created_at, target_id, configuration_digest, staged_at)
SELECT id, host, service, package_name, version, filename, digest, artifact_path,
  manifest_json, approve_forward_only, created_at, target_id, configuration_digest, staged_at FROM vc_candidates)",
    "DROP TABLE vc_candidates",
    "ALTER TABLE vc_candidates_rebuild RENAME TO vc_candidates",
    "CREATE INDEX vc_candidates_target_recent ON vc_candidates(target_id, created_at DESC, id DESC)",
};

// Candidates staged again keep their creation time and renew their staging time; rows from
// before start staged when they were created. Runs after the rebuild, which keeps the column.
constexpr std::string_view kStagedAt[] = {
    "UPDATE vc_candidates SET staged_at = created_at WHERE staged_at = 0",
    "CREATE INDEX IF NOT EXISTS vc_candidates_target_staged ON vc_candidates(target_id, staged_at DESC, id DESC)",
};

// Plain version numbers with no statements attached, unlike the entries in kOnce. This list holds
// 1, 2, 3, 4 and 6, and kOnce holds 5 and 7. Each version from 1 to 7 therefore appears exactly
// once across the two lists.
constexpr int kRecorded[] = {1, 2, 3, 4, 6};
// Pairs each guarded version with the statements it runs. The rebuild copies every candidate row
// into a new table and drops the old one, and its statements have none of the IF NOT EXISTS guards
// that kCreate uses. kStagedAt can be repeated: a row with created_at 50 and staged_at 0 becomes
// 50, a row with staged_at 80 is left alone, and a second run changes nothing. Version 7 must
// follow 5, because dropping vc_candidates in the rebuild would also drop any
// vc_candidates_target_staged index made before it.
constexpr sqlite::OneShot kOnce[] = {{5, kRebuildCandidates}, {7, kStagedAt}};

}  // namespace

// Passes sqlite::Migrate, in this order, the name of the version table, the 28 creation
// statements, the added columns, the recorded versions, the one-shot versions and an audit-chain
// step. It then turns Migrate's outcome into this store's Status. Nothing is written here
// directly; every statement reaches the database through Migrate.
Status migrate(sqlite::Connection& c) {
  // The last argument installs the chain for kAuditChain on the connection Migrate passes in (tx),
  // not on c. It uses the same table that insert_audit appends to. insert_audit only calls Append
  // and never Install, so this migration step is where Install runs for the console store.
  auto s = sqlite::Migrate(c, {"vost_console_migrations", kCreate, kAdded, kRecorded, kOnce,
                               [](sqlite::Connection& tx) { return auditchain::Install(tx, kAuditChain); }});
  // The error keeps whatever s.error() carries, with the "console migrate" context put in front of
  // it. Which step failed is known only from that carried error.
  if (!s) return fail("console migrate", s.error());
  // A default Status means success.
  return {};
}

}  // namespace vost::store::detail
