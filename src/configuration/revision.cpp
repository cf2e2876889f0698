/*
 * Builds, validates, serialises and decodes configuration revisions. Build fills a Document, runs
 * Validate, then hashes Canonical's bytes into the digest, and JSON wraps that same canonical text
 * together with the digest. Validate checks identity, the service specification, the store's size
 * limits and finally each environment value against its policy field, stopping at the first
 * failure. EnvironmentJSON and SecretReferencesJSON supply parts of Canonical as well as the forms
 * the store keeps, and the Decode functions read those forms back.
 */
#include "configuration/revision.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/json_indent.hpp"

namespace vost::configuration {

namespace bj = boost::json;

namespace {

// Every refusal made through this helper is ErrorKind::invalid.
std::unexpected<Error> refuse(std::string message) { return fail(std::move(message), ErrorKind::invalid); }

// The service specification: an object of exactly schema_version 2, service, build and
// deployment, whose service is named as the target's.
Status check_spec(std::string_view spec, const inventory::Target& target) {
  // A specification that is empty or larger than kMaxServiceSpecBytes is refused before any
  // parsing.
  if (spec.empty() || spec.size() > kMaxServiceSpecBytes) return refuse("Vost service specification is invalid");
  auto v = json::parse(spec);
  if (!v) return refuse("Vost service specification is invalid");
  auto shape = [] { return refuse("Vost service specification shape is invalid"); };
  auto f = json::Fields::of(*v);
  if (!f) return shape();
  std::int64_t schema = 0;
  const bj::value *service = nullptr, *build = nullptr, *deployment = nullptr;
  if (!f->integer("schema_version", schema) || !f->value("service", service) || !f->value("build", build) ||
      !f->value("deployment", deployment) || !f->finish())
    return shape();
  // build and deployment must have been set by the reader. A null service passes this line and is
  // then refused below as not matching the target.
  if (schema != kServiceSpecSchemaVersion || !build || !deployment || (service && !service->is_object()))
    return shape();
  const bj::value* name = service ? service->get_object().if_contains("name") : nullptr;
  if (!name || !name->is_string() || name->get_string() != target.service)
    return refuse("Vost service specification service does not match target");
  return {};
}

bool single_line(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

// -?digits within 64 bits: the JSON number forms an integer field accepts.
bool integer_token(std::string_view raw, std::int64_t& out) {
  // Only an optional '-' followed by ASCII digits is accepted, so "+5", "1.0" and "1e3" fail even
  // though "1e3" is valid JSON. A value outside 64 bits, such as "9223372036854775808", fails
  // through from_chars.
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  return ec == std::errc() && end == raw.data() + raw.size();
}

// The value check of a field's type, then its accepted values; the message follows
// "environment key K: ".
Status check_value(const inventory::EnvironmentField& field, std::string_view raw, const bj::value& value) {
  std::string text;  // the form compared with the accepted values
  if (field.type == "string") {
    const bool bounded = value.is_string() && single_line(value.get_string()) &&
                         (field.max_length <= 0 || value.get_string().size() <= std::size_t(field.max_length));
    if (!bounded) return refuse("must be a bounded single-line string");
    text = value.get_string();
  } else if (field.type == "boolean") {
    if (!value.is_bool()) return refuse("must be a boolean");
    text = value.get_bool() ? "true" : "false";
  } else if (field.type == "integer") {
    std::int64_t n = 0;
    if (!integer_token(raw, n)) return refuse("must be an integer");
    // Integers are compared in their normal form, so a raw "-0" matches an accepted value of "0".
    text = std::to_string(n);
  } else {
    return refuse("has an unsupported type");
  }
  // An empty allowed_values list accepts any value of the right type.
  if (!field.allowed_values.empty() &&
      std::find(field.allowed_values.begin(), field.allowed_values.end(), text) == field.allowed_values.end())
    return refuse("is not one of the accepted values");
  return {};
}

const inventory::EnvironmentField* field_of(const inventory::ConfigurationPolicy& policy, std::string_view key) {
  for (const auto& f : policy.environment)
    if (f.key == key) return &f;
  return nullptr;
}

Status check_environment(const Document& d, const inventory::ConfigurationPolicy& policy) {
  for (const auto& [key, raw] : d.Environment) {
    const auto* field = field_of(policy, key);
    // Oversized raw values are refused before compacting, and a compact failure is carried into
    // value, so one test below covers both cases. An undeclared key and an unreadable value get
    // the same message.
    auto token = raw.size() <= kMaxValueBytes ? json::compact(raw) : Result<std::string>(refuse("too large"));
    auto value = token ? json::parse(*token) : Result<bj::value>(fail(token.error()));
    if (!field || !value) return refuse("environment key " + key + " is not declared or is invalid");
    if (auto st = check_value(*field, *token, *value); !st)
      return refuse("environment key " + key + ": " + st.error().message);
  }
  // Every required key must be present. Keys present in the document were all checked as declared
  // above.
  for (const auto& f : policy.environment)
    if (f.required && !d.Environment.contains(f.key)) return refuse("required environment key " + f.key + " is absent");
  std::set<std::string_view> seen;
  for (const auto& name : d.SecretReferences) {
    bool declared = std::find(policy.secret_references.begin(), policy.secret_references.end(), name) !=
                    policy.secret_references.end();
    // seen holds views into d, which lives for the whole call, and a repeated name fails like an
    // undeclared one.
    if (!declared || !seen.insert(name).second) return refuse("configuration secret reference is undeclared or duplicated");
  }
  return {};
}

}  // namespace

Status Validate(const Document& d, const inventory::ConfigurationPolicy& policy, const inventory::Target& target) {
  if (d.SchemaVersion != kSchemaVersion || d.TargetID != target.id || policy.id != target.configuration_policy ||
      (!d.BaseDigest.empty() && !encoding::is_digest(d.BaseDigest)))
    return refuse("configuration revision identity is invalid");
  if (auto st = check_spec(d.ServiceSpec, target); !st) return st;
  // Besides the counts, the store's bounds: checked here so nothing is staged on a host that
  // the console could not then record.
  auto environment = EnvironmentJSON(d);
  // If the environment does not compact, the byte limit is skipped here and check_environment
  // refuses the document afterwards.
  if (d.Environment.size() > kMaxEnvironmentEntries || d.SecretReferences.size() > kMaxSecretReferences ||
      (environment && environment->size() > kMaxEnvironmentBytes) ||
      SecretReferencesJSON(d).size() > kMaxSecretReferenceBytes)
    return refuse("configuration revision exceeds field limits");
  return check_environment(d, policy);
}

Result<std::string> EnvironmentJSON(const Document& d) {
  std::string out = "{";
  // std::map iterates keys in byte order, which fixes the canonical order. Given "B" with raw
  // "true" and "A" with raw " 1 ", the output is {"A":1,"B":true}, and an empty map gives "{}".
  for (const auto& [key, raw] : d.Environment) {
    auto value = json::compact(raw);
    if (!value) return fail("environment key " + key + " is not declared or is invalid", ErrorKind::invalid);
    // A comma is added only once something follows the opening brace.
    if (out.size() > 1) out += ',';
    out += json::quote(key);
    out += ':';
    out += *value;
  }
  return out + "}";
}

std::string SecretReferencesJSON(const Document& d) {
  // An empty list is written as null, not [], which DecodeSecretReferences accepts back as an
  // empty list.
  if (d.SecretReferences.empty()) return "null";
  std::string out = "[";
  for (const auto& name : d.SecretReferences) {
    if (out.size() > 1) out += ',';
    out += json::quote(name);
  }
  return out + "]";
}

Result<std::string> Canonical(const Document& d) {
  auto spec = json::compact(d.ServiceSpec);
  if (!spec) return fail("Vost service specification is invalid", ErrorKind::invalid);
  auto environment = EnvironmentJSON(d);
  if (!environment) return fail(environment.error());
  // Keys go in the fixed order schema_version, target_id, optional base_configuration_sha256,
  // service_spec, environment, secret_references. Any change to this text changes every digest the
  // agent recomputes.
  std::string out = "{\"schema_version\":" + std::to_string(d.SchemaVersion) + ",\"target_id\":" + json::quote(d.TargetID);
  if (!d.BaseDigest.empty()) out += ",\"base_configuration_sha256\":" + json::quote(d.BaseDigest);
  out += ",\"service_spec\":" + *spec;
  out += ",\"environment\":" + *environment;
  out += ",\"secret_references\":" + SecretReferencesJSON(d);
  return out + "}";
}

Result<std::string> JSON(const Revision& r) {
  auto canonical = Canonical(r.document);
  if (!canonical) return fail(canonical.error());
  // Only the canonical document text is hashed, not this wrapper carrying the digest.
  std::string compact = "{\"document\":" + *canonical + ",\"configuration_sha256\":" + json::quote(r.Digest) + "}";
  return json::indent(compact, {.html_safe = false, .final_newline = true});
}

Result<Revision> Build(const inventory::ConfigurationPolicy& policy, const inventory::Target& target,
                       std::string base_digest, std::string service_spec,
                       std::map<std::string, std::string> environment, std::vector<std::string> secret_references) {
  Revision r;
  r.document = Document{kSchemaVersion,          target.id, std::move(base_digest), std::move(service_spec),
                        std::move(environment), std::move(secret_references)};
  // Validate runs before hashing, so no digest is produced for a document that breaks the target's
  // rules.
  if (auto st = Validate(r.document, policy, target); !st) return fail(st.error());
  auto canonical = Canonical(r.document);
  if (!canonical) return fail(canonical.error());
  r.Digest = crypto::sha256_hex(*canonical);
  return r;
}

Result<std::map<std::string, std::string>> DecodeEnvironment(std::string_view text) {
  auto members = json::members(text);
  if (!members) return fail("configuration environment is invalid", ErrorKind::invalid);
  std::map<std::string, std::string> out;
  for (auto& m : *members)
    if (!out.emplace(std::move(m.key), std::string(m.value)).second)
      return fail("configuration environment is invalid", ErrorKind::invalid);
  return out;
}

Result<std::vector<std::string>> DecodeSecretReferences(std::string_view text) {
  auto bad = [] { return fail("configuration secret references are invalid", ErrorKind::invalid); };
  auto v = json::parse(text);
  if (!v) return bad();
  std::vector<std::string> out;
  // A stored null decodes to an empty list. Entries are not checked here for duplicates or
  // declaration.
  if (v->is_null()) return out;
  if (!v->is_array()) return bad();
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return bad();
    out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace vost::configuration
