#pragma once
// The session layer: turns the session cookie into the operator's principal before routing.
#include <functional>

#include "platform/http/http.hpp"
#include "web/auth/records.hpp"
#include "web/authhttp/cookie.hpp"

namespace vost::auth {
class Service;
}

namespace vost::authhttp {

// Attaches the resolved principal to the request (the router's request-scoped value).
using AttachPrincipal = std::function<void(httpserver::Request&, auth::Principal)>;
// A layer that may answer itself or pass the request on to next.
using Layer = std::function<void(httpserver::Request&, httpserver::ResponseWriter&, const httpserver::Handler& next)>;

// A request without a usable cookie, or whose session is unknown, expired or belongs to an
// inactive account, passes on without a principal (a stale cookie is not cleared here). Only a
// failing session store, a missing service or invalid settings answer 503
// "authentication unavailable".
Layer Optional(const auth::Service* sessions, CookieConfig config, AttachPrincipal attach);

}  // namespace vost::authhttp
