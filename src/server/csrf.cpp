/*
 * Derives the console's CSRF token from the request's session cookie, and checks header or form
 * values against it, both through verifyFormCSRF.
 */
#include "server/csrf.hpp"

#include "web/auth/errors.hpp"
#include "web/authhttp/cookie.hpp"
#include "web/websec/csrf.hpp"

namespace vost::server {

Result<std::string> csrf(const App& app, const httpserver::Request& request) {
  auto session = authhttp::SessionToken(request, app.Cookie);
  // No session cookie means there is no key, so this fails as not_found.
  if (!session) return fail(std::string(auth::kSessionNotFound), ErrorKind::not_found);
  return websec::CSRFToken(*session, kCSRFPurpose);
}

bool verifyFormCSRF(const App& app, const httpserver::Request& request, std::string_view value) {
  auto session = authhttp::SessionToken(request, app.Cookie);
  // A missing cookie refuses before any comparison.
  return session && websec::VerifyCSRF(*session, kCSRFPurpose, value);
}

bool verifyCSRF(const App& app, const httpserver::Request& request) {
  return verifyFormCSRF(app, request, request.headers.get("X-CSRF-Token"));
}

}  // namespace vost::server
