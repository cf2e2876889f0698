// The builds page and repository onboarding. Discovery only reads the forge: the page shows
// its draft for the operator to commit by hand, and a failure shows one fixed message, its
// detail going to the error log.
#include "server/builds_page.hpp"

#include "forge/service.hpp"
#include "inventory/inventory.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/notices.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "store/store.hpp"
#include "web/authhttp/form.hpp"

namespace vost::server {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::text_error;

namespace {

// Only the most recent jobs are shown, at most this many.
constexpr int kBuildsShown = 100;
// 64 KiB, well above three short form fields.
constexpr std::size_t kOnboardBodyLimit = 65536;

constexpr const char* kDiscoveryFailed =
    "Repository discovery could not be completed. No repository or deployment configuration was changed.";
constexpr const char* kDiscoveryTooLarge =
    "Repository discovery stopped: the repository tree is too large. No repository or deployment configuration was "
    "changed.";
constexpr const char* kDiscoveryDone = "Review and commit this generated contract yourself; Vost made no repository changes.";

// Joins with ", ", for example {"Go", "Rust"} gives "Go, Rust", and an empty list reads "nothing
// detected".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "nothing detected" : out;
}

std::string summary(const forge::Discovery& d) {
  std::string out = "Languages: " + joined(d.Languages) + ". Modules: " + joined(d.Modules) + ".";
  if (d.Templates) out += " Tesselkit templates were detected.";
  if (d.Dockerfile) out += " A Dockerfile was detected.";
  return out;
}

}  // namespace

// Shared by the page and the onboarding form, so a discovery result or failure is shown over the
// same full page.
void renderBuilds(const App& app, Request& req, ResponseWriter& w, ui::BuildsView v) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  // Both the principal and a CSRF token are required; without either, nothing else is read.
  if (!principal || !token) return text_error(w, 503, "session unavailable");
  auto jobs = app.Store->BuildJobs(kBuildsShown);
  // A job history that cannot be read fails the whole page with a fixed text, and its cause goes
  // to the error log.
  if (!jobs) {
    reportError(req, "build jobs not loaded", jobs.error());
    return text_error(w, 503, ui::kBuildsUnavailable);
  }
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  // Without an inventory the source and profile lists stay empty and the page still renders.
  if (const auto* inv = InventoryOf(app, req)) {
    for (const auto& s : inv->package_sources) v.Sources.push_back({s.id, s.owner + "/" + s.repository});
    for (const auto& p : inv->build_profiles) v.Profiles.push_back({p.id, p.sha256});
  }
  for (const auto& j : *jobs)
    v.Builds.push_back({j.ID, j.Project, j.Repository, j.Commit, j.ProfileDigest, j.PlanDigest, j.SourceDigest, j.Status,
                        timefmt::rfc3339(j.UpdatedAt)});
  renderView(w, req, v, ui::RenderBuilds);
}

void buildsPage(const App& app, Request& req, ResponseWriter& w) {
  ui::BuildsView v;
  v.Message = noticeOf(req);
  renderBuilds(app, req, w, std::move(v));
}

void buildOnboard(const App& app, Request& req, ResponseWriter& w) {
  auto form = authhttp::ParseForm(req, kOnboardBodyLimit);
  if (!form || !verifyFormCSRF(app, req, form->Get("csrf"))) return text_error(w, 403, "invalid request");
  // Exactly the three fields, each given once: for example, a repeated source_id or an extra field
  // gives 400.
  bool declared = form->All().size() == 3;
  for (std::string_view key : {"csrf", "source_id", "profile_id"}) declared = declared && form->Values(key).size() == 1;
  if (!declared || form->Get("source_id").empty() || form->Get("profile_id").empty())
    return text_error(w, 400, "invalid repository selection");

  ui::BuildsView v;
  // Without a forge service this builds an unavailable error, so the operator sees the general
  // failure message. The request's stop token lets discovery end when the request does.
  auto found = app.Forge ? app.Forge->Discover(req.stop, form->Get("source_id"), form->Get("profile_id"))
                         : Result<forge::Discovery>(fail("forge service is not configured", ErrorKind::unavailable));
  if (!found) {
    // A tree past the bound is the repository's size, which the operator can act on.
    if (found.error().is(ErrorKind::too_large)) {
      v.Message = kDiscoveryTooLarge;
      return renderBuilds(app, req, w, std::move(v));
    }
    reportError(req, "repository discovery failed", found.error());
    v.Message = kDiscoveryFailed;
    return renderBuilds(app, req, w, std::move(v));
  }
  v.Message = kDiscoveryDone;
  // The draft is only displayed; nothing is committed or stored.
  v.Draft = std::move(found->Draft);
  v.Discovery = summary(*found);
  renderBuilds(app, req, w, std::move(v));
}

}  // namespace vost::server
