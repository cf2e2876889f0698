/*
 * Drives one worker against the store until no job is left: it resolves the worker from its
 * credential digest, then loops leasing a job, completing the attempt, and completing that same
 * attempt again, logging each result as a line. If the worker cannot be resolved, the loop never
 * starts and one refusal line is returned.
 */
#pragma once
// A build worker loop for the queue concurrency test: lease, complete, and try to complete
// again, until no job is left. Returns one line per event:
//   "done <job>", "refused <message>".
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "store/store.hpp"

namespace vost::testing::queue {

// The store finds the worker by the SHA-256 of this seed, so only a worker stored under the digest
// of this exact seed resolves.
inline std::string credential_seed(const std::string& worker_id) { return "cred-" + worker_id; }

inline std::vector<std::string> work(store::Store& s, const std::string& worker_id, const std::string& tag) {
  using namespace std::chrono_literals;
  std::vector<std::string> lines;
  auto me = s.WorkerByCredentialDigest(crypto::sha256_bytes(credential_seed(worker_id)), system_now());
  if (!me) return {"refused " + me.error().message};
  // n numbers the attempts, so with tag "proc-5" the IDs run "att-proc-5-0", "att-proc-5-1", and
  // each gets its own lease secret.
  for (int n = 0;; ++n) {
    Time now = system_now();
    store::BuildAttempt attempt;
    attempt.ID = "att-" + tag + "-" + std::to_string(n);
    attempt.WorkerID = me->ID;
    attempt.Status = "leased";
    attempt.LeaseExpiresAt = now + 300s;
    attempt.StartedAt = attempt.UpdatedAt = now;
    std::string lease = crypto::sha256_bytes("lease-" + attempt.ID);
    auto got = s.LeaseBuild(*me, attempt, lease, now);
    if (!got) {
      // Only not_found is read as nothing to lease; any other refusal is logged and the lease
      // tried again.
      if (!got.error().is(ErrorKind::not_found)) {
        lines.push_back("refused " + got.error().message);
        continue;
      }
      auto jobs = s.BuildJobs(200);
      if (!jobs) return lines;
      bool open = false;
      // A job still queued, or leased by another worker, may yet be leasable, so the worker waits;
      // with none open it stops.
      for (const auto& j : *jobs) open = open || (j.Status == "queued" || j.Status == "leased");
      if (!open) return lines;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    store::BuildCompletion done{lease, "{\"ok\":true}", crypto::sha256_hex("artifact-" + got->Job.ID), "", "",
                                system_now()};
    store::Audit audit{"audit-" + attempt.ID, worker_id, "build.complete", "build", got->Job.ID, "completed",
                       done.CompletedAt};
    auto first = s.CompleteBuild(attempt.ID, me->ID, true, done, audit);
    lines.push_back(first ? "done " + got->Job.ID : "refused " + first.error().message);
    // The second try gets its own audit ID, so it differs from the first only in being a repeat.
    audit.ID += "-again";
    auto again = s.CompleteBuild(attempt.ID, me->ID, true, done, audit);
    lines.push_back(again ? "done " + got->Job.ID : "refused " + again.error().message);
  }
}

}  // namespace vost::testing::queue
