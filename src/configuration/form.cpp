/*
 * Screens and reads the configuration form the browser posts. CheckFormFields refuses any field
 * the policy does not declare and any name given twice. ReadSelection then builds a Selection by
 * looking up each policy field under its prefixed name, so the order of fields in the form does
 * not matter.
 */
#include "configuration/form.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "platform/json.hpp"

namespace vost::configuration {

namespace {

constexpr std::string_view kEnvironmentPrefix = "environment_";
constexpr std::string_view kSecretPrefix = "secret_";

bool declared(const inventory::ConfigurationPolicy& policy, std::string_view name) {
  // These two names always pass, because they are not policy entries.
  if (name == "csrf" || name == "base_digest") return true;
  if (name.starts_with(kEnvironmentPrefix)) {
    auto key = name.substr(kEnvironmentPrefix.size());
    return std::any_of(policy.environment.begin(), policy.environment.end(), [&](const auto& f) { return f.key == key; });
  }
  if (name.starts_with(kSecretPrefix)) {
    auto secret = name.substr(kSecretPrefix.size());
    return std::find(policy.secret_references.begin(), policy.secret_references.end(), secret) !=
           policy.secret_references.end();
  }
  return false;
}

std::optional<std::string_view> value_of(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

// A signed 64-bit decimal, sign optional ("+5" parses; its JSON form is judged later).
bool parses_as_integer(std::string_view s) {
  // from_chars rejects a leading '+', so it is stripped here. "+-5" is refused explicitly because
  // the remainder would otherwise parse as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Status CheckFormFields(const inventory::ConfigurationPolicy& policy, const FormFields& fields) {
  std::set<std::string_view> seen;
  for (const auto& [name, value] : fields)
    if (!declared(policy, name) || !seen.insert(name).second)
      return fail("configuration contains undeclared fields", ErrorKind::invalid);
  return {};
}

Result<Selection> ReadSelection(const inventory::ConfigurationPolicy& policy, const FormFields& fields) {
  Selection out;
  for (const auto& field : policy.environment) {
    auto value = value_of(fields, std::string(kEnvironmentPrefix) + field.key);
    // A required field with an empty value is still read: an empty string becomes "\"\"", while an
    // empty boolean or integer fails its check below. A field of any other type is not copied.
    if (!value || (value->empty() && !field.required)) continue;
    if (field.type == "string") {
      out.Environment[field.key] = json::html_safe(json::quote(*value));
    } else if (field.type == "boolean") {
      if (*value != "true" && *value != "false") return fail("configuration value is not a boolean", ErrorKind::invalid);
      out.Environment[field.key] = std::string(*value);
    } else if (field.type == "integer") {
      if (!parses_as_integer(*value)) return fail("configuration value is not an integer", ErrorKind::invalid);
      out.Environment[field.key] = std::string(*value);
    }
  }
  for (const auto& name : policy.secret_references)
    if (value_of(fields, std::string(kSecretPrefix) + name) == "selected") out.SecretReferences.push_back(name);
  return out;
}

}  // namespace vost::configuration
