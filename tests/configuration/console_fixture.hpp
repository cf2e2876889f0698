#pragma once
// The console's whole handler over a real passkey service, console store and coordinator,
// with one simulated managed host reached over SSH. The operator "operator" holds two software
// passkeys and is signed in; call() drives a request through every layer.
//
//   ConsoleWorld world({{"web-prod", "web", "production"}, {"web-dev", "web", "development"}});
//   auto r = world.call({"GET", "/app/targets/web-dev/configuration/"});
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configuration/fixture.hpp"
#include "host/simulated_host.hpp"
#include "operations/coordinator.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json.hpp"
#include "server/csrf.hpp"
#include "support/console_app.hpp"
#include "web/websec/csrf.hpp"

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

struct ManagedTarget {
  std::string id, service, environment;
};

class ConsoleWorld : public ConsoleApp {
 public:
  explicit ConsoleWorld(const std::vector<ManagedTarget>& managed) {
    std::vector<std::pair<std::string, std::string>> targets;
    for (const auto& t : managed) targets.emplace_back(t.id, t.service);
    auto started = SimulatedHost::Start({.targets = targets});
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    sim = std::move(*started);
    inventory.configuration_policies = {web_policy()};
    inventory.hosts = {sim->host()};
    for (const auto& t : managed) {
      auto target = web_target();
      target.id = t.id;
      target.host_id = sim->host().id;
      target.service = t.service;
      target.environment = t.environment;
      target.activation_policy = "human_passkey";
      inventory.targets.push_back(target);
    }
    coordinator.Store = store.get();
    coordinator.Passkeys = std::make_shared<operations::ServicePasskeys>(*pw.passkeys);
    coordinator.Inventory = &inventory;
    coordinator.Hosts = std::make_shared<operations::ClientHosts>(host::Client{});
    coordinator.Now = pw.clock();

    app.Operations = &coordinator;
    serve();

    uid = sign_up("operator", key);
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

  // A form post of the given fields, URL-encoded, with the operator's "csrf" first.
  Response post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                     bool with_csrf = true) {
    std::string body = with_csrf ? "csrf=" + csrf_for("operator") : "";
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + escape(k) + "=" + escape(v);
    return call({"POST", path, body, "application/x-www-form-urlencoded", "operator", false, ""});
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

  std::unique_ptr<SimulatedHost> sim;
  operations::Coordinator coordinator;
  std::string uid;
  host::Client client;
};

}  // namespace vost::testing
