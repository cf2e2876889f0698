// The target page through the console's whole handler, against a simulated managed host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "approval/payload.hpp"
#include "targetpage/world.hpp"

namespace vost::testing {
namespace {

// One world for the suite: starting a host costs seconds. Each test has targets of its own.
class TargetPage : public ::testing::Test {
 protected:
  // Builds the one shared world only when SimulatedHost::Unavailable() gives no reason; otherwise
  // world stays null and every test skips in SetUp with that reason instead of failing.
  static void SetUpTestSuite() {
    if (SimulatedHost::Unavailable().empty()) world = new TargetWorld();
  }
  // Resetting to null after delete keeps a later run of the suite in the same process from seeing
  // a freed world.
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // The reason is checked again here because GTEST_SKIP in SetUpTestSuite would not carry it to
  // each test; the assert then catches a world that was built without a running simulator.
  void SetUp() override {
    if (auto why = SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(world && world->sim);
  }
  // Shared by every test, so anything a test writes to the store or inventory stays for the tests
  // after it.
  static TargetWorld* world;
};
TargetWorld* TargetPage::world = nullptr;

// Digests standing for the active release 1.2.2, the previous 1.2.1, the configuration, and the
// new candidate 1.2.3.
const std::string kActive = digest_of("1.2.2"), kPrevious = digest_of("1.2.1"), kConfig = digest_of("config"),
                  kNew = digest_of("1.2.3");

// web-prod runs kActive with kPrevious recorded, so the candidate with kNew is the only one that
// differs from what runs and becomes the ready candidate.
TEST_F(TargetPage, ReadyCandidateOperationsAndTheHooksTheScriptReads) {
  auto& w = *world;
  w.host_state("web-prod", release_of("web-prod", kActive), release_of("web-prod", kPrevious), kConfig);
  const Time now = w.pw.now();
  // The receipt commit has 40 hex characters; the page shows only its first 12 as the build
  // source, checked below as 0123456789ab.
  w.candidate("candidate-new", "1.2.3", kNew, kConfig, now, false,
              R"({"receipt": {"commit": "0123456789abcdef0123456789abcdef01234567"}})");
  // Same digest and configuration as the active release, so it is listed in the history and
  // selectable but is not the ready candidate.
  w.candidate("candidate-running", "1.2.2", kActive, kConfig, now - std::chrono::seconds(60));
  approval::Payload seen;
  seen.ActiveRelease = release_of("web-prod", kActive);
  // The payload records the release that was active when the operation was requested; the page
  // compares it with the fresh observation, and since kActive still runs, the failed operation
  // reads as leaving the previous release reconciled.
  w.operation("op-expired", "activate", "invalidated", "passkey approval window expired", seen.Encode(),
              now - std::chrono::seconds(30));
  w.operation("op-failed", "activate", "failed", "vost-receive-v1: agent refused", seen.Encode(),
              now - std::chrono::seconds(20));
  // Its configuration digest kConfig is what the staging form offers as an option below.
  store::ConfigurationRevision rev{"rev-1", "web-prod", "", kConfig, w.uid, "{}", "{}", "null", now};
  ASSERT_TRUE(w.store->SaveConfigurationRevision(rev, w.audit("configuration.stage", "rev-1")));

  // The message query parameter is shown as a status notice, with + decoded to a space.
  auto page = w.page("/app/targets/web-prod/?message=Candidate+staged");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.has("<title>web — Vost Console</title>"));
  EXPECT_TRUE(page.has(R"(<main id="content" data-operation-target="web-prod">)"));
  EXPECT_TRUE(page.has(R"(<meta name="csrf-token" content=")"));
  EXPECT_TRUE(page.has(R"(<span class="risk risk-Ready">Ready</span>)"));
  EXPECT_TRUE(page.has(R"(<p class="notice" role="status">Candidate staged</p>)"));
  // The ready candidate: its id in the hidden input, its version and build source shown.
  EXPECT_TRUE(page.has(R"(<input type="hidden" value="candidate-new" data-candidate-id>)"));
  EXPECT_TRUE(page.has("<h2>1.2.3</h2>"));
  EXPECT_TRUE(page.has("<code>0123456789ab</code>"));
  EXPECT_TRUE(page.has("data-activate>Review and approve activation</button>"));
  EXPECT_TRUE(page.has("data-rollback>Review rollback</button>"));
  // The active release is shown as sha256- plus the first 12 hex characters and an ellipsis.
  EXPECT_TRUE(page.has("<code>sha256-" + kActive.substr(0, 12) + "…</code>"));
  // Production: no policy panel. Both candidates can be selected; the revision is offered.
  EXPECT_FALSE(page.has("data-policy-change"));
  EXPECT_TRUE(page.has(R"(data-candidate-select="candidate-running")"));
  EXPECT_TRUE(page.has("Candidate history (2)"));
  EXPECT_TRUE(page.has(R"(<option value=")" + kConfig + "\">"));
  EXPECT_TRUE(page.has(R"(action="/app/targets/web-prod/candidates/stage")"));
  // Operations, newest first, explained against the fresh observation.
  auto failed = page.between(R"(data-operation="op-failed")", "</li>");
  EXPECT_NE(failed.find("activate · failed"), std::string::npos) << failed;
  EXPECT_NE(failed.find("The previously active release remains reconciled."), std::string::npos) << failed;
  EXPECT_NE(failed.find("vost-receive-v1: agent refused"), std::string::npos) << failed;
  auto expired = page.between(R"(data-operation="op-expired")", "</li>");
  EXPECT_NE(expired.find("No managed-host mutation was attempted."), std::string::npos) << expired;
  // Newest first: op-failed was updated 20 seconds ago and op-expired 30 seconds ago.
  EXPECT_LT(page.body.find("op-failed"), page.body.find("op-expired"));
  EXPECT_TRUE(page.has("data-approval-dialog"));
  EXPECT_TRUE(page.has(R"(<button type="submit" class="primary" value="continue">Continue to passkey</button>)"));

  // A non-production target offers the policy change; it has nothing staged.
  auto dev = w.page("/app/targets/web-dev/");
  ASSERT_EQ(dev.status, 200);
  EXPECT_TRUE(dev.has(R"(data-policy-change="trusted_ci">Enable trusted-CI activation)"));
  EXPECT_TRUE(dev.has("No candidate is staged for this target."));
  EXPECT_TRUE(dev.has("No Console operation has been requested for this target."));
  EXPECT_TRUE(dev.has("No successful Vost worker build is eligible for this target yet."));
  EXPECT_TRUE(dev.has(R"(<span class="risk risk-Blocked">Blocked</span>)"));
}

// orphan copies the first target but names a host the inventory lacks; the FindTarget guard keeps
// a repeated run from adding it twice. Both an unknown target and a target on an unknown host give
// the same plain 404 body.
TEST_F(TargetPage, UnknownTargetsAndHostsAreNotFound) {
  auto& w = *world;
  if (!w.inventory.FindTarget("orphan")) {
    inventory::Target orphan = w.inventory.targets[0];
    orphan.id = "orphan";
    orphan.host_id = "gone";
    w.inventory.targets.push_back(orphan);
  }
  for (const char* path : {"/app/targets/nope/", "/app/targets/orphan/"}) {
    auto page = w.page(path);
    EXPECT_EQ(page.status, 404) << path;
    EXPECT_EQ(page.body, "404 page not found\n") << path;
  }
}

// web-down is given no host state, so observation fails; the page still renders, with rollback
// disabled and the staged candidate offered.
TEST_F(TargetPage, UnobservableHostStillShowsThePage) {
  auto& w = *world;
  const Time now = w.pw.now();
  w.candidate("candidate-down", "1.2.3", kNew, kConfig, now, false, "{}", "web-down");
  auto page = w.page("/app/targets/web-down/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.has("<dt>Disposition</dt><dd>unavailable</dd>"));
  EXPECT_TRUE(page.has("The managed host could not be observed. Production is unchanged."));
  EXPECT_TRUE(page.has(R"(<button type="button" disabled title="No compatible previous release is available">)"));
  EXPECT_FALSE(page.has("data-rollback"));
  // The staged candidate is still offered.
  EXPECT_TRUE(page.has(R"(value="candidate-down" data-candidate-id)"));
}

// Runs raw SQL against the console store's database file while the handler keeps using it, to
// break a table on purpose.
void exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Hiding vc_operations makes only the operations read fail.
TEST_F(TargetPage, AFailedStoreReadEmptiesOnlyItsSection) {
  auto& w = *world;
  w.host_state("web-stage", release_of("web-stage", kActive), release_of("web-stage", kPrevious), kConfig);
  const Time now = w.pw.now();
  w.candidate("candidate-stage", "1.2.3", kNew, kConfig, now, false, "{}", "web-stage");
  w.operation("op-stage", "activate", "failed", "agent refused", "{}", now, "web-stage");
  exec(w.pw.path, "ALTER TABLE vc_operations RENAME TO vc_operations_away");
  auto page = w.page("/app/targets/web-stage/");
  // The table is renamed back before any assertion, because a failed ASSERT returns from the test
  // and would leave the shared store broken for every later test.
  exec(w.pw.path, "ALTER TABLE vc_operations_away RENAME TO vc_operations");

  ASSERT_EQ(page.status, 200) << page.body;
  // A failed operations read shows the same text as a target with no operations.
  EXPECT_TRUE(page.has("No Console operation has been requested for this target."));
  // The candidates and the host state come from elsewhere and stay.
  EXPECT_TRUE(page.has(R"(value="candidate-stage" data-candidate-id)"));
  EXPECT_TRUE(page.has("data-rollback>Review rollback</button>"));
}

}  // namespace
}  // namespace vost::testing
