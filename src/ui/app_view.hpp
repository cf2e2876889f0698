#pragma once
// The targets overview: one card per target with the release state just observed on its host.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

struct ServiceView {
  std::string TargetID;
  std::string Environment;
  std::string ActivationPolicy;  // effective policy; empty when it could not be read
  std::string Host;
  std::string HostName;
  std::string Service;
  std::string Active;
  std::string Previous;
  std::string ActiveConfiguration;
  std::string PreviousConfiguration;
  std::string Status = "unavailable";  // the observed disposition
  bool Consistent = false;
};

struct AppView {
  std::string DisplayName;
  std::string CSRF;
  std::vector<ServiceView> Services;
  bool PasskeysShort = false;  // see NavigationView
};

tessel::ComponentFunc AppPage(const AppView& view);
Result<std::string> RenderApp(const AppView& view);

}  // namespace vost::ui
