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
#include "support/console_app.hpp"

namespace vost::testing {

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

  std::unique_ptr<SimulatedHost> sim;
  operations::Coordinator coordinator;
  std::string uid;
  host::Client client;
};

}  // namespace vost::testing
