// The target page's judgement: release summaries, readiness, risk and operation explanations.
#include <gtest/gtest.h>

#include "approval/payload.hpp"
#include "operations/rules.hpp"
#include "server/target_page.hpp"

namespace vost::server {
namespace {

// Distinct 64-character digests, one repeated letter each, so a case's digest is recognisable in
// failure output.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd');

std::string release(const std::string& digest) { return "/var/lib/vost/releases/web/sha256-" + digest; }

// releaseSummary shows the last path segment, ignoring a trailing slash. A sha256- name of 20
// characters or more is cut to sha256- plus 12 characters and an ellipsis; for example, 7 + 13 =
// 20 characters gives 19 plus the ellipsis. Any other name keeps up to 40 characters, so 41
// becomes 39 plus the ellipsis. Length is counted in characters, not bytes.
TEST(ReleaseSummary, CutsOnCharacterBoundaries) {
  struct Case {
    std::string release, shown;
  } cases[] = {
      {"", "None recorded"},
      {"/r/abcdef", "abcdef"},
      {"/r/sha256-" + kA, "sha256-aaaaaaaaaaaa…"},
      {"/r/sha256-abc", "sha256-abc"},                              // under 20: whole
      {"/r/sha256-" + std::string(13, 'a'), "sha256-aaaaaaaaaaaa…"},  // exactly 20
      {"/r/" + std::string(40, 'x'), std::string(40, 'x')},
      {"/r/" + std::string(41, 'x'), std::string(39, 'x') + "…"},
      {"/r/release/", "release"},
      // 41 two-byte characters: cut after 39 characters, never inside one.
      {"/r/" + [] {
         // é is two bytes in UTF-8, so a byte-based cut at 39 would keep 19 whole characters and
         // half of one.
         std::string s;
         for (int i = 0; i < 41; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 39; ++i) s += "é";
         return s + "…";
       }()},
      // Six characters of three bytes each: short, shown whole although 18 bytes long.
      {"/r/€€€€€€", "€€€€€€"},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseSummary(c.release), c.shown) << c.release;
}

// Manifest "{}" carries no receipt commit, so the candidate's source reads as a verified package
// import.
store::Candidate candidate(const std::string& id, const std::string& digest, const std::string& configuration,
                           std::int64_t created, bool forward_only = false) {
  store::Candidate c;
  c.ID = id;
  c.Version = id + "-version";
  c.Digest = digest;
  c.ConfigurationDigest = configuration;
  c.CreatedAt = from_unix_seconds(created);
  c.ApproveForwardOnly = forward_only;
  c.Manifest = "{}";
  return c;
}

// Active kA with configuration kC, consistent and settled; passing "" gives a host with no
// recorded previous release.
host::Snapshot settled(std::string previous = release(kB)) {
  host::Snapshot s;
  s.ActiveRelease = release(kA);
  s.PreviousRelease = std::move(previous);
  s.ActiveConfigurationDigest = kC;
  s.Consistent = true;
  s.Disposition = "settled";
  return s;
}

// Each case still leaves candidate c1 ready, because kD differs from the active kA. The
// configuration case uses the blocked snapshot yet reports the configuration change, and
// forward-only wins over a configuration change, so later rules override earlier ones.
TEST(ReviewTarget, RiskFollowsTheLastRuleThatApplies) {
  host::Snapshot blocked = settled();
  blocked.RollbackBlocked = true;
  blocked.RollbackBlockReason = "schema migrated";
  host::Snapshot drifting = settled();
  drifting.Consistent = false;
  drifting.Disposition = "reconciling";
  struct Case {
    const char* name;
    host::Snapshot snapshot;
    store::Candidate ready;
    std::string risk, reason;
  } cases[] = {
      {"ready", settled(), candidate("c1", kD, kC, 100), "Ready",
       "Verification is complete, host state is settled, and a distinct rollback release is recorded."},
      {"no previous", settled(""), candidate("c1", kD, kC, 100), "Review",
       "This target has no recorded previous release; automatic restoration has a narrower boundary."},
      {"rollback barrier", blocked, candidate("c1", kD, kC, 100), "Review",
       "The current host state records a rollback barrier: schema migrated"},
      {"configuration change", blocked, candidate("c1", kD, kD, 100), "Review",
       "The candidate changes configuration as well as application bytes."},
      {"forward-only beats configuration change", settled(), candidate("c1", kD, kD, 100, true), "Review",
       "The candidate declares a forward-only application boundary."},
      {"drift", drifting, candidate("c1", kD, kC, 100), "Blocked",
       "Host reconciliation is unsettled. Resolve drift before promotion."},
  };
  for (const auto& c : cases) {
    ui::ServiceDetailView v;
    // No latest activation is passed, so readiness does not depend on when a candidate was staged.
    reviewTarget(v, &c.snapshot, std::vector{c.ready}, nullptr);
    EXPECT_EQ(v.Risk, c.risk) << c.name;
    EXPECT_EQ(v.RiskReason, c.reason) << c.name;
    // The ready candidate is shown and can be put up for approval whatever the risk.
    EXPECT_EQ(v.ReadyCandidateID, "c1") << c.name;
  }
}

// The latest activation installed kB with kC and finished at 200.
store::Operation activation_at_200() {
  store::Operation op;
  op.Action = "activate";
  op.Digest = kB;
  op.ConfigurationDigest = kC;
  op.UpdatedAt = from_unix_seconds(200);
  return op;
}

// Against an activation that finished at 200: a candidate staged before 200 is not ready; one
// staged at 200 is ready unless it is the digest and configuration that activation installed.
// StagedAt 201 counts even when CreatedAt is 100. A candidate equal to what runs now (kA with kC)
// is never ready.
TEST(ReviewTarget, ReadinessIsTheCoordinatorsRule) {
  const auto latest = activation_at_200();
  auto restaged = candidate("restaged", kD, kC, 100);
  restaged.StagedAt = from_unix_seconds(201);
  struct Case {
    const char* name;
    store::Candidate candidate;
    bool ready;
  } cases[] = {
      {"staged before", candidate("older", kD, kC, 100), false},
      {"the release that activation installed, same second", candidate("installed", kB, kC, 200), false},
      {"another release in the same second", candidate("same-second", kD, kC, 200), true},
      {"staged after", candidate("after", kD, kC, 201), true},
      {"created before, staged again after", restaged, true},
      {"what runs now", candidate("running", kA, kC, 300), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateIsReady(c.candidate, kA, kC, &latest), c.ready) << c.name;
    // StagedAfter judges time alone, so it also holds for what runs now, created at 300, which
    // readiness excludes.
    EXPECT_EQ(operations::StagedAfter(c.candidate, &latest), c.ready || std::string(c.name) == "what runs now")
        << c.name;
  }
  // With no recorded activation, even the oldest candidate that differs from what runs is ready.
  EXPECT_TRUE(candidateIsReady(candidate("older", kD, kC, 100), kA, kC, nullptr));
}

// running matches kA/kC, older predates 200, and at-mark is the installed kB/kC, so only newer is
// ready; its configuration kD differs from the host's kC.
TEST(ReviewTarget, ReadinessSkipsWhatRunsAndWhatCameBeforeTheLastActivation) {
  const auto snapshot = settled();
  const auto latest = activation_at_200();
  ui::ServiceDetailView v;
  std::vector cands{candidate("running", kA, kC, 300), candidate("older", kD, kC, 100),
                    candidate("at-mark", kB, kC, 200), candidate("newer", kB, kD, 250)};
  reviewTarget(v, &snapshot, cands, &latest);
  EXPECT_EQ(v.ReadyCandidateID, "newer");
  EXPECT_EQ(v.ReadyConfigurationChange, "Changed and requires review");
  EXPECT_EQ(v.ReadyCandidateSource, "verified package import");
  ASSERT_EQ(v.Candidates.size(), 4u);
  // 300 seconds after the epoch is shown as 00:05:00 UTC; all four candidates stay listed whether
  // ready or not.
  EXPECT_EQ(v.Candidates[0].CreatedAt, "1970-01-01T00:05:00Z");

  // Nothing ready on a settled host.
  ui::ServiceDetailView none;
  // The settled snapshot keeps a distinct previous release kB, so rollback stays available even
  // when nothing is ready.
  reviewTarget(none, &snapshot, std::vector{candidate("running", kA, kC, 300)}, nullptr);
  EXPECT_EQ(none.Risk, "Blocked");
  EXPECT_EQ(none.RiskReason, "No verified candidate differs from the active release and configuration.");
  EXPECT_TRUE(none.ReadyCandidateID.empty());
  EXPECT_TRUE(none.RollbackAvailable);
}

// No snapshot: status, risk and rollback fall back to the unobservable values, yet c1 is still
// ready, and its source is the receipt commit's first 12 characters.
TEST(ReviewTarget, BuildSourceAndUnobservableHost) {
  auto c = candidate("c1", kD, kC, 100);
  c.Manifest = R"({"receipt": {"commit": "0123456789abcdef0123"}})";
  ui::ServiceDetailView v;
  reviewTarget(v, nullptr, std::vector{c}, nullptr);
  EXPECT_EQ(v.Status, "unavailable");
  EXPECT_EQ(v.Risk, "Blocked");
  EXPECT_EQ(v.RiskReason, "The managed host could not be observed. Production is unchanged.");
  EXPECT_FALSE(v.RollbackAvailable);
  EXPECT_EQ(v.ActiveDisplay, "None recorded");
  EXPECT_EQ(v.ReadyCandidateID, "c1");
  EXPECT_EQ(v.ReadyCandidateSource, "0123456789ab");

  // A candidate list that failed to load leaves the candidates and the risk alone.
  const auto snapshot = settled();
  ui::ServiceDetailView failed;
  // The risk fields match the unobservable case even though this snapshot is settled, while
  // RollbackAvailable still follows the snapshot.
  reviewTarget(failed, &snapshot, Result<std::vector<store::Candidate>>(fail("console store: closed")), nullptr);
  EXPECT_TRUE(failed.Candidates.empty());
  EXPECT_EQ(failed.Risk, "Blocked");
  EXPECT_EQ(failed.RiskReason, "The managed host could not be observed. Production is unchanged.");
  EXPECT_TRUE(failed.RollbackAvailable);
}

// The payload records kA as active at request time; the snapshots keep kA, move to kD, or are
// inconsistent.
TEST(ExplainOperation, SaysWhatHappenedToProduction) {
  approval::Payload p;
  p.ActiveRelease = release(kA);
  const std::string payload = p.Encode();
  auto op = [&](std::string status, std::string failure) {
    store::Operation o;
    o.ID = "op-1";
    o.Action = "activate";
    o.Status = std::move(status);
    o.Failure = std::move(failure);
    o.Payload = payload;
    o.UpdatedAt = from_unix_seconds(60);
    return o;
  };
  const auto same = settled();
  auto moved = settled();
  moved.ActiveRelease = release(kD);
  auto drifting = settled();
  drifting.Consistent = false;

  struct Case {
    const char* name;
    store::Operation op;
    const host::Snapshot* snapshot;
    std::string summary, production, restoration;
  } cases[] = {
      {"expired", op("invalidated", "passkey approval window expired"), nullptr,
       "The passkey approval window expired before authorization.", "Production did not change.",
       "No managed-host mutation was attempted."},
      {"unchanged", op("failed", "receive failed"), &same, "Vost could not complete the requested activate operation.",
       "Production did not change.", "The previously active release remains reconciled."},
      {"changed", op("failed", "receive failed"), &moved, "Vost could not complete the requested activate operation.",
       "The host is settled, but its active identity changed.",
       "Review the active and previous identities before another operation."},
      {"unsettled", op("failed", "receive failed"), &drifting,
       "Vost could not complete the requested activate operation.", "Current production state could not be confirmed.",
       "No new mutation is authorized until reconciliation is clean."},
      {"unobservable", op("failed", "receive failed"), nullptr,
       "Vost could not complete the requested activate operation.", "Current production state could not be confirmed.",
       "No new mutation is authorized until reconciliation is clean."},
  };
  for (const auto& c : cases) {
    auto o = explainOperation(c.op, c.snapshot);
    EXPECT_EQ(o.FailureSummary, c.summary) << c.name;
    EXPECT_EQ(o.ProductionState, c.production) << c.name;
    EXPECT_EQ(o.Restoration, c.restoration) << c.name;
    EXPECT_FALSE(o.NextAction.empty()) << c.name;
    // UpdatedAt of 60 seconds is formatted as 00:01:00 UTC.
    EXPECT_EQ(o.UpdatedAt, "1970-01-01T00:01:00Z");
  }
  // A succeeded operation gets no failure explanation and no next action.
  auto done = explainOperation(op("succeeded", ""), &same);
  EXPECT_TRUE(done.FailureSummary.empty() && done.ProductionState.empty() && done.NextAction.empty());
}

}  // namespace
}  // namespace vost::server
