#include "server/security.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "server/respond.hpp"
#include "server/router.hpp"

namespace vost::server {

namespace {

bool is_form(std::string_view content_type) {
  auto mt = text::media_type(content_type);
  return mt && *mt == "application/x-www-form-urlencoded";
}

}  // namespace

void SetSecurityHeaders(httpserver::Headers& h) {
  h.set("Content-Security-Policy", kContentSecurityPolicy);
  h.set("Referrer-Policy", "no-referrer");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Cache-Control", "no-store");
}

bool permitsMutation(const MutationRequest& r, std::string_view configured_origin) {
  // The rules look at the segments the router matches, so an escaped "/" inside a segment
  // cannot make a path look like another route than the one it reaches.
  const auto segs = PathSegments(r.path);
  auto is = [&](std::initializer_list<std::string_view> want) {
    return segs.size() == want.size() && std::equal(want.begin(), want.end(), segs.begin());
  };
  auto starts = [&](std::string_view a, std::string_view b) { return segs.size() >= 3 && segs[0] == a && segs[1] == b; };
  auto ends = [&](std::string_view a, std::string_view b) {
    return segs.size() >= 4 && segs[segs.size() - 2] == a && segs.back() == b;
  };
  if (starts("api", "v1") || starts("hooks", "gitea")) return r.origin.empty() && r.sec_fetch_site.empty();
  if (r.method == "POST" && is({"logout", ""})) return is_form(r.content_type);
  if (r.method == "POST" && starts("app", "targets") && (ends("configuration", "") || ends("candidates", "stage")))
    return is_form(r.content_type);
  if (r.method == "POST" && is({"app", "hosts", "receipt", ""})) return is_form(r.content_type);
  // Under "Referrer-Policy: no-referrer" a browser sends "Origin: null" with its own form
  // posts, so these two forms would never pass the origin test; the browser-set
  // "Sec-Fetch-Site" then says whether the post came from this origin.
  const bool origin_form = is({"app", "builds", "onboard"}) ||
                           (starts("app", "targets") && segs.size() == 6 && segs[3] == "builds" && segs[5] == "stage");
  if (r.method == "POST" && origin_form && r.origin == "null")
    return r.sec_fetch_site == "same-origin" && is_form(r.content_type);
  return !r.origin.empty() && r.origin == configured_origin;
}

httpserver::Handler security(std::string configured_origin, httpserver::Handler next) {
  return [origin = std::move(configured_origin), next = std::move(next)](httpserver::Request& req,
                                                                         httpserver::ResponseWriter& w) {
    SetSecurityHeaders(w.headers());
    if (req.method != "GET" && req.method != "HEAD") {
      MutationRequest m{req.method, req.path, req.headers.get("Origin"), req.headers.get("Sec-Fetch-Site"),
                        req.headers.get("Content-Type")};
      if (!permitsMutation(m, origin)) return writeError(w, 403, "same-origin request required");
    }
    next(req, w);
  };
}

}  // namespace vost::server
