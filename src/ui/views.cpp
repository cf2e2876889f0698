/*
 * Builds the three document head variants and holds the sidebar's fixed link table, which is
 * created once on first use.
 */
#include "ui/views.hpp"

namespace vost::ui {

HeadView OperatorHead(std::string title, std::string csrf) {
  // The fields are in the order Title, CSRF, WithCSRF, WithScript, so operator heads set both
  // flags.
  return HeadView{std::move(title), std::move(csrf), true, true};
}

HeadView SignInHead(std::string title) { return HeadView{std::move(title), {}, false, true}; }

HeadView FormHead(std::string title) { return HeadView{std::move(title), {}, false, false}; }

const std::vector<NavigationGroup>& NavigationGroups() {
  // Each link gives its text, its route and the key compared with NavigationView.Current.
  static const std::vector<NavigationGroup> groups = {
      {"Fleet",
       {{"Targets", "/app/", "targets"},
        {"Hosts", "/app/hosts/", "hosts"},
        {"Builds", "/app/builds/", "builds"},
        {"Health", "/app/health/", "health"}}},
      {"Operations",
       {{"Audits", "/app/audits/", "audits"},
        {"Machine credentials", "/app/credentials/", "credentials"}}},
      {"Account", {{"Passkeys", "/account/passkeys/", "passkeys"}}},
  };
  return groups;
}

}  // namespace vost::ui
