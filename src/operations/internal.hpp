#pragma once
// Shared by the coordinator's translation units.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "approval/payload.hpp"
#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "platform/error.hpp"
#include "platform/ssh/runner.hpp"
#include "store/records.hpp"

namespace vost::operations::detail {

// Audit summaries.
inline constexpr std::string_view kRequested = "A passkey-bound deployment operation was requested.";
inline constexpr std::string_view kStarted = "A freshly approved deployment operation started.";
inline constexpr std::string_view kHostChanged =
    "Managed-host state changed after approval; the operation was not executed.";
inline constexpr std::string_view kWindowExpired = "The passkey approval window expired before authorization.";
inline constexpr std::string_view kCompleted = "The approved deployment operation completed.";
inline constexpr std::string_view kReconciledAfterRestart =
    "The approved deployment operation reconciled after a Console restart.";
inline constexpr std::string_view kHostOperationFailed = "The approved deployment operation failed.";
inline constexpr std::string_view kNotReconciled = "The managed host did not reconcile after the operation.";
inline constexpr std::string_view kAbandoned =
    "The approved deployment operation was interrupted before the managed host changed.";

inline constexpr std::string_view kReconciliationFailed = "post-operation reconciliation failed";

// Refusals of a begin.
inline constexpr std::string_view kPredates =
    "candidate predates the latest successful activation; stage a fresh candidate";
inline constexpr std::string_view kNoCandidate = "candidate is not staged";
// Prefixes of causes from beneath, so that an operator reads which part failed.
inline constexpr std::string_view kStoreFailed = "console store failed";
inline constexpr std::string_view kUnobserved = "managed host could not be observed";

inline std::unexpected<Error> refuse(std::string_view message, ErrorKind kind = ErrorKind::conflict) {
  return fail(std::string(message), kind);
}

// The stop token of a host change: it follows the caller's only until the change's deadline.
// A stop before the deadline is a shutdown, which leaves the operation for recovery; one at or
// after it only marks the deadline, which has already ended the change, and must not keep its
// outcome from being recorded.
class ChangeStop {
 public:
  ChangeStop(std::stop_token outer, sshclient::Deadline deadline)
      : deadline_(deadline), relay_(std::move(outer), Relay{this}) {}
  ChangeStop(const ChangeStop&) = delete;
  ChangeStop& operator=(const ChangeStop&) = delete;

  std::stop_token token() const { return inner_.get_token(); }
  // A stop came before the deadline.
  bool stopped() const { return inner_.stop_requested(); }

 private:
  struct Relay {
    ChangeStop* self;
    void operator()() const {
      if (std::chrono::steady_clock::now() < self->deadline_) self->inner_.request_stop();
    }
  };
  sshclient::Deadline deadline_;
  std::stop_source inner_;
  std::stop_callback<Relay> relay_;  // last: it may run at once
};

// The digest named by the last element of a release path, "sha256-" and 64 hexadecimal digits.
Result<std::string> ReleaseDigest(std::string_view release);

// An error's text with control characters turned into spaces, cut to 512 bytes.
std::string BoundedFailure(std::string_view text);

// "first; second", keeping the second's kind.
Error Join(const Error& first, const Error& second);

// The settled snapshot shows exactly the host state the payload froze.
bool ShowsApprovedFrom(const host::Snapshot& snapshot, const approval::Payload& payload);

// The stored payload belongs to the stored row: what was approved is what would run.
bool Belongs(const approval::Payload& payload, const store::Operation& op);

// What an operation was approved from, whether a passkey approved it (the approval payload)
// or a machine credential's authority did (read as the payload it stands for).
Result<approval::Payload> StoredPayload(const store::Operation& op);

// The inventory target and host an approved operation runs on, when both still exist and
// the target still names that host, service and environment.
struct Placement {
  const inventory::Target* Target = nullptr;
  const inventory::Host* Host = nullptr;
};
std::optional<Placement> Place(const inventory::Inventory& inventory, std::string_view target_id,
                               std::string_view host_id, std::string_view service, std::string_view environment);

}  // namespace vost::operations::detail
