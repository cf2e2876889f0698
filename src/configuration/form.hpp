#pragma once
// The configuration form as the browser posts it: "csrf", "base_digest", one
// "environment_" + key per policy field and one "secret_" + name per secret reference.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inventory/inventory.hpp"
#include "platform/error.hpp"

namespace vost::configuration {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Fails with "configuration contains undeclared fields" unless every field is one of the
// above for this policy and none is given twice. Fields may be absent.
Status CheckFormFields(const inventory::ConfigurationPolicy& policy, const FormFields& fields);

// What the operator chose: environment values as raw JSON and the selected references,
// both in policy order.
struct Selection {
  std::map<std::string, std::string> Environment;
  std::vector<std::string> SecretReferences;
};

// Absent fields, and empty ones that are not required, are left out. A string becomes a JSON
// string with "<", ">" and "&" escaped; a boolean must read exactly "true" or "false" ("configuration
// value is not a boolean"); an integer must parse as a signed 64-bit decimal ("configuration value
// is not an integer"). Both are taken verbatim, so Validate still judges their JSON form. A
// reference is selected by the value "selected".
Result<Selection> ReadSelection(const inventory::ConfigurationPolicy& policy, const FormFields& fields);

}  // namespace vost::configuration
