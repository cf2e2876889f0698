#pragma once
// Method-and-path router.
//
// A pattern is "METHOD /path". GET also serves HEAD. A path ending in "/" matches its whole
// subtree, and the subtree root without its slash is redirected to it; "{$}" matches the
// exact path only; "{name}" matches one segment and "{name...}" the rest of the path, both
// readable through Request::path_value. The most specific pattern wins; patterns that
// overlap without one being more specific are refused when registered.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/error.hpp"

namespace vost::server {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Status Handle(std::string_view pattern, httpserver::Handler handler);
  // Routes the request; answers 404, 405 (with "Allow") and redirects itself as plain text.
  // The matched pattern is recorded on the request.
  void Serve(httpserver::Request& request, httpserver::ResponseWriter& w) const;

  // What routing decides for a method and escaped path, without running a handler.
  struct Outcome {
    int status = 0;         // 0 when a route matched; else 301, 400, 404 or 405
    std::string pattern;    // the matched pattern
    std::vector<std::pair<std::string, std::string>> values;
    std::string location;   // redirect target path (the caller appends the query)
    std::string allow;      // for 405
    const httpserver::Handler* handler = nullptr;
  };
  Outcome Route(std::string_view method, std::string_view path) const;

  struct Pattern;

 private:
  std::vector<std::unique_ptr<Pattern>> routes_;
};

// Lexical clean form of a URL path that keeps a trailing slash ("/a/../b/" -> "/b/").
std::string CleanURLPath(std::string_view path);
// Percent-decoding of one path segment; invalid escapes stay as written.
std::string UnescapePath(std::string_view text);
// The segments a route is matched against: the escaped path cleaned, split at "/" and each
// segment unescaped, so "/a%2Fb/c/" gives "a/b", "c", "". A "/" inside a segment stays there.
std::vector<std::string> PathSegments(std::string_view escaped_path);

}  // namespace vost::server
