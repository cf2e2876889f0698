#pragma once
// The console's whole handler over a real passkey service and console store: the App wired as
// the server wires it, less what a fixture adds itself (a coordinator, tasks). A fixture fills
// the inventory and anything else it needs, then calls serve(); call() and post_form() drive
// a request through every layer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "authwebauthn/service_fixture.hpp"
#include "candidates/stager.hpp"
#include "config/config.hpp"
#include "machineauth/machineauth.hpp"
#include "onboarding/onboarding.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json.hpp"
#include "server/app.hpp"
#include "server/context.hpp"
#include "server/csrf.hpp"
#include "store/store.hpp"
#include "web/authhttp/session.hpp"
#include "web/websec/csrf.hpp"
#include "workers/workers.hpp"

namespace vost::testing {

struct Response {
  int status = 0;
  httpserver::Headers headers;
  std::string body;
  boost::json::value json() const { return json::parse(body).value_or(boost::json::value()); }
  std::string error() const {
    auto v = json();
    return v.is_object() && v.as_object().contains("error") ? std::string(v.as_object().at("error").as_string()) : "";
  }
};

struct Call {
  std::string method, path, body;
  std::string content_type;
  std::string session = "operator";  // whose session cookie; empty: none
  bool csrf = true;                  // "X-CSRF-Token" for JSON calls
  std::string origin = kOrigin;      // empty: no "Origin"
};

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
    stager.Store = store.get();
    stager.Gate = std::make_shared<candidates::Gate>();
    app.Candidates = &stager;
    app.Onboarding = &onboarding;
    machines.Store = store.get();
    app.Machines = &machines;
    workers.Store = store.get();
    app.Workers = &workers;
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

  std::string csrf_for(const std::string& name) { return websec::CSRFToken(sessions[name], server::kCSRFPurpose).value(); }

  Response call(const Call& c) {
    httpserver::Request req;
    httpserver::StringBody body;
    httpserver::MakeRequest(req, c.method, c.path, c.body, &body);
    if (!c.content_type.empty()) req.headers.add("Content-Type", c.content_type);
    if (!c.session.empty()) {
      req.headers.add("Cookie", "__Host-vost_session=" + sessions[c.session]);
      if (c.csrf) req.headers.add("X-CSRF-Token", csrf_for(c.session));
    }
    if (!c.origin.empty()) req.headers.add("Origin", c.origin);
    httpserver::Recorder w;
    handler(req, w);
    return Response{w.status(), w.sent(), w.body};
  }

  // A form post of the given fields, URL-encoded, with the operator's "csrf" first; without
  // "Origin" unless given (most form routes do not read it).
  Response post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                     bool with_csrf = true, const std::string& origin = "") {
    std::string body = with_csrf ? "csrf=" + csrf_for("operator") : "";
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + escape(k) + "=" + escape(v);
    return call({"POST", path, body, "application/x-www-form-urlencoded", "operator", false, origin});
  }

  Response post_json(const std::string& path, const boost::json::value& body, const std::string& session = "operator") {
    return call({"POST", path, json::encode(body), "application/json", session});
  }

  static std::string escape(const std::string& s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
      else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
  }

  PasskeyWorld pw;
  inventory::Inventory inventory;
  std::unique_ptr<store::Store> store;
  config::Config config;
  candidates::Stager stager;
  onboarding::Service onboarding;
  machineauth::Service machines;
  workers::Service workers;
  server::App app;
  httpserver::Handler handler;
  authwebauthn::testing::SoftAuthenticator key = PasskeyWorld::authenticator();
  std::map<std::string, std::string> sessions;
};

}  // namespace vost::testing
