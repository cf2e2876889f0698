// Trusted-CI activations: a machine credential's authority in place of a passkey approval,
// run within the request that asked for it.
#include <boost/json.hpp>

#include "operations/coordinator.hpp"
#include "operations/internal.hpp"
#include "operations/state.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"

namespace vost::operations {

namespace bj = boost::json;
using namespace detail;

namespace {

// Audit messages for the request, the start and the two outcomes of a machine activation;
// ActivateForMachine passes each one to audit at the matching step.
constexpr std::string_view kMachineRequested = "A scoped trusted-CI non-production activation was requested.";
constexpr std::string_view kMachineStarted = "The scoped trusted-CI operation started.";
constexpr std::string_view kMachineSucceeded = "The trusted-CI non-production activation completed and reconciled.";
constexpr std::string_view kMachineFailed = "The trusted-CI non-production activation failed.";

// Pairs a refusal reason with its cause as the failure ActivateForMachine returns; the text
// overload below turns the cause into a conflict error.
std::unexpected<MachineFailure> refused(MachineRefusal why, Error cause) {
  return std::unexpected(MachineFailure{why, std::move(cause)});
}
std::unexpected<MachineFailure> refused(MachineRefusal why, std::string_view cause) {
  return refused(why, Error{std::string(cause), ErrorKind::conflict});
}

}  // namespace

// Writes all twelve fields, including SchemaVersion and Authority, as one JSON object;
// DecodeMachineAuthority requires every one of these keys, so a key added here must also be read
// there.
std::string MachineAuthority::Encode() const {
  bj::object o{{"active_configuration_sha256", ActiveConfigurationSHA256},
               {"active_release", ActiveRelease},
               {"artifact_sha256", ArtifactSHA256},
               {"authority", Authority},
               {"configuration_sha256", ConfigurationSHA256},
               {"credential_id", CredentialID},
               {"environment", Environment},
               {"operation_nonce", OperationNonce},
               {"previous_configuration_sha256", PreviousConfigurationSHA256},
               {"previous_release", PreviousRelease},
               {"schema_version", SchemaVersion},
               {"target_id", TargetID}};
  return json::encode(o);
}

// Parses the record stored as a machine operation's payload. Oversized input, unparseable JSON, a
// value Fields cannot read, a missing or mistyped key, or anything finish rejects all give the
// same invalid error.
Result<MachineAuthority> DecodeMachineAuthority(std::string_view bytes) {
  auto invalid = [] { return fail("machine authority record is invalid", ErrorKind::invalid); };
  if (bytes.size() > approval::kMaxPayloadBytes) return invalid();
  auto v = json::parse(bytes);
  if (!v) return invalid();
  auto f = json::Fields::of(*v);
  if (!f) return invalid();
  // Authority and SchemaVersion are cleared so that the check at the end can pass only on values
  // read from the input, never on the struct's defaults.
  MachineAuthority a;
  a.Authority.clear();
  a.SchemaVersion = 0;
  const std::pair<const char*, std::string*> texts[] = {
      {"active_configuration_sha256", &a.ActiveConfigurationSHA256},
      {"active_release", &a.ActiveRelease},
      {"artifact_sha256", &a.ArtifactSHA256},
      {"authority", &a.Authority},
      {"configuration_sha256", &a.ConfigurationSHA256},
      {"credential_id", &a.CredentialID},
      {"environment", &a.Environment},
      {"operation_nonce", &a.OperationNonce},
      {"previous_configuration_sha256", &a.PreviousConfigurationSHA256},
      {"previous_release", &a.PreviousRelease},
      {"target_id", &a.TargetID}};
  // Each text key must be present and must hold text.
  for (const auto& [key, out] : texts)
    if (!f->has(key) || !f->text(key, *out)) return invalid();
  if (!f->has("schema_version") || !f->integer("schema_version", a.SchemaVersion) || !f->finish()) return invalid();
  // Only schema version 1 with authority trusted_ci decodes; any other record is invalid.
  if (a.SchemaVersion != 1 || a.Authority != "trusted_ci") return invalid();
  return a;
}

// Derives the operation ID from credential, target and nonce, so the same triple always yields the
// same ID and a reused nonce collides in CreateOperation. The NUL separators keep ("ab", "c") and
// ("a", "bc") apart. The result is "machine-" followed by the first 36 hex digits of the SHA-256.
std::string MachineOperationID(std::string_view credential_id, std::string_view target_id, std::string_view nonce) {
  std::string input(credential_id);
  input += '\0';
  input += target_id;
  input += '\0';
  input += nonce;
  return "machine-" + crypto::sha256_hex(input).substr(0, 36);
}

namespace detail {

// Rebuilds the approval payload that an operation ran under. A row whose operator starts with
// "machine:" holds a MachineAuthority record, which is translated into an activate payload; any
// other row holds an encoded approval payload.
Result<approval::Payload> StoredPayload(const store::Operation& op) {
  if (op.OperatorID.starts_with("machine:")) {
    auto a = DecodeMachineAuthority(op.Payload);
    if (!a) return fail(a.error());
    approval::Payload p;
    p.SchemaVersion = approval::kSchemaVersion;
    p.OperationNonce = a->OperationNonce;
    // Gives the same OperatorID that ActivateForMachine stores through MachineActor.
    p.OperatorID = MachineActor(a->CredentialID);
    p.Action = "activate";
    p.TargetID = a->TargetID;
    p.Environment = a->Environment;
    // The record names neither; the row does, and the target must still agree with it.
    p.Host = op.Host;
    p.Service = op.Service;
    p.ArtifactDigest = a->ArtifactSHA256;
    p.ConfigurationDigest = a->ConfigurationSHA256;
    p.ActiveRelease = a->ActiveRelease;
    p.PreviousRelease = a->PreviousRelease;
    p.ActiveConfigurationDigest = a->ActiveConfigurationSHA256;
    p.PreviousConfigurationDigest = a->PreviousConfigurationSHA256;
    // The expiry comes from the row, which ActivateForMachine sets to its creation time plus
    // approval::kWindow.
    p.ExpiresAt = op.ExpiresAt;
    return p;
  }
  return approval::Decode(op.Payload);
}

}  // namespace detail

// StoredPayload relies on this "machine:" prefix to tell machine rows from passkey rows.
std::string MachineActor(std::string_view credential_id) { return "machine:" + std::string(credential_id); }

// Runs a machine-authorized activation within the caller's request. It checks the candidate,
// claims the target, requires a settled and current host, records and starts the operation,
// activates, reconciles and records the outcome. Each refusal carries a MachineRefusal naming the
// step that refused.
std::expected<store::Operation, MachineFailure> Coordinator::ActivateForMachine(
    std::stop_token stop, const inventory::Target& target, std::string_view credential_id,
    std::string_view candidate_id, std::string_view nonce, sshclient::Deadline deadline) const {
  // A default-constructed deadline means none was given; kExecutionDeadline from now is used
  // instead.
  if (deadline == sshclient::Deadline{}) deadline = sshclient::deadline_in(kExecutionDeadline);
  // The host calls below take change, built from the caller's stop and the deadline;
  // change_stop.stopped() is checked once the activation has ended.
  ChangeStop change_stop(stop, deadline);
  const std::stop_token change = change_stop.token();
  // One inventory snapshot serves the whole call, so the host and the target are read from the
  // same view.
  const inventory::Snapshot inv = inventory();
  const auto* host = inv->FindHost(target.host_id);
  auto candidate = Store->Candidate(candidate_id);
  if (!candidate) return refused(MachineRefusal::candidate_unavailable, candidate.error());
  // A candidate of another target, host or service, or one without a configuration digest, is
  // refused the same way as a missing candidate.
  if (!host || candidate->TargetID != target.id || candidate->Host != target.host_id ||
      candidate->Service != target.service || candidate->ConfigurationDigest.empty())
    return refused(MachineRefusal::candidate_unavailable, "candidate belongs elsewhere");
  // The revision supplies the BaseDigest that the staleness check below compares with the host.
  auto revision = Store->ConfigurationRevision(target.id, candidate->ConfigurationDigest);
  if (!revision) return refused(MachineRefusal::configuration_unavailable, revision.error());

  // Changes of one target run one at a time, so the host seen here is what the last one left.
  // A request does not wait for another change (nor act on a policy read before it ended).
  auto target_claim = owned_->TryTarget(target.id);
  // TryTarget fails at once with conflict while another change holds the target; the claim is kept
  // until this call returns.
  if (!target_claim) return refused(MachineRefusal::not_settled, target_claim.error());
  auto before = Hosts->Observe(change, *host, target.id);
  if (!before) return refused(MachineRefusal::not_settled, before.error());
  if (auto settled = host::RequireSettled(*before); !settled) return refused(MachineRefusal::not_settled, settled.error());
  // Unlike the passkey path, an older candidate may go out again: CI decides what runs.
  const auto& active = before->ActiveConfigurationDigest;
  // Example: the host's active configuration is A. A candidate with configuration B based on A
  // passes, and a candidate with configuration A itself passes; a candidate with configuration C
  // based on B is refused as stale. A host without any configuration accepts any candidate.
  if (!active.empty() && active != candidate->ConfigurationDigest && active != revision->BaseDigest)
    return refused(MachineRefusal::stale_host, "candidate configuration is based on stale managed-host state");

  Time at = now();
  // Records the host state seen before the change; StoredPayload later maps these fields to the
  // payload's active and previous releases and configuration digests.
  MachineAuthority authority;
  authority.ActiveConfigurationSHA256 = before->ActiveConfigurationDigest;
  authority.ActiveRelease = before->ActiveRelease;
  authority.ArtifactSHA256 = candidate->Digest;
  authority.ConfigurationSHA256 = candidate->ConfigurationDigest;
  authority.CredentialID = std::string(credential_id);
  authority.Environment = target.environment;
  authority.OperationNonce = std::string(nonce);
  authority.PreviousConfigurationSHA256 = before->PreviousConfigurationDigest;
  authority.PreviousRelease = before->PreviousRelease;
  authority.TargetID = target.id;
  // Created pending with the encoded authority as its payload; the last three times are at, at
  // plus approval::kWindow, and at.
  store::Operation op{MachineOperationID(credential_id, target.id, nonce),
                      MachineActor(credential_id),
                      "activate",
                      target.id,
                      target.environment,
                      host->id,
                      target.service,
                      candidate->Digest,
                      candidate->ConfigurationDigest,
                      "pending",
                      "",
                      authority.Encode(),
                      at,
                      at + approval::kWindow,
                      at};
  auto requested = audit(op, "operation.request", kMachineRequested, at);
  if (!requested) return refused(MachineRefusal::not_recorded, requested.error());
  // Every create failure, including a duplicate ID from reusing the same credential, target and
  // nonce, is reported as nonce_consumed.
  if (auto s = Store->CreateOperation(op, *requested); !s) return refused(MachineRefusal::nonce_consumed, s.error());

  // Held until finished, so that recovery never decides on a host this call is changing.
  auto claim = owned_->ForExecution(op.ID, change);
  if (!claim) return refused(MachineRefusal::could_not_start, claim.error());
  auto started_audit = audit(op, "operation.start", kMachineStarted, at);
  if (!started_audit) return refused(MachineRefusal::could_not_start, started_audit.error());
  // started holds the stored row after the start; the success path returns it with its status and
  // update time set.
  auto started = Store->StartOperation(op.ID, op.OperatorID, at, *started_audit);
  if (!started) return refused(MachineRefusal::could_not_start, started.error());

  std::optional<Error> failure;
  if (auto r = Hosts->Activate(change, deadline, *host, target.id, target.service, candidate->ArtifactPath,
                               candidate->Digest, candidate->ConfigurationDigest, candidate->ApproveForwardOnly);
      !r) {
    failure = r.error();
  } else {
    auto after = Hosts->Observe(change, *host, target.id);
    // A failed observation and an unsettled host both fail the check.
    Status check = after ? host::RequireSettled(*after) : Status(fail(after.error()));
    if (check) {
      // Reconciled only when the active release's digest equals the candidate's artifact digest
      // and the active configuration digest equals the candidate's.
      auto digest = ReleaseDigest(after->ActiveRelease);
      if (!digest || *digest != candidate->Digest || after->ActiveConfigurationDigest != candidate->ConfigurationDigest)
        check = fail("reconciliation mismatch");
    }
    // Every observation or reconciliation failure is reported with the one fixed
    // kReconciliationFailed message.
    if (!check) failure = Error{std::string(kReconciliationFailed), ErrorKind::conflict};
  }

  // Cancelled part-way, the host may have changed unseen: recovery decides from the host. A
  // stop at the deadline found the change already ended by it: that outcome is recorded.
  if (change_stop.stopped()) {
    // Nothing is recorded on this path: the operation stays executing for the recovery pass, and
    // the message keeps any failure already seen.
    std::string m = "machine activation was cancelled; recovery finishes it";
    if (failure) m += ": " + failure->message;
    return refused(MachineRefusal::failed, Error{std::move(m), ErrorKind::cancelled});
  }

  Time finished = now();
  std::string status = failure ? "failed" : "succeeded";
  auto done = audit(*started, "operation." + status, failure ? kMachineFailed : kMachineSucceeded, finished);
  // FinishOperation runs only when the audit entry was built; a failed audit becomes the recording
  // error.
  Status recorded = done ? Store->FinishOperation(op.ID, status, failure ? BoundedFailure(failure->message) : "",
                                                  finished, *done)
                         : Status(fail(done.error()));
  // A failed activation is returned even when it was recorded; when recording failed too, both
  // errors are joined.
  if (failure) return refused(MachineRefusal::failed, recorded ? *failure : Join(*failure, recorded.error()));
  if (!recorded) return refused(MachineRefusal::failed, recorded.error());
  // The in-memory row is brought in line with what FinishOperation stored instead of being read
  // again.
  started->Status = status;
  started->UpdatedAt = finished;
  return std::move(*started);
}

}  // namespace vost::operations
