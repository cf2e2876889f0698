#pragma once
// What a passkey approves: exact bytes. A release operation is bound to its approval payload
// (the operation binding); every other passkey-guarded change is bound to an envelope of
// its normalised request (the console binding). The passkey service accepts an assertion
// only over the same bytes it was begun with, so each approval covers one request only.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::approval {

// How long an operator has to approve a release operation.
inline constexpr std::chrono::seconds kWindow{90};
inline constexpr std::int64_t kSchemaVersion = 2;
inline constexpr std::size_t kMaxReleaseBytes = 1024;
// A stored payload is read back up to this many bytes.
inline constexpr std::size_t kMaxPayloadBytes = 65536;

// Labels that open each binding, followed by one zero byte.
inline constexpr std::string_view kOperationLabel = "vost-console release-operation-approval v2";
inline constexpr std::string_view kConsoleLabel = "vost-console console-change-approval v1";

// The frozen request and host state of one release operation. Members in key order.
struct Payload {
  std::int64_t SchemaVersion = 0;
  std::string OperationNonce;  // ^[A-Za-z0-9_-]{32,128}$
  std::string OperatorID;      // ^[A-Za-z0-9_-]{8,128}$
  std::string Action;          // "activate" or "rollback"
  std::string TargetID;
  std::string Environment;  // "development", "staging" or "production"
  std::string Host;
  std::string Service;
  std::string ArtifactDigest;
  std::string ConfigurationDigest;
  std::string ActiveRelease;                // as the host reported it; may be empty
  std::string PreviousRelease;              // as the host reported it; may be empty
  std::string ActiveConfigurationDigest;    // empty or a digest; key left out when empty
  std::string PreviousConfigurationDigest;  // empty or a digest; key left out when empty
  Time ExpiresAt{};

  // The first failing rule, "approval: ..."; expiry must lie in (now, now + 90 s].
  Status Validate(Time now) const;
  // Validates, then encodes.
  Result<std::string> Canonical(Time now) const;
  // The canonical encoding without validation: compact JSON, keys in member order, no HTML
  // escaping, expires_at in UTC with nanoseconds and trailing zeros dropped.
  std::string Encode() const;
  // The payload as a JSON object, keys in member order (for answers that embed it).
  boost::json::object ToJSON() const;

  bool operator==(const Payload&) const = default;
};

// Strict decoding: byte bound, an object with no unknown keys, the right types, nothing
// after it. Does not validate. Error: "approval: payload is invalid".
Result<Payload> Decode(std::string_view bytes);

// label, one zero byte, document.
std::string Bind(std::string_view label, std::string_view document);

// The operation binding: the payload validated against now, behind the operation label.
Result<std::string> OperationBinding(const Payload& payload, Time now);

// The console approval envelope: schema 1, the purpose, the signed-in operator and the
// normalised request of that purpose, whose member order is kept.
struct Envelope {
  std::string Purpose;
  std::string OperatorID;
  boost::json::object Request;
};

inline constexpr std::string_view kHostOnboardingCreate = "host_onboarding_create";
inline constexpr std::string_view kMachineCredentialCreate = "machine_credential_create";
inline constexpr std::string_view kMachineCredentialRevoke = "machine_credential_revoke";
inline constexpr std::string_view kTargetActivationPolicy = "target_activation_policy";

// Compact JSON with HTML-safe escaping.
std::string EncodeEnvelope(const Envelope& envelope);
// The console binding: the envelope behind the console label. Fails with "approval:
// invalid console approval" for an unknown purpose or an operator that does not match the
// operator pattern.
Result<std::string> ConsoleBinding(const Envelope& envelope);

}  // namespace vost::approval
