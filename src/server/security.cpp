#include "server/security.hpp"

#include <set>

#include "server/respond.hpp"
#include "server/router.hpp"

namespace vost::server {

namespace {

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t token_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && token_char(s[i])) ++i;
  return i;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_form(std::string_view content_type) {
  auto mt = MediaType(content_type);
  return mt && *mt == "application/x-www-form-urlencoded";
}

}  // namespace

std::optional<std::string> MediaType(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = trim(value.substr(0, semi));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (token_length(type.substr(0, slash)) != slash) return std::nullopt;
  auto sub = type.substr(slash + 1);
  if (sub.empty() || token_length(sub) != sub.size()) return std::nullopt;
  std::string result = lower(type);

  std::set<std::string> names;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    // rest begins with ';'
    rest.remove_prefix(1);
    rest = trim(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto n = token_length(rest);
    if (n == 0) return std::nullopt;
    std::string name = lower(rest.substr(0, n));
    rest = trim(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          ++i;
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) return std::nullopt;
      rest = trim(rest.substr(i));
    } else {
      auto v = token_length(rest);
      if (v == 0) return std::nullopt;
      rest = trim(rest.substr(v));
    }
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    if (!names.insert(name).second) return std::nullopt;
  }
  return result;
}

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
