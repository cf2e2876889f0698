/*
 * Exposes the targets overview template as a component and renders it whole into one string.
 */
#include "ui/app_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc AppPage(const AppView& view) { return AppTemplate(view); }

Result<std::string> RenderApp(const AppView& view) {
  return tessel::RenderToString(tessel::Background(), AppPage(view));
}

}  // namespace vost::ui
