// A scrape writes no state and answers whatever its sources give: one that cannot be read is
// left out by the metrics service, so only a console without metrics answers 503.
#include "server/health.hpp"

#include "metrics/exposition.hpp"
#include "metrics/service.hpp"
#include "platform/timefmt.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "server/machine_api.hpp"
#include "server/passkeys_page.hpp"
#include "server/respond.hpp"
#include "ui/health_view.hpp"

namespace vost::server {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Used by both the scrape and the health page, as the log message and as the 503 body, so an
// absent metrics service is reported in the same words on both paths.
constexpr std::string_view kMetricsUnavailable = "metrics unavailable";

// Builds an element id from a section title: ASCII capitals are lowered, spaces become hyphens and
// every other character is kept. For example, "Disk Usage" becomes "health-disk-usage". Titles
// that differ only in case, or in a space against a hyphen, give the same id.
std::string section_id(std::string_view title) {
  std::string id = "health-";
  for (char c : title) id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c == ' ' ? '-' : c;
  return id;
}

}  // namespace

// The app is captured by pointer, so it must outlive the returned handler. The outer lambda runs
// first, so a browser-made request is refused with 403 before its bearer credential is examined at
// all.
httpserver::Handler metricsRoute(const App& app) {
  const App* a = &app;
  auto guarded = requireMachineScope(app, "metrics:read", [a](Request& req, ResponseWriter& w) { metricsScrape(*a, req, w); });
  return [guarded = std::move(guarded)](Request& req, ResponseWriter& w) {
    // Only a header's presence counts, not its value: any non-empty "Origin" or "Sec-Fetch-Site"
    // refuses the request.
    if (!req.headers.get("Origin").empty() || !req.headers.get("Sec-Fetch-Site").empty())
      return writeError(w, 403, "same-origin request required");
    guarded(req, w);
  };
}

void metricsScrape(const App& app, Request& req, ResponseWriter& w) {
  if (!app.Metrics) {
    reportError(req, "metrics scrape", Error{std::string(kMetricsUnavailable), ErrorKind::unavailable});
    return writeError(w, 503, kMetricsUnavailable);
  }
  // The whole body is built before any header is written, so a 200 status is only sent once the
  // body exists.
  std::string body = app.Metrics->Scrape();
  w.headers().set("Content-Type", std::string(metrics::kContentType));
  w.headers().set("Cache-Control", "no-store");
  w.write_header(200);
  // A HEAD request gets the same status and headers as a GET, but no body. The body has still been
  // built by then.
  if (req.method == "HEAD") return;
  if (auto st = w.write(body); !st) return;  // the scraper left; nothing to record
}

void healthPage(const App& app, Request& req, ResponseWriter& w) {
  const auth::Principal* principal = PrincipalOf(req);
  auto token = csrf(app, req);
  // A request without a principal or a CSRF token answers 503 here; neither case redirects.
  if (!principal || !token) return httpserver::text_error(w, 503, "session unavailable");
  if (!app.Metrics) {
    reportError(req, "health page", Error{std::string(kMetricsUnavailable), ErrorKind::unavailable});
    return httpserver::text_error(w, 503, kMetricsUnavailable);
  }
  auto health = app.Metrics->ReadHealth();
  ui::HealthView v;
  v.DisplayName = principal->User.DisplayName;
  v.PasskeysShort = passkeysShort(app, req, principal->User.ID);
  v.CSRF = std::move(*token);
  v.Overall = metrics::LevelName(health.Overall);
  // The timestamp is the wall clock at render time, not a time carried in the health data.
  v.CheckedAt = timefmt::rfc3339(system_now());
  for (auto& s : health.Sections) {
    // The elements of a braced initializer are evaluated left to right, so section_id reads the
    // title before the next element moves it away.
    ui::HealthSectionView section{section_id(s.Title), std::move(s.Title), {}};
    for (auto& l : s.Lines)
      section.Lines.push_back(
          {std::string(metrics::LevelName(l.Status)), std::move(l.Subject), std::move(l.Detail), std::move(l.Link)});
    v.Sections.push_back(std::move(section));
  }
  // The same viewBox string is used for every sparkline. With a width of 120 and a height of 24 it
  // would read "0 0 120 24".
  std::string box = "0 0 " + std::to_string(metrics::kSparkWidth) + " " + std::to_string(metrics::kSparkHeight);
  for (auto& p : health.Sparklines)
    v.Sparklines.push_back({std::move(p.Title), std::move(p.Current), std::move(p.Peak), std::move(p.Points), box});
  renderView(w, req, v, ui::RenderHealth);
}

}  // namespace vost::server
