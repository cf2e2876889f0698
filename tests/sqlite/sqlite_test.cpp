#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vost::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vost-sqlite-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/db";
    int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto p = Pool::open(path_);
    ASSERT_TRUE(p) << p.error().message;
    pool_ = std::move(*p);
    auto c = pool_->acquire();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, n INTEGER)"));
  }
  void TearDown() override {
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(SqliteTest, EveryConnectionCarriesTheSettings) {
  // Take all four so that fresh connections are opened, then check the last one.
  auto a = pool_->acquire(), b = pool_->acquire(), c = pool_->acquire(), d = pool_->acquire();
  ASSERT_TRUE(d);
  struct Case {
    const char* pragma;
    std::string want;
  } cases[] = {{"PRAGMA foreign_keys", "1"},
               {"PRAGMA journal_mode", "wal"},
               {"PRAGMA synchronous", "2"},
               {"PRAGMA busy_timeout", "5000"}};
  for (const auto& tc : cases) {
    std::string got;
    auto r = (*d)->first(tc.pragma, {}, [&](const Row& row) { got = row.text(0); });
    ASSERT_TRUE(r && *r) << tc.pragma;
    EXPECT_EQ(got, tc.want) << tc.pragma;
  }
}

TEST_F(SqliteTest, ValuesRoundTripAndUniquenessIsAConflict) {
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  Connection* c = &**lease;
  std::string bytes("\0\1x", 3);
  ASSERT_TRUE(c->run("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"a", Blob{bytes}, 7}));
  ASSERT_TRUE(c->run("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"b", Blob{""}, nullptr}));
  auto dup = c->run("INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"a", Blob{""}, 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::conflict);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);

  std::string v;
  std::optional<std::int64_t> n;
  ASSERT_TRUE(*c->first("SELECT v, n FROM t WHERE k = ?", {"a"}, [&](const Row& r) {
    v = r.blob(0);
    n = r.optional_integer(1);
  }));
  EXPECT_EQ(v, bytes);
  EXPECT_EQ(n, 7);
  bool is_blob = false;
  ASSERT_TRUE(*c->first("SELECT typeof(v) = 'blob', n FROM t WHERE k = ?", {"b"}, [&](const Row& r) {
    is_blob = r.integer(0) == 1;
    n = r.optional_integer(1);
  }));
  EXPECT_TRUE(is_blob);
  EXPECT_FALSE(n);
  auto none = c->first("SELECT v FROM t WHERE k = ?", {"zz"}, [](const Row&) {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(c->run("SELECT ?", {}));  // parameter count is checked
}

TEST_F(SqliteTest, FailedBodyRollsBack) {
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  Connection* c = &**lease;
  Status s = c->transaction([&]() -> Status {
    if (auto r = c->run("INSERT INTO t (k) VALUES ('x')"); !r) return fail(r.error());
    return fail("boom");
  });
  ASSERT_FALSE(s);
  {
    auto tx = c->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->run("INSERT INTO t (k) VALUES ('y')"));
  }  // dropped without commit
  std::int64_t count = -1;
  ASSERT_TRUE(c->first("SELECT count(*) FROM t", {}, [&](const Row& r) { count = r.integer(0); }));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(c->in_transaction());
}

// An unsynced statement commits for every connection, and only that statement goes unsynced.
TEST_F(SqliteTest, UnsyncedStatementCommitsAndLeavesTheConnectionSynchronous) {
  auto lease = pool_->acquire(), other = pool_->acquire();
  ASSERT_TRUE(lease && other);
  Connection* c = &**lease;
  ASSERT_EQ(c->run_unsynced("INSERT INTO t (k, n) VALUES (?, ?)", {"a", 1}).value(), 1);
  auto dup = c->run_unsynced("INSERT INTO t (k, n) VALUES (?, ?)", {"a", 2});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::conflict);
  for (Connection* conn : {c, &**other}) {
    std::int64_t n = 0, synchronous = 0;
    ASSERT_TRUE(*conn->first("SELECT n FROM t WHERE k = 'a'", {}, [&](const Row& r) { n = r.integer(0); }));
    ASSERT_TRUE(*conn->first("PRAGMA synchronous", {}, [&](const Row& r) { synchronous = r.integer(0); }));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(synchronous, 2);  // FULL
  }
  // Inside a transaction it would relax every statement before it too.
  auto tx = c->begin();
  ASSERT_TRUE(tx);
  auto inside = c->run_unsynced("INSERT INTO t (k) VALUES ('b')");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, ErrorKind::invalid);
  EXPECT_TRUE(c->durable());
}

TEST_F(SqliteTest, PoolNeverOpensMoreThanFour) {
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto c = pool_->acquire();
        ASSERT_TRUE(c);
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        ASSERT_TRUE((*c)->run("INSERT INTO t (k, n) VALUES (?, ?)", {std::to_string(i * 100 + j), j}));
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 4);
  pool_->close();
  EXPECT_FALSE(pool_->acquire());
}

// With every connection borrowed, a waiter ends at its deadline or when its stop token fires,
// each with its own kind; a returned connection still reaches the next waiter.
TEST_F(SqliteTest, AcquireEndsAtDeadlineOrStop) {
  using namespace std::chrono_literals;
  auto a = pool_->acquire(), b = pool_->acquire(), c = pool_->acquire(), d = pool_->acquire();
  ASSERT_TRUE(a && b && c && d);

  auto timed = pool_->acquire(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(ErrorKind::timeout)) << timed.error().message;

  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  auto cancelled = pool_->acquire(std::chrono::steady_clock::now() + 60s, stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled)) << cancelled.error().message;

  { Lease returned = std::move(*a); }
  auto next = pool_->acquire(std::chrono::steady_clock::now() + 60s, std::stop_source().get_token());
  EXPECT_TRUE(next) << next.error().message;

  pool_->close();
  auto closed = pool_->acquire(std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::unavailable));
}

}  // namespace
}  // namespace vost::sqlite
