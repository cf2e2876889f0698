#pragma once
// Candidates: an artifact in the content-addressed store bound to one configuration revision
// of one target, staged from the package registry or from a verified build. Staging never
// touches a host.
//
//   candidates::Stager stager{.Inventory = &inventory, .CandidateRoot = config.candidate_root,
//                             .Store = store, .Gate = std::make_shared<candidates::Gate>()};
//   auto r = stager.Stage({.Stop = req.stop}, "local:gitea-package-import",
//                         {.TargetID = "shop-staging", .Version = "1.2.3", .SHA256 = artifact,
//                          .ConfigurationSHA256 = revision});
//   // r->Status: "staged", or "none" when the same candidate already existed
//
// Everyone who stages shares one Gate, so at most one staging runs at a time in the process and
// identical requests that race resolve to one "staged" and one "none".
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "inventory/live.hpp"
#include "packages/client.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}
namespace vost::eventstream {
class Sink;
}

namespace vost::candidates {

using packages::Context;

inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kNone = "none";
// Wraps the store's answer when the configuration revision named is not recorded.
inline constexpr std::string_view kRevisionUnavailable = "candidate configuration revision is unavailable";

// Room for one holder. Waiting honours the context: its stop token ends the wait with
// "candidate staging was cancelled" (cancelled), its deadline with "candidate staging timed
// out" (timeout).
class Gate {
 public:
  class Token {
   public:
    explicit Token(Gate* gate) : gate_(gate) {}
    Token(Token&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Token& operator=(Token&&) = delete;
    ~Token();

   private:
    Gate* gate_;
  };
  Result<Token> Take(const Context& context);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

struct StageRequest {
  std::string TargetID;
  std::string Version;
  std::string SHA256;               // the artifact digest
  std::string ConfigurationSHA256;  // a recorded configuration revision of the target
};

struct StageResult {
  store::Candidate Candidate;
  // "staged", or "none" when the same candidate existed: it was verified again and staged
  // afresh (a new staging time and the audit "candidate.restage"), keeping its creation time.
  std::string Status;
};

struct BuildStageRequest {
  std::string TargetID;
  std::string JobID;
  std::string ConfigurationSHA256;
};

// Why a verified build was not staged; each answers differently.
enum class BuildRefusal {
  target_unmanaged,               // the target or its host is not in the inventory
  revision_unavailable,           // no such configuration revision of the target
  job_not_found,                  // no such build job
  not_eligible,                   // not a verified build of this target
  artifact_unavailable,           // the artifact blob does not open and verify in the store
  recovery_policy_unavailable,    // the revision's failure policy is neither of the two
  identifier_unavailable,         // no random audit identifier
  not_recorded,                   // the store refused the candidate
  cancelled,                      // the context ended while waiting for the gate
};

struct BuildFailure {
  BuildRefusal Refusal;
  Error Cause;
};

// A verified build of a target, before its artifact is opened: the successful attempt and its
// decoded receipt agree with the job, and the receipt names the target's package.
struct VerifiedBuild {
  store::BuildJob Job;
  store::BuildAttempt Attempt;
  std::string Version;   // the receipt's, without one leading "v"
  std::string Filename;  // the receipt's artifact file name
  std::string ArtifactSHA256;
  std::string Receipt;  // compact JSON
};

struct Stager {
  inventory::Source Inventory;  // each call reads one snapshot of it
  std::string CandidateRoot;  // the content-addressed store's root
  // Absent: each pull makes its own client.
  const httpclient::Client* HTTP = nullptr;
  packages::Transfer Transfer;
  store::Store* Store = nullptr;
  vost::Now Now;        // absent: the system clock
  vost::Random Random;  // absent: the system's
  std::shared_ptr<candidates::Gate> Gate;
  // The longest wait for the gate, within the context's own deadline: a registry trickling
  // just above the low-speed limit may hold it long, and waiters give up rather than pile up.
  std::chrono::milliseconds GateWait = std::chrono::minutes(15);
  // The longest pull, within the context's own deadline: the low-speed limit alone lets a
  // registry trickling just above it hold the gate for days.
  std::chrono::milliseconds PullBound = std::chrono::minutes(30);
  // Where the build staging event goes; absent: nowhere.
  std::shared_ptr<const eventstream::Sink> Events;

  // Pulls the package version from the target's source, checks its manifest and records the
  // candidate with the audit "candidate.pull". Errors: "candidate target is not managed",
  // "candidate digest is invalid", the artifact name's, "candidate staging was cancelled",
  // kRevisionUnavailable with the store's cause (not_found: no such revision of the target),
  // "candidate staging timed out", the pull's (timeout past PullBound), the manifest's, the
  // store's.
  Result<StageResult> Stage(const Context& context, std::string_view actor, const StageRequest& request) const;

  // Stages a verified build of the target with the audit "candidate.stage_build" and the audit
  // event, under the same gate. The artifact blob is verified whole.
  std::expected<StageResult, BuildFailure> StageBuild(const Context& context, std::string_view actor,
                                                      const BuildStageRequest& request) const;

  // Whether the job is a verified build of the target (not_found for an unknown job, invalid
  // when it is not eligible). The artifact blob is not opened here.
  Result<VerifiedBuild> CheckBuild(const inventory::Target& target, std::string_view job_id) const;

 private:
  Result<Gate::Token> hold(const Context& context) const;
  Context bounded_pull(const Context& context) const;
  // Records a fresh staging time of an existing candidate, verified again by the caller.
  Result<StageResult> restage(store::Candidate candidate, std::string_view actor, Time now) const;
};

struct ManifestExpectation {
  std::string Repository;  // owner + "/" + repository
  std::string Service;
  std::string Package;
  std::string Version;
  std::string Filename;
  std::string SHA256;
};

struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string Repository;
  std::string Package;
  std::string Version;
  std::string Filename;
  std::string SHA256;
  std::string Service;
  bool ApproveForwardOnly = false;
};

// Strict decoding, then every field against the explicit selection. Errors (invalid):
// "candidate manifest is invalid", "candidate manifest contains trailing data", "candidate
// manifest does not match explicit selection".
Result<Manifest> ParseManifest(std::string_view bytes, const ManifestExpectation& expected);

// "candidate-" and the first 32 hexadecimal digits of SHA-256(target NUL artifact NUL configuration).
std::string CandidateID(std::string_view target_id, std::string_view digest, std::string_view configuration_digest);

}  // namespace vost::candidates
