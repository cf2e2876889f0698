/*
 * Decodes a staged revision envelope, rebuilds the document's canonical JSON and accepts it only
 * when its SHA-256 equals the stated digest. DecodeRevision first reads every field through
 * json::Fields to check types, schema, digest format and limits. It then takes service_spec and
 * each environment value again as raw text from the original bytes, so they keep their written
 * form. It hands these to CanonicalDocument, and hashes the result, which becomes
 * Revision::canonical.
 */
#include "revision.hpp"

#include <map>

#include "host/replies.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"

namespace vost::agentsim {

namespace {

// Caps checked before canonicalising: environment entry count, compact bytes per environment
// value, and secret reference count.
constexpr std::size_t max_environment = 128;
constexpr std::size_t max_value_bytes = 4096;
constexpr std::size_t max_references = 64;

Error invalid(std::string_view why) { return Error{"configuration revision is invalid: " + std::string(why), ErrorKind::invalid}; }

// Gives the member's raw JSON text in compact form; an absent or empty raw member fails as "<key>
// is missing".
Result<std::string> raw_member(std::string_view object, std::string_view key) {
  auto raw = host::RawMember(object, key);
  if (!raw || raw->empty()) return fail(invalid(std::string(key) + " is missing"));
  return json::compact(*raw);
}

}  // namespace

std::string CanonicalDocument(std::string_view target_id, std::string_view base_digest, std::string_view service_spec,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::vector<std::string>& secret_references) {
  std::string out = "{\"schema_version\":1,\"target_id\":" + json::quote(target_id);
  // An empty base digest leaves the key out entirely, so the hashed bytes differ from a document
  // that writes it.
  if (!base_digest.empty()) out += ",\"base_configuration_sha256\":" + json::quote(base_digest);
  out += ",\"service_spec\":";
  out += service_spec;
  out += ",\"environment\":{";
  bool first = true;
  for (const auto& [key, value] : environment) {
    if (!first) out += ',';
    first = false;
    // Values go in verbatim and in vector order, so callers must pass compact JSON already sorted
    // by key.
    out += json::quote(key) + ":" + value;
  }
  out += "},\"secret_references\":";
  // An empty reference list is written as null rather than [], and the digest depends on that
  // choice.
  if (secret_references.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < secret_references.size(); ++i) out += (i ? "," : "") + json::quote(secret_references[i]);
    out += ']';
  }
  return out + "}";
}

Result<Revision> DecodeRevision(std::string_view bytes) {
  auto top = json::parse(bytes);
  if (!top) return fail(invalid(top.error().message));
  auto outer = json::Fields::of(*top);
  if (!outer) return fail(invalid(outer.error().message));
  Revision r;
  const boost::json::object* document = nullptr;
  if (auto s = outer->text("configuration_sha256", r.digest); !s) return fail(invalid(s.error().message));
  if (auto s = outer->object("document", document); !s) return fail(invalid(s.error().message));
  if (auto s = outer->finish(); !s) return fail(invalid(s.error().message));
  if (!document) return fail(invalid("document is missing"));
  if (!encoding::is_digest(r.digest)) return fail(invalid("configuration_sha256 is not a digest"));

  json::Fields doc(*document, "document");
  std::int64_t schema = 0;
  std::string base;
  const boost::json::value* spec = nullptr;
  const boost::json::object* environment = nullptr;
  std::vector<std::string> references;
  // Every read in the list runs before any status is checked; finish comes last so it sees all the
  // keys read above.
  for (auto s : {doc.integer("schema_version", schema), doc.text("target_id", r.target_id),
                 doc.text("base_configuration_sha256", base), doc.value("service_spec", spec),
                 doc.object("environment", environment), doc.texts("secret_references", references), doc.finish()})
    if (!s) return fail(invalid(s.error().message));
  if (schema != 1) return fail(invalid("schema_version must be 1"));
  if (!base.empty() && !encoding::is_digest(base)) return fail(invalid("base_configuration_sha256 is not a digest"));
  if (!spec || !spec->is_object()) return fail(invalid("service_spec must be an object"));
  // The service name is optional: a missing or non-string service or name leaves r.service empty
  // without failing.
  if (const auto* service = spec->get_object().if_contains("service"); service && service->is_object())
    if (const auto* name = service->get_object().if_contains("name"); name && name->is_string())
      r.service = std::string(name->get_string());
  if (environment && environment->size() > max_environment) return fail(invalid("too many environment entries"));
  if (references.size() > max_references) return fail(invalid("too many secret references"));

  // Raw values are taken from the bytes as sent, so that a number keeps the form it was written in.
  auto document_raw = host::RawMember(bytes, "document");
  if (!document_raw || document_raw->empty()) return fail(invalid("document is missing"));
  auto spec_raw = raw_member(*document_raw, "service_spec");
  if (!spec_raw) return fail(spec_raw.error());
  // std::string ordering compares chars as unsigned, giving ascending byte order of keys for the
  // canonical environment.
  std::map<std::string, std::string> entries;  // byte order
  if (environment && !environment->empty()) {
    auto environment_raw = host::RawMember(*document_raw, "environment");
    if (!environment_raw || environment_raw->empty()) return fail(invalid("environment is missing"));
    for (const auto& member : *environment) {
      auto value = raw_member(*environment_raw, member.key());
      if (!value) return fail(value.error());
      // The 4096-byte cap applies to the compacted value, not to the bytes as sent.
      if (value->size() > max_value_bytes) return fail(invalid("environment value exceeds 4096 bytes"));
      entries.emplace(std::string(member.key()), std::move(*value));
    }
  }
  r.canonical = CanonicalDocument(r.target_id, base, *spec_raw, {entries.begin(), entries.end()}, references);
  // This is an exact string comparison with sha256_hex's output, so a digest differing only in
  // letter case is refused.
  if (crypto::sha256_hex(r.canonical) != r.digest)
    return fail("configuration digest does not match the document", ErrorKind::invalid);
  return r;
}

}  // namespace vost::agentsim
