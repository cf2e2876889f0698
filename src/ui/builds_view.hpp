#pragma once
// The builds page: the build queue's recent history and the guided repository onboarding
// form, with the drafted contract when a discovery has just run.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tessel/component.hpp"

namespace vost::ui {

// 503 answer when the job history cannot be loaded.
inline constexpr std::string_view kBuildsUnavailable = "build history unavailable";

struct BuildView {
  std::string ID;
  std::string Project;
  std::string Repository;
  std::string Commit;
  std::string ProfileDigest;
  std::string PlanDigest;
  std::string SourceDigest;
  std::string Status;
  std::string UpdatedAt;  // RFC 3339
};

struct BuildSourceView {
  std::string ID;
  std::string Repository;  // owner "/" repository
};

struct BuildProfileView {
  std::string ID;
  std::string SHA256;
};

struct BuildsView {
  std::string DisplayName;
  std::string CSRF;
  std::string Message;
  bool PasskeysShort = false;  // see NavigationView
  std::string Draft;      // the drafted contract; empty: no review block
  std::string Discovery;  // the discovery summary shown with the draft
  std::vector<BuildView> Builds;
  std::vector<BuildSourceView> Sources;
  std::vector<BuildProfileView> Profiles;
};

tessel::ComponentFunc BuildsPage(const BuildsView& view);
Result<std::string> RenderBuilds(const BuildsView& view);

}  // namespace vost::ui
