#pragma once
// The console's whole handler over a real passkey service and console store: the App wired as
// the server wires it, less what a fixture adds itself (a coordinator, tasks). A fixture fills
// the inventory and anything else it needs, then calls serve().
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "authwebauthn/service_fixture.hpp"
#include "candidates/stager.hpp"
#include "config/config.hpp"
#include "onboarding/onboarding.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "store/store.hpp"
#include "web/authhttp/session.hpp"

namespace vost::testing {

class ConsoleApp {
 public:
  ConsoleApp() {
    store = store::Open(pw.path).value();
    config.origin = kOrigin;
    app.Config = &config;
    app.Auth = pw.sessions.get();
    app.AuthStore = pw.store.get();
    app.Passkeys = pw.passkeys.get();
    app.Store = store.get();
    app.Inventory = &inventory;
    app.Candidates = &stager;
    app.Onboarding = &onboarding;
    app.Session = authhttp::Optional(pw.sessions.get(), app.Cookie, server::AttachPrincipal);
  }
  ~ConsoleApp() {
    if (store) store->Close();
  }
  ConsoleApp(const ConsoleApp&) = delete;
  ConsoleApp& operator=(const ConsoleApp&) = delete;

  // Builds the handler from the App as it now stands.
  void serve() { handler = app.Handler().value(); }

  // Bootstraps an operator with one passkey and signs in; keeps the session under name and
  // gives the user id.
  std::string sign_up(const std::string& name, const authwebauthn::testing::SoftAuthenticator& device,
                      const std::string& display_name) {
    auto boot = pw.passkeys->Bootstrap(name, name + "@console.test", display_name).value();
    EXPECT_TRUE(pw.enroll(boot.Token, device));
    auto login = pw.login(device, boot.User.ID);
    EXPECT_TRUE(login) << outcome(login);
    sessions[name] = login ? login->SessionToken : "";
    return boot.User.ID;
  }
  std::string sign_up(const std::string& name, const authwebauthn::testing::SoftAuthenticator& device) {
    return sign_up(name, device, name);
  }

  PasskeyWorld pw;
  inventory::Inventory inventory;
  std::unique_ptr<store::Store> store;
  config::Config config;
  candidates::Stager stager;
  onboarding::Service onboarding;
  server::App app;
  httpserver::Handler handler;
  authwebauthn::testing::SoftAuthenticator key = PasskeyWorld::authenticator();
  std::map<std::string, std::string> sessions;
};

}  // namespace vost::testing
