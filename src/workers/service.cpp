// Enrollment, registration, authentication, revocation, leasing, heartbeats and progress.
#include <algorithm>

#include "eventstream/log.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/errorlog.hpp"
#include "store/store.hpp"
#include "workers/internal.hpp"
#include "workers/workers.hpp"

namespace vost::workers {

using namespace detail;

namespace {

constexpr std::string_view kEnrollmentSummary = "A single-use build-worker enrollment was created.";
constexpr std::string_view kRegistrationSummary = "A build worker consumed its single-use enrollment.";
// Ends with a colon and space because Revoke appends the operator's reason to it.
constexpr std::string_view kRevocationSummary = "Build worker authority was revoked: ";
constexpr std::string_view kHeartbeatStale = "worker heartbeat is stale or invalid";
constexpr std::string_view kProgressStale = "worker progress is stale or invalid";
// Replaces the store's conflict on enrollment save, which CreateEnrollment reads as a taken name.
constexpr std::string_view kWorkerNameInUse = "worker name is already in use";

}  // namespace

namespace detail {

// Inclusive bounds on length in bytes, not characters.
bool bytes(std::string_view s, std::size_t min, std::size_t max) { return s.size() >= min && s.size() <= max; }

// Drops the sub-second part; times computed from it, such as lease expiries, are whole seconds
// too.
Time whole_seconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

Result<std::string> new_id(const vost::Random& random, std::string_view kind) {
  auto b = random_bytes(random, 16);
  // Any failure of the random source becomes unavailable, and its cause is dropped.
  if (!b) return fail("worker random identity unavailable", ErrorKind::unavailable);
  return std::string(kind) + "-" + encoding::hex(*b);
}

Result<std::string> new_secret(const vost::Random& random, std::string_view prefix) {
  // 32 bytes encode to the 43 characters that IsSecret expects after the underscore.
  auto b = random_bytes(random, 32);
  if (!b) return fail("worker random credential unavailable", ErrorKind::unavailable);
  return std::string(prefix) + "_" + encoding::base64url(*b);
}

eventstream::Build build_event(const store::BuildJob& job, std::string_view attempt_id, std::string_view worker_id,
                               std::string_view outcome) {
  return eventstream::Build{.JobID = job.ID,
                            .AttemptID = std::string(attempt_id),
                            .Project = job.Project,
                            .Repository = job.Repository,
                            .Commit = job.Commit,
                            .Tree = job.Tree,
                            .ProfileSHA256 = job.ProfileDigest,
                            .PlanSHA256 = job.PlanDigest,
                            .WorkerID = std::string(worker_id),
                            .Phase = "execution",
                            .Outcome = std::string(outcome)};
}

}  // namespace detail

bool IsSecret(std::string_view prefix, std::string_view token) {
  // The length must be the prefix, one underscore and 43 characters: a five-character prefix gives
  // 49. The decode then confirms those 43 characters are valid base64url.
  if (token.size() != prefix.size() + 44 || !token.starts_with(prefix) || token[prefix.size()] != '_') return false;
  if (token.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) return false;
  return encoding::decode_base64url(token.substr(prefix.size() + 1)).has_value();
}

Result<workers::Enrollment> Service::CreateEnrollment(std::string_view actor, std::string_view name,
                                                      std::vector<std::string> labels) const {
  if (!Store || !bytes(actor, 1, 128) || !bytes(name, 1, 64))
    return fail("worker enrollment is invalid", ErrorKind::invalid);
  // Labels are saved sorted, with duplicates kept.
  std::sort(labels.begin(), labels.end());
  const vost::Random random = or_system(Random);
  auto id = new_id(random, "enrollment");
  if (!id) return fail(id.error());
  auto token = new_secret(random, kEnrollmentPrefix);
  if (!token) return fail(token.error());
  const Time now = whole_seconds(or_system(Now)());
  // The enrollment starts pending and expires kEnrollmentLifetime after now.
  workers::Enrollment out{{*id, std::string(name), "pending", std::move(labels), now, now + kEnrollmentLifetime, Time{}},
                          std::move(*token)};
  // The audit ID is derived from the enrollment ID rather than drawn at random.
  store::Audit audit{"audit-" + *id,    std::string(actor),         "worker.enrollment.create", "worker_enrollment",
                     out.Enrollment.ID, std::string(kEnrollmentSummary), now};
  // Only the token's SHA-256 reaches the store; the plain token leaves only in the returned value.
  if (auto st = Store->SaveWorkerEnrollment(out.Enrollment, crypto::sha256_bytes(out.Token), audit); !st) {
    if (st.error().is(ErrorKind::conflict)) return fail(std::string(kWorkerNameInUse), ErrorKind::conflict);
    return fail(st.error());
  }
  return out;
}

namespace {

// What the store answers about the state it found, as against a failure of the store itself,
// which the fixed refusal would otherwise hide from the operator.
void report_failure(std::string_view what, const Error& e) {
  // Stale, not_found and invalid describe what the store found and go unlogged. Every other kind
  // is logged before the caller's fixed refusal.
  if (!e.is(ErrorKind::stale) && !e.is(ErrorKind::not_found) && !e.is(ErrorKind::invalid))
    errorlog::Report(std::string(what), e);
}

}  // namespace

Result<RegistrationResult> Service::Register(std::string_view enrollment_id, std::string_view token) const {
  // Every refusal carries the same message and kind, so the caller cannot tell which check failed.
  auto refused = [] { return fail(std::string(kRegistrationUnavailable), ErrorKind::unauthenticated); };
  if (!Store || !bytes(enrollment_id, 1, 64) || !IsSecret(kEnrollmentPrefix, token)) return refused();
  const Time now = whole_seconds(or_system(Now)());
  auto enrollment = Store->WorkerEnrollment(enrollment_id);
  if (!enrollment) report_failure("worker registration failed", enrollment.error());
  // An enrollment whose ExpiresAt equals now is refused.
  if (!enrollment || enrollment->Status != "pending" || enrollment->ExpiresAt <= now) return refused();
  const vost::Random random = or_system(Random);
  auto id = new_id(random, "worker");
  auto credential = new_secret(random, kCredentialPrefix);
  // A failed random source is refused like a bad token, with nothing logged.
  if (!id || !credential) return refused();
  // The worker takes the enrollment's name and labels and starts active.
  RegistrationResult out{{*id, enrollment->Name, "active", enrollment->Labels, now, Time{}, Time{}},
                         std::move(*credential)};
  store::Audit audit{"audit-" + *id, *id, "worker.register", "worker", *id, std::string(kRegistrationSummary), now};
  // The store decides on the token: wrong, expired and consumed enrollments read alike.
  if (auto st = Store->ConsumeWorkerEnrollment(enrollment_id, crypto::sha256_bytes(token), out.Worker,
                                                crypto::sha256_bytes(out.Credential), now, audit);
      !st) {
    report_failure("worker registration failed", st.error());
    return refused();
  }
  return out;
}

Result<store::Worker> Service::Authenticate(std::string_view authorization) const {
  auto refused = [] { return fail(std::string(kAuthenticationRequired), ErrorKind::unauthenticated); };
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is matched case-sensitively with one space, so "bearer ..." is refused.
  if (!Store || !authorization.starts_with(scheme)) return refused();
  std::string_view credential = authorization.substr(scheme.size());
  if (!IsSecret(kCredentialPrefix, credential)) return refused();
  // Only the credential's SHA-256 and the current time go to the store, which returns the worker
  // or an error.
  auto worker = Store->WorkerByCredentialDigest(crypto::sha256_bytes(credential), or_system(Now)());
  if (!worker) {
    // not_found is the ordinary answer to an unknown credential; other errors are logged, and both
    // are refused alike.
    if (!worker.error().is(ErrorKind::not_found)) errorlog::Report("worker authentication failed", worker.error());
    return refused();
  }
  return worker;
}

vost::Status Service::Revoke(std::string_view actor, std::string_view worker_id, std::string_view reason) const {
  if (!Store || !bytes(actor, 1, 128) || !bytes(worker_id, 1, 64) || !bytes(reason, 1, 256))
    return fail("worker revocation is invalid", ErrorKind::invalid);
  auto id = new_id(or_system(Random), "audit");
  if (!id) return fail(id.error());
  const Time now = whole_seconds(or_system(Now)());
  // The reason is appended to the fixed summary, which is why it is bounded to 256 bytes above.
  store::Audit audit{*id,
                     std::string(actor),
                     "worker.revoke",
                     "worker",
                     std::string(worker_id),
                     std::string(kRevocationSummary) + std::string(reason),
                     now};
  // The store's result, success or error, is returned unchanged.
  return Store->RevokeWorker(worker_id, now, audit);
}

Result<LeaseResult> Service::Lease(const store::Worker& worker) const {
  if (!Store) return fail("worker queue unavailable", ErrorKind::unavailable);
  const Time now = whole_seconds(or_system(Now)());
  const vost::Random random = or_system(Random);
  auto id = new_id(random, "attempt");
  if (!id) return fail(id.error());
  auto token = new_secret(random, kLeasePrefix);
  if (!token) return fail(token.error());
  store::BuildAttempt attempt;
  attempt.ID = std::move(*id);
  attempt.WorkerID = worker.ID;
  attempt.Status = "leased";
  // The lease runs kLeaseDuration from now; each Heartbeat moves the expiry to its own now plus
  // the same duration.
  attempt.LeaseExpiresAt = now + kLeaseDuration;
  attempt.StartedAt = attempt.UpdatedAt = now;
  // Only the lease token's digest is stored; the token itself reaches the worker only in the
  // result.
  auto leased = Store->LeaseBuild(worker, attempt, crypto::sha256_bytes(*token), now);
  if (!leased) return fail(leased.error());  // not_found passes unchanged: the caller waits

  const store::BuildJob& job = leased->Job;
  const std::string& attempt_id = leased->Attempt.ID;
  // Bookkeeping: the lease stands whether or not its first event is kept.
  if (auto st = Store->AppendBuildEvent({"event-" + attempt_id + "-0", job.ID, attempt_id, 0, "lease.started",
                                         "A compatible worker leased the build.", now});
      !st)
    errorlog::Report("build lease event not recorded", st.error());
  eventstream::Emit(Events.get(), "build", eventstream::kBuildSchema, "build-" + attempt_id + "-started", job.ID, now,
                    build_event(job, attempt_id, worker.ID, "started"));
  // The worker's labels are returned alongside the job, the attempt and the plain lease token.
  return LeaseResult{std::move(leased->Job), std::move(leased->Attempt), std::move(*token), worker.Labels};
}

Result<store::BuildJob> Service::AuthorizeLease(const store::Worker& worker, std::string_view attempt_id,
                                                std::string_view lease_token) const {
  if (!Store || !IsSecret(kLeasePrefix, lease_token)) return fail(std::string(kLeaseInvalid), ErrorKind::invalid);
  // The store judges the lease against the worker, the token digest and the current time, which is
  // not rounded to whole seconds here.
  return Store->AuthorizedBuildLease(attempt_id, worker.ID, crypto::sha256_bytes(lease_token), or_system(Now)());
}

Result<store::BuildJob> Service::AuthorizeLeaseToken(std::string_view attempt_id, std::string_view lease_token) const {
  if (!Store || !bytes(attempt_id, 1, 64) || !IsSecret(kLeasePrefix, lease_token))
    return fail(std::string(kLeaseInvalid), ErrorKind::invalid);
  // No worker is involved: the attempt ID and token digest alone authorize the lease.
  return Store->AuthorizedBuildLeaseToken(attempt_id, crypto::sha256_bytes(lease_token), or_system(Now)());
}

Result<Time> Service::Heartbeat(const store::Worker& worker, std::string_view attempt_id,
                                std::string_view lease_token) const {
  if (!Store || !bytes(attempt_id, 1, 64) || !IsSecret(kLeasePrefix, lease_token))
    return fail("worker heartbeat is invalid", ErrorKind::invalid);
  const Time now = whole_seconds(or_system(Now)());
  // The new expiry is computed from this heartbeat's time and is what the caller receives.
  const Time until = now + kLeaseDuration;
  if (auto st = Store->ExtendBuildLease(attempt_id, worker.ID, crypto::sha256_bytes(lease_token), now, until); !st) {
    report_failure("worker heartbeat failed", st.error());
    // Every store refusal reads as stale to the worker; only store failures are logged.
    return fail(std::string(kHeartbeatStale), ErrorKind::stale);
  }
  return until;
}

vost::Status Service::Progress(const store::Worker& worker, const workers::Progress& p) const {
  // The sequence must lie in 1 to kMaxProgressSequence; 0 belongs to the lease event.
  if (!Store || !bytes(p.AttemptID, 1, 64) || !IsSecret(kLeasePrefix, p.LeaseToken) || p.Sequence < 1 ||
      p.Sequence > kMaxProgressSequence || !bytes(p.Kind, 1, 64) || !bytes(p.Summary, 1, 1024))
    return fail("worker progress is invalid", ErrorKind::invalid);
  // The lease must still be live; any refusal becomes stale after report_failure logs store
  // failures.
  auto job = AuthorizeLease(worker, p.AttemptID, p.LeaseToken);
  if (!job) {
    report_failure("worker progress failed", job.error());
    return fail(std::string(kProgressStale), ErrorKind::stale);
  }
  const Time now = whole_seconds(or_system(Now)());
  // The event's ID is unique: a sequence number is accepted once per attempt.
  if (auto st = Store->AppendBuildEvent({"event-" + p.AttemptID + "-" + std::to_string(p.Sequence), job->ID,
                                         p.AttemptID, p.Sequence, p.Kind, p.Summary, now});
      !st)
    // A repeated sequence is the worker's fault; anything else is the store's and keeps its cause.
    return st.error().is(ErrorKind::conflict) ? fail(std::string(kProgressStale), ErrorKind::conflict) : fail(st.error());
  return {};
}

}  // namespace vost::workers
