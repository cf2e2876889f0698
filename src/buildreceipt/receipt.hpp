#pragma once
// The documents a build worker hands in at the end of an attempt: the success receipt, which
// binds an artifact and its SBOM to the exact source, profile, plan, worker and toolchains,
// and the failure receipt. Decoded strictly and checked for form only; whether a receipt
// matches its leased build is the worker service's decision.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::buildreceipt {

inline constexpr std::size_t kMaxBytes = 262144;

struct Toolchain {
  std::string Name;     // 1 to 64 bytes, unique in a receipt
  std::string Version;  // 1 to 128 bytes
  std::string SHA256;
};

struct Receipt {
  std::int64_t SchemaVersion = 0;  // 1
  std::string Repository;          // 1 to 256 bytes
  std::string Commit;              // Git object name
  std::string Tree;                // Git object name
  std::string ProfileSHA256;
  std::string PlanSHA256;
  std::string WorkerID;  // 1 to 64 bytes
  // Ordered set of at most 32; empty for a worker without labels.
  std::vector<std::string> WorkerLabels;
  std::vector<Toolchain> Toolchains;                        // 1 to 16
  std::map<std::string, std::string> DependencyChecksums;  // at most 64
  std::vector<std::string> SuccessfulGates;                 // ordered set, 1 to 128
  std::string SBOMSHA256;
  std::string ArtifactSHA256;
  std::string ArtifactName;      // ^[a-z][a-z0-9-]{1,62}$
  std::string ArtifactFilename;  // ^[A-Za-z0-9][A-Za-z0-9._-]{0,191}$
  std::string Version;           // as the file name
  Time StartedAt;
  Time CompletedAt;  // after StartedAt, at most 24 hours after it
};

struct Failure {
  std::int64_t SchemaVersion = 0;
  std::string Repository;
  std::string Commit;
  std::string Tree;
  std::string ProfileSHA256;
  std::string PlanSHA256;
  std::string WorkerID;
  std::string Class;  // 1 to 64 bytes, free text
  Time StartedAt;
  Time CompletedAt;
};

// Strict: 1 to 262144 bytes, one JSON value, unknown keys and trailing content refused,
// then validated.
Result<Receipt> Decode(std::string_view bytes);
Result<Failure> DecodeFailure(std::string_view bytes);

// Checks in a fixed order; the first failure decides the message.
Status Validate(const Receipt& receipt);
Status ValidateFailure(const Failure& failure);

// Compact JSON with the keys in field order and times in RFC 3339.
std::string Encode(const Receipt& receipt);
std::string EncodeFailure(const Failure& failure);

}  // namespace vost::buildreceipt
