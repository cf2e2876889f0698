/*
 * Exposes the health template as a component and renders it whole into one string or an error.
 */
#include "ui/health_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc HealthPage(const HealthView& view) { return HealthTemplate(view); }
Result<std::string> RenderHealth(const HealthView& view) {
  return tessel::RenderToString(tessel::Background(), HealthPage(view));
}

}  // namespace vost::ui
