// A posted configuration form, as the save route reads it. Whatever revision it yields must
// stage in the documented form and survive the trip through the store: rebuilt from the
// stored environment and references, it has the same digest, as export requires.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configuration/form.hpp"
#include "configuration/revision.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "web/authhttp/form.hpp"

namespace cfg = vost::configuration;

namespace {

// A fixed policy with each value type, a required key with allowed values, a length bound and two
// secret references, so the form checks have rules to hit.
vost::inventory::ConfigurationPolicy policy() {
  vost::inventory::ConfigurationPolicy p;
  p.id = "web-policy";
  p.environment = {
      {.key = "LOG_LEVEL", .type = "string", .required = true, .allowed_values = {"debug", "info"}},
      {.key = "GREETING", .type = "string", .max_length = 16},
      {.key = "NOTE", .type = "string"},
      {.key = "WORKERS", .type = "integer"},
      {.key = "LIMIT", .type = "integer", .allowed_values = {"10", "-1"}},
      {.key = "DEBUG", .type = "boolean"},
  };
  p.secret_references = {"database-url", "api-key"};
  return p;
}

vost::inventory::Target target() {
  vost::inventory::Target t;
  t.id = "web-prod";
  t.service = "web";
  t.configuration_policy = "web-policy";
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Policy, target and service spec are built once; the spec is a minimal schema version 2
  // document passed unchanged to Build.
  static const auto p = policy();
  static const auto t = target();
  static const std::string spec = "{ \"schema_version\": 2, \"service\": {\"name\": \"web\"}, \"build\": {}, \"deployment\": {} }";
  vost::authhttp::Form form;
  // Input that is not a valid query, fails the field check or yields no selection ends the run
  // without complaint.
  if (!vost::authhttp::ParseQuery(std::string_view(reinterpret_cast<const char*>(data), size), form)) return 0;
  if (!cfg::CheckFormFields(p, form.All())) return 0;
  auto selection = cfg::ReadSelection(p, form.All());
  if (!selection) return 0;
  // The base digest is a fixed 64-character string, the length of a SHA-256 hex digest.
  auto revision = cfg::Build(p, t, std::string(64, 'a'), spec, selection->Environment, selection->SecretReferences);
  if (!revision) return 0;

  auto canonical = cfg::Canonical(revision->document);
  // The revision digest must be the SHA-256 hex of the canonical document, and staging must write
  // that document plus the digest, ending in a newline.
  check(canonical && vost::crypto::sha256_hex(*canonical) == revision->Digest);
  auto staged = cfg::JSON(*revision);
  check(staged && staged->ends_with("\n"));
  check(*vost::json::compact(*staged) == "{\"document\":" + *canonical + ",\"configuration_sha256\":\"" + revision->Digest + "\"}");

  auto environment = cfg::EnvironmentJSON(revision->document);
  check(environment.has_value());
  auto decoded = cfg::DecodeEnvironment(*environment);
  auto references = cfg::DecodeSecretReferences(cfg::SecretReferencesJSON(revision->document));
  check(decoded && references);
  // Rebuilding from the decoded environment and references, with the stored base digest and spec,
  // must give exactly the same digest.
  auto rebuilt = cfg::Build(p, t, revision->document.BaseDigest, revision->document.ServiceSpec, *decoded, *references);
  check(rebuilt && rebuilt->Digest == revision->Digest);
  return 0;
}
