/*
 * Builds the navigation sidebar and the sign-in, enrollment and passkeys pages from their
 * templates. Each page renders whole into one string or an error. Navigation packs its four
 * arguments into a NavigationView and hands that view to the sidebar template.
 */
#include "ui/pages.hpp"

#include "ui/navigation.hpp"
#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc Navigation(std::string display_name, std::string csrf, std::string current,
                                 bool passkeys_short) {
  // The arguments are taken by value and moved into the view, so a caller passing temporaries pays
  // for no extra string copies.
  return NavigationSidebar(
      NavigationView{std::move(display_name), std::move(csrf), std::move(current), passkeys_short});
}

tessel::ComponentFunc LoginPage(const LoginView& view) { return LoginTemplate(view); }
tessel::ComponentFunc EnrollPage(const EnrollView& view) { return EnrollTemplate(view); }
tessel::ComponentFunc PasskeysPage(const PasskeysView& view) { return PasskeysTemplate(view); }

Result<std::string> RenderLogin(const LoginView& view) {
  return tessel::RenderToString(tessel::Background(), LoginPage(view));
}
Result<std::string> RenderEnroll(const EnrollView& view) {
  return tessel::RenderToString(tessel::Background(), EnrollPage(view));
}
Result<std::string> RenderPasskeys(const PasskeysView& view) {
  return tessel::RenderToString(tessel::Background(), PasskeysPage(view));
}

}  // namespace vost::ui
