#pragma once
// A staged configuration revision as the agent receives it, checked the way a real agent
// checks it: the digest is recomputed from the document, never taken on trust.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vost::agentsim {

struct Revision {
  std::string target_id;
  std::string service;    // service_spec.service.name
  std::string digest;     // configuration_sha256, equal to the SHA-256 of canonical
  std::string canonical;  // the document's canonical bytes
};

// Decodes {"document": {...}, "configuration_sha256": "..."} strictly (unknown keys refused
// at both levels) and rebuilds the document's canonical form: compact JSON with the keys
// schema_version, target_id, base_configuration_sha256 (left out when empty), service_spec,
// environment, secret_references; environment keys in ascending byte order; raw values
// copied token by token with white space removed; strings with the standard escapes and no
// HTML escaping; an empty reference list written as null. Fails with
// "configuration digest does not match the document" when the digest differs.
Result<Revision> DecodeRevision(std::string_view bytes);

// The canonical bytes of a document given its parts (raw JSON values already compact).
std::string CanonicalDocument(std::string_view target_id, std::string_view base_digest, std::string_view service_spec,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::vector<std::string>& secret_references);

}  // namespace vost::agentsim
