#pragma once
// Records of the console store. Times are whole seconds; an unset time is Time{}.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace vost::store {

// One row of the append-only audit trail, written in the transaction of the change it records.
// What a passkey approval leaves behind (see authwebauthn::ApprovalEvidence), kept with the
// change it approved.
struct ApprovalEvidence {
  std::string Kind;       // "operation", "policy", "machine_credential" or "host"
  std::string SubjectID;  // operation ID, target ID, credential ID or host ID
  std::string OperatorID;
  std::string Binding;
  std::string Nonce;
  std::string CredentialID;
  std::string PublicKey;
  std::string AuthenticatorData;
  std::string ClientDataJSON;
  std::string Signature;
  Time ApprovedAt{};
};

struct Audit {
  std::string ID;
  std::string ActorID;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Summary;  // at most 512 bytes
  Time CreatedAt{};
  // Set when a passkey approval allowed the change: written with the audit row.
  std::optional<ApprovalEvidence> Evidence;
};

struct Candidate {
  std::string ID;
  std::string TargetID;
  std::string Host;
  std::string Service;
  std::string Package;
  std::string Version;
  std::string Filename;
  std::string Digest;               // artifact digest
  std::string ConfigurationDigest;  // empty or a digest
  std::string ArtifactPath;
  std::string Manifest;  // raw JSON
  bool ApproveForwardOnly = false;
  Time CreatedAt{};  // first staged; never changes
  // Last staged: staging the same candidate again renews it, so that a release activated
  // before can follow a later activation. Unset when saving: CreatedAt.
  Time StagedAt{};
};

struct Operation {
  std::string ID;
  std::string OperatorID;
  std::string Action;  // "activate" or "rollback"
  std::string TargetID;
  std::string Environment;
  std::string Host;
  std::string Service;
  std::string Digest;
  std::string ConfigurationDigest;
  std::string Status;  // "pending", "executing", "succeeded", "failed", "invalidated"
  std::string Failure;
  std::string Payload;  // raw JSON: the approval payload
  Time CreatedAt{};
  Time ExpiresAt{};
  Time UpdatedAt{};
};

struct MachineCredential {
  std::string ID;
  std::string Name;
  std::vector<std::string> Scopes;
  std::vector<std::string> TargetGrants;
  Time CreatedAt{};
  Time ExpiresAt{};
  Time LastUsedAt{};
  Time RevokedAt{};
};

// A credential with the digest of its token, which is never part of the record itself.
struct StoredMachineCredential {
  std::string TokenDigest;
  store::MachineCredential Credential;
};

struct ConfigurationRevision {
  std::string ID;
  std::string TargetID;
  std::string BaseDigest;  // empty or a digest
  std::string Digest;
  std::string CreatorID;
  std::string ServiceSpec;       // raw JSON
  std::string Environment;       // raw JSON
  std::string SecretReferences;  // raw JSON
  Time CreatedAt{};
};

struct TargetPolicy {
  std::string TargetID;
  std::string ActivationPolicy;  // "human_passkey" or "trusted_ci"
  std::string UpdatedBy;
  Time UpdatedAt{};
};

struct PendingHost {
  std::string ID;
  std::string Name;
  std::string Address;
  int Port = 0;
  std::string OperatorID;
  std::string DeployPublicKey;
  std::string ObservePublicKey;
  std::string VostSHA256;
  std::string VostVersion;
  std::string VostCommit;
  std::string VostGo;
  std::string PolicySHA256;
  std::string BootstrapSHA256;
  std::string HostPublicKey;
  std::string ReceiptDigest;
  std::string Status;  // "pending", "receipt_imported" or "expired"
  Time CreatedAt{};
  Time ExpiresAt{};
  Time UpdatedAt{};
};

struct StoredPendingHost {
  std::string NonceDigest;
  store::PendingHost Host;
};

// Sorted, unique texts of 1 to 64 bytes, at most 32.
using Labels = std::vector<std::string>;

struct WorkerEnrollment {
  std::string ID;
  std::string Name;
  std::string Status;  // "pending", "consumed" or "expired"
  store::Labels Labels;
  Time CreatedAt{};
  Time ExpiresAt{};
  Time ConsumedAt{};
};

struct Worker {
  std::string ID;
  std::string Name;
  std::string Status;  // "active" or "revoked"
  store::Labels Labels;
  Time CreatedAt{};
  Time LastSeenAt{};
  Time RevokedAt{};
};

struct BuildJob {
  std::string ID;
  std::string IdempotencyKey;
  std::string Project;
  std::string Repository;
  std::string Ref;
  std::string Commit;
  std::string Tree;
  std::string SourceDigest;
  std::string ProfileDigest;
  std::string PlanDigest;
  std::string Status;  // "queued", "leased", "succeeded", "failed" or "cancelled"
  std::int64_t SourceSize = 0;
  std::string Plan;  // raw JSON
  store::Labels RequiredLabels;
  Time CreatedAt{};
  Time UpdatedAt{};
  Time CompletedAt{};
};

struct BuildAttempt {
  std::string ID;
  std::string JobID;
  std::string WorkerID;
  std::string Status;  // "leased", "succeeded", "failed" or "expired"
  std::string ArtifactDigest;
  std::string SBOMDigest;
  std::string Failure;
  Time LeaseExpiresAt{};
  Time StartedAt{};
  Time UpdatedAt{};
  Time CompletedAt{};
  std::string Receipt;  // raw JSON; empty until completed
};

struct BuildCompletion {
  std::string LeaseDigest;
  std::string Receipt;  // raw JSON
  std::string ArtifactDigest;
  std::string SBOMDigest;
  std::string Failure;
  Time CompletedAt{};
};

struct BuildEvent {
  std::string ID;
  std::string JobID;
  std::string AttemptID;
  std::int64_t Sequence = 0;
  std::string Kind;
  std::string Summary;
  Time CreatedAt{};
};

struct EnqueuedBuild {
  BuildJob Job;
  bool Created = false;  // false when the idempotency key was already queued
};

struct LeasedBuild {
  BuildJob Job;
  BuildAttempt Attempt;
};

}  // namespace vost::store
