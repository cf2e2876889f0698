#include "ui/hosts_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

tessel::ComponentFunc HostsPage(const HostsView& view) { return HostsTemplate(view); }
Result<std::string> RenderHosts(const HostsView& view) {
  return tessel::RenderToString(tessel::Background(), HostsPage(view));
}

tessel::ComponentFunc AuditsPage(const AuditsView& view) { return AuditsTemplate(view); }
Result<std::string> RenderAudits(const AuditsView& view) {
  return tessel::RenderToString(tessel::Background(), AuditsPage(view));
}

}  // namespace vost::ui
