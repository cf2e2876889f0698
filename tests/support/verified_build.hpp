#pragma once
// Verified builds recorded through the console store as the worker side leaves them: a
// registered worker, then per build a job enqueued, leased and completed with a receipt.
//
//   auto worker = RegisterWorker(store, "worker-1", now);
//   auto job = RecordVerifiedBuild(store, *worker, {.Seed = "one", .Repository = "demo/shop", ...});
#include <chrono>
#include <functional>
#include <string>

#include "buildreceipt/receipt.hpp"
#include "platform/crypto.hpp"
#include "store/store.hpp"

namespace vost::testing {

inline store::Audit SetupAudit(const std::string& id, Time at) {
  return {"audit-" + id, "system", "test.setup", "test", id, "setup", at};
}

inline Result<store::Worker> RegisterWorker(store::Store& store, const std::string& worker_id,
                                            const std::string& name, Time now) {
  using namespace std::chrono_literals;
  store::Worker w{worker_id, name, "active", {}, now, Time{}, Time{}};
  store::WorkerEnrollment e{"enroll-" + worker_id, w.Name, "pending", {}, now, now + 1h, Time{}};
  if (auto s = store.SaveWorkerEnrollment(e, crypto::sha256_bytes(e.ID), SetupAudit("enroll-" + worker_id, now)); !s)
    return fail(s.error());
  if (auto s = store.ConsumeWorkerEnrollment(e.ID, crypto::sha256_bytes(e.ID), w, crypto::sha256_bytes(worker_id), now,
                                             SetupAudit("register-" + worker_id, now));
      !s)
    return fail(s.error());
  return w;
}

// A receipt that names job, built by worker, with its evidence, started at now and completed
// a minute later; callers add the toolchains, gates and the artifact's names.
inline buildreceipt::Receipt ReceiptNaming(const store::BuildJob& job, const store::Worker& worker,
                                           const std::string& artifact, const std::string& sbom, Time now) {
  buildreceipt::Receipt r;
  r.SchemaVersion = 1;
  r.Repository = job.Repository;
  r.Commit = job.Commit;
  r.Tree = job.Tree;
  r.ProfileSHA256 = job.ProfileDigest;
  r.PlanSHA256 = job.PlanDigest;
  r.WorkerID = worker.ID;
  r.WorkerLabels = worker.Labels;
  r.SBOMSHA256 = sbom;
  r.ArtifactSHA256 = artifact;
  r.StartedAt = now;
  r.CompletedAt = now + std::chrono::seconds(60);
  return r;
}

struct BuildSpec {
  std::string Seed;        // makes the job's names and digests
  std::string Repository;  // owner/repository
  std::string Artifact;    // digest
  std::string SBOM;        // digest
  std::string Package;     // the receipt's artifact name
  std::string Filename;
  std::string Version;  // as the receipt states it
  Time Now;
};

// The only queued job is leased, so call it with no other job waiting. change adjusts the
// receipt before it is recorded. Gives the job id.
inline Result<std::string> RecordVerifiedBuild(store::Store& store, const store::Worker& worker, const BuildSpec& spec,
                                               const std::function<void(buildreceipt::Receipt&)>& change = {}) {
  using namespace std::chrono_literals;
  const std::string& seed = spec.Seed;
  const Time now = spec.Now;
  store::BuildJob job;
  job.ID = "build-" + crypto::sha256_hex(seed).substr(0, 32);
  job.IdempotencyKey = "key-" + seed;
  job.Project = "shop";
  job.Repository = spec.Repository;
  job.Ref = "refs/heads/main";
  job.Commit = crypto::sha256_hex("commit-" + seed).substr(0, 40);
  job.Tree = crypto::sha256_hex("tree-" + seed).substr(0, 40);
  job.SourceDigest = crypto::sha256_hex("source-" + seed);
  job.ProfileDigest = crypto::sha256_hex("profile");
  job.PlanDigest = crypto::sha256_hex("plan-" + seed);
  job.Status = "queued";
  job.SourceSize = 100;
  job.Plan = "{}";
  job.CreatedAt = job.UpdatedAt = now;
  if (auto s = store.EnqueueBuild(job, SetupAudit("enqueue-" + seed, now)); !s) return fail(s.error());

  store::BuildAttempt attempt;
  attempt.ID = "attempt-" + crypto::sha256_hex(seed).substr(0, 32);
  attempt.WorkerID = worker.ID;
  attempt.Status = "leased";
  attempt.LeaseExpiresAt = now + 300s;
  attempt.StartedAt = attempt.UpdatedAt = now;
  const std::string lease = crypto::sha256_bytes("lease-" + seed);
  auto leased = store.LeaseBuild(worker, attempt, lease, now);
  if (!leased) return fail(leased.error());
  if (leased->Job.ID != job.ID) return fail("another queued job was leased");

  buildreceipt::Receipt r = ReceiptNaming(job, worker, spec.Artifact, spec.SBOM, now);
  r.Toolchains = {{"cc", "12", crypto::sha256_hex("cc")}};
  r.SuccessfulGates = {"test"};
  r.ArtifactName = spec.Package;
  r.ArtifactFilename = spec.Filename;
  r.Version = spec.Version;
  if (change) change(r);
  store::BuildCompletion done{lease, buildreceipt::Encode(r), spec.Artifact, r.SBOMSHA256, "", now + 60s};
  if (auto s = store.CompleteBuild(attempt.ID, worker.ID, true, done, SetupAudit("complete-" + seed, now)); !s)
    return fail(s.error());
  return job.ID;
}

}  // namespace vost::testing
