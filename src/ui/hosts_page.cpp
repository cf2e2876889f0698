/*
 * Formats a host's endpoint and renders the hosts and audits pages, each through its template into
 * one string.
 */
#include "ui/hosts_view.hpp"

#include "ui/templates.hpp"

namespace vost::ui {

std::string HostView::Endpoint() const {
  const bool v6 = Address.find(':') != std::string::npos && !Address.starts_with('[');
  return (v6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
}

tessel::ComponentFunc HostsPage(const HostsView& view) { return HostsTemplate(view); }
Result<std::string> RenderHosts(const HostsView& view) {
  return tessel::RenderToString(tessel::Background(), HostsPage(view));
}

tessel::ComponentFunc AuditsPage(const AuditsView& view) { return AuditsTemplate(view); }
Result<std::string> RenderAudits(const AuditsView& view) {
  return tessel::RenderToString(tessel::Background(), AuditsPage(view));
}

}  // namespace vost::ui
