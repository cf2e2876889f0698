/*
 * Checks the console store's schema and migrations by reading and writing the database file
 * through a raw one-connection SQLite pool, outside the store. Legacy databases are rebuilt by
 * hand, then opened to check that migration keeps their rows. The raw writes also check what the
 * schema itself enforces: append-only audits and foreign keys. A last test covers which files Open
 * accepts. Each helper opens its own pool per call, so it sees the file as committed by whatever
 * closed before it.
 */
#include <sys/stat.h>

#include "platform/sqlite/sqlite.hpp"
#include "store/fixture.hpp"

namespace vost::store {
namespace {

using namespace vost::testing;
using namespace std::chrono_literals;

// The candidate with created_at 1800000000 in the staging test reads back as exactly T0.
const Time T0 = at(1'800'000'000);

std::unique_ptr<sqlite::Pool> raw(const std::string& path) {
  auto p = sqlite::Pool::open(path, 1);
  EXPECT_TRUE(p) << p.error().message;
  return std::move(*p);
}

// Joins the first column of each row, each followed by a newline, so three versions read
// "1\n2\n3\n".
std::string query_text(const std::string& path, const std::string& sql) {
  auto pool = raw(path);
  auto c = pool->acquire();
  std::string out;
  auto s = (*c)->each(sql, {}, [&](const sqlite::Row& r) {
    out += r.text(0) + "\n";
    return Status{};
  });
  EXPECT_TRUE(s) << s.error().message;
  return out;
}

Status exec(const std::string& path, const std::string& sql) {
  auto pool = raw(path);
  auto c = pool->acquire();
  return (*c)->exec(sql);
}

// The whole schema as text, ordered by name, so two reads compare byte for byte.
const char* kSchema = "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";
const char* kVersions = "SELECT version FROM vost_console_migrations ORDER BY version";

TEST_F(StoreTest, MigratingAgainChangesNothing) {
  std::string schema = query_text(path_, kSchema);
  // applied_at stamps are captured too: re-running a migration would rewrite them even if the
  // schema came out the same.
  std::string stamps = query_text(path_, "SELECT version || '@' || applied_at FROM vost_console_migrations");
  EXPECT_EQ(query_text(path_, kVersions), "1\n2\n3\n4\n5\n6\n7\n");
  // The account schema shares the file with its own migration rows.
  EXPECT_EQ(query_text(path_, "SELECT version FROM quarnel_web_migrations ORDER BY version"), "1\n2\n3\n4\n");
  // The fixture's store is closed first, so the reopenings below run their migrations against the
  // file alone.
  store_->Close();
  for (int i = 0; i < 2; ++i) {
    auto again = Open(path_);
    ASSERT_TRUE(again) << again.error().message;
    (*again)->Close();
  }
  EXPECT_EQ(query_text(path_, kSchema), schema);
  EXPECT_EQ(query_text(path_, "SELECT version || '@' || applied_at FROM vost_console_migrations"), stamps);
  // The final candidate shape: keyed by target, with the target index.
  EXPECT_NE(schema.find("UNIQUE (target_id, digest, configuration_digest)"), std::string::npos);
  EXPECT_NE(schema.find("index vc_candidates_target_recent"), std::string::npos);
  EXPECT_NE(schema.find("index vc_candidates_target_staged"), std::string::npos);
  // No rebuild table may be left behind once the migration has finished.
  EXPECT_EQ(schema.find("vc_candidates_rebuild"), std::string::npos);
}

// A database written before targets existed: first-shape tables, some columns added later,
// version 5 not yet recorded.
TEST(StoreMigration, RebuildKeepsEveryCandidate) {
  TempDir dir;
  std::string path = dir.file("db");
  // Open requires an existing auth database, so that file is created first and the legacy tables
  // are added beside it.
  ASSERT_TRUE(authsqlite::Open(path));
  // Versions 1 to 4 only, with old UNIQUE (host, service, digest) and the two target columns
  // appended last; c1 and c2 share service and digest on different hosts.
  ASSERT_TRUE(exec(path, R"(
CREATE TABLE vost_console_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
INSERT INTO vost_console_migrations VALUES (1, 100), (2, 100), (3, 100), (4, 100);
CREATE TABLE vc_candidates (
  id TEXT PRIMARY KEY, host TEXT NOT NULL, service TEXT NOT NULL, package_name TEXT NOT NULL,
  version TEXT NOT NULL, filename TEXT NOT NULL, digest TEXT NOT NULL, artifact_path TEXT NOT NULL,
  manifest_json BLOB NOT NULL, approve_forward_only INTEGER NOT NULL CHECK (approve_forward_only IN (0, 1)),
  created_at INTEGER NOT NULL, UNIQUE (host, service, digest));
ALTER TABLE vc_candidates ADD COLUMN target_id TEXT NOT NULL DEFAULT '';
ALTER TABLE vc_candidates ADD COLUMN configuration_digest TEXT NOT NULL DEFAULT '';
INSERT INTO vc_candidates VALUES
  ('c1', 'host-a', 'web', 'p', '1', 'f', 'd1', '/a', X'7B7D', 1, 10, 'target-a', ''),
  ('c2', 'host-b', 'web', 'p', '1', 'f', 'd1', '/b', X'7B7D', 0, 11, 'target-b', ''),
  ('c3', 'host-a', 'api', 'p', '1', 'f', 'd2', '/c', X'7B7D', 0, 12, '', '');
)"));
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().message;
  // c3 had an empty target, hence the two spaces in "c3 host-a  0".
  EXPECT_EQ(query_text(path, "SELECT id || ' ' || host || ' ' || target_id || ' ' || approve_forward_only "
                             "FROM vc_candidates ORDER BY id"),
            "c1 host-a target-a 1\nc2 host-b target-b 0\nc3 host-a  0\n");
  // The rebuild sets each row's staged_at to its created_at: 10, 11 and 12.
  EXPECT_EQ(query_text(path, "SELECT id || ' ' || staged_at FROM vc_candidates ORDER BY id"), "c1 10\nc2 11\nc3 12\n");
  EXPECT_EQ(query_text(path, kVersions), "1\n2\n3\n4\n5\n6\n7\n");
  // The same host, service and digest can now be staged for another target ...
  ASSERT_TRUE(exec(path, "INSERT INTO vc_candidates VALUES "
                         "('c4', 'host-a', 'web', 'p', '1', 'f', 'd1', '/d', X'7B7D', 0, 13, 'target-c', '', 13)"));
  // ... while a repeated (target, digest, configuration) is refused.
  auto dup = exec(path, "INSERT INTO vc_candidates VALUES "
                        "('c5', 'host-z', 'x', 'p', '1', 'f', 'd1', '/e', X'7B7D', 0, 14, 'target-a', '', 14)");
  // c5 repeats c1's target-a, d1 and empty configuration digest, so only the new key can refuse
  // it.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrorKind::conflict));
  // The operations table gained its target columns too.
  EXPECT_EQ(query_text(path, "SELECT name FROM pragma_table_info('vc_operations') WHERE name = 'environment'"),
            "environment\n");
}

// A database as the version before staging times wrote it: every migration up to 6, no
// staging column. Opening it keeps each candidate staged at its creation, and restaging works.
TEST(StoreMigration, StagingTimesStartAtCreation) {
  TempDir dir;
  std::string path = dir.file("db");
  ASSERT_TRUE(authsqlite::Open(path));
  {
    // A current store is created first, then stripped back to its pre-version-7 shape below.
    auto made = Open(path);
    ASSERT_TRUE(made) << made.error().message;
    (*made)->Close();
  }
  // The index is dropped before the column because SQLite refuses to drop an indexed column; c2 is
  // created 5 s after c1.
  ASSERT_TRUE(exec(path, R"(
DROP INDEX vc_candidates_target_staged;
ALTER TABLE vc_candidates DROP COLUMN staged_at;
DELETE FROM vost_console_migrations WHERE version = 7;
INSERT INTO vc_candidates (id, host, service, package_name, version, filename, digest, artifact_path,
  manifest_json, approve_forward_only, created_at, target_id, configuration_digest) VALUES
  ('c1', 'host-a', 'web', 'p', '1', 'f', 'd1', '/a', X'7B7D', 0, 1800000000, 'target-a', ''),
  ('c2', 'host-a', 'web', 'p', '2', 'f', 'd2', '/b', X'7B7D', 0, 1800000005, 'target-a', '');
)"));
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(query_text(path, kVersions), "1\n2\n3\n4\n5\n6\n7\n");
  auto older = (*s)->Candidate("c1");
  ASSERT_TRUE(older) << older.error().message;
  // With no staging column before, migration 7 must give each candidate its creation time as its
  // staging time.
  EXPECT_EQ(older->StagedAt, older->CreatedAt);

  // Staged again: first in the target's list, its creation kept, never moved backwards.
  ASSERT_TRUE((*s)->RestageCandidate("c1", T0 + 10s, audit("audit-restage", T0 + 10s)));
  // A restage to an earlier time still succeeds, but it must leave the later staging time in
  // place.
  ASSERT_TRUE((*s)->RestageCandidate("c1", T0 + 2s, audit("audit-restage-2", T0 + 2s)));
  auto listed = (*s)->CandidatesByTarget("target-a", 10);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  // c1, restaged at T0 + 10s, now comes before c2, staged at T0 + 5s.
  EXPECT_EQ((*listed)[0].ID, "c1");
  EXPECT_EQ((*listed)[0].CreatedAt, T0);
  EXPECT_EQ((*listed)[0].StagedAt, T0 + 10s);
  auto missing = (*s)->RestageCandidate("c9", T0 + 11s, audit("audit-restage-3", T0 + 11s));
  ASSERT_FALSE(missing);
  // Restaging an unknown candidate is not_found, not a silent success.
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  (*s)->Close();
}

TEST_F(StoreTest, AuditRowsCannotChange) {
  ASSERT_TRUE(store_->SaveCandidate(candidate("cand-1", "target-a", "x", T0), audit("audit-1", T0)));
  // Both an update and a delete are refused, with a message the schema itself raises, even through
  // a raw connection.
  for (const char* sql : {"UPDATE vc_audit_events SET summary = 'changed'", "DELETE FROM vc_audit_events"}) {
    auto s = exec(path_, sql);
    ASSERT_FALSE(s) << sql;
    EXPECT_EQ(s.error().message, "audit events are append-only") << sql;
  }
  auto audits = store_->Audits(10);
  ASSERT_TRUE(audits);
  ASSERT_EQ(audits->size(), 1u);
  // The row still holds its original summary after both refused writes.
  EXPECT_EQ((*audits)[0].Summary, "summary");
}

TEST_F(StoreTest, AttemptsNeedTheirJobAndWorker) {
  // Neither the job nor the worker exists, so the insert fails on foreign keys even on a fresh raw
  // connection.
  auto s = exec(path_,
                "INSERT INTO vc_build_attempts (id, job_id, worker_id, lease_digest, status, lease_expires_at, "
                "started_at, updated_at) VALUES ('a', 'no-job', 'no-worker', zeroblob(32), 'leased', 2, 1, 1)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "FOREIGN KEY constraint failed");
}

TEST(StoreOpen, RequiresTheExistingPrivateFile) {
  TempDir dir;
  const std::string refused = "console store requires the existing private auth database";
  // A missing file is refused with the same message as a file with loose permissions.
  EXPECT_EQ(err(Open(dir.file("missing.db"))), refused);

  std::string path = dir.file("db");
  ASSERT_TRUE(authsqlite::Open(path));
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0640, false}, {0604, false}, {0600, true}, {0400, true}};
  for (const auto& tc : cases) {
    ::chmod(path.c_str(), tc.mode);
    auto s = Open(path);
    EXPECT_EQ(s.has_value(), tc.ok) << std::oct << tc.mode << " " << err(s);
    if (!tc.ok) {
      EXPECT_EQ(err(s), refused);
    }
  }
  ::chmod(path.c_str(), 0600);
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(err(Open(link)), refused);
}

}  // namespace
}  // namespace vost::store
