/*
 * Answers the liveness, readiness and launch-readiness probes from the App's auth store and
 * callbacks, redirects the root by sign-in state, and builds handlers for fixed assets. The three
 * probes all answer in plain text through plain. ready and launchReady answer 503 when a store or
 * callback they need is absent.
 */
#include "server/probes.hpp"

#include <string>

#include "server/context.hpp"
#include "web/authsqlite/store.hpp"

namespace vost::server {

namespace {
void plain(httpserver::ResponseWriter& w, int status, std::string_view body) { httpserver::text_error(w, status, body); }
}  // namespace

void health(httpserver::Request&, httpserver::ResponseWriter& w) { plain(w, 200, "ok"); }

void ready(const App& app, httpserver::Request& req, httpserver::ResponseWriter& w) {
  // Bounded: a stalled database answers "not ready" rather than holding the probe.
  if (!app.AuthStore || !app.AuthStore->Ping(req.stop)) return plain(w, 503, "not ready");
  // A stalled export still counts as ready; its offset is only added to the text, as in 200
  // "ready\nexport stalled at event log offset 42".
  auto stalled = app.ExportStalledAt ? app.ExportStalledAt() : std::nullopt;
  if (stalled) return plain(w, 200, "ready\nexport stalled at event log offset " + std::to_string(*stalled));
  plain(w, 200, "ready");
}

void launchReady(const App& app, httpserver::Request&, httpserver::ResponseWriter& w) {
  if (!app.AuthStore || !app.PasskeysReady) return plain(w, 503, "passkey enrollment incomplete");
  auto user = app.AuthStore->UserByIdentifier(app.LaunchOperator);
  // An unknown launch operator gets the same 503 as unfinished enrollment.
  if (!user || !app.PasskeysReady(user->ID)) return plain(w, 503, "passkey enrollment incomplete");
  plain(w, 200, "ready");
}

void root(httpserver::Request& req, httpserver::ResponseWriter& w) {
  httpserver::redirect(w, PrincipalOf(req) ? "/app/" : "/login/", 303);
}

// The views are captured, not copied, so the bytes behind content_type and bytes must outlive the
// returned handler.
httpserver::Handler asset(std::string_view content_type, std::string_view bytes) {
  return [content_type, bytes](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.headers().set("Content-Type", content_type);
    w.headers().set("Cache-Control", "no-store");
    w.write_header(200);
    (void)w.write(bytes);
  };
}

}  // namespace vost::server
