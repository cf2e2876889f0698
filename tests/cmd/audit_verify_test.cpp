// "admin audit-verify" through the built binary, as root: an intact trail passes, and rows
// edited, deleted or reordered in the file behind the triggers' back are named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cmd/installation.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/process.hpp"

namespace {

namespace bj = boost::json;
using vost::testing::kBinary;
using vost::testing::run;

// An installation whose console trail holds three machine-credential audits, in order.
struct Trail {
  // Each Trail owns a fresh installation, so no case sees another case's edits.
  vost::testing::Installation inst;
  std::vector<std::string> ids;

  // Three machine-credential creations through the binary leave three console audits. Their ids
  // are read back by seq, so ids[0] is the first link of the chain.
  Trail() {
    for (const char* name : {"ci-a", "ci-b", "ci-c"}) {
      auto made = run(kBinary, {"admin", "machine-credential", "create", "-config", inst.config, "-name", name, "-out",
                                inst.secrets + "/" + name, "-scope", "services:read"});
      EXPECT_EQ(made.status, 0) << made.err;
    }
    auto c = db();
    // The callback returns an empty Status so each keeps iterating over every row.
    EXPECT_TRUE(c->each("SELECT audit_id FROM vc_audit_chain ORDER BY seq", {}, [&](const vost::sqlite::Row& r) {
      ids.push_back(r.text(0));
      return vost::Status{};
    }));
  }
  std::unique_ptr<vost::sqlite::Connection> db() const {
    // Each call opens a new connection; a temporary one closes at the end of its statement, before
    // the binary runs.
    return std::move(vost::sqlite::Connection::open(inst.dir.file("db/console.db")).value());
  }
  vost::testing::Exit verify() const { return run(kBinary, {"admin", "audit-verify", "-config", inst.config}); }
};

TEST(AuditVerifyCommand, IntactTrailPassesAndRewritesAreNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the admin commands run as root only";
  {
    // On an intact trail, links counts the three audits, first_bad is null and head_hash is 64 hex
    // characters.
    Trail t;
    ASSERT_EQ(t.ids.size(), 3u);
    auto ok = t.verify();
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto line = bj::parse(ok.out).as_object();
    std::vector<std::string> keys;
    for (const auto& m : line) keys.push_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "console", "intact"}));
    EXPECT_EQ(line.at("intact"), true);
    const auto& console = line.at("console").as_object();
    EXPECT_EQ(console.at("links"), 3);
    EXPECT_EQ(console.at("first_bad"), nullptr);
    EXPECT_EQ(console.at("head_hash").as_string().size(), 64u);
    EXPECT_EQ(console.at("table"), "vc_audit_events");
  }

  struct Case {
    const char* name;
    std::string sql;  // "%1" and "%2": the ids of the first and second audit rows
    int bad;          // index of the row named
    const char* problem;
  };
  // Editing row 2 is reported at row 2 as altered, and deleting row 1 at row 1 as missing.
  // Swapping the ids of rows 1 and 2 through the temporary id 'swap', and shifting a timestamp, is
  // reported at row 1 as altered.
  const Case cases[] = {
      {"edited", "UPDATE vc_audit_events SET actor_id = 'someone-else' WHERE id = '%2'", 1, "altered"},
      {"deleted", "DELETE FROM vc_audit_events WHERE id = '%1'", 0, "missing"},
      {"reordered",
       "UPDATE vc_audit_events SET created_at = created_at + 100, id = 'swap' WHERE id = '%1';"
       "UPDATE vc_audit_events SET id = '%1' WHERE id = '%2';"
       "UPDATE vc_audit_events SET id = '%2' WHERE id = 'swap'",
       0, "altered"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trail t;
    ASSERT_EQ(t.ids.size(), 3u);
    std::string sql = k.sql;
    // Every occurrence of each mark is replaced, since the reorder SQL names %1 and %2 twice each.
    for (auto [mark, id] : {std::pair{"%1", t.ids[0]}, std::pair{"%2", t.ids[1]}})
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) sql.replace(at, 2, id);
    // Both guarding triggers are dropped in the same exec as the edit, so nothing stops the
    // rewrite.
    ASSERT_TRUE(t.db()->exec("DROP TRIGGER vc_audit_no_update; DROP TRIGGER vc_audit_no_delete; " + sql));
    auto bad = t.verify();
    EXPECT_EQ(bad.status, 1);
    // stderr names the table, the id of the first bad row and the problem.
    EXPECT_EQ(bad.err, "vost-console: audit chain broken: vc_audit_events row " + t.ids[k.bad] + " " + k.problem + "\n");
    auto line = bj::parse(bad.out).as_object();
    EXPECT_EQ(line.at("intact"), false);
    // Only the console trail was touched, so the account trail still checks as intact.
    EXPECT_EQ(line.at("account").at("intact"), true);
    const auto& first = line.at("console").at("first_bad").as_object();
    EXPECT_EQ(first.at("audit_id").as_string(), t.ids[k.bad]);
    EXPECT_EQ(first.at("problem"), k.problem);
    // seq counts from one, so index 0 is reported as seq 1.
    EXPECT_EQ(first.at("seq"), k.bad + 1);
  }
}

}  // namespace
