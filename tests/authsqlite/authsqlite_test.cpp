/*
 * Tests the SQLite account store from the file on disk up to its transactional rules. The Open
 * tests check that the database is created private, that reopening it is idempotent, that symlinks
 * are refused and that an older users table is migrated. The AccountStore fixture gives each test
 * a fresh database, and the tests drive users, sessions, enrollment tokens, passkey ceremonies,
 * credentials, recovery, purging, bounded pings, conflict rollback and the audit chain through the
 * Store API. The raw helper opens a second one-connection pool on the same file, which lets a test
 * read, lock or tamper with tables underneath the store.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "authsqlite/fixture.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace vost::authsqlite {
namespace {

using testing::add_user;
using testing::err;
using testing::at;
using testing::make_audit;
using testing::make_token;
using testing::TempDir;

// Base time for every fixture value; all other times in these tests are offsets from it.
const Time T0 = at(1'800'000'000);

// Uses lstat, so for a symlink the link's own mode is returned and not the target's; the 07777
// mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A separate pool with one connection, independent of the store's own pool, so tests can run plain
// SQL against the same file.
std::unique_ptr<sqlite::Pool> raw(const std::string& path) {
  auto p = sqlite::Pool::open(path, 1);
  EXPECT_TRUE(p) << p.error().message;
  return std::move(*p);
}

// Every schema object's SQL plus the migration rows.
std::string snapshot(const std::string& path) {
  // Rows are ordered by name and by version so two snapshots compare as plain strings; applied_at
  // is included so a migration that ran again would show up as a changed time.
  auto pool = raw(path);
  auto c = pool->acquire();
  std::string out;
  EXPECT_TRUE((*c)->each("SELECT type, name, sql FROM sqlite_master ORDER BY name", {}, [&](const sqlite::Row& r) {
    out += r.text(0) + " " + r.text(1) + " " + r.text(2) + "\n";
    return Status{};
  }));
  EXPECT_TRUE((*c)->each("SELECT version, applied_at FROM quarnel_web_migrations ORDER BY version", {},
                         [&](const sqlite::Row& r) {
                           out += std::to_string(r.integer(0)) + "@" + std::to_string(r.integer(1)) + "\n";
                           return Status{};
                         }));
  return out;
}

TEST(AuthsqliteOpen, CreatesPrivateFileWithTheWholeSchema) {
  TempDir dir;
  auto path = dir.file("console.db");
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(mode_of(path), 0600u);
  auto pool = raw(path);
  auto c = pool->acquire();
  std::int64_t objects = 0, versions = 0;
  // Objects whose sql is NULL are left out of this count, so only objects created from explicit
  // SQL are counted.
  ASSERT_TRUE((*c)->first("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL",
                          {}, [&](const sqlite::Row& r) { objects = r.integer(0); }));
  // Every migration version from 1 to 4 must have exactly one row.
  ASSERT_TRUE((*c)->first("SELECT count(*) FROM quarnel_web_migrations WHERE version BETWEEN 1 AND 4", {},
                          [&](const sqlite::Row& r) { versions = r.integer(0); }));
  EXPECT_EQ(objects, 41);  // the foundation's 38, the audit chain and the approval evidence with its index
  EXPECT_EQ(versions, 4);
}

TEST(AuthsqliteOpen, ReopeningChangesNothing) {
  TempDir dir;
  auto path = dir.file("db");
  ASSERT_TRUE(Open(path));
  std::string before = snapshot(path);
  sleep(1);  // a new migration row would carry a later time
  ASSERT_TRUE(Open(path));
  EXPECT_EQ(snapshot(path), before);
}

// Open tightens a file that already exists with 0644 to 0600; for a symlink it must fail before
// touching the target, which is why the target's mode and size are checked afterwards.
TEST(AuthsqliteOpen, ResetsModeAndRefusesLinks) {
  TempDir dir;
  auto path = dir.file("db");
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  ASSERT_TRUE(Open(path));
  EXPECT_EQ(mode_of(path), 0600u);

  auto target = dir.file("target");
  fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ::fchmod(fd, 0644);
  ::close(fd);
  auto link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto s = Open(link);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "authsqlite: database must be a regular file, not a symlink");
  EXPECT_EQ(mode_of(target), 0644u);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_size, 0);

  auto missing_dir = Open(dir.file("absent/db"));
  ASSERT_FALSE(missing_dir);
  // rfind with position 0 is a prefix test: the message must start with this text and may carry
  // the system error after it.
  EXPECT_EQ(missing_dir.error().message.rfind("authsqlite: create private database: ", 0), 0u);
}

// Builds a users table without the password-change column and one user, then shows that Open
// upgrades it so the existing user reads back with PasswordChangeRequired false.
TEST(AuthsqliteOpen, AddsPasswordFlagToOlderUsersTable) {
  TempDir dir;
  auto path = dir.file("db");
  {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ::close(fd);
    auto pool = raw(path);
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->exec(
        "CREATE TABLE qwf_users (id TEXT PRIMARY KEY, username TEXT NOT NULL, username_normalized TEXT NOT NULL "
        "UNIQUE, email TEXT NOT NULL, email_normalized TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, status "
        "TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_login_at INTEGER);"
        "INSERT INTO qwf_users VALUES ('user-0001', 'a', 'a', 'a@x', 'a@x', 'A', 'active', 1, 1, NULL);"));
  }
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().message;
  auto u = (*s)->UserByID("user-0001");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_FALSE(u->PasswordChangeRequired);
}

// Each test opens a new database in its own temporary directory, so no state carries over between
// tests.
class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.file("db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  std::string digest(const std::string& secret) { return crypto::sha256_bytes(secret); }
  // The ID embeds 1000 + n and the creation time is T0 + n seconds, so n = 0 gives the first entry
  // of the listing checked below; LastUsedAt starts unset.
  Credential credential(const std::string& user, int n) {
    return Credential{"credential-id-" + std::to_string(1000 + n), user, "key " + std::to_string(n), "{}",
                      T0 + std::chrono::seconds(n), Time{}};
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Lookup by identifier ignores surrounding spaces and letter case: " ALICE " and the e-mail form
// both find the same user; misses carry ErrorKind::not_found.
TEST_F(AccountStore, UsersByIdentifierAndSessionValidation) {
  add_user(*store_, "user-0001", "Alice", T0);
  for (auto key : {"alice", "  ALICE ", "Alice@Example.test"}) {
    auto u = store_->UserByIdentifier(key);
    ASSERT_TRUE(u) << key;
    EXPECT_EQ(u->ID, "user-0001");
  }
  for (auto key : {"", "bob", "short"}) {
    auto u = store_->UserByIdentifier(key);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "auth: user not found");
    EXPECT_TRUE(u.error().is(ErrorKind::not_found));
  }
  // A malformed ID gives the same not-found message as an unknown one.
  EXPECT_EQ(err(store_->UserByID("bad id!")), "auth: user not found");

  std::string zero(32, '\0'), d = digest("s");
  auto t1 = T0 + std::chrono::hours(1);
  struct Case {
    const char* name;
    auth::Session s;
  } bad[] = {
      {"zero digest", {zero, "user-0001", T0, t1, T0}},
      {"bad user", {d, "u", T0, t1, T0}},
      {"unset created", {d, "user-0001", Time{}, t1, T0}},
      {"expiry not after creation", {d, "user-0001", T0, T0, T0}},
      {"seen before creation", {d, "user-0001", T0, t1, T0 - std::chrono::seconds(1)}},
      {"seen after expiry", {d, "user-0001", T0, t1, t1 + std::chrono::seconds(1)}},
  };
  // Each case breaks exactly one rule; together they require a session to have a creation time, an
  // expiry after it and a last-seen time from creation to expiry inclusive.
  for (const auto& tc : bad) EXPECT_EQ(err(store_->CreateSession(tc.s)), "authsqlite: invalid session") << tc.name;
  // The touch, delete and login-update calls check their arguments before reaching the database.
  EXPECT_EQ(err(store_->TouchSession(zero, T0)), "authsqlite: invalid session touch");
  EXPECT_EQ(err(store_->DeleteSession(zero)), "authsqlite: invalid session digest");
  EXPECT_EQ(err(store_->UpdateLastLogin("x", T0)), "authsqlite: invalid login update");
}

TEST_F(AccountStore, UserCountCountsEveryAccount) {
  EXPECT_EQ(*store_->UserCount(), 0);
  add_user(*store_, "user-0001", "alice", T0);
  add_user(*store_, "user-0002", "bob", T0);
  EXPECT_EQ(*store_->UserCount(), 2);
}

// Expiry is exclusive: at exactly T0 + 15 minutes the token no longer counts, one second earlier
// it does, and once consumed it can't be used again.
TEST_F(AccountStore, EnrollmentTokenIsSpentOnceAndNotAtItsExpiry) {
  add_user(*store_, "user-0001", "alice", T0);  // token "token-user-0001", 15 minutes
  auto d = digest("token-user-0001");
  auto expiry = T0 + std::chrono::minutes(15);
  EXPECT_EQ(err(store_->ConsumeEnrollmentToken(d, expiry)), "authwebauthn: enrollment token not found");
  auto u = store_->ConsumeEnrollmentToken(d, expiry - std::chrono::seconds(1));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->ID, "user-0001");
  EXPECT_EQ(err(store_->ConsumeEnrollmentToken(d, T0)), "authwebauthn: enrollment token not found");
}

// Six threads race to take the same ceremony; exactly one gets the stored kind, binding and
// session data, and the other five see not found, so taking a ceremony reads and removes it in one
// step.
TEST_F(AccountStore, CeremonyIsTakenByExactlyOneOfManyTakers) {
  add_user(*store_, "user-0001", "alice", T0);
  Ceremony ce{digest("ceremony"), "approval", "user-0001", "", "{\"c\":1}", digest("binding"), T0,
              T0 + std::chrono::seconds(90)};
  ASSERT_TRUE(store_->CreateCeremony(ce));
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      auto r = store_->TakeCeremony(ce.Digest);
      if (r) {
        EXPECT_EQ(r->Kind, "approval");
        EXPECT_EQ(r->BindingDigest, ce.BindingDigest);
        EXPECT_EQ(r->SessionData, ce.SessionData);
        ++won;
      } else {
        EXPECT_EQ(r.error().message, "authwebauthn: ceremony not found");
        ++lost;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, 5);

  // Shape rules per kind.
  std::string zero(32, '\0');
  Ceremony bad[] = {
      {digest("a"), "login", "user-0001", "", "{}", zero, T0, T0 + std::chrono::seconds(60)},
      {digest("b"), "approval", "user-0001", "", "{}", zero, T0, T0 + std::chrono::seconds(60)},
      {digest("c"), "registration", "user-0001", "", "{}", zero, T0, T0 + std::chrono::seconds(60)},
      {digest("d"), "other", "user-0001", "", "{}", zero, T0, T0 + std::chrono::seconds(60)},
      {digest("e"), "login", "", "", "", zero, T0, T0 + std::chrono::seconds(60)},
      {digest("f"), "login", "", "", "{}", zero, T0, T0},
  };
  for (const auto& b : bad) EXPECT_EQ(err(store_->CreateCeremony(b)), "authsqlite: invalid passkey ceremony");
  EXPECT_TRUE(store_->CreateCeremony({digest("g"), "login", "", "", "{}", zero, T0, T0 + std::chrono::seconds(60)}));
}

TEST_F(AccountStore, CredentialLimitAndRemovalFloor) {
  add_user(*store_, "user-0001", "alice", T0);
  // kCredentialLimit saves succeed, the next one fails, and the count check below shows the limit
  // is 16.
  for (int i = 0; i < Store::kCredentialLimit; ++i) {
    auto r = store_->SaveCredential(credential("user-0001", i),
                                    make_audit("audit-add-" + std::to_string(i), "c", T0, "auth.passkey.add"));
    ASSERT_TRUE(r) << r.error().message;
  }
  auto over = store_->SaveCredential(credential("user-0001", 99), make_audit("audit-add-99", "c", T0));
  EXPECT_EQ(over.error().message, "authsqlite: passkey credential limit reached");
  EXPECT_EQ(*store_->CredentialCount("user-0001"), 16);
  // A well-formed but unknown user ID counts zero credentials, while a malformed ID is an error.
  EXPECT_EQ(*store_->CredentialCount("user-9999"), 0);
  EXPECT_EQ(err(store_->CredentialCount("nope")), "auth: user not found");

  auto owner = store_->UserByCredentialID(credential("user-0001", 3).ID);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ID, "user-0001");
  EXPECT_EQ(err(store_->UserByCredentialID("short")), "authwebauthn: credential not found");

  auto list = store_->CredentialsByUserID("user-0001");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ((*list)[0].ID, credential("user-0001", 0).ID);
  EXPECT_EQ((*list)[0].LastUsedAt, Time{});
  // The update only applies when the user matches the owner; for another user it reports not found
  // and the stored LastUsedAt stays as set here.
  ASSERT_TRUE(store_->UpdateCredential((*list)[0].ID, "user-0001", "{\"n\":2}", T0 + std::chrono::hours(1)));
  EXPECT_EQ(err(store_->UpdateCredential((*list)[0].ID, "user-0002", "{}", T0)),
            "authwebauthn: credential not found");
  EXPECT_EQ((*store_->CredentialsByUserID("user-0001"))[0].LastUsedAt, T0 + std::chrono::hours(1));

  // Remove down to the floor of two; the next removal is refused.
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(store_->DeleteCredential("user-0001", credential("user-0001", i).ID, 2,
                                         make_audit("audit-rm-" + std::to_string(i), "c", T0, "auth.passkey.remove")));
  // Sixteen minus fourteen leaves two; removing one more would leave one, below the floor of two,
  // so it is refused. With floor 1, the same removal is allowed.
  EXPECT_EQ(err(store_->DeleteCredential("user-0001", credential("user-0001", 14).ID, 2, make_audit("audit-rm-x", "c", T0))),
            "authwebauthn: the required credential floor cannot be crossed");
  EXPECT_TRUE(store_->DeleteCredential("user-0001", credential("user-0001", 14).ID, 1, make_audit("audit-rm-y", "c", T0)));
  // One credential is left now; removing it would leave none, which is refused as forbidden even
  // though the floor is 1.
  auto last = store_->DeleteCredential("user-0001", credential("user-0001", 15).ID, 1, make_audit("audit-rm-z", "c", T0));
  EXPECT_EQ(err(last), "authwebauthn: the last credential cannot be removed remotely");
  EXPECT_TRUE(last.error().is(ErrorKind::forbidden));
}

TEST_F(AccountStore, RecoveryRevokesEverythingButPasskeys) {
  add_user(*store_, "user-0001", "alice", T0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store_->SaveCredential(credential("user-0001", i), make_audit("audit-add-" + std::to_string(i), "c", T0)));
  auth::Session session{digest("session"), "user-0001", T0, T0 + std::chrono::hours(12), T0};
  ASSERT_TRUE(store_->CreateSession(session));
  ASSERT_TRUE(store_->CreateCeremony({digest("cer"), "approval", "user-0001", "", "{}", digest("b"), T0,
                                      T0 + std::chrono::seconds(90)}));

  // The token is made for user-0002 while the identifier names alice, so recovery is refused.
  auto mismatch = store_->RecoverUser("alice", make_token("fresh", "user-0002", T0),
                                      make_audit("audit-rec-1", "user-0001", T0, "auth.passkey.recovery"));
  EXPECT_EQ(mismatch.error().message, "authsqlite: passkey recovery identity mismatch");

  // Recovery by e-mail, with spaces and mixed case, keeps all three passkeys but ends the session,
  // the pending ceremony and the earlier enrollment token, and leaves only the new token usable.
  auto u = store_->RecoverUser(" Alice@example.test ", make_token("fresh", "user-0001", T0),
                               make_audit("audit-rec-2", "user-0001", T0, "auth.passkey.recovery"));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(*store_->CredentialCount("user-0001"), 3);
  EXPECT_FALSE(store_->PrincipalBySession(session.Digest, T0));
  EXPECT_FALSE(store_->TakeCeremony(digest("cer")));
  EXPECT_FALSE(store_->ConsumeEnrollmentToken(digest("token-user-0001"), T0));  // the bootstrap token is gone
  EXPECT_TRUE(store_->ConsumeEnrollmentToken(digest("fresh"), T0));
}

// Unfinished sign-in ceremonies (anyone may begin one) must not pile up: each insert clears
// what has expired by then, and the maintenance purge clears the rest, without audit rows.
TEST_F(AccountStore, ExpiredCeremoniesAreDeleted) {
  add_user(*store_, "user-0001", "alice", T0);
  std::string zero(32, '\0');
  // Counts rows through a separate pool, bypassing the store's own queries.
  auto count = [&](const char* table) {
    auto pool = raw(dir_.file("db"));
    auto c = pool->acquire();
    std::int64_t n = -1;
    EXPECT_TRUE((*c)->first(std::string("SELECT count(*) FROM ") + table, {}, [&](const sqlite::Row& r) { n = r.integer(0); }));
    return n;
  };
  auto login = [&](int i, Time at) {
    return Ceremony{digest("login-" + std::to_string(i)), "login", "", "", "{}", zero, at, at + std::chrono::seconds(120)};
  };
  // Baseline for checking that neither the inserts nor the purge write audit rows.
  auto audits = count("qwf_audit_events");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_->CreateCeremony(login(i, T0 + std::chrono::seconds(i))));
  ASSERT_TRUE(store_->CreateCeremony({digest("approval"), "approval", "user-0001", "", "{}", digest("b"), T0,
                                      T0 + std::chrono::seconds(300)}));
  EXPECT_EQ(count("qwf_passkey_ceremonies"), 51);

  // Created at T0+150: the logins of the first 30 seconds expired by then (expiry is exclusive).
  ASSERT_TRUE(store_->CreateCeremony(login(1000, T0 + std::chrono::seconds(150))));
  // Login i expires at T0 + i + 120, so at T0 + 150 logins 0 to 30 have expired (login 30 exactly
  // at 150): 51 - 31 + 1 = 21 rows; the approval lasts until T0 + 300.
  EXPECT_EQ(count("qwf_passkey_ceremonies"), 51 - 31 + 1);
  EXPECT_FALSE(store_->TakeCeremony(digest("login-30")));
  // Taking login-31 also removes it, so the purge below does not count it.
  EXPECT_TRUE(store_->TakeCeremony(digest("login-31")));

  // At T0 + 299 logins 32 to 49 (expiring T0 + 152 to 169) and login 1000 (expiring T0 + 270) are
  // gone; the approval, expiring at T0 + 300, survives.
  auto purged = store_->DeleteExpiredCeremonies(T0 + std::chrono::seconds(299));
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, 18 + 1);  // logins 32..49 and the one made at T0+150
  EXPECT_TRUE(store_->TakeCeremony(digest("approval")));
  EXPECT_EQ(count("qwf_passkey_ceremonies"), 0);
  EXPECT_EQ(count("qwf_audit_events"), audits);
  // An unset time is refused instead of being used as a cut-off.
  EXPECT_EQ(err(store_->DeleteExpiredCeremonies(Time{})), "authsqlite: invalid ceremony expiry time");
}

// A ping never waits past its bound for a connection: with every connection stuck behind
// another writer's lock it fails as a time-out, and succeeds again once the lock is gone.
TEST_F(AccountStore, PingIsBounded) {
  using namespace std::chrono_literals;
  auto holder = raw(dir_.file("db"));
  // This connection holds an exclusive lock, so every write through the store has to wait until it
  // commits.
  auto lock = holder->acquire();
  ASSERT_TRUE((*lock)->exec("BEGIN EXCLUSIVE"));
  // The destructor commits if the lock is still held and then joins the writers, so a failed
  // ASSERT that leaves early neither leaves threads blocked on the lock nor destroys joinable
  // std::thread objects.
  struct Writers {
    std::vector<std::thread> threads;
    sqlite::Lease* lock;
    ~Writers() {
      if ((*lock)->in_transaction()) (void)(*lock)->exec("COMMIT");
      for (auto& t : threads) t.join();
    }
  } writers{{}, &*lock};
  for (int i = 0; i < 4; ++i)
    writers.threads.emplace_back([&, i] {
      (void)store_->CreateCeremony({digest("stuck-" + std::to_string(i)), "login", "", "", "{}", std::string(32, '\0'),
                                    T0, T0 + std::chrono::seconds(60)});
    });
  // The writers take the pool's four connections and wait for the lock; ping until they have.
  Status ping;
  auto until = std::chrono::steady_clock::now() + 4s;  // within the writers' busy time-out
  while ((ping = store_->Ping({}, 50ms)) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().is(ErrorKind::timeout)) << ping.error().message;

  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the call makes Ping fail as cancelled instead of waiting out its
  // 60-second bound.
  auto cancelled = store_->Ping(stop.get_token(), 60s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled)) << cancelled.error().message;

  // Once the lock is released the blocked writers can finish, and a ping gets a connection again.
  ASSERT_TRUE((*lock)->exec("COMMIT"));
  EXPECT_TRUE(store_->Ping(std::stop_token(), 10s));
}

TEST_F(AccountStore, DuplicateUsernameIsAConflict) {
  add_user(*store_, "user-0001", "alice", T0);
  // "ALICE" collides with the existing "alice", so usernames are compared without case; the
  // conflict has to roll back the whole bootstrap.
  auto r = store_->CreatePasskeyUser(testing::make_user("user-0002", "ALICE", T0), make_token("t2", "user-0002", T0),
                                     make_audit("audit-0002", "user-0002", T0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::conflict)) << r.error().message;
  EXPECT_FALSE(store_->UserByID("user-0002"));  // nothing of the failed bootstrap remains
  EXPECT_FALSE(store_->ConsumeEnrollmentToken(digest("t2"), T0));
}

// Every audit row written by saves and removals must join the hash chain, and evidence passed with
// a removal is stored next to its audit row.
TEST_F(AccountStore, EveryAuditWriterLinksTheChain) {
  add_user(*store_, "user-0001", "alice", T0);
  ASSERT_TRUE(store_->SaveCredential(credential("user-0001", 1), make_audit("audit-add-1", "c", T0)));
  ASSERT_TRUE(store_->SaveCredential(credential("user-0001", 2), make_audit("audit-add-2", "c", T0)));
  // A removal keeps its approval's evidence with the audit row.
  const authwebauthn::ApprovalEvidence evidence{"binding", "nonce", "id", "key", "data", "{}", "signature"};
  ASSERT_TRUE(store_->DeleteCredential("user-0001", credential("user-0001", 2).ID, 1, make_audit("audit-rm-2", "c", T0),
                                       &evidence));
  std::string kept;
  ASSERT_TRUE((*raw(dir_.file("db"))->acquire())
                  ->first("SELECT kind || ' ' || subject_id || ' ' || audit_id || ' ' || binding FROM qwf_approval_evidence",
                          {}, [&](const sqlite::Row& r) { kept = r.text(0); }));
  EXPECT_EQ(kept, "passkey_removal c audit-rm-2 binding");
  auto v = store_->VerifyAuditChain(std::nullopt);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->intact());
  // links counts every audit row in the chain, four here.
  EXPECT_EQ(v->links, 4);

  auto pool = raw(dir_.file("db"));
  // Changing one column behind the store's back breaks the chain at that row, which the check
  // reports as "altered".
  ASSERT_TRUE((*pool->acquire())->exec("UPDATE qwf_audit_events SET request_id = 'req-x' WHERE id = 'audit-add-1'"));
  v = store_->VerifyAuditChain(std::nullopt);
  ASSERT_TRUE(v && v->broken);
  EXPECT_EQ(v->broken->audit_id, "audit-add-1");
  EXPECT_EQ(v->broken->problem, "altered");
}

}  // namespace
}  // namespace vost::authsqlite
