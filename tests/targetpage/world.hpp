#pragma once
// The console's whole handler over a real passkey service and console store, with one
// simulated managed host reached over SSH that runs "web-prod" (production), "web-dev" and
// "web-stage"; "web-down" is on a host that cannot be reached. The operator "operator" is
// signed in; page() drives a GET through every layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "host/simulated_host.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json.hpp"
#include "support/console_app.hpp"

namespace vost::testing {

struct Page {
  int status = 0;
  std::string body;
  // The text between the first occurrence of from and the next of to after it.
  std::string between(std::string_view from, std::string_view to) const {
    auto a = body.find(from);
    if (a == std::string::npos) return {};
    auto b = body.find(to, a + from.size());
    return body.substr(a, b == std::string::npos ? std::string::npos : b - a);
  }
  bool has(std::string_view text) const { return body.find(text) != std::string::npos; }
};

inline std::string digest_of(const std::string& text) { return crypto::sha256_hex(text); }
inline std::string release_of(const std::string& target, const std::string& digest) {
  return "/var/lib/vost/releases/" + target + "/sha256-" + digest;
}

class TargetWorld : public ConsoleApp {
 public:
  TargetWorld() {
    auto started = SimulatedHost::Start({.targets = {{"web-prod", "web"}, {"web-dev", "web"}, {"web-stage", "web"}}});
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    sim = std::move(*started);
    // The same host again where nothing listens.
    inventory::Host down = sim->host();
    down.id = "sim-down";
    down.observe.port = 1;
    inventory.hosts = {sim->host(), down};
    for (auto [id, env, host] : {std::tuple{"web-prod", "production", sim->host().id},
                                 std::tuple{"web-dev", "development", sim->host().id},
                                 std::tuple{"web-stage", "staging", sim->host().id},
                                 std::tuple{"web-down", "production", down.id}}) {
      inventory::Target t;
      t.id = id;
      t.host_id = host;
      t.service = "web";
      t.environment = env;
      t.activation_policy = "human_passkey";
      t.package = "web";
      t.artifact_pattern = "web-{version}.tar.gz";
      inventory.targets.push_back(t);
    }
    serve();

    uid = sign_up("operator", key, "Ada Operator");
    session = sessions["operator"];
  }

  Page page(const std::string& path) {
    httpserver::Request req;
    httpserver::MakeRequest(req, "GET", path);
    req.headers.add("Cookie", "__Host-vost_session=" + session);
    httpserver::Recorder w;
    handler(req, w);
    return Page{w.status(), w.body};
  }

  // Rewrites what the simulated host records for a target.
  void host_state(const std::string& target, const std::string& active, const std::string& previous,
                  const std::string& active_configuration, const std::string& previous_configuration = "") {
    boost::json::object t{{"service", "web"},
                          {"active_release", active},
                          {"previous_release", previous},
                          {"active_configuration_digest", active_configuration},
                          {"previous_configuration_digest", previous_configuration}};
    ASSERT_TRUE(files::write_atomic(sim->state_dir() + "/targets/" + target + ".json", json::encode(t) + "\n", 0644));
  }

  store::Audit audit(const std::string& action, const std::string& resource) {
    return {"audit-" + std::to_string(++serial), uid, action, "target", resource, "test", pw.now()};
  }

  void candidate(const std::string& id, const std::string& version, const std::string& digest,
                 const std::string& configuration, Time created, bool forward_only = false,
                 const std::string& manifest = "{}", const std::string& target = "web-prod") {
    store::Candidate c{id, target, sim->host().id, "web", "web", version, "web-" + version + ".tar.gz", digest,
                       configuration, "/var/lib/vost-console/cas/x", manifest, forward_only, created};
    ASSERT_TRUE(store->SaveCandidate(c, audit("candidate.stage", id)));
  }

  // A pending operation; finish with "" leaves it pending, "invalidated" expires it, any other
  // status starts and finishes it with that status and failure.
  void operation(const std::string& id, const std::string& action, const std::string& status,
                 const std::string& failure, const std::string& payload, Time at,
                 const std::string& target = "web-prod") {
    store::Operation op{id, uid, action, target, "production", sim->host().id, "web", digest_of(id), "",
                        "pending", "", payload, at, at + std::chrono::seconds(90), at};
    ASSERT_TRUE(store->CreateOperation(op, audit("operation.start", id)));
    if (status == "invalidated") {
      ASSERT_TRUE(store->InvalidateOperation(id, failure, at, audit("operation.invalidate", id)));
    } else if (!status.empty()) {
      ASSERT_TRUE(store->StartOperation(id, uid, at, audit("operation.approve", id)));
      ASSERT_TRUE(store->FinishOperation(id, status, failure, at, audit("operation.finish", id)));
    }
  }

  std::unique_ptr<SimulatedHost> sim;
  std::string uid;
  std::string session;
  int serial = 0;
};

}  // namespace vost::testing
