#pragma once
// Versioned event records: the envelope every line of the event log holds, and the five
// payload records. Keys marked "omitted when empty" are left out for an empty text or a
// zero number.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vost::eventstream {

inline constexpr std::string_view kBuildSchema = "vost.build_event.v1";
inline constexpr std::string_view kArtifactSchema = "vost.artifact_event.v1";
inline constexpr std::string_view kDeploymentSchema = "vost.deployment_event.v2";
inline constexpr std::string_view kReconciliationSchema = "vost.reconciliation_event.v1";
inline constexpr std::string_view kAuditSchema = "vost.audit_event.v1";

// A JSON line is at most this many bytes, the line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kMaxPayloadBytes = 65536;

struct Build {
  std::string JobID;
  std::string AttemptID;  // omitted when empty
  std::string Project;
  std::string Repository;
  std::string Commit;
  std::string Tree;
  std::string ProfileSHA256;
  std::string PlanSHA256;
  std::string WorkerID;  // omitted when empty
  std::string Phase;
  std::string Outcome;
  std::int64_t DurationMS = 0;  // omitted when 0
};

// Every key is always written.
struct Artifact {
  std::string JobID;
  std::string AttemptID;
  std::string ArtifactSHA256;
  std::string SBOMSHA256;
  std::int64_t SizeBytes = 0;
};

struct Deployment {
  std::string OperationID;
  std::string TargetID;
  std::string Service;
  std::string Action;
  std::string ArtifactSHA256;
  std::string ConfigurationSHA256;
  std::string PreviousRelease;  // omitted when empty
  std::string Outcome;
  std::string Restoration;
  std::int64_t DurationMS = 0;  // omitted when 0
};

struct Reconciliation {
  std::string TargetID;
  std::string ActiveRelease;
  std::string PreviousRelease;  // omitted when empty
  std::string Disposition;
  std::string Outcome;
};

struct Audit {
  std::string ActorID;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Outcome;
};

using Payload = std::variant<Build, Artifact, Deployment, Reconciliation, Audit>;

// The envelope. Payload holds the payload record's JSON.
struct Event {
  std::string Schema;
  std::string ID;
  std::string CorrelationID;
  Time OccurredAt{};
  std::string Payload;

  bool operator==(const Event&) const = default;
};

// The payload record as compact JSON, keys in record order.
std::string EncodePayload(const Payload& payload);

// Encodes the payload and validates the event: "Vost event is invalid" on any failure.
Result<Event> New(std::string_view schema, std::string_view id, std::string_view correlation_id, Time occurred_at,
                  const Payload& payload);

// "Vost event schema is invalid" for a schema other than the five; "Vost event identity is
// invalid" for a bad ID or correlation ID, a zero time, or a payload that is empty, over
// its bound or not JSON.
Status Validate(const Event& event);

// ^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$
bool IsEventID(std::string_view id);

// The envelope as one compact JSON line without its line feed; "Vost event exceeds its
// bound" past kMaxLineBytes. The event must have passed Validate.
Result<std::string> EncodeLine(const Event& event);

// One line of the log (without its line feed), decoded strictly and validated.
Result<Event> DecodeLine(std::string_view line);

}  // namespace vost::eventstream
