#pragma once
// The machine credentials page: the issued credentials and the creation form whose approval
// the browser script performs. A token appears only in the browser, once.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

inline constexpr std::string_view kCredentialsUnavailable = "machine credentials unavailable";

struct CredentialTargetView {
  std::string ID;
  std::string Environment;
  std::string Policy;  // effective; empty when it could not be read
};

struct MachineCredentialView {
  std::string ID;
  std::string Name;
  std::string Scopes;        // joined with ", "
  std::string TargetGrants;  // joined with ", "
  std::string CreatedAt;     // RFC 3339
  std::string ExpiresAt;     // RFC 3339
  std::string LastUsedAt;    // RFC 3339, or "Never"
  std::string Status;        // "revoked", "active" or "expired"
};

struct CredentialsView {
  std::string DisplayName;
  std::string CSRF;
  std::vector<CredentialTargetView> Targets;
  bool PasskeysShort = false;  // see NavigationView
  std::vector<MachineCredentialView> Credentials;
};

// One check box per scope, in the order the form lists them.
struct ScopeChoice {
  std::string_view Value, Label;
  bool Checked;
};
inline constexpr ScopeChoice kScopeChoices[] = {
    {"services:read", "Read targets", true},
    {"candidates:read", "Read candidates", true},
    {"candidates:stage", "Stage exact candidates", false},
    {"configurations:read", "Read configuration metadata", true},
    {"operations:read", "Read operations", true},
    {"operations:activate_nonproduction", "Activate granted trusted-CI non-production targets", false},
    {"metrics:read", "Read metrics (no target grant needed)", false},
};

tessel::ComponentFunc CredentialsPage(const CredentialsView& view);
Result<std::string> RenderCredentials(const CredentialsView& view);

}  // namespace vost::ui
