// Staging verified builds: the receipt must agree with the job, the attempt and the target, and
// the artifact must verify in the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "candidates/stager.hpp"
#include "candidates/world.hpp"
#include "platform/json.hpp"
#include "server/app.hpp"
#include "server/target_page.hpp"

namespace vost::candidates {
namespace {

using vost::testing::StagingWorld;

// Each test gets a fresh StagingWorld. Build staging reads only the store, so the registry URL is
// deliberately unresolvable.
class BuildStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds never reach the registry.
    world_.open("https://registry.invalid", world_.dir.write("token", "t\n"));
  }
  // The request names the fixed target, a build job and a configuration revision.
  BuildStageRequest request(const std::string& job, const std::string& revision) const {
    return {.TargetID = StagingWorld::kTarget, .JobID = job, .ConfigurationSHA256 = revision};
  }
  // Reads the event log one line per event. If the file was never written, the stream fails and
  // the result is empty.
  std::vector<std::string> events() const {
    std::ifstream in(world_.dir.file("db/vost-events.jsonl"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  StagingWorld world_;
};

TEST_F(BuildStaging, StagesAVerifiedBuildOnce) {
  auto build = world_.verified_build("one");
  // The second argument is the revision's failure policy. "forward_only" yields a candidate with
  // ApproveForwardOnly set, while "auto" below does not.
  const std::string revision = world_.revision("forward", "forward_only");
  auto staged = world_.stager.StageBuild({}, "operator-1", request(build.job_id, revision));
  ASSERT_TRUE(staged) << staged.error().Cause.message;
  EXPECT_EQ(staged->Status, "staged");
  const store::Candidate& c = staged->Candidate;
  // The ID depends only on target, artifact digest and revision, so staging the same job again
  // yields the same candidate.
  EXPECT_EQ(c.ID, CandidateID(StagingWorld::kTarget, build.artifact, revision));
  EXPECT_EQ(c.Version, "2.0.0") << "one leading v removed";
  EXPECT_EQ(c.Filename, "shop-api-2.0.0.tar.gz");
  EXPECT_EQ(c.Digest, build.artifact);
  EXPECT_TRUE(c.ApproveForwardOnly);
  // The artifact is addressed by digest under the store root: sha256/<first two hex chars>/<full
  // digest>.
  EXPECT_EQ(c.ArtifactPath, world_.root + "/sha256/" + build.artifact.substr(0, 2) + "/" + build.artifact);
  auto manifest = json::parse(world_.store->Candidate(c.ID)->Manifest).value().as_object();
  EXPECT_EQ(manifest.at("job_id").as_string(), build.job_id);
  EXPECT_EQ(manifest.at("source").as_string(), "vost_cas");
  EXPECT_EQ(manifest.at("schema_version"), 1);
  EXPECT_EQ(manifest.at("receipt").as_object().at("artifact_sha256").as_string(), build.artifact);
  // front() is the most recent audit action, as the restage check below also shows.
  EXPECT_EQ(world_.audit_actions().front(), "candidate.stage_build operator-1 shop-staging");
  auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  auto event = json::parse(lines[0]).value().as_object();
  EXPECT_EQ(event.at("id").as_string(), "candidate-" + c.ID);
  EXPECT_EQ(event.at("correlation_id").as_string(), build.job_id);

  // Advancing the clock lets the restage be told apart by StagedAt while CreatedAt stays the same.
  world_.now += std::chrono::seconds(5);
  auto again = world_.stager.StageBuild({}, "operator-2", request(build.job_id, revision));
  ASSERT_TRUE(again) << again.error().Cause.message;
  // A repeat stages nothing new: status "none", same ID, a restage audit entry, and still one
  // event.
  EXPECT_EQ(again->Status, "none");
  EXPECT_EQ(again->Candidate.ID, c.ID);
  EXPECT_EQ(again->Candidate.StagedAt, world_.now) << "staged afresh";
  EXPECT_EQ(again->Candidate.CreatedAt, c.CreatedAt);
  EXPECT_EQ(world_.audit_actions().front(), "candidate.restage operator-2 shop-staging");
  EXPECT_EQ(events().size(), 1u);

  // An automatic-rollback revision gives a candidate that may roll back.
  auto rollback = world_.stager.StageBuild({}, "operator-1", request(build.job_id, world_.revision("auto")));
  ASSERT_TRUE(rollback) << rollback.error().Cause.message;
  EXPECT_FALSE(rollback->Candidate.ApproveForwardOnly);
}

TEST_F(BuildStaging, RefusesWhatIsNotAVerifiedBuildOfTheTarget) {
  const std::string revision = world_.revision("base");
  const std::string odd_policy = world_.revision("odd", "retry");
  // Each build below breaks exactly one receipt field the target checks. With false as the third
  // argument, the build's artifact is never written to the store.
  auto good = world_.verified_build("good");
  auto bare_v = world_.verified_build("bare-v", [](buildreceipt::Receipt& r) { r.Version = "v"; });
  auto other_package = world_.verified_build("other", [](buildreceipt::Receipt& r) { r.ArtifactName = "billing-api"; });
  auto wrong_file = world_.verified_build("file", [](buildreceipt::Receipt& r) { r.ArtifactFilename = "shop-api-9.tgz"; });
  auto other_tree = world_.verified_build("tree", [](buildreceipt::Receipt& r) { r.Tree = std::string(40, 'c'); });
  auto other_worker = world_.verified_build("worker", [](buildreceipt::Receipt& r) { r.WorkerID = "worker-good"; });
  auto missing_blob = world_.verified_build("missing", {}, false);
  struct Case {
    std::string name, target, job, revision;
    BuildRefusal refusal;
  } cases[] = {
      {"unknown target", "nowhere", good.job_id, revision, BuildRefusal::target_unmanaged},
      {"unknown revision", StagingWorld::kTarget, good.job_id, std::string(64, 'e'), BuildRefusal::revision_unavailable},
      {"unknown job", StagingWorld::kTarget, "build-unknown", revision, BuildRefusal::job_not_found},
      {"version v alone", StagingWorld::kTarget, bare_v.job_id, revision, BuildRefusal::not_eligible},
      {"another package", StagingWorld::kTarget, other_package.job_id, revision, BuildRefusal::not_eligible},
      {"another file name", StagingWorld::kTarget, wrong_file.job_id, revision, BuildRefusal::not_eligible},
      {"another tree", StagingWorld::kTarget, other_tree.job_id, revision, BuildRefusal::not_eligible},
      {"another worker", StagingWorld::kTarget, other_worker.job_id, revision, BuildRefusal::not_eligible},
      {"artifact not stored", StagingWorld::kTarget, missing_blob.job_id, revision, BuildRefusal::artifact_unavailable},
      {"unknown failure policy", StagingWorld::kTarget, good.job_id, odd_policy,
       BuildRefusal::recovery_policy_unavailable},
  };
  for (const auto& tc : cases) {
    auto got = world_.stager.StageBuild({}, "operator-1", {.TargetID = tc.target, .JobID = tc.job,
                                                            .ConfigurationSHA256 = tc.revision});
    ASSERT_FALSE(got) << tc.name;
    // Refusals are compared as ints so a mismatch prints as numbers alongside the cause's message.
    EXPECT_EQ(static_cast<int>(got.error().Refusal), static_cast<int>(tc.refusal)) << tc.name << ": "
                                                                                   << got.error().Cause.message;
  }

  // A blob whose bytes no longer match its name is not staged either.
  std::ofstream(world_.root + "/sha256/" + good.artifact.substr(0, 2) + "/" + good.artifact, std::ios::app) << "x";
  auto corrupt = world_.stager.StageBuild({}, "operator-1", request(good.job_id, revision));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(static_cast<int>(corrupt.error().Refusal), static_cast<int>(BuildRefusal::artifact_unavailable));
  // No case and no corrupt attempt left a candidate or an event behind.
  EXPECT_TRUE(world_.store->CandidatesByTarget(StagingWorld::kTarget, 10)->empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(BuildStaging, TakesTheStagingGate) {
  auto build = world_.verified_build("gated");
  // The test holds the gate for its whole scope, so StageBuild cannot take it.
  auto held = world_.stager.Gate->Take({});
  ASSERT_TRUE(held);
  std::stop_source stop;
  // With stop already requested, waiting for the gate ends in a cancelled refusal instead of
  // blocking forever.
  stop.request_stop();
  auto got = world_.stager.StageBuild({.Stop = stop.get_token()}, "operator-1",
                                      request(build.job_id, world_.revision("base")));
  ASSERT_FALSE(got);
  EXPECT_EQ(static_cast<int>(got.error().Refusal), static_cast<int>(BuildRefusal::cancelled));
  EXPECT_EQ(got.error().Cause.message, "candidate staging was cancelled");
}

TEST_F(BuildStaging, TargetPageListsVerifiedBuildsFromTheFileSystemAlone) {
  auto listed = world_.verified_build("listed");
  auto altered = world_.verified_build("altered");
  // The absent build has no stored blob, and "other" belongs to another package. Neither may be
  // listed.
  world_.verified_build("absent", {}, false);
  world_.verified_build("other", [](buildreceipt::Receipt& r) { r.ArtifactName = "billing-api"; });
  // Same size, other bytes: only hashing would notice, and a page view must not hash.
  const std::string path = world_.root + "/sha256/" + altered.artifact.substr(0, 2) + "/" + altered.artifact;
  // Gives the owner write permission so the stored blob can be overwritten in place.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The overwrite keeps the same length, so a size or existence check still passes and altered is
  // still listed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(altered.artifact_bytes.size(), 'x');

  // An App with only Store and Candidates set is enough for verifiedBuilds.
  server::App app;
  app.Store = world_.store.get();
  app.Candidates = &world_.stager;
  auto builds = server::verifiedBuilds(app, *world_.inventory.FindTarget(StagingWorld::kTarget), "");
  std::vector<std::string> jobs;
  for (const auto& b : builds) {
    jobs.push_back(b.JobID);
    // Every build was made from the same artifact bytes, so each shows the same formatted size.
    EXPECT_EQ(b.ArtifactSize, "195.3 KiB") << b.JobID;
    EXPECT_EQ(b.Version, "2.0.0");
    EXPECT_EQ(b.Filename, "shop-api-2.0.0.tar.gz");
  }
  // Both lists are sorted because the listing's order is not under test.
  std::sort(jobs.begin(), jobs.end());
  std::vector<std::string> want = {listed.job_id, altered.job_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(jobs, want);
}

}  // namespace
}  // namespace vost::candidates
