#pragma once
// Queued build jobs with a plan, and the receipts a worker hands in for them.
//
//   auto job = QueuedJob("one", now, {"linux"});
//   auto receipt = ReceiptFor(job, worker, artifact_digest, sbom_digest, now);
#include <string>

#include <boost/json.hpp>

#include "buildreceipt/receipt.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "store/records.hpp"
#include "support/verified_build.hpp"

namespace vost::testing {

inline const buildreceipt::Toolchain kToolchain{"cc", "12.2", crypto::sha256_hex("cc 12.2")};

// A job whose plan pins kToolchain, the artifact "shop", the steps "test" and "build" and the
// required labels.
inline store::BuildJob QueuedJob(const std::string& seed, Time now, store::Labels required = {}) {
  namespace bj = boost::json;
  bj::object plan{{"project", "shop"},
                  {"artifact", bj::object{{"name", "shop"}}},
                  {"worker_labels", bj::array(required.begin(), required.end())},
                  {"toolchains", bj::array{bj::object{{"name", kToolchain.Name},
                                                      {"version", kToolchain.Version},
                                                      {"sha256", kToolchain.SHA256}}}},
                  {"steps", bj::array{bj::object{{"name", "test"}}, bj::object{{"name", "build"}}}}};
  store::BuildJob j;
  j.ID = "build-" + crypto::sha256_hex(seed).substr(0, 32);
  j.IdempotencyKey = "key-" + seed;
  j.Project = "shop";
  j.Repository = "demo/shop";
  j.Ref = "refs/heads/main";
  j.Commit = crypto::sha256_hex("commit-" + seed).substr(0, 40);
  j.Tree = crypto::sha256_hex("tree-" + seed).substr(0, 40);
  j.SourceDigest = crypto::sha256_hex("source-" + seed);
  j.ProfileDigest = crypto::sha256_hex("profile");
  j.Plan = json::encode(plan);
  j.PlanDigest = crypto::sha256_hex(j.Plan);
  j.Status = "queued";
  j.SourceSize = 100;
  j.RequiredLabels = std::move(required);
  j.CreatedAt = j.UpdatedAt = now;
  return j;
}

// The receipt that matches the job's plan, built by worker.
inline buildreceipt::Receipt ReceiptFor(const store::BuildJob& job, const store::Worker& worker,
                                        const std::string& artifact, const std::string& sbom, Time now) {
  buildreceipt::Receipt r = ReceiptNaming(job, worker, artifact, sbom, now);
  r.Toolchains = {kToolchain};
  r.SuccessfulGates = {"build", "test"};
  r.ArtifactName = "shop";
  r.ArtifactFilename = "shop-1.0.0.tar.gz";
  r.Version = "1.0.0";
  return r;
}

inline buildreceipt::Failure FailureFor(const store::BuildJob& job, const store::Worker& worker, Time now) {
  return {1, job.Repository, job.Commit, job.Tree, job.ProfileDigest, job.PlanDigest, worker.ID, "test",
          now, now + std::chrono::seconds(30)};
}

}  // namespace vost::testing
