// The audit hash chain on a small table of its own: every kind of rewrite in the file is
// named at its first bad row, and an upgraded table is chained from its first row.
#include <gtest/gtest.h>

#include <string>

#include "auditchain/chain.hpp"
#include "support/temp_dir.hpp"

namespace vost::auditchain {
namespace {

constexpr std::string_view kColumns[] = {"id", "actor", "summary", "created_at"};
const Table kTable{"t_audit", "t_audit_chain", kColumns};

// A database file with one audit table.
struct Trail {
  testing::TempDir dir;
  std::unique_ptr<sqlite::Connection> c = std::move(sqlite::Connection::open(dir.write("db", "")).value());

  Trail() {
    EXPECT_TRUE(c->exec("CREATE TABLE t_audit (id TEXT PRIMARY KEY, actor TEXT, summary TEXT NOT NULL, "
                        "created_at INTEGER NOT NULL)"));
  }
  void install() {
    auto s = c->transaction([&] { return Install(*c, kTable); });
    ASSERT_TRUE(s) << s.error().message;
  }
  Status insert(const std::string& id, std::int64_t at) {
    auto r = c->run("INSERT INTO t_audit VALUES (?, 'alice', 'did a thing', ?)", {id, at});
    if (!r) return fail(r.error());
    return {};
  }
  void add(const std::string& id, std::int64_t at) {
    auto s = c->transaction([&]() -> Status {
      if (auto s = insert(id, at); !s) return s;
      return Append(*c, kTable, id);
    });
    ASSERT_TRUE(s) << s.error().message;
  }
  Verdict verify(std::optional<std::int64_t> window = std::nullopt) {
    auto v = Verify(*c, kTable, window);
    EXPECT_TRUE(v) << v.error().message;
    return v.value_or(Verdict{});
  }
  // Linked rows a, b, c, d.
  void four() {
    install();
    for (auto [id, at] : {std::pair{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}}) add(id, at);
  }
};

TEST(AuditChain, IntactChainReportsItsHead) {
  Trail t;
  t.four();
  Verdict v = t.verify();
  EXPECT_TRUE(v.intact());
  EXPECT_EQ(v.links, 4);
  EXPECT_EQ(v.head_seq, 4);
  ASSERT_EQ(v.head_hash.size(), 64u);
  // The head is a function of the content alone, and the links are append-only through SQL.
  Trail again;
  again.four();
  EXPECT_EQ(again.verify().head_hash, v.head_hash);
  EXPECT_FALSE(t.c->exec("UPDATE t_audit_chain SET hash = zeroblob(32)"));
  EXPECT_FALSE(t.c->exec("DELETE FROM t_audit_chain"));
  // A link is written only inside the transaction of its row.
  ASSERT_TRUE(t.insert("e", 50));
  EXPECT_FALSE(Append(*t.c, kTable, "e"));
}

TEST(AuditChain, RewritesInTheFileAreNamedAtTheFirstBadRow) {
  struct Case {
    const char* name;
    const char* sql;
    std::int64_t seq;
    const char* id;
    const char* problem;
  };
  const Case cases[] = {
      {"edited summary", "UPDATE t_audit SET summary = 'nothing' WHERE id = 'b'", 2, "b", "altered"},
      {"time moved", "UPDATE t_audit SET created_at = 31 WHERE id = 'c'", 3, "c", "altered"},
      {"null for a text", "UPDATE t_audit SET actor = NULL WHERE id = 'c'", 3, "c", "altered"},
      {"row deleted", "DELETE FROM t_audit WHERE id = 'b'", 2, "b", "missing"},
      {"row and its link deleted", "DELETE FROM t_audit WHERE id = 'b'; DELETE FROM t_audit_chain WHERE seq = 2", 3,
       "c", "gap"},
      {"first link deleted", "DELETE FROM t_audit_chain WHERE seq = 1", 2, "b", "gap"},
      {"rows reordered",
       "UPDATE t_audit SET id = 'x' WHERE id = 'b'; UPDATE t_audit SET id = 'b' WHERE id = 'c'; "
       "UPDATE t_audit SET id = 'c' WHERE id = 'x'",
       2, "b", "altered"},
      {"links reordered",
       "UPDATE t_audit_chain SET seq = 0 WHERE seq = 2; UPDATE t_audit_chain SET seq = 2 WHERE seq = 3; "
       "UPDATE t_audit_chain SET seq = 3 WHERE seq = 0",
       2, "c", "altered"},
      {"link rewritten", "UPDATE t_audit_chain SET hash = zeroblob(32) WHERE seq = 4", 4, "d", "altered"},
      {"row added without a link", "INSERT INTO t_audit VALUES ('e', 'mallory', 'hidden', 5)", 0, "e", "unchained"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trail t;
    t.four();
    // Someone holding the file drops the guards and rewrites it.
    ASSERT_TRUE(t.c->exec("DROP TRIGGER t_audit_chain_no_update; DROP TRIGGER t_audit_chain_no_delete"));
    ASSERT_TRUE(t.c->exec(k.sql));
    Verdict v = t.verify();
    ASSERT_TRUE(v.broken);
    EXPECT_FALSE(v.intact());
    EXPECT_EQ(v.broken->seq, k.seq);
    EXPECT_EQ(v.broken->audit_id, k.id);
    EXPECT_EQ(v.broken->problem, k.problem);
  }
}

TEST(AuditChain, UpgradedTableIsChainedFromItsFirstRowOnce) {
  Trail t;
  // Rows from before the chain, inserted out of order.
  ASSERT_TRUE(t.insert("late", 30));
  ASSERT_TRUE(t.insert("b-early", 10));
  ASSERT_TRUE(t.insert("a-early", 10));
  t.install();
  t.install();  // a second open links nothing twice
  t.add("new", 40);
  std::string order;
  ASSERT_TRUE(t.c->each("SELECT audit_id FROM t_audit_chain ORDER BY seq", {}, [&](const sqlite::Row& r) -> Status {
    order += r.text(0) + " ";
    return {};
  }));
  EXPECT_EQ(order, "a-early b-early late new ");
  EXPECT_TRUE(t.verify().intact());

  // Without the link table nothing is vouched for.
  Trail bare;
  EXPECT_FALSE(bare.verify().installed);
  EXPECT_FALSE(bare.verify().intact());
}

TEST(AuditChain, WindowChecksOnlyTheRecentLinks) {
  Trail t;
  t.four();
  ASSERT_TRUE(t.c->exec("UPDATE t_audit SET summary = 'old edit' WHERE id = 'a'"));
  Verdict recent = t.verify(2);
  EXPECT_TRUE(recent.intact());
  EXPECT_EQ(recent.links, 2);
  EXPECT_EQ(recent.head_hash, t.verify().head_hash);
  ASSERT_TRUE(t.c->exec("UPDATE t_audit SET summary = 'new edit' WHERE id = 'c'"));
  ASSERT_TRUE(t.verify(2).broken);
  EXPECT_EQ(t.verify(2).broken->audit_id, "c");
  // An unlinked row as recent as the window is seen; the full walk stops at the first edit.
  ASSERT_TRUE(t.insert("z", 45));
  EXPECT_EQ(t.verify(1).broken->audit_id, "z");
  EXPECT_EQ(t.verify().broken->audit_id, "a");
}

}  // namespace
}  // namespace vost::auditchain
