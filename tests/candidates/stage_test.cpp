// Staging registry packages and verified builds against the simulated registry behind the
// real TLS proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "candidates/stager.hpp"
#include "candidates/world.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace vost::candidates {
namespace {

using namespace std::chrono_literals;
using vost::testing::RegistrySite;
using vost::testing::StagingWorld;

// Collapses a result to "ok" or its error message, so an EXPECT_EQ failure prints something
// readable for either outcome.
template <class R>
std::string err(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

// The registry and its published 1.2.3 artifact are shared by the whole suite. Each test gets a
// fresh StagingWorld and a "base" revision recorded in it.
class Staging : public vost::testing::RegistryTest {
 protected:
  static void SetUpTestSuite() {
    // Publishes only when Start succeeds. The 1 MiB of seed-7 bytes are deterministic, so tests
    // that alter the site can republish the same bytes and leave the shared digest_ valid for
    // later tests.
    if (Start()) digest_ = site_->publish("1.2.3", vost::testing::random_bytes_for(1 << 20, 7));
  }
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    // Points the world's package source at this suite's registry and token before the revision is
    // recorded through its store.
    world_.open(site_->base_url(), site_->token_file());
    revision_ = world_.revision("base");
  }
  // A request that should succeed: the fixture's target, the published digest and the base
  // revision. version defaults to the published one.
  StageRequest request(const std::string& version = "1.2.3") const {
    return {.TargetID = StagingWorld::kTarget, .Version = version, .SHA256 = digest_,
            .ConfigurationSHA256 = revision_};
  }
  // Runs Stage on its own thread.
  std::future<Result<StageResult>> stage_async(Context ctx, StageRequest req) {
    // The lambda captures this. The future std::async returns blocks in its destructor until the
    // task ends, so a dropped future cannot leave a Stage call running against a destroyed world_.
    return std::async(std::launch::async, [this, ctx = std::move(ctx), req = std::move(req)] {
      return world_.stager.Stage(ctx, "operator-1", req);
    });
  }
  // Waits until the simulator has seen n more requests than before.
  static bool seen(std::size_t before, std::size_t n) {
    // 6000 polls of 5 ms bound the wait at about 30 s before it reports false.
    for (int i = 0; i < 6000; ++i) {
      if (site_->requests().size() >= before + n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Static because it is set once in SetUpTestSuite and read by every test.
  static inline std::string digest_;
  StagingWorld world_;
  std::string revision_;
};

TEST_F(Staging, StagesOnceThenFindsTheSameCandidate) {
  // The first stage of a fresh world, made by the "local:gitea-package-import" actor.
  auto first = world_.stager.Stage({}, "local:gitea-package-import", request());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Status, "staged");
  const store::Candidate& c = first->Candidate;
  // The id depends on target, digest and revision: the same triple the command-line test hashes.
  EXPECT_EQ(c.ID, CandidateID(StagingWorld::kTarget, digest_, revision_));
  EXPECT_EQ(c.Host, StagingWorld::kHost);
  EXPECT_EQ(c.Filename, "shop-api-1.2.3.tar.gz");
  // The blob sits in the content-addressed root under sha256/, then a shard named by the digest's
  // first two hex characters, then the full digest.
  EXPECT_EQ(c.ArtifactPath, world_.root + "/sha256/" + digest_.substr(0, 2) + "/" + digest_);
  EXPECT_TRUE(std::filesystem::is_regular_file(c.ArtifactPath));
  EXPECT_FALSE(c.ApproveForwardOnly);
  // CreatedAt comes from the world's injected clock, not the system clock.
  EXPECT_EQ(c.CreatedAt, world_.now);
  auto stored = world_.store->Candidate(c.ID);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(json::parse(stored->Manifest).value(), boost::json::value(RegistrySite::manifest_for("1.2.3", digest_)));
  // audit_actions is sorted, so "candidate.pull ..." comes before "configuration.stage ..." and is
  // the front.
  EXPECT_EQ(world_.audit_actions().front(), "candidate.pull local:gitea-package-import shop-staging");

  // Staged again later: verified afresh, a new staging time, the first creation kept.
  world_.now += 30s;
  auto second = world_.stager.Stage({}, "operator-2", request());
  ASSERT_TRUE(second) << second.error().message;
  // Restaging reports "none", keeps the id and CreatedAt, and moves StagedAt to the advanced
  // clock, both in the returned candidate and in the store.
  EXPECT_EQ(second->Status, "none");
  EXPECT_EQ(second->Candidate.ID, c.ID);
  EXPECT_EQ(second->Candidate.CreatedAt, c.CreatedAt);
  EXPECT_EQ(second->Candidate.StagedAt, world_.now);
  EXPECT_EQ(world_.store->Candidate(c.ID)->StagedAt, world_.now);
  // Sorted order: "candidate.pull" before "candidate.restage" because 'p' < 'r', then
  // "configuration.stage" from SetUp's revision.
  EXPECT_EQ(world_.audit_actions(),
            (std::vector<std::string>{"candidate.pull local:gitea-package-import shop-staging",
                                      "candidate.restage operator-2 shop-staging",
                                      "configuration.stage operator-1 " + revision_}));

  // A forward-only manifest is copied to a candidate bound to another revision.
  auto forward = RegistrySite::manifest_for("1.2.3", digest_);
  forward["approve_forward_only"] = true;
  // Only the manifest is replaced. Binding to revision "other" then changes the candidate id,
  // because the id includes the revision.
  site_->put("1.2.3", RegistrySite::kManifest, json::encode(forward));
  auto other = request();
  other.ConfigurationSHA256 = world_.revision("other");
  auto third = world_.stager.Stage({}, "operator-1", other);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->Candidate.ApproveForwardOnly);
  EXPECT_NE(third->Candidate.ID, c.ID);
  // Republishes the seed-7 bytes so later tests see the site as SetUpTestSuite left it.
  site_->publish("1.2.3", vost::testing::random_bytes_for(1 << 20, 7));
}

// Each case breaks one field of an otherwise valid request or actor. The request count taken
// before and after shows that no case reached the registry.
TEST_F(Staging, RefusesBeforeFetching) {
  struct Case {
    const char* name;
    // A captureless lambda in the table converts to this function pointer.
    void (*change)(StageRequest&, std::string& actor);
    std::string message;
  } cases[] = {
      {"unknown target", [](StageRequest& r, std::string&) { r.TargetID = "nowhere"; }, "candidate target is not managed"},
      {"empty actor", [](StageRequest&, std::string& a) { a.clear(); }, "candidate target is not managed"},
      {"long actor", [](StageRequest&, std::string& a) { a.assign(129, 'a'); }, "candidate target is not managed"},
      {"upper-case digest", [](StageRequest& r, std::string&) { r.SHA256[0] = 'A'; }, "candidate digest is invalid"},
      {"empty configuration", [](StageRequest& r, std::string&) { r.ConfigurationSHA256.clear(); },
       "candidate digest is invalid"},
      {"version with slash", [](StageRequest& r, std::string&) { r.Version = "1.2/3"; },
       "target package version is invalid"},
      {"configuration not recorded", [](StageRequest& r, std::string&) { r.ConfigurationSHA256.assign(64, 'e'); },
       "candidate configuration revision is unavailable: console store: configuration revision not found"},
  };
  const auto before = site_->requests().size();
  for (const auto& tc : cases) {
    StageRequest r = request();
    std::string actor = "operator-1";
    tc.change(r, actor);
    auto got = world_.stager.Stage({}, actor, r);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message, tc.message) << tc.name;
  }
  EXPECT_EQ(site_->requests().size(), before);
}

// Changing service to billing-api makes the manifest disagree with the target's service.
TEST_F(Staging, ManifestMustMatchTheSelection) {
  auto manifest = RegistrySite::manifest_for("1.2.3", digest_);
  manifest["service"] = "billing-api";
  site_->put("1.2.3", RegistrySite::kManifest, json::encode(manifest));
  auto got = world_.stager.Stage({}, "operator-1", request());
  // Republished right after Stage and before any ASSERT, so the site is restored even when an
  // assertion below stops the test.
  site_->publish("1.2.3", vost::testing::random_bytes_for(1 << 20, 7));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "candidate manifest does not match explicit selection");
  // The only audit row is the configuration.stage from SetUp, so the refused stage recorded
  // nothing.
  EXPECT_EQ(world_.audit_actions().size(), 1u);

  // A registry fault reaches the caller with its message, and nothing is recorded.
  site_->fault("chunked shop-api-1.2.3.tar.gz");
  got = world_.stager.Stage({}, "operator-1", request());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "pull artifact: package registry returned 200 OK");
  EXPECT_TRUE(world_.store->CandidatesByTarget(StagingWorld::kTarget, 10)->empty());
}

TEST_F(Staging, WaitingForTheGateEndsWithTheContext) {
  // The test takes the gate itself and keeps held for the whole test, so every Stage below has to
  // wait for it.
  auto held = world_.stager.Gate->Take({});
  ASSERT_TRUE(held);
  std::stop_source stop;
  // The stop is requested before the call, so the wait ends at once with the cancelled kind.
  stop.request_stop();
  auto cancelled = world_.stager.Stage({.Stop = stop.get_token()}, "operator-1", request());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "candidate staging was cancelled");
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));

  // A 50 ms deadline while the gate is held ends with the timeout kind instead.
  auto late = world_.stager.Stage({.Deadline = std::chrono::steady_clock::now() + 50ms}, "operator-1", request());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "candidate staging timed out");
  EXPECT_TRUE(late.error().is(ErrorKind::timeout));

  // A waiter that is stopped while it waits gives up too.
  std::stop_source later;
  // Still pending after 50 ms shows this stage is blocked on the gate. The stop requested
  // afterwards must end it within 10 s.
  auto waiting = stage_async({.Stop = later.get_token()}, request());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  later.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(err(waiting.get()), "candidate staging was cancelled");
}

// A stalled registry must not hold the gate: the low-speed limit ends the pull, and so does the
// holder's cancellation, after which the next staging proceeds.
TEST_F(Staging, AStalledPullReleasesTheGate) {
  // With the world's 1 s low-speed time, a stalled artifact body ends the pull with a timeout
  // reported from storing the artifact.
  site_->fault("stall shop-api-1.2.3.tar.gz");
  auto stalled = world_.stager.Stage({}, "operator-1", request());
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message.starts_with("store artifact: ")) << stalled.error().message;
  EXPECT_TRUE(stalled.error().is(ErrorKind::timeout)) << stalled.error().message;

  // Raised so that only cancellation can end the holder's stalled pull below.
  world_.stager.Transfer.LowSpeedTime = 300s;
  std::stop_source stop;
  const auto before = site_->requests().size();
  auto holder = stage_async({.Stop = stop.get_token()}, request());
  // Once both requests have arrived, the holder is inside its pull and holds the gate.
  ASSERT_TRUE(seen(before, 2)) << "manifest and artifact requested";
  // The waiter's 30 s deadline outlasts the test's waits, so only the gate can keep it pending.
  auto waiter = stage_async({.Deadline = std::chrono::steady_clock::now() + 30s}, request());
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "the waiter waits for the gate";
  // The fault is cleared before the holder is stopped, so the waiter's own pull, made after the
  // gate is released, succeeds and stages.
  site_->fault("");
  stop.request_stop();
  ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
  auto held = holder.get();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrorKind::cancelled)) << held.error().message;
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto next = waiter.get();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->Status, "staged");
}

// A registry trickling above the low-speed floor is ended by the pull's overall bound, and a
// waiter that gives up on the gate meanwhile is told that staging timed out.
TEST_F(Staging, APullHasAnOverallBound) {
  // The stall fault plus a 300 s low-speed time leaves PullBound (1 s) as the only limit on the
  // holder. GateWait of 50 ms makes any waiter give up first.
  site_->fault("stall shop-api-1.2.3.tar.gz");
  world_.stager.Transfer.LowSpeedTime = 300s;
  world_.stager.PullBound = 1s;
  world_.stager.GateWait = 50ms;
  const auto before = site_->requests().size();
  auto holder = stage_async({}, request());
  ASSERT_TRUE(seen(before, 2)) << "manifest and artifact requested";
  // Runs on the test thread while the holder still holds the gate, and is expected to give up with
  // a timeout.
  auto waiter = world_.stager.Stage({}, "operator-2", request());
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message, "candidate staging timed out");
  EXPECT_TRUE(waiter.error().is(ErrorKind::timeout));

  // The holder ends with the timeout kind once its 1 s bound passes.
  ASSERT_EQ(holder.wait_for(30s), std::future_status::ready);
  auto held = holder.get();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrorKind::timeout)) << held.error().message;
  // With the fault cleared and GateWait restored to 30 s, a new stage succeeds, showing the
  // bounded pull released the gate.
  site_->fault("");
  world_.stager.GateWait = 30s;
  auto next = world_.stager.Stage({}, "operator-1", request());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->Status, "staged");
}

TEST_F(Staging, RacingIdenticalRequestsStageOnce) {
  std::vector<std::future<Result<StageResult>>> racing;
  // Four identical requests run at once. The multiset expects exactly one "staged" and three
  // "none", whichever finishes first.
  for (int i = 0; i < 4; ++i) racing.push_back(stage_async({}, request()));
  std::multiset<std::string> statuses;
  for (auto& f : racing) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    statuses.insert(r->Status);
  }
  EXPECT_EQ(statuses, (std::multiset<std::string>{"none", "none", "none", "staged"}));
}

}  // namespace
}  // namespace vost::candidates
