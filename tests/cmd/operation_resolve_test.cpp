// "admin operation-resolve" through the built binary, as root: an operation stuck executing
// long past any execution is closed as failed with its reason, an audit row and the deployment
// event; anything that might still be running, or that a person would call a success, is not.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "approval/payload.hpp"
#include "cmd/installation.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "web/authsqlite/store.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Seeds operations through the console store, then closes every handle so the built binary can use
// the database alone. Results are read back with plain SQL.
class OperationResolveCommand : public vost::testing::AdminCommandTest {
 protected:
  void SetUp() override {
    AdminCommandTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function. Without this check a non-root
    // run would go on to open the stores.
    if (IsSkipped()) return;
    db = inst.dir.file("db/console.db");
    accounts = vost::authsqlite::Open(db).value();
    console = vost::store::Open(db).value();
  }
  // Closes whatever is still open, covering tests that stop before calling seeded themselves. Both
  // pointers are null when SetUp was skipped.
  void TearDown() override { seeded(); }
  // The command gets the database to itself.
  void seeded() {
    // Each handle is reset after closing, so a later call, such as the one from TearDown, does
    // nothing.
    if (console) console->Close();
    if (accounts) accounts->Close();
    console.reset();
    accounts.reset();
  }

  // An activation of the installation's target that started at `started` and never ended.
  std::string executing(const std::string& id, vost::Time started, bool start = true) {
    // The payload supplies the operation's fields and its canonical form at the start time. The
    // approval expires kWindow after `started`.
    vost::approval::Payload p;
    p.SchemaVersion = vost::approval::kSchemaVersion;
    p.OperationNonce = std::string(43, 'n');
    p.OperatorID = "operator-0123456789";
    p.Action = "activate";
    p.TargetID = "shop";
    p.Environment = "staging";
    p.Host = "web-1";
    p.Service = "api";
    p.ArtifactDigest = vost::crypto::sha256_hex("new");
    p.ConfigurationDigest = vost::crypto::sha256_hex("config");
    p.ActiveRelease = "/srv/releases/sha256-" + vost::crypto::sha256_hex("old");
    p.ExpiresAt = started + vost::approval::kWindow;
    // The operation is stored as "pending" with `started` in both of its time fields. The age the
    // command checks therefore comes from `started`.
    vost::store::Operation op{id, p.OperatorID, p.Action, p.TargetID, p.Environment, p.Host, p.Service,
                              p.ArtifactDigest, p.ConfigurationDigest, "pending", "", p.Canonical(started).value(),
                              started, p.ExpiresAt, started};
    // Each audit row id joins the action and the operation id, e.g.
    // "audit-operation.start-stuck-0123456789abcdef01", so request and start rows do not clash.
    auto audit = [&](const std::string& action) {
      return vost::store::Audit{"audit-" + action + "-" + id, p.OperatorID, action, "operation", id, "s", started};
    };
    EXPECT_TRUE(console->CreateOperation(op, audit("operation.request")));
    // Starting moves the operation to "executing", as the status checks in these tests expect.
    // Passing start = false leaves it "pending".
    if (start) {
      EXPECT_TRUE(console->StartOperation(id, p.OperatorID, started, audit("operation.start")));
    }
    return id;
  }

  // Opens a fresh connection each time and binds `id` to the single ? placeholder. Returns the
  // first column of the first row, or an empty string when nothing matches.
  std::string query(const std::string& sql, const std::string& id) const {
    auto c = vost::sqlite::Connection::open(db).value();
    std::string out;
    EXPECT_TRUE(c->first(sql, {id}, [&](const vost::sqlite::Row& r) { out = r.text(0); }));
    return out;
  }

  std::string status(const std::string& id) const { return query("SELECT status FROM vc_operations WHERE id = ?", id); }

  vost::testing::Exit resolve(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"operation-resolve"};
    all.insert(all.end(), args.begin(), args.end());
    // Only the sub-command word comes before "-config", so this runs admin operation-resolve
    // -config <config> followed by the caller's options.
    return admin(all, 1);
  }

  std::string db;
  std::unique_ptr<vost::authsqlite::Store> accounts;
  std::unique_ptr<vost::store::Store> console;
};

TEST_F(OperationResolveCommand, ClosesAStuckOperationAsFailed) {
  // The current time is truncated to whole seconds before the start times are derived from it.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Two hours back is well past the 20-minute window named by the refusal in the next test.
  const std::string id = executing("stuck-0123456789abcdef01", now - 2h);
  seeded();

  auto r = resolve({"-operation", id, "-outcome", "failed", "-reason", "host rebuilt by hand"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto line = bj::parse(r.out).as_object();
  std::vector<std::string> keys;
  for (const auto& m : line) keys.push_back(m.key());
  // The installation's host cannot be reached: what stopped the observation is printed.
  EXPECT_EQ(keys, (std::vector<std::string>{"observation_error", "observed", "operation_id", "reason", "status"}));
  EXPECT_NE(line.at("observation_error").as_string(), "");
  EXPECT_TRUE(line.at("observed").is_null());
  EXPECT_EQ(line.at("status").as_string(), "failed");

  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(query("SELECT failure FROM vc_operations WHERE id = ?", id), "host rebuilt by hand");
  EXPECT_EQ(query("SELECT actor_id FROM vc_audit_events WHERE resource_id = ? AND action = 'operation.resolve'", id),
            "root-local");
  // value_or("") turns a missing log into an empty string, so the checks below fail and print the
  // log rather than aborting the test.
  auto log = vost::files::read_bounded(inst.dir.file("db/vost-events.jsonl"), 1 << 20).value_or("");
  EXPECT_NE(log.find("\"deployment-" + id + "\""), std::string::npos) << log;
  // Only checks that both the event id and "unconfirmed" appear somewhere in the event log.
  EXPECT_NE(log.find("\"unconfirmed\""), std::string::npos) << log;

  // Once closed, it stays closed.
  expectRefused(resolve({"-operation", id, "-outcome", "failed", "-reason", "again"}), "operation is not executing");
}

TEST_F(OperationResolveCommand, RefusesWhatMayStillRunOrIsNotAFailure) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // 19 minutes is just inside the 20-minute window, so this operation may still be running and
  // must be refused.
  const std::string recent = executing("recent-0123456789abcdef0", now - 19min);
  // Created but never started, so it stays "pending".
  const std::string pending = executing("pending-0123456789abcdef", now, false);
  const std::string old = executing("old-0123456789abcdef0123", now - 2h);
  seeded();
  // A missing -outcome draws the same refusal as "succeeded". A missing reason draws the same
  // refusal as one containing a line feed.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-operation", old, "-outcome", "succeeded", "-reason", "it works"},
       "operation-resolve records only -outcome failed; success is what the managed host proves"},
      {{"-operation", old, "-reason", "no outcome"},
       "operation-resolve records only -outcome failed; success is what the managed host proves"},
      {{"-operation", old, "-outcome", "failed"},
       "resolution reason must be 1 to 512 bytes without control characters"},
      {{"-operation", old, "-outcome", "failed", "-reason", "line\nbreak"},
       "resolution reason must be 1 to 512 bytes without control characters"},
      {{"-operation", recent, "-outcome", "failed", "-reason", "stuck"},
       "operation changed less than 20 minutes ago; an execution may still be running"},
      {{"-operation", pending, "-outcome", "failed", "-reason", "stuck"}, "operation is not executing"},
      {{"-operation", "no-such-operation", "-outcome", "failed", "-reason", "stuck"}, "operation is unavailable"},
      {{"-operation", old, "-outcome", "failed", "-reason", "stuck", "stray"}, "invalid operation resolve arguments"},
  };
  for (const auto& c : cases) expectRefused(resolve(c.args), c.err);
  // No refusal changed any operation's status.
  for (const auto& id : {recent, old}) EXPECT_EQ(status(id), "executing");
  EXPECT_EQ(status(pending), "pending");
}

}  // namespace
