#pragma once
// A target's configuration page: the host's current revision, the form that stages a new one
// within the target's policy, and the revision history.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"
#include "ui/target_view.hpp"  // ConfigurationRevisionView, shared with the target page

namespace vost::ui {

struct ConfigurationFieldView {
  std::string Key;
  std::string Type;   // "string", "integer" or "boolean"
  std::string Value;  // current value as text; empty when unknown
  bool Required = false;
  std::vector<std::string> Options;  // accepted values; empty: any
};

struct ConfigurationSecretView {
  std::string Name;
  bool Selected = false;
};

struct ConfigurationView {
  std::string DisplayName;
  std::string CSRF;
  std::string TargetID;
  std::string Service;
  std::string Environment;
  std::string BaseDigest;   // the host's current configuration digest
  std::string ServiceSpec;  // the host's service specification, indented
  std::string Message;
  bool PasskeysShort = false;  // see NavigationView
  // The host's configuration could not be read: no form, only the history and exports.
  bool HostUnavailable = false;
  // The host runs a configuration this console did not author: the fields start empty.
  bool NotAuthored = false;
  std::vector<ConfigurationFieldView> Fields;
  std::vector<ConfigurationSecretView> Secrets;
  std::vector<ConfigurationRevisionView> Revisions;
};

tessel::ComponentFunc ConfigurationPage(const ConfigurationView& view);
Result<std::string> RenderConfiguration(const ConfigurationView& view);

}  // namespace vost::ui
