/*
 * Exposes the target detail template as a component and renders the whole page into one string or
 * an error.
 */
#include "ui/target_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc TargetPage(const ServiceDetailView& view) { return TargetTemplate(view); }

Result<std::string> RenderTarget(const ServiceDetailView& view) {
  return tessel::RenderToString(tessel::Background(), TargetPage(view));
}

}  // namespace vost::ui
