#pragma once
// Configuration revisions: immutable, content-addressed runtime configuration of one target.
// A revision carries the service specification the host already runs plus environment values
// and secret-file references an operator chose within the target's configuration policy.
//
//   auto revision = configuration::Build(policy, target, host.Digest, host.Spec, environment, references);
//   auto document = configuration::JSON(*revision);   // what the host stages and export returns
//
// The digest is the SHA-256 of Canonical's bytes; the agent recomputes it from the document
// it receives, so raw values are copied token for token and never re-serialised.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::configuration {

inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr std::int64_t kServiceSpecSchemaVersion = 2;
inline constexpr std::size_t kMaxEnvironmentEntries = 128;
inline constexpr std::size_t kMaxValueBytes = 4096;
inline constexpr std::size_t kMaxSecretReferences = 64;
inline constexpr std::size_t kMaxServiceSpecBytes = 1 << 20;
// The console store keeps a revision's environment object and reference list within these;
// a revision that passed every other rule can still exceed them (128 values of 4096 bytes).
inline constexpr std::size_t kMaxEnvironmentBytes = 262144;
inline constexpr std::size_t kMaxSecretReferenceBytes = 65536;

// Members in the order of the document's keys.
struct Document {
  std::int64_t SchemaVersion = 0;
  std::string TargetID;
  std::string BaseDigest;   // the host's digest when the revision was made; key left out when empty
  std::string ServiceSpec;  // raw JSON, as the host reported it
  std::map<std::string, std::string> Environment;  // key to raw JSON value; byte order
  std::vector<std::string> SecretReferences;       // written as null when empty
};

struct Revision {
  Document document;
  std::string Digest;  // configuration_sha256
};

// Checks d against the target and its policy; the first failing rule is the error
// (ErrorKind::invalid), worded for the operator.
Status Validate(const Document& d, const inventory::ConfigurationPolicy& policy, const inventory::Target& target);

// Compact JSON in key order, environment keys in byte order, raw values with insignificant
// white space removed, no HTML escaping, no final line feed. Fails only on a raw value that
// is not JSON.
Result<std::string> Canonical(const Document& d);

// {"document": ..., "configuration_sha256": ...} indented by two spaces, tokens as written,
// ending in one line feed.
Result<std::string> JSON(const Revision& r);

// A new schema-1 document for the target, validated, with its digest.
Result<Revision> Build(const inventory::ConfigurationPolicy& policy, const inventory::Target& target,
                       std::string base_digest, std::string service_spec,
                       std::map<std::string, std::string> environment, std::vector<std::string> secret_references);

// The forms the console store keeps: the environment as its canonical object, the references
// as a list (null when empty).
Result<std::string> EnvironmentJSON(const Document& d);
std::string SecretReferencesJSON(const Document& d);
// And back. Anything but an object of values, or a list of texts or null: ErrorKind::invalid.
Result<std::map<std::string, std::string>> DecodeEnvironment(std::string_view json);
Result<std::vector<std::string>> DecodeSecretReferences(std::string_view json);

}  // namespace vost::configuration
