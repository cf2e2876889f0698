#include "server/guards.hpp"

namespace vost::server {

bool CarriesCookie(const httpserver::Request& request) {
  for (auto v : request.headers.values("Cookie"))
    if (!v.empty()) return true;
  return false;
}

httpserver::Handler requireSession(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (PrincipalOf(req)) return next(req, w);
    if (req.path.starts_with("/api/")) return writeError(w, 401, "authentication required");
    httpserver::redirect(w, "/login/", 303);
  };
}

}  // namespace vost::server
