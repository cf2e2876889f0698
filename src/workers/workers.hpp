#pragma once
// The authority for remote build workers: single-use enrollments, worker credentials, short
// leases on queued build jobs, heartbeats, progress and completions whose receipts must prove
// the exact leased plan with its evidence in the blob store. All state lives in the console
// store; this service decides what may be written and holds no mutable state of its own.
//
//   workers::Service service{.Store = store, .CAS = cas::Store(root), .Events = log};
//   auto made = service.CreateEnrollment("local:root", "builder-1", {"linux"});
//   auto reg = service.Register(made->Enrollment.ID, made->Token);        // once
//   auto who = service.Authenticate("Bearer " + reg->Credential);
//   auto lease = service.Lease(*who);                                     // not_found: nothing fits
//
// Secrets are a four-character kind prefix ending in "1", "_" and 32 random bytes in unpadded
// base64url (48 characters); only their SHA-256 is stored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cas/store.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/taskgroup.hpp"
#include "store/records.hpp"

namespace vost::store {
class Store;
}
namespace vost::eventstream {
class Sink;
}

namespace vost::workers {

inline constexpr std::string_view kEnrollmentPrefix = "ven1";
inline constexpr std::string_view kCredentialPrefix = "vwk1";
inline constexpr std::string_view kLeasePrefix = "vls1";
inline constexpr std::size_t kSecretSize = 48;

inline constexpr std::chrono::minutes kEnrollmentLifetime{15};
inline constexpr std::chrono::seconds kLeaseDuration{120};
inline constexpr std::int64_t kMaxProgressSequence = 10000;

inline constexpr std::string_view kRegistrationUnavailable = "worker registration is unavailable";
inline constexpr std::string_view kAuthenticationRequired = "worker authentication required";
inline constexpr std::string_view kLeaseInvalid = "worker lease is invalid";

// Starts with prefix and "_", is the prefix length plus 44 characters long, holds no NUL, CR,
// LF, tab or space, and the rest decodes as unpadded base64url.
bool IsSecret(std::string_view prefix, std::string_view token);

// Posts a commit status for a finished build's job (the forge's "vost/build" status).
using StatusReporter = std::function<Status(const std::stop_token& stop, const store::BuildJob& job,
                                            std::string_view state, std::string_view description)>;

struct Enrollment {
  store::WorkerEnrollment Enrollment;
  std::string Token;  // shown once
};

struct RegistrationResult {
  store::Worker Worker;
  std::string Credential;  // shown once
};

struct LeaseResult {
  store::BuildJob Job;
  store::BuildAttempt Attempt;
  std::string LeaseToken;
  store::Labels WorkerLabels;
};

struct Heartbeat {
  std::string AttemptID;
  std::string LeaseToken;
};

struct Progress {
  std::string AttemptID;
  std::string LeaseToken;
  std::int64_t Sequence = 0;
  std::string Kind;
  std::string Summary;
};

struct Completion {
  std::string AttemptID;
  std::string LeaseToken;
  bool Succeeded = false;
  std::string Receipt;  // raw JSON
  std::string ArtifactSHA256;
  std::string SBOMSHA256;
  std::string Failure;
};

struct Service {
  store::Store* Store = nullptr;
  cas::Store CAS{""};
  vost::Random Random;  // the system's secure source when absent
  vost::Now Now;        // the system clock when absent
  std::shared_ptr<const eventstream::Sink> Events;  // optional
  StatusReporter Status;                            // optional
  // The owner of commit status posts, which then run after Complete has answered, under a
  // stop token of their own. Absent: Complete posts before it returns.
  TaskGroup* Tasks = nullptr;

  // Errors: "worker enrollment is invalid" (invalid); "worker name is already in use"
  // (conflict) while any worker, active or revoked, or a pending unexpired enrollment holds it.
  Result<workers::Enrollment> CreateEnrollment(std::string_view actor, std::string_view name,
                                               std::vector<std::string> labels) const;
  // Every refusal: kRegistrationUnavailable (unauthenticated).
  Result<RegistrationResult> Register(std::string_view enrollment_id, std::string_view token) const;
  // The active worker named by "Bearer <credential>", its last-seen time moved to now; every
  // refusal: kAuthenticationRequired (unauthenticated).
  Result<store::Worker> Authenticate(std::string_view authorization) const;
  // Live leases of the worker expire and their jobs go back to the queue.
  vost::Status Revoke(std::string_view actor, std::string_view worker_id, std::string_view reason) const;

  // The oldest queued job the worker's labels fit, under a fresh lease; not_found when none fits.
  Result<LeaseResult> Lease(const store::Worker& worker) const;
  // The job of the worker's live lease. Malformed input: kLeaseInvalid (invalid); the store's
  // refusal is passed on.
  Result<store::BuildJob> AuthorizeLease(const store::Worker& worker, std::string_view attempt_id,
                                         std::string_view lease_token) const;
  // As AuthorizeLease, whoever holds the lease (the source proxy has the token only).
  Result<store::BuildJob> AuthorizeLeaseToken(std::string_view attempt_id, std::string_view lease_token) const;
  // Renews the lease for kLeaseDuration; gives the new expiry.
  Result<Time> Heartbeat(const store::Worker& worker, std::string_view attempt_id,
                         std::string_view lease_token) const;
  // Records progress event `Sequence` once per attempt.
  vost::Status Progress(const store::Worker& worker, const workers::Progress& progress) const;
  // Accepts the attempt's outcome once, when its receipt matches the leased build. Without
  // Tasks, stop bounds the commit status report.
  vost::Status Complete(const std::stop_token& stop, const store::Worker& worker,
                        const workers::Completion& completion) const;
};

// The worker API's wire forms, free of HTTP so that they can be fuzzed.

// Records with their field names as keys, times in RFC 3339 with fractions (unset: the zero
// time), a job's plan and an attempt's receipt embedded as JSON.
boost::json::object WorkerJSON(const store::Worker& worker);
boost::json::object JobJSON(const store::BuildJob& job);
boost::json::object AttemptJSON(const store::BuildAttempt& attempt);
// {"job", "attempt", "lease_token", "worker_labels"}; no labels: null.
boost::json::object LeaseJSON(const LeaseResult& lease);

// Request bodies, decoded strictly (unknown keys refused); the error is the decoder's.
struct Registration {
  std::string EnrollmentID;
  std::string Token;
};
Result<Registration> DecodeRegistration(const boost::json::value& body);
Result<workers::Heartbeat> DecodeHeartbeat(const boost::json::value& body);
Result<workers::Progress> DecodeProgress(const boost::json::value& body);
// The receipt is an embedded JSON value, kept as its compact text.
Result<workers::Completion> DecodeCompletion(const boost::json::value& body);

// "wait_seconds": decimal 0 to 20; absent (empty) is 0.
Result<int> ParseWaitSeconds(std::string_view text);

// "X-Vost-Blob-Size": a decimal 64-bit integer with an optional sign; the range is the blob
// store's to judge.
std::optional<std::int64_t> ParseBlobSize(std::string_view text);

// A chunk's "Content-Range": an optional "bytes " then start "-" end "/" total in decimal,
// with start <= end < total and end - start + 1 equal to the request's content length.
struct ContentRange {
  std::int64_t Start = 0;
  std::int64_t Total = 0;
};
Result<ContentRange> ParseContentRange(std::string_view header, std::int64_t content_length);

}  // namespace vost::workers
