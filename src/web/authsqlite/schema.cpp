// The account schema and its migration.
#include <array>
#include <chrono>

#include "platform/sqlite/migrate.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::authsqlite {

namespace {

// Every table of the web foundation's layout is created, including the ones the console
// never touches, so the file keeps the full shape other tools expect.
constexpr std::array<std::string_view, 42> kCreate = {
    R"(CREATE TABLE IF NOT EXISTS quarnel_web_migrations (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  username_normalized TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  email_normalized TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'suspended', 'disabled')),
  password_change_required INTEGER NOT NULL DEFAULT 0 CHECK (password_change_required IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_login_at INTEGER))",
    R"(CREATE TABLE IF NOT EXISTS qwf_password_credentials (
  user_id TEXT PRIMARY KEY REFERENCES qwf_users(id) ON DELETE CASCADE,
  password_hash TEXT NOT NULL,
  changed_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_roles (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_permissions (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_role_permissions (
  role_name TEXT NOT NULL REFERENCES qwf_roles(name) ON DELETE CASCADE,
  permission_name TEXT NOT NULL REFERENCES qwf_permissions(name) ON DELETE CASCADE,
  PRIMARY KEY (role_name, permission_name)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_user_roles (
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  role_name TEXT NOT NULL REFERENCES qwf_roles(name) ON DELETE CASCADE,
  granted_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, role_name)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_auth_sessions (
  token_hash BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_auth_sessions_user ON qwf_auth_sessions(user_id)",
    "CREATE INDEX IF NOT EXISTS qwf_auth_sessions_expiry ON qwf_auth_sessions(expires_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_audit_events (
  id TEXT PRIMARY KEY,
  actor_user_id TEXT REFERENCES qwf_users(id) ON DELETE SET NULL,
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  request_id TEXT,
  summary TEXT NOT NULL,
  created_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_audit_created ON qwf_audit_events(created_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_passkey_credentials (
  credential_id BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  credential_json BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS qwf_passkey_credentials_user ON qwf_passkey_credentials(user_id, created_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_passkey_enrollment_tokens (
  token_hash BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_passkey_enrollment_expiry ON qwf_passkey_enrollment_tokens(expires_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_passkey_ceremonies (
  token_hash BLOB PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('registration', 'login', 'approval')),
  user_id TEXT REFERENCES qwf_users(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  session_json BLOB NOT NULL,
  binding_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_passkey_ceremonies_expiry ON qwf_passkey_ceremonies(expires_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_organizations (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  personal INTEGER NOT NULL CHECK (personal IN (0, 1)),
  personal_owner_user_id TEXT UNIQUE REFERENCES qwf_users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_organization_memberships (
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('active', 'suspended')),
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (organization_id, user_id)))",
    "CREATE INDEX IF NOT EXISTS qwf_organization_memberships_user ON qwf_organization_memberships(user_id, organization_id)",
    R"(CREATE TABLE IF NOT EXISTS qwf_teams (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (organization_id, slug)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_team_members (
  team_id TEXT NOT NULL REFERENCES qwf_teams(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES qwf_users(id) ON DELETE CASCADE,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (team_id, user_id)))",
    "CREATE INDEX IF NOT EXISTS qwf_team_members_user ON qwf_team_members(user_id, team_id)",
    R"(CREATE TABLE IF NOT EXISTS qwf_projects (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (organization_id, slug)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_environments (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES qwf_projects(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (project_id, slug)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_application_services (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES qwf_projects(id) ON DELETE CASCADE,
  environment_id TEXT NOT NULL REFERENCES qwf_environments(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (environment_id, slug)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_organization_invitations (
  token_hash BLOB PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  email_normalized TEXT NOT NULL,
  invited_by_user_id TEXT NOT NULL REFERENCES qwf_users(id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS qwf_organization_invitations_expiry ON qwf_organization_invitations(expires_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_access_roles (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_access_permissions (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS qwf_access_role_permissions (
  role_name TEXT NOT NULL REFERENCES qwf_access_roles(name) ON DELETE CASCADE,
  permission_name TEXT NOT NULL REFERENCES qwf_access_permissions(name) ON DELETE CASCADE,
  PRIMARY KEY (role_name, permission_name)))",
    R"(CREATE TABLE IF NOT EXISTS qwf_access_bindings (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  subject_kind TEXT NOT NULL CHECK (subject_kind IN ('user', 'team')),
  subject_id TEXT NOT NULL,
  role_name TEXT NOT NULL REFERENCES qwf_access_roles(name),
  project_id TEXT,
  environment_id TEXT,
  service_id TEXT,
  granted_by_user_id TEXT NOT NULL REFERENCES qwf_users(id),
  granted_at INTEGER NOT NULL,
  revoked_by_user_id TEXT REFERENCES qwf_users(id),
  revoked_at INTEGER))",
    "CREATE INDEX IF NOT EXISTS qwf_access_bindings_scope ON qwf_access_bindings(organization_id, subject_kind, subject_id, revoked_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_break_glass (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES qwf_users(id),
  permission_name TEXT NOT NULL REFERENCES qwf_access_permissions(name),
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_break_glass_active ON qwf_break_glass(organization_id, user_id, expires_at)",
    R"(CREATE TABLE IF NOT EXISTS qwf_access_audit_events (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES qwf_organizations(id) ON DELETE CASCADE,
  actor_user_id TEXT NOT NULL REFERENCES qwf_users(id),
  action TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  request_id TEXT,
  summary TEXT NOT NULL,
  created_at INTEGER NOT NULL))",
    "CREATE INDEX IF NOT EXISTS qwf_access_audit_created ON qwf_access_audit_events(organization_id, created_at)",
    // Passkey removals kept for re-verification; append-only like the audit rows they go with.
    R"(CREATE TABLE IF NOT EXISTS qwf_approval_evidence (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('passkey_removal')),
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
    "CREATE INDEX IF NOT EXISTS qwf_approval_evidence_subject ON qwf_approval_evidence(kind, subject_id, id)",
    R"(CREATE TRIGGER IF NOT EXISTS qwf_approval_evidence_no_update BEFORE UPDATE ON qwf_approval_evidence
BEGIN SELECT RAISE(ABORT, 'approval evidence is append-only'); END)",
    R"(CREATE TRIGGER IF NOT EXISTS qwf_approval_evidence_no_delete BEFORE DELETE ON qwf_approval_evidence
BEGIN SELECT RAISE(ABORT, 'approval evidence is append-only'); END)",
};

// Older files made the users table before this flag existed.
constexpr sqlite::AddedColumn kAdded[] = {
    {"qwf_users", "password_change_required",
     "INTEGER NOT NULL DEFAULT 0 CHECK (password_change_required IN (0, 1))"},
};
// Version numbers passed to sqlite::Migrate together with the quarnel_web_migrations table name.
// Keep them distinct, because that table's version column is its primary key.
constexpr int kRecorded[] = {1, 2, 3, 4};

// The eight columns of qwf_audit_events, in the same order as the CREATE TABLE and the INSERT in
// write_audit. Renaming, adding or reordering a column of that table means changing this list too,
// since the chain definition below takes it as the audit table's columns.
constexpr std::string_view kAuditColumns[] = {"id",        "actor_user_id", "action",    "resource_type",
                                              "resource_id", "request_id",  "summary", "created_at"};

}  // namespace

// Defined outside the anonymous namespace so it matches the extern declaration in store.hpp. It
// pairs the audit table with its chain table qwf_audit_chain. The same value is used to append
// links in write_audit, to verify in Store::VerifyAuditChain, and to install the chain in migrate,
// so all three agree on the tables and columns.
const auditchain::Table kAuditChain{"qwf_audit_events", "qwf_audit_chain", kAuditColumns};

// Leases a pooled connection and runs the private migrate on it. When no connection can be leased,
// the lease error is returned as is and nothing in the schema is touched.
Status Store::Migrate() {
  auto lease = conn();
  if (!lease) return fail(lease.error());
  return migrate(**lease);
}

// Takes a connection rather than leasing one itself, so a caller that already holds a connection
// can migrate on it.
Status Store::migrate(sqlite::Connection& c) {
  // Hands sqlite::Migrate the migrations table name, every create statement in kCreate, the column
  // that older files lack (kAdded), and the recorded versions. The last argument is a callback
  // that installs the audit hash chain for kAuditChain on the connection Migrate gives it. The
  // status from Migrate is returned unchanged.
  return sqlite::Migrate(c, {"quarnel_web_migrations", kCreate, kAdded, kRecorded, {},
                             [](sqlite::Connection& tx) { return auditchain::Install(tx, kAuditChain); }});
}

}  // namespace vost::authsqlite
