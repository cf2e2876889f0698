#include "server/passkeys_page.hpp"

#include <vector>

#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/respond.hpp"
#include "ui/pages.hpp"
#include "ui/passkeys.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::server {

void passkeysPage(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  if (!app.Passkeys) return httpserver::text_error(w, 503, ui::kPasskeysUnavailable);
  auto summaries = app.Passkeys->CredentialSummaries(principal->User.ID);
  if (!summaries) return httpserver::text_error(w, 503, ui::kPasskeysUnavailable);

  std::vector<ui::PasskeySummary> passkeys;
  passkeys.reserve(summaries->size());
  for (const auto& s : *summaries) passkeys.push_back({s.ID, s.Label, s.CreatedAt, s.LastUsedAt});
  auto view = ui::BuildPasskeysView(principal->User.DisplayName, std::move(*token),
                                    app.Passkeys->RequiredCredentialCount(), passkeys);
  renderView(w, req, view, ui::RenderPasskeys);
}

}  // namespace vost::server
