#pragma once
// Response headers every answer carries, and the same-origin rule for mutating requests.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace vost::server {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

void SetSecurityHeaders(httpserver::Headers& h);

struct MutationRequest {
  std::string_view method;
  std::string_view path;            // escaped URL path, classified on the router's segments
  std::string_view origin;          // first "Origin" value; empty counts as absent
  std::string_view sec_fetch_site;  // first "Sec-Fetch-Site" value
  std::string_view content_type;    // first "Content-Type" value
};

bool permitsMutation(const MutationRequest& r, std::string_view configured_origin);

// Sets the headers, then refuses a mutating request that fails the same-origin rule with
// 403 {"error":"same-origin request required"}.
httpserver::Handler security(std::string configured_origin, httpserver::Handler next);

}  // namespace vost::server
