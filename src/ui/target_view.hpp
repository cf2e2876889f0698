#pragma once
// The target detail page: one target's observed state, its candidates, verified builds,
// operations with their explanations, and the approval dialog the browser script drives.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

struct CandidateView {
  std::string ID;
  std::string Version;
  std::string Digest;
  std::string ConfigurationDigest;
  std::string CreatedAt;  // RFC 3339: first staged
  bool ForwardOnly = false;
  std::string StagedAt;  // RFC 3339: last staged
  // Staged before the latest activation: it can be approved only once staged again.
  bool Predates = false;
  std::string BuildJobID;  // the verified build it came from; empty for a package import
};

struct OperationView {
  std::string ID;
  std::string Action;
  std::string Digest;
  std::string ConfigurationDigest;
  std::string Status;
  std::string Failure;
  std::string FailureSummary;
  std::string ProductionState;
  std::string Restoration;
  std::string NextAction;
  std::string UpdatedAt;  // RFC 3339
};

struct ConfigurationRevisionView {
  std::string Digest;
  std::string BaseDigest;
  std::string Creator;
  std::string CreatedAt;  // RFC 3339
  bool Active = false;
};

struct VerifiedBuildView {
  std::string JobID;
  std::string Version;
  std::string Filename;
  std::string ArtifactDigest;
  std::string ArtifactSize;  // "12.3 MiB": the stored blob's size, checked without reading it
  std::string Commit;
  std::string CompletedAt;  // RFC 3339
};

struct ServiceDetailView {
  std::string DisplayName;
  std::string CSRF;
  std::string TargetID;
  std::string Environment;
  std::string ActivationPolicy;
  std::string Host;
  std::string HostName;
  std::string Service;
  std::string Package;
  std::string ArtifactPattern;
  std::string Active;
  std::string Previous;
  std::string ActiveDisplay;
  std::string PreviousDisplay;
  std::string ActiveConfiguration;
  std::string PreviousConfiguration;
  std::string Status;
  std::string Message;
  std::string Risk;
  std::string RiskReason;
  std::string ReadyCandidateID;
  std::string ReadyCandidateVersion;
  std::string ReadyCandidateDigest;
  std::string ReadyCandidateConfiguration;
  std::string ReadyCandidateSource;
  std::string ReadyConfigurationChange;
  std::string ReadyCandidateStagedAt;  // RFC 3339
  // The package form's values, kept after a refused staging.
  std::string PackageVersion;
  std::string PackageSHA256;
  std::string PackageConfiguration;
  bool Consistent = false;
  bool PolicyChangeAllowed = false;
  bool RollbackAvailable = false;
  bool PasskeysShort = false;  // see NavigationView
  std::vector<CandidateView> Candidates;
  std::vector<OperationView> Operations;
  std::vector<ConfigurationRevisionView> Configurations;
  std::vector<VerifiedBuildView> VerifiedBuilds;
};

tessel::ComponentFunc TargetPage(const ServiceDetailView& view);
Result<std::string> RenderTarget(const ServiceDetailView& view);

}  // namespace vost::ui
