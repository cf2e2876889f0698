#pragma once
// The console store: candidates, operations, audits, credentials, revisions, policies,
// pending hosts, export cursors, workers and the build queue, on the account store's file.
//
// Every write validates before touching the database; every change that matters commits
// together with its audit row; every transition is a conditional update whose row count
// proves the prior state. Lookups that find nothing fail with ErrorKind::not_found.
// Safe to use from any number of threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auditchain/chain.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "store/records.hpp"

namespace vost::store {

class Store;
struct Gauges;
// The console audit table and its hash chain.
extern const auditchain::Table kAuditChain;

// Opens the existing private database file made by the account store and migrates it.
Result<std::unique_ptr<Store>> Open(std::string_view path);

class Store {
 public:
  explicit Store(std::unique_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}
  void Close();

  // Candidates.
  Status SaveCandidate(const store::Candidate& candidate, const Audit& audit);
  // Records a fresh staging time (never earlier than the one stored) with its audit row.
  Status RestageCandidate(std::string_view id, Time staged_at, const Audit& audit);
  Result<store::Candidate> Candidate(std::string_view id);
  Result<store::Candidate> CandidateByTarget(std::string_view target_id, std::string_view digest,
                                             std::string_view configuration_digest);
  // Most recently staged first.
  Result<std::vector<store::Candidate>> CandidatesByTarget(std::string_view target_id, int limit);

  // Operations.
  Status CreateOperation(const store::Operation& operation, const Audit& audit);
  Result<store::Operation> Operation(std::string_view id);
  Result<std::vector<store::Operation>> OperationsByTarget(std::string_view target_id, int limit);
  Result<store::Operation> LatestSucceededActivation(std::string_view target_id);
  Result<std::vector<store::Operation>> ExpiredPendingOperations(Time now, int limit);
  Result<std::vector<store::Operation>> ExecutingOperations(int limit);
  // Executing operations after (updated_at, id) in that order, so that a caller can page
  // through all of them across calls; an unset time and empty ID start from the first.
  Result<std::vector<store::Operation>> ExecutingOperationsAfter(Time updated_at, std::string_view id, int limit);
  Result<store::Operation> StartOperation(std::string_view id, std::string_view operator_id, Time now,
                                          const Audit& audit);
  Status FinishOperation(std::string_view id, std::string_view status, std::string_view failure, Time now,
                         const Audit& audit);
  Status InvalidateOperation(std::string_view id, std::string_view failure, Time now, const Audit& audit);
  Status BindExecutingOperation(std::string_view id, std::string_view target_id, std::string_view environment,
                                std::string_view configuration_digest, Time now);

  // Audits, newest first.
  Result<std::vector<Audit>> Audits(int limit);
  // Checks the audit chain: all of it, or only its last `window` links.
  Result<auditchain::Verdict> VerifyAuditChain(std::optional<std::int64_t> window);

  // Machine credentials.
  Status SaveMachineCredential(const store::MachineCredential& credential, std::string_view token_digest,
                               const Audit& audit);
  Result<StoredMachineCredential> MachineCredential(std::string_view id);
  Result<std::vector<store::MachineCredential>> MachineCredentials(int limit);
  // The authoritative liveness check at the moment of use.
  Status TouchMachineCredential(std::string_view id, Time now);
  Status RevokeMachineCredential(std::string_view id, Time now, const Audit& audit);

  // Configuration revisions and target policies.
  Status SaveConfigurationRevision(const store::ConfigurationRevision& revision, const Audit& audit);
  Result<store::ConfigurationRevision> ConfigurationRevision(std::string_view target_id, std::string_view digest);
  Result<std::vector<store::ConfigurationRevision>> ConfigurationRevisions(std::string_view target_id, int limit);
  Status SetTargetPolicy(const store::TargetPolicy& policy, const Audit& audit);
  // The stored policy, or the fallback with an empty UpdatedBy when the target has none.
  Result<store::TargetPolicy> TargetPolicy(std::string_view target_id, std::string_view fallback);

  // Pending hosts.
  // A row of the same id still "pending" but expired by the new row's creation is deleted in
  // the same transaction, with the replaced audit; any other row of that id refuses the save.
  Status SavePendingHost(const store::PendingHost& host, std::string_view nonce_digest, const Audit& audit,
                         const std::optional<Audit>& replaced = std::nullopt);
  Result<StoredPendingHost> PendingHost(std::string_view id);
  Result<std::vector<store::PendingHost>> PendingHosts(int limit);
  Status ImportHostReceipt(std::string_view id, std::string_view nonce_digest, std::string_view host_public_key,
                           std::string_view receipt_digest, Time imported_at, const Audit& audit);

  // Export cursors: byte offsets into the event log per sink.
  Result<std::int64_t> ExportCursor(std::string_view sink);
  Status SetExportCursor(std::string_view sink, std::int64_t expected, std::int64_t next, Time now);

  // Worker enrollments and workers.
  Status SaveWorkerEnrollment(const store::WorkerEnrollment& enrollment, std::string_view token_digest,
                              const Audit& audit);
  Result<store::WorkerEnrollment> WorkerEnrollment(std::string_view id);
  Status ConsumeWorkerEnrollment(std::string_view enrollment_id, std::string_view token_digest,
                                 const Worker& worker, std::string_view credential_digest, Time registered_at,
                                 const Audit& audit);
  Result<Worker> WorkerByCredentialDigest(std::string_view credential_digest, Time now);
  Result<std::vector<Worker>> Workers(int limit);
  Status RevokeWorker(std::string_view worker_id, Time now, const Audit& audit);

  // Build jobs, leases and events.
  Result<EnqueuedBuild> EnqueueBuild(const store::BuildJob& job, const Audit& audit);
  Result<store::BuildJob> BuildJob(std::string_view id);
  Result<std::vector<store::BuildJob>> BuildJobs(int limit);
  Result<store::BuildAttempt> BuildAttempt(std::string_view id);
  Result<store::BuildAttempt> SuccessfulBuildAttempt(std::string_view job_id);
  Result<LeasedBuild> LeaseBuild(const Worker& worker, const store::BuildAttempt& attempt,
                                 std::string_view lease_digest, Time now);
  Result<store::BuildJob> AuthorizedBuildLease(std::string_view attempt_id, std::string_view worker_id,
                                               std::string_view lease_digest, Time now);
  Result<store::BuildJob> AuthorizedBuildLeaseToken(std::string_view attempt_id, std::string_view lease_digest,
                                                    Time now);
  Status ExtendBuildLease(std::string_view attempt_id, std::string_view worker_id, std::string_view lease_digest,
                          Time now, Time expires_at);
  Status CompleteBuild(std::string_view attempt_id, std::string_view worker_id, bool succeeded,
                       const BuildCompletion& completion, const Audit& audit);
  Status AppendBuildEvent(const BuildEvent& event);
  // Digests that blob pruning must keep: recent evidence, every candidate and the source of
  // every job not yet built.
  Result<std::set<std::string>> CASReferences(Time cutoff);

  // The counts behind metrics and the health page (store/gauges.hpp), read within deadline.
  Result<Gauges> ReadGauges(std::chrono::steady_clock::duration deadline);

  // Queued jobs a lease examines per call.
  static constexpr int kLeaseWindow = 64;
  static constexpr int kMaxLeaseExtension = 300;  // seconds

 private:
  friend Result<std::unique_ptr<Store>> Open(std::string_view path);
  Result<sqlite::Lease> conn();
  std::unique_ptr<sqlite::Pool> pool_;
};

}  // namespace vost::store
