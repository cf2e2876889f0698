#pragma once
// Decoding of what host agents answer. Everything here reads untrusted bytes.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vost::host {

// The observed reconciliation state of one target.
struct Snapshot {
  std::string ActiveRelease;
  std::string PreviousRelease;
  std::string ActiveConfigurationDigest;
  std::string PreviousConfigurationDigest;
  bool Consistent = false;
  std::string Disposition;
  bool RollbackBlocked = false;
  std::string RollbackBlockReason;
};

struct ConfigurationSnapshot {
  std::string TargetID;
  std::string Digest;
  std::string Spec;  // raw JSON, exactly as the agent wrote it
};

// The reconcile envelope {consistent, disposition, state{...}} flattened; other keys are
// ignored, a key of the wrong type is an error.
Result<Snapshot> DecodeSnapshot(std::string_view bytes);
// {target_id, configuration_sha256, service_spec}; the checks against the request are the
// caller's.
Result<ConfigurationSnapshot> DecodeConfiguration(std::string_view bytes);

// The raw text of member key of the top-level object in a valid JSON document (the last
// one when repeated), or nothing when absent.
Result<std::string_view> RawMember(std::string_view document, std::string_view key);

// Go-style double-quoted text with special characters escaped.
std::string Quote(std::string_view text);

}  // namespace vost::host
