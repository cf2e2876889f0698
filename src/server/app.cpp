#include "server/app.hpp"

#include <memory>

#include "config/config.hpp"
#include "server/router.hpp"
#include "server/security.hpp"

namespace vost::server {

Result<httpserver::Handler> App::Handler() const {
  if (!Config || !Auth || !AuthStore || !Passkeys || !Store || !Candidates || !Onboarding || !authhttp::Validate(Cookie))
    return fail("console server dependencies are incomplete");
  auto router = std::make_shared<Router>();
  if (auto st = registerRoutes(*router, *this); !st) return fail(st.error());
  httpserver::Handler routed = [router](httpserver::Request& req, httpserver::ResponseWriter& w) {
    router->Serve(req, w);
  };
  if (Session) {
    routed = [session = Session, next = std::move(routed)](httpserver::Request& req, httpserver::ResponseWriter& w) {
      session(req, w, next);
    };
  }
  return security(Config->origin, std::move(routed));
}

}  // namespace vost::server
