#include "server/guards.hpp"

namespace vost::server {

bool CarriesCookie(const httpserver::Request& request) {
  for (auto v : request.headers.values("Cookie"))
    if (!v.empty()) return true;
  return false;
}

bool IsReturnPath(std::string_view path) {
  // "//host" and "/\host" are read by browsers as another origin.
  if (path.empty() || path.size() > 2048 || path.front() != '/' || path.starts_with("//")) return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '\\') return false;
  return true;
}

std::string LoginPath(std::string_view return_path) {
  if (!IsReturnPath(return_path) || return_path == "/app/") return "/login/";
  return "/login/?next=" + queryEscape(return_path);
}

httpserver::Handler requireSession(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (PrincipalOf(req)) return next(req, w);
    if (req.path.starts_with("/api/")) return writeError(w, 401, "authentication required");
    // Only a page can be returned to; a form post is not repeated.
    std::string back = req.path;
    if (!req.query.empty()) back += "?" + req.query;
    httpserver::redirect(w, req.method == "GET" ? LoginPath(back) : "/login/", 303);
  };
}

}  // namespace vost::server
