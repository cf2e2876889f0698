/*
 * Tells whether an operator holds fewer passkeys than approvals require, and renders the
 * operator's passkey list. passkeysShort asks RequireReady: a forbidden error means short, and any
 * other error is reported and treated as not short, so the pages that call it still render.
 * passkeysPage needs a principal, a CSRF token and the passkey service, and answers 503 without
 * any of them.
 */
#include "server/passkeys_page.hpp"

#include <algorithm>
#include <vector>

#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/respond.hpp"
#include "ui/pages.hpp"
#include "ui/passkeys.hpp"
#include "web/authwebauthn/service/service.hpp"

namespace vost::server {

bool passkeysShort(const App& app, const httpserver::Request& req, std::string_view user_id) {
  if (!app.Passkeys) return false;
  auto ready = app.Passkeys->RequireReady(user_id);
  if (ready) return false;
  if (ready.error().is(ErrorKind::forbidden)) return true;
  reportError(req, "passkey count unavailable", ready.error());
  return false;
}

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
  // A negative required count is clamped to 0 before the unsigned comparison, so it never makes
  // the page short. Two passkeys against a requirement of 3 are short.
  view.PasskeysShort = passkeys.size() < static_cast<std::size_t>(std::max(app.Passkeys->RequiredCredentialCount(), 0));
  renderView(w, req, view, ui::RenderPasskeys);
}

}  // namespace vost::server
