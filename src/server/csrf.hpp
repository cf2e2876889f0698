#pragma once
// The console's CSRF token: one purpose for every page and endpoint, keyed by the request's
// session cookie, so it is fixed for a session and changes with every new one.
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/error.hpp"
#include "server/app.hpp"

namespace vost::server {

inline constexpr std::string_view kCSRFPurpose = "console";

// The page token for the request's session; "auth: session not found" without a usable cookie.
Result<std::string> csrf(const App& app, const httpserver::Request& request);
// Checks the "X-CSRF-Token" header (JSON endpoints).
bool verifyCSRF(const App& app, const httpserver::Request& request);
// Checks a form value, normally the field "csrf" (form posts).
bool verifyFormCSRF(const App& app, const httpserver::Request& request, std::string_view value);

}  // namespace vost::server
