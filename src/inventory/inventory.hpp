#pragma once
// The inventory: package sources, build profiles, configuration policies, hosts and targets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vost::inventory {

inline constexpr std::size_t kMaxBytes = 1048576;

struct PackageSource {
  std::string id;
  std::string base_url;
  std::string token_file;
  std::optional<std::string> forge_token_file;
  std::string owner;
  std::string repository;
  std::optional<std::string> webhook_secret_file;
  std::vector<std::string> trusted_senders;
};

struct BuildProfile {
  std::string id;
  std::string path;
  std::string sha256;
};

struct EnvironmentField {
  std::string key;
  std::string type;  // "string", "integer" or "boolean"
  bool required = false;
  std::int64_t max_length = 0;
  std::vector<std::string> allowed_values;
};

struct ConfigurationPolicy {
  std::string id;
  std::vector<EnvironmentField> environment;
  std::vector<std::string> secret_references;
};

struct SSH {
  std::string target;  // user@address
  std::int64_t port = 0;
  std::string known_hosts;
  std::string identity;
};

struct Host {
  std::string id;
  std::string name;
  SSH observe;
  SSH deploy;
};

struct Target {
  std::string id;
  std::string host_id;
  std::string service;
  std::string environment;        // "development", "staging" or "production"
  std::string package_source_id;
  std::string activation_policy;  // "human_passkey" or "trusted_ci"
  std::string package;
  std::string artifact_pattern;
  std::string manifest_name;
  std::string configuration_policy;
};

struct Inventory {
  std::int64_t schema_version = 0;
  std::vector<PackageSource> package_sources;
  std::vector<BuildProfile> build_profiles;
  std::vector<ConfigurationPolicy> configuration_policies;
  std::vector<Host> hosts;
  std::vector<Target> targets;

  const Host* FindHost(std::string_view id) const;
  const Target* FindTarget(std::string_view id) const;
  const PackageSource* FindPackageSource(std::string_view id) const;
  const ConfigurationPolicy* FindConfigurationPolicy(std::string_view id) const;
  const BuildProfile* FindBuildProfile(std::string_view id) const;
};

Result<Inventory> Load(const std::string& path);
Result<Inventory> Parse(std::string_view bytes);
Status Validate(const Inventory& inventory);
// The document form, keys in order.
std::string ToJSON(const Inventory& inventory);

// The artifact file name of a target for one version.
Result<std::string> ArtifactName(const Target& target, std::string_view version);

// Shared patterns.
bool IsIdentifier(std::string_view s);    // ^[a-z][a-z0-9-]{1,62}$
bool IsName(std::string_view s);          // ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$
bool IsArtifactPattern(std::string_view s);
// The SSH endpoint check: "SSH endpoint is invalid" or "SSH trust path is invalid".
Status CheckSSH(const SSH& ssh, std::string_view required_prefix);

}  // namespace vost::inventory
