/*
 * Exposes the builds template as a component and renders it into one string, or into an error.
 */
#include "ui/builds_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc BuildsPage(const BuildsView& view) { return BuildsTemplate(view); }

Result<std::string> RenderBuilds(const BuildsView& view) {
  return tessel::RenderToString(tessel::Background(), BuildsPage(view));
}

}  // namespace vost::ui
