/*
 * Tests the session Service against a SQLite account store, reached through Counting so a test can
 * see how often the store is called. Each test controls time by assigning now_, which the
 * Service's clock lambda returns. The cases cover token size, expiry at the exact second,
 * throttled touches, inactive accounts, the kind-based no-session decision, and malformed tokens
 * refused before any store call. They also cover issue-time checks on lifetime, user id and
 * randomness, plus role and permission loading from the qwf_ tables. sql edits rows behind the
 * service through a second connection.
 */
#include <atomic>

#include "authsqlite/fixture.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "web/auth/context.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/service.hpp"

namespace vost::auth {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::err;

// 2027-01-15 12:00:00 UTC.
const Time Noon = at(1'800'007'200);

// Passes every call to the account store and counts them.
class Counting : public Repository {
 public:
  explicit Counting(Repository& r) : inner_(r) {}
  // The comma operator counts first, then returns the inner store's result unchanged.
  Status CreateSession(const auth::Session& s) override { return ++calls, inner_.CreateSession(s); }
  Result<SessionPrincipal> PrincipalBySession(std::string_view d, Time now) override {
    return ++calls, inner_.PrincipalBySession(d, now);
  }
  // touches counts only TouchSession; calls counts every forwarded call.
  Status TouchSession(std::string_view d, Time now) override { return ++touches, ++calls, inner_.TouchSession(d, now); }
  Status DeleteSession(std::string_view d) override { return ++calls, inner_.DeleteSession(d); }
  Status UpdateLastLogin(std::string_view u, Time now) override { return ++calls, inner_.UpdateLastLogin(u, now); }
  std::atomic<int> calls{0}, touches{0};

 private:
  Repository& inner_;
};

class SessionService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = authsqlite::Open(dir_.file("db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    testing::add_user(*store_, "user-0001", "alice", Noon);
    repo_ = std::make_unique<Counting>(*store_);
    svc_ = std::make_unique<Service>(*repo_, nullptr, [this] { return now_; }, 5min);
  }
  void sql(const std::string& text) {
    // A separate one-connection pool on the same file lets a test change rows the service will
    // read next.
    auto pool = sqlite::Pool::open(dir_.file("db"), 1);
    ASSERT_TRUE(pool);
    auto c = (*pool)->acquire();
    auto s = (*c)->exec(text);
    ASSERT_TRUE(s) << s.error().message;
  }
  std::string issue() {
    // now_ is reset to Noon, so the 12h lifetime always ends at Noon + 12h. A failed issue returns
    // an empty token.
    now_ = Noon;
    auto r = svc_->IssueSession("user-0001", 12h);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->Token : std::string();
  }
  testing::TempDir dir_;
  std::unique_ptr<authsqlite::Store> store_;
  std::unique_ptr<Counting> repo_;
  std::unique_ptr<Service> svc_;
  Time now_ = Noon;
};

TEST_F(SessionService, LiveUntilTheExactExpirySecond) {
  std::string token = issue();
  EXPECT_EQ(token.size(), 43u);
  now_ = Noon + 12h - 1s;
  auto p = svc_->Session(token);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->User.ID, "user-0001");
  // At the exact expiry time the session is already gone.
  now_ = Noon + 12h;
  EXPECT_EQ(err(svc_->Session(token)), "auth: session not found");
}

TEST_F(SessionService, TouchesOncePerInterval) {
  std::string token = issue();
  // At 3 minutes the last touch is less than 5min old, so there is no touch. At 6 minutes it is
  // more than 5min, so one touch happens.
  now_ = Noon + 3min;
  ASSERT_TRUE(svc_->Session(token));
  EXPECT_EQ(repo_->touches, 0);
  now_ = Noon + 6min;
  ASSERT_TRUE(svc_->Session(token));
  EXPECT_EQ(repo_->touches, 1);
  now_ = Noon + 7min;  // one minute after the last touch
  ASSERT_TRUE(svc_->Session(token));
  EXPECT_EQ(repo_->touches, 1);
}

TEST_F(SessionService, SuspendedAccountLosesItsSession) {
  std::string token = issue();
  sql("UPDATE qwf_users SET status = 'suspended' WHERE id = 'user-0001'");
  auto r = svc_->Session(token);
  // A suspended account counts as no session by kind, though its message differs from session not
  // found.
  EXPECT_EQ(err(r), "auth: account is not active");
  EXPECT_TRUE(IsNoSession(r.error()));
  sql("UPDATE qwf_users SET status = 'active' WHERE id = 'user-0001'");
  // Rejection deletes the session row, so making the account active again does not bring the token
  // back.
  EXPECT_EQ(err(svc_->Session(token)), "auth: session not found");  // the row was deleted

  sql("UPDATE qwf_users SET status = 'disabled' WHERE id = 'user-0001'");
  EXPECT_EQ(err(svc_->IssueSession("user-0001", 12h)), "auth: account is not active");
}

// "No session" is decided by kind: a store failure that happens to read like a missing
// session is still a failure, and a missing row is no session whatever its text says.
TEST_F(SessionService, NoSessionIsDecidedByKind) {
  // Returns whatever error the test set in next, so Service's handling can be tested by kind and
  // message alone.
  struct Scripted : Repository {
    Error next;
    Status CreateSession(const auth::Session&) override { return {}; }
    Result<SessionPrincipal> PrincipalBySession(std::string_view, Time) override { return fail(next); }
    Status TouchSession(std::string_view, Time) override { return {}; }
    Status DeleteSession(std::string_view) override { return {}; }
    Status UpdateLastLogin(std::string_view, Time) override { return {}; }
  } repo;
  Service svc(repo, nullptr, [] { return Noon; }, 5min);
  std::string token(43, 'a');

  // The text matches kSessionNotFound but the kind is unavailable. It is wrapped with "auth: load
  // session: " and is not treated as no session.
  repo.next = Error{std::string(kSessionNotFound), ErrorKind::unavailable};
  auto down = svc.Session(token);
  ASSERT_FALSE(down);
  EXPECT_FALSE(IsNoSession(down.error())) << down.error().message;
  EXPECT_EQ(down.error().message, "auth: load session: auth: session not found");

  // A not_found kind becomes no session, and its own text is replaced by the standard message.
  repo.next = Error{"authsqlite: no such row", ErrorKind::not_found};
  auto missing = svc.Session(token);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoSession(missing.error()));
  EXPECT_EQ(missing.error().message, "auth: session not found");
}

TEST_F(SessionService, MalformedTokensNeverReachTheStore) {
  int before = repo_->calls;
  // Lengths 31 and 129, and the empty token, are all refused by both Session and RevokeSession
  // without a store call.
  for (auto token : {std::string(31, 'a'), std::string(129, 'a'), std::string()}) {
    EXPECT_EQ(err(svc_->Session(token)), "auth: session not found");
    EXPECT_EQ(err(svc_->RevokeSession(token)), "auth: session not found");
  }
  EXPECT_EQ(repo_->calls, before);
  EXPECT_TRUE(svc_->RevokeSession(std::string(43, 'z')));  // unknown but well formed: succeeds
}

TEST_F(SessionService, IssueChecksLifetimeAndUser) {
  struct Case {
    std::string user;
    std::chrono::nanoseconds lifetime;
    std::string want;
  } cases[] = {
      {"user-0001", 5min - 1s, "auth: invalid session lifetime"},
      {"user-0001", 24h * 30 + 1s, "auth: invalid session lifetime"},
      {"short", 1h, "auth: invalid user id"},
      {"user-9999", 1h, "FOREIGN KEY constraint failed"},  // the store refuses a session without account
      {" user-0001 ", 5min, "ok"},
      {"user-0001", 24h * 30, "ok"},
  };
  for (const auto& tc : cases) EXPECT_EQ(err(svc_->IssueSession(tc.user, tc.lifetime)), tc.want) << tc.user;

  // The randomness failure is wrapped as "auth: secure randomness unavailable: " plus its own
  // message.
  Service broken(*repo_, [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); }, nullptr, 5min);
  EXPECT_EQ(err(broken.IssueSession("user-0001", 1h)), "auth: secure randomness unavailable: no entropy");
}

TEST_F(SessionService, RevokedTokenIsGone) {
  std::string token = issue();
  ASSERT_TRUE(svc_->RevokeSession(token));
  EXPECT_EQ(err(svc_->Session(token)), "auth: session not found");
}

TEST_F(SessionService, RolesAreNormalised) {
  // The ghost grant is inserted with foreign keys off, since its role does not exist.
  sql("INSERT INTO qwf_roles VALUES ('viewer', ''), ('admin', '');"
      "INSERT INTO qwf_permissions VALUES ('read', ''), ('write', '');"
      "INSERT INTO qwf_role_permissions VALUES ('admin', 'write'), ('admin', 'read');"
      "INSERT INTO qwf_user_roles VALUES ('user-0001', 'viewer', 1), ('user-0001', 'admin', 1);"
      // A grant whose role is missing from qwf_roles does not count.
      "PRAGMA foreign_keys = OFF; INSERT INTO qwf_user_roles VALUES ('user-0001', 'ghost', 1);");
  std::string token = issue();
  auto p = svc_->Session(token);
  ASSERT_TRUE(p) << p.error().message;
  // Roles come back sorted, and the permissions are the union over the granted roles.
  EXPECT_EQ(p->Roles, (std::vector<std::string>{"admin", "viewer"}));
  EXPECT_EQ(p->Permissions, (std::set<std::string>{"read", "write"}));

  // NormalizeRoles drops empty names, sorts the rest and removes duplicates.
  EXPECT_EQ(NormalizeRoles({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));

  RequestPrincipal ctx;
  // A context with nothing attached reports false in its second member.
  EXPECT_FALSE(PrincipalFromContext(ctx).second);
  ctx.Attach(*p);
  auto [got, ok] = PrincipalFromContext(ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got->User.ID, "user-0001");
}

}  // namespace
}  // namespace vost::auth
