/*
 * Exposes a target's configuration template as a component and renders the whole page into one
 * string or an error.
 */
#include "ui/configuration_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc ConfigurationPage(const ConfigurationView& view) { return ConfigurationTemplate(view); }

Result<std::string> RenderConfiguration(const ConfigurationView& view) {
  return tessel::RenderToString(tessel::Background(), ConfigurationPage(view));
}

}  // namespace vost::ui
