#include "server/security.hpp"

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
  const auto& p = r.path;
  if (p.starts_with("/api/v1/") || p.starts_with("/hooks/gitea/")) return r.origin.empty() && r.sec_fetch_site.empty();
  if (r.method == "POST" && p == "/logout/") return is_form(r.content_type);
  if (r.method == "POST" && p.starts_with("/app/targets/") &&
      (p.ends_with("/configuration/") || p.ends_with("/candidates/stage")))
    return is_form(r.content_type);
  if (r.method == "POST" && p == "/app/hosts/receipt/") return is_form(r.content_type);
  return !r.origin.empty() && r.origin == configured_origin;
}

httpserver::Handler security(std::string configured_origin, httpserver::Handler next) {
  return [origin = std::move(configured_origin), next = std::move(next)](httpserver::Request& req,
                                                                         httpserver::ResponseWriter& w) {
    SetSecurityHeaders(w.headers());
    if (req.method != "GET" && req.method != "HEAD") {
      std::string path = UnescapePath(req.path);
      MutationRequest m{req.method, path, req.headers.get("Origin"), req.headers.get("Sec-Fetch-Site"),
                        req.headers.get("Content-Type")};
      if (!permitsMutation(m, origin)) return writeError(w, 403, "same-origin request required");
    }
    next(req, w);
  };
}

}  // namespace vost::server
