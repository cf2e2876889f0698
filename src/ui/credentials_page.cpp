/*
 * Exposes the machine credentials template as a component and renders the whole page into one
 * string or an error.
 */
#include "ui/credentials_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc CredentialsPage(const CredentialsView& view) { return CredentialsTemplate(view); }
Result<std::string> RenderCredentials(const CredentialsView& view) {
  return tessel::RenderToString(tessel::Background(), CredentialsPage(view));
}

}  // namespace vost::ui
