// The forge client against the simulated forge behind TLS: each call, its limits and faults.
#include "forge/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "forge/forge_sim.hpp"
#include "platform/crypto.hpp"

using namespace vost;
using namespace std::chrono_literals;

namespace {

template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

class ForgeClient : public ::testing::Test {
 protected:
  // One simulator serves the whole suite. If it cannot start, why_ holds the reason and SetUp
  // skips every test. commit_ holds a contract file and one source file.
  static void SetUpTestSuite() {
    sim_ = vost::testing::ForgeSim::start(why_, true).release();
    if (!sim_) return;
    commit_ = sim_->commit("demo", "shop", {{".vost/project.json", R"({"project":"shop"})"}, {"src/main.c", "int main;"}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << why_;
    ASSERT_TRUE(cas_.Check()) << "blob store root";
  }
  // The simulator is shared, so every fault named here is cleared after each test. Otherwise a
  // fault left by one test would change the next one's results.
  void TearDown() override {
    if (!sim_) return;
    for (const char* f : {"delay", "redirect", "truncated-tree", "oversized", "status-code", "content-type", "rate",
                          "stall"})
      sim_->clear(f);
  }
  forge::Client client(const std::string& token = "forge-sim-token", const std::string& repo = "shop",
                       forge::Bounds bounds = {}) {
    return forge::Client::New(http_, sim_->base_url(), "demo", repo, token, bounds).value();
  }

  static inline vost::testing::ForgeSim* sim_ = nullptr;
  static inline std::string why_, commit_;
  httpclient::Client http_;
  vost::testing::TempDir root_;
  cas::Store cas_{root_.path()};
  std::stop_source stop_;
};

}  // namespace

TEST_F(ForgeClient, ReadsCommitsContentsTreesAndArchives) {
  auto c = client();
  auto commit = c.Commit(commit_, stop_.get_token());
  ASSERT_TRUE(commit) << err(commit);
  EXPECT_EQ(commit->SHA, commit_);
  // The commit's tree is expected as a 40-character id.
  EXPECT_EQ(commit->Tree.size(), 40u);

  auto contract = c.Contents(forge::kContractPath, commit_, stop_.get_token());
  ASSERT_TRUE(contract) << err(contract);
  EXPECT_EQ(*contract, R"({"project":"shop"})");

  // Tree entries appear as path:type, with directories as tree and files as blob, in the order
  // listed.
  auto tree = c.Tree("main", stop_.get_token());
  ASSERT_TRUE(tree) << err(tree);
  std::vector<std::string> paths;
  for (const auto& e : *tree) paths.push_back(e.Path + ":" + e.Type);
  EXPECT_EQ(paths, (std::vector<std::string>{".vost:tree", ".vost/project.json:blob", "src:tree", "src/main.c:blob"}));

  // The archive goes into the blob store, is reopened by its digest with a matching size, and is
  // listed with tar to show that it holds the source file.
  auto blob = c.Archive(commit_, cas_, stop_.get_token());
  ASSERT_TRUE(blob) << err(blob);
  auto stored = cas_.Open(blob->Digest);
  ASSERT_TRUE(stored) << err(stored);
  EXPECT_EQ(stored->blob().Size, blob->Size);
  auto listing = vost::testing::run("/bin/tar", {"tzf", blob->Path});
  EXPECT_NE(listing.out.find("src/main.c"), std::string::npos) << listing.out << listing.err;
}

TEST_F(ForgeClient, RefusesWhatTheForgeDoesNotGrant) {
  // A wrong token, an unknown commit, another repository and a missing path all give the same
  // message, so the cause cannot be told from the error.
  EXPECT_EQ(err(client("wrong-token").Commit(commit_, stop_.get_token())), "forge API request failed");
  EXPECT_EQ(err(client().Commit(std::string(40, '0'), stop_.get_token())), "forge API request failed");
  EXPECT_EQ(err(client("forge-sim-token", "other").Contents(forge::kContractPath, commit_, stop_.get_token())),
            "forge API request failed");
  EXPECT_EQ(err(client().Contents(".vost/missing.json", commit_, stop_.get_token())), "forge API request failed");
  // Construction refuses plain http, a path, user credentials, a query and a missing scheme.
  for (const char* bad : {"http://forge.localhost", "https://forge.localhost/api", "https://u:p@forge.localhost",
                          "https://forge.localhost?x=1", "forge.localhost"})
    EXPECT_EQ(err(forge::Client::New(http_, bad, "demo", "shop", "t")), "forge origin is invalid") << bad;
}

TEST_F(ForgeClient, FollowsRedirectsOnlyWithinTheOrigin) {
  sim_->fault("redirect");  // relative: same host and port
  auto same = client().Commit(commit_, stop_.get_token());
  ASSERT_TRUE(same) << err(same);
  EXPECT_EQ(same->SHA, commit_);

  // Another port of the same host, then another host: both leave the origin.
  for (std::string elsewhere : {std::string("https://forge.localhost:1"), std::string("https://other.localhost") +
                                                                            sim_->base_url().substr(23)}) {
    sim_->fault("redirect", elsewhere);
    EXPECT_EQ(err(client().Commit(commit_, stop_.get_token())), "forge redirect left the configured origin") << elsewhere;
    // The status call reports the same refusal behind its own prefix.
    EXPECT_EQ(err(client().PostStatus(commit_, "pending", "x", stop_.get_token())),
              "forge status update failed: forge redirect left the configured origin");
  }
}

TEST_F(ForgeClient, BoundsRepliesTreesAndArchives) {
  sim_->fault("truncated-tree");
  EXPECT_EQ(err(client().Tree("main", stop_.get_token())), "forge API response is invalid");
  sim_->clear("truncated-tree");

  // The oversized fault refuses the JSON call and also the archive, which is rejected from its
  // declared size.
  sim_->fault("oversized");
  EXPECT_EQ(err(client().Commit(commit_, stop_.get_token())), "forge API response is invalid");
  // An archive declaring more than 512 MiB is refused at its head: nothing is stored.
  auto start = std::chrono::steady_clock::now();
  // The archive must fail within 10 seconds. No sha256 directory may appear under the blob store
  // root, which shows nothing was stored.
  auto blob = client().Archive(commit_, cas_, stop_.get_token());
  ASSERT_FALSE(blob);
  EXPECT_TRUE(blob.error().message.starts_with("forge source archive is unavailable or oversized")) << err(blob);
  EXPECT_TRUE(blob.error().is(ErrorKind::too_large)) << err(blob);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(std::filesystem::exists(root_.file("sha256")));
}

// An archive that takes longer than a JSON call may is still read while its bytes keep coming;
// a forge that stops sending is cut by the idle bound. The bounds are shortened so that a few
// seconds show what minutes would.
TEST_F(ForgeClient, ArchivesOutlastTheCallBoundWhileBytesMove) {
  // 160 KiB of content sent at 48 KiB a second takes over three seconds. That is longer than the
  // one-second call bound, but bytes keep arriving well within the two-second idle bound.
  const std::string slow = sim_->commit("demo", "slow", {{"noise.bin", vost::testing::Noise(160 << 10)}});
  auto c = client("forge-sim-token", "slow", {.Call = 1s, .TransferIdle = 2s});
  sim_->fault("rate", std::to_string(48 << 10));  // over three seconds
  auto blob = c.Archive(slow, cas_, stop_.get_token());
  ASSERT_TRUE(blob) << err(blob);
  // The stored archive comes out larger than the 160 KiB of content it holds.
  EXPECT_GT(blob->Size, 160 << 10);
  // JSON calls keep their total bound.
  sim_->fault("delay", "3");
  // A three-second delay on a JSON call exceeds its one-second total bound and fails as timeout.
  EXPECT_TRUE(c.Commit(slow, stop_.get_token()).error().is(ErrorKind::timeout));
  sim_->clear("delay");

  sim_->clear("rate");
  // With the stall fault in place, the transfer stops sending. The idle bound then ends it as
  // timeout, under the same archive message prefix.
  sim_->fault("stall", "4096");
  auto stalled = c.Archive(slow, cas_, stop_.get_token());
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(ErrorKind::timeout)) << err(stalled);
  EXPECT_TRUE(err(stalled).starts_with("forge source archive is unavailable or oversized")) << err(stalled);
}

// The 20-second delay is cut by a stop request after 200 ms. The call must end as cancelled within
// 5 seconds, and the stopper is joined before the checks.
TEST_F(ForgeClient, StopEndsAWaitingCallPromptly) {
  sim_->fault("delay", "20");
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop_.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto commit = client().Commit(commit_, stop_.get_token());
  stopper.join();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().is(ErrorKind::cancelled)) << commit.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The same for an archive on its way into the blob store.
  std::stop_source again;
  // A new stop source is needed because stop_ has already been requested, and a std::stop_source
  // cannot be reset.
  std::thread stopper2([&] {
    std::this_thread::sleep_for(200ms);
    again.request_stop();
  });
  auto blob = client().Archive(commit_, cas_, again.get_token());
  stopper2.join();
  ASSERT_FALSE(blob);
  EXPECT_TRUE(blob.error().is(ErrorKind::cancelled)) << blob.error().message;
}

TEST_F(ForgeClient, PostsStatusesAndReportsRefusals) {
  // The simulator's last recorded status is checked field by field: a fixed context and an empty
  // target_url.
  ASSERT_EQ(err(client().PostStatus(commit_, "success", "Vost build succeeded", stop_.get_token())), "ok");
  auto posted = sim_->statuses().back();
  EXPECT_EQ(posted["sha"], commit_.c_str());
  EXPECT_EQ(posted["context"], "vost/build");
  EXPECT_EQ(posted["state"], "success");
  EXPECT_EQ(posted["description"], "Vost build succeeded");
  EXPECT_EQ(posted["target_url"], "");

  // A 200 answer counts as a failure, so only 201 is taken as success.
  sim_->fault("status-code", "200");  // anything but 201
  EXPECT_EQ(err(client().PostStatus(commit_, "success", "x", stop_.get_token())), "forge status update failed");
}
