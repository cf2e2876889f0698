#pragma once
// The operations coordinator carries every passkey-approved release operation from request
// to outcome: it observes the host, freezes what it saw into an approval payload, waits for
// a fresh passkey assertion over exactly those bytes, observes the host again, runs the
// change through the host agent, checks that the host reconciled to the approved state and
// records outcome, audits and events. Maintenance passes expire unapproved operations and
// finish executing ones whose outcome is visible on the host.
//
//   operations::Coordinator c;
//   c.Store = store; c.Passkeys = passkeys; c.Inventory = &inventory; c.Hosts = hosts;
//   (c.Inventory may be a live inventory: each call reads one snapshot of it throughout, so an
//   execution finishes with the inventory it started with, whatever a reload does meanwhile.)
//   auto begun = c.BeginActivation(stop, operator_id, candidate_id);   // answer begun to the browser
//   auto op = c.Approve(stop, operator_id, begun->OperationID, ceremony_token, credential);
//   c.Execute(stop, op->ID);                                            // in a background task
//
// Correctness under concurrency rests on the store's conditional transitions. The one piece
// of shared state, kept by every copy of a coordinator, is which operations and targets an
// execution in this process is working on, so that recovery never finishes an operation
// under it and two changes of one target never overlap.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "approval/payload.hpp"
#include "eventstream/log.hpp"
#include "host/client.hpp"
#include "host/replies.hpp"
#include "inventory/inventory.hpp"
#include "inventory/live.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/ssh/runner.hpp"
#include "store/records.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::store {
class Store;
}

namespace vost::operations {

// The passkey service's approval ceremony over binding bytes.
class Passkeys {
 public:
  virtual ~Passkeys() = default;
  virtual Result<authwebauthn::BeginResult> BeginApproval(std::string_view user_id, std::string_view binding) const = 0;
  virtual Result<authwebauthn::Approval> FinishApproval(std::string_view ceremony_token, std::string_view binding,
                                                        std::string_view response) const = 0;
};

// The passkey service itself, which must outlive this.
class ServicePasskeys final : public Passkeys {
 public:
  explicit ServicePasskeys(const authwebauthn::Service& service) : service_(&service) {}
  Result<authwebauthn::BeginResult> BeginApproval(std::string_view user_id, std::string_view binding) const override;
  Result<authwebauthn::Approval> FinishApproval(std::string_view ceremony_token, std::string_view binding,
                                                std::string_view response) const override;

 private:
  const authwebauthn::Service* service_;
};

// What the coordinator asks of managed hosts. Safe to call from many tasks at once.
class Hosts {
 public:
  virtual ~Hosts() = default;
  virtual Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& host,
                                         std::string_view target_id) const = 0;
  // Changes end at the deadline at the latest.
  virtual Result<std::string> Activate(std::stop_token stop, sshclient::Deadline deadline,
                                       const inventory::Host& host, std::string_view target_id,
                                       std::string_view service, const std::string& artifact_path,
                                       std::string_view artifact_digest, std::string_view configuration_digest,
                                       bool forward_only) const = 0;
  virtual Result<std::string> Rollback(std::stop_token stop, sshclient::Deadline deadline,
                                       const inventory::Host& host, std::string_view target_id) const = 0;
};

// The host agent client.
class ClientHosts final : public Hosts {
 public:
  explicit ClientHosts(host::Client client) : client_(std::move(client)) {}
  Result<host::Snapshot> Observe(std::stop_token stop, const inventory::Host& host,
                                 std::string_view target_id) const override;
  Result<std::string> Activate(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                               std::string_view target_id, std::string_view service,
                               const std::string& artifact_path, std::string_view artifact_digest,
                               std::string_view configuration_digest, bool forward_only) const override;
  Result<std::string> Rollback(std::stop_token stop, sshclient::Deadline deadline, const inventory::Host& host,
                               std::string_view target_id) const override;

 private:
  host::Client client_;
};

// The answer to a begin: the operation, the passkey ceremony and the payload it binds.
struct Begin {
  std::string OperationID;
  authwebauthn::BeginResult Ceremony;
  approval::Payload Approval;
};

// {"operation_id", "ceremony": {"ceremony_token", "public_key", "expires_at"}, "approval"},
// in that order.
Result<boost::json::object> BeginJSON(const Begin& begin);

// A finished approval's evidence as the console store keeps it with the change.
store::ApprovalEvidence EvidenceOf(const authwebauthn::Approval& approval, std::string_view kind,
                                   std::string_view subject_id);

// How long a caller lets Execute run before giving up on it.
inline constexpr std::chrono::minutes kExecutionDeadline{15};
// An executing operation left alone this long (past any execution's deadline) whose host
// still shows exactly the approved-from state never changed the host: recovery fails it.
inline constexpr std::chrono::minutes kAbandonedAfter{20};
// Rows each maintenance pass looks at.
inline constexpr int kPassLimit = 100;
// How often recovery looks again at an executing row older than kAbandonedAfter; younger
// rows are looked at on every pass.
inline constexpr std::chrono::minutes kRecoveryBackoff{1};

// Text stored on an operation that recovery finds abandoned.
inline constexpr std::string_view kAbandonedFailure =
    "execution was interrupted; the managed host still shows the state seen at approval";

// What a trusted-CI activation stores instead of an approval payload: the credential's
// authority and the host state seen before the change. Keys in alphabetical order.
struct MachineAuthority {
  std::string ActiveConfigurationSHA256;
  std::string ActiveRelease;
  std::string ArtifactSHA256;
  std::string Authority = "trusted_ci";
  std::string ConfigurationSHA256;
  std::string CredentialID;
  std::string Environment;
  std::string OperationNonce;
  std::string PreviousConfigurationSHA256;
  std::string PreviousRelease;
  std::int64_t SchemaVersion = 1;
  std::string TargetID;

  std::string Encode() const;
  bool operator==(const MachineAuthority&) const = default;
};
// Strict: byte bound, no unknown or missing keys, schema 1, authority "trusted_ci".
Result<MachineAuthority> DecodeMachineAuthority(std::string_view bytes);

// "machine-" and the first 36 hexadecimal digits of SHA-256(credential NUL target NUL nonce):
// one nonce acts once per credential and target.
std::string MachineOperationID(std::string_view credential_id, std::string_view target_id, std::string_view nonce);
// The operator recorded for a machine credential's operations.
std::string MachineActor(std::string_view credential_id);

// Why a trusted-CI activation was refused or failed; each answers differently.
enum class MachineRefusal {
  candidate_unavailable,      // unknown, of another target, or without a configuration
  configuration_unavailable,  // its configuration revision is not recorded
  not_settled,                // the host could not be observed, is not settled or is being changed
  stale_host,                 // the host's configuration is neither the candidate's nor its base
  not_recorded,               // no audit identifier could be drawn
  nonce_consumed,             // the operation could not be created (a reused nonce)
  could_not_start,            // pending to executing was refused
  failed,                     // the activation failed, did not reconcile or was not recorded
};
struct MachineFailure {
  MachineRefusal Refusal;
  Error Cause;
};

class Ownership;

class Coordinator {
 public:
  Coordinator();

  store::Store* Store = nullptr;
  std::shared_ptr<const operations::Passkeys> Passkeys;
  inventory::Source Inventory;
  std::shared_ptr<const operations::Hosts> Hosts;
  vost::Random Random;  // the system's secure source when absent
  vost::Now Now;        // the system clock when absent
  std::shared_ptr<const eventstream::Sink> Events;  // no events when absent

  // Observes the host, freezes the payload, begins the passkey approval and records the
  // pending operation.
  Result<Begin> BeginActivation(std::stop_token stop, std::string_view operator_id,
                                std::string_view candidate_id) const;
  Result<Begin> BeginRollback(std::stop_token stop, std::string_view operator_id, std::string_view target_id) const;

  // Finishes the passkey approval and, when the host still shows what was approved, moves
  // the operation to "executing" and gives it.
  Result<store::Operation> Approve(std::stop_token stop, std::string_view operator_id, std::string_view operation_id,
                                   std::string_view ceremony_token, std::string_view credential) const;

  // Runs an executing operation on its host and records the outcome. While it runs, the
  // operation belongs to this call: a second Execute of it fails at once and recovery
  // leaves it alone. It waits for any other change of the target to end, and fails without
  // touching the host when the host no longer shows the state the approval froze or the
  // other change outlasts the deadline. The host change ends by the deadline (unset:
  // kExecutionDeadline from now) and its outcome is recorded. A stop request before the
  // deadline leaves the operation executing for recovery to decide.
  Status Execute(std::stop_token stop, std::string_view operation_id, sshclient::Deadline deadline = {}) const;

  // A trusted-CI activation of a candidate on a target the caller has already found
  // visible, non-production and trusted: observed, recorded with its authority, run on the
  // host, observed again and finished, all within the call. The host change ends by the
  // deadline (unset: kExecutionDeadline from now); a stop request before the deadline leaves
  // the operation executing for recovery. Gives the finished, succeeded operation.
  std::expected<store::Operation, MachineFailure> ActivateForMachine(std::stop_token stop,
                                                                     const inventory::Target& target,
                                                                     std::string_view credential_id,
                                                                     std::string_view candidate_id,
                                                                     std::string_view nonce,
                                                                     sshclient::Deadline deadline = {}) const;

  // The operation as its operator may see it; another operator's is not found.
  Result<store::Operation> OperationFor(std::string_view operator_id, std::string_view operation_id) const;

  // Maintenance: invalidates pending operations past their expiry.
  Status InvalidateExpiredPending(std::stop_token stop) const;
  // Maintenance: finishes executing operations no execution here owns whose outcome shows
  // on the host. Each pass examines the next rows after the previous pass's, so rows that
  // stay executing never hide the others; it observes each target once for all its rows, and
  // looks at rows older than kAbandonedAfter only once per kRecoveryBackoff.
  Status RecoverExecuting(std::stop_token stop) const;

  // What closing a stuck operation saw on its host, and the operation as recorded.
  struct Resolution {
    store::Operation Operation;
    std::optional<host::Snapshot> Seen;
    std::string ObservationError;  // when nothing was seen
  };
  // A person's way out for an operation that stays executing: records it "failed" with reason
  // (1 to 512 bytes, no control characters), an "operation.resolve" audit row by actor and the
  // deployment event. Only an operation executing and untouched for kAbandonedAfter (longer
  // than any execution runs) is taken, so a live execution is never resolved under it. The
  // host is observed first; one that shows the approved change is refused: success is what
  // the host proves, and recovery records it.
  Result<Resolution> ResolveFailed(std::stop_token stop, std::string_view operation_id, std::string_view reason,
                                   std::string_view actor) const;

 private:
  Result<Begin> begin(std::stop_token stop, std::string_view operator_id, std::string_view action,
                      const inventory::Target& target, const inventory::Host& host, const host::Snapshot& snapshot,
                      std::string_view artifact_digest, std::string_view configuration_digest) const;
  using Observations = std::map<std::string, Result<host::Snapshot>>;
  Status recover(std::stop_token stop, const store::Operation& op, Observations& seen) const;
  Result<std::string> token(std::size_t n) const;
  Result<std::string> operation_id() const;
  Result<store::Audit> audit(const store::Operation& op, std::string_view action, std::string_view summary,
                             Time now) const;
  std::string correlation(const store::Operation& op) const;
  void emit(std::string_view schema, std::string id, const std::string& correlation, Time at,
            const eventstream::Payload& payload) const;
  Time now() const;
  // The inventory snapshot of one call; an empty inventory when none is set.
  inventory::Snapshot inventory() const;

  std::shared_ptr<Ownership> owned_;
};

}  // namespace vost::operations
