/*
 * Builds the request layer that resolves the session cookie into a principal, deciding once at
 * construction whether the service, callback and cookie settings are usable.
 */
#include "web/authhttp/session.hpp"

#include "platform/errorlog.hpp"
#include "web/auth/errors.hpp"
#include "web/auth/service.hpp"

namespace vost::authhttp {

namespace {

void unavailable(httpserver::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  httpserver::text_error(w, 503, "authentication unavailable");
}

}  // namespace

Layer Optional(const auth::Service* sessions, CookieConfig config, AttachPrincipal attach) {
  // Computed once, so invalid settings make every request answer 503 rather than failing at
  // start-up.
  bool usable = sessions && attach && Validate(config);
  return [sessions, config = std::move(config), attach = std::move(attach), usable](
             httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Handler& next) {
    if (!usable) return unavailable(w);
    auto token = SessionToken(req, config);
    if (!token) return next(req, w);
    auto principal = sessions->Session(*token);
    if (principal) {
      attach(req, std::move(*principal));
      return next(req, w);
    }
    if (auth::IsNoSession(principal.error())) return next(req, w);
    // The browser is told only that sign-in is unavailable; the cause is the operator's to see.
    errorlog::Report("session not resolved", principal.error());
    unavailable(w);
  };
}

}  // namespace vost::authhttp
