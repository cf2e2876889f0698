// The overview rows against a simulated managed host behind a private sshd.
#include <gtest/gtest.h>

#include "host/simulated_host.hpp"
#include "platform/files.hpp"
#include "targets/services.hpp"

namespace vost::targets {
namespace {

TEST(SimulatedServices, LiveStateAndAReleaseChange) {
  if (auto why = testing::SimulatedHost::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto sim = testing::SimulatedHost::Start({.targets = {{"web-prod", "web"}, {"api-dev", "api"}}});
  ASSERT_TRUE(sim) << sim.error().message;

  inventory::Inventory inv;
  inv.hosts = {(*sim)->host()};
  // The same host again on a port where nothing listens.
  inventory::Host down = (*sim)->host();
  down.id = "sim-down";
  down.observe.port = 1;
  inv.hosts.push_back(down);
  auto target = [](std::string id, std::string host, std::string service, std::string env) {
    inventory::Target t;
    t.id = std::move(id);
    t.host_id = std::move(host);
    t.service = std::move(service);
    t.environment = std::move(env);
    t.activation_policy = "trusted_ci";
    return t;
  };
  inv.targets = {target("web-prod", (*sim)->host().id, "web", "production"),
                 target("api-dev", "sim-down", "api", "development")};

  host::Client client;
  ClientObserver observer(client);
  auto rows = Services({}, inv, nullptr, observer);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "settled");
  EXPECT_TRUE(rows[0].Consistent);
  EXPECT_TRUE(files::base(rows[0].Active).starts_with("sha256-")) << rows[0].Active;
  EXPECT_EQ(rows[0].ActiveConfiguration.size(), 64u);
  EXPECT_EQ(rows[0].ActivationPolicy, "human_passkey");
  EXPECT_EQ(rows[1].Status, "unavailable");
  EXPECT_FALSE(rows[1].Consistent);

  // The host's state changes; the next pass shows it, nothing is cached.
  const std::string release = "/var/lib/vost/releases/web-prod/sha256-" + std::string(64, 'e');
  (*sim)->SetFault("active-release", release);
  rows = Services({}, inv, nullptr, observer);
  EXPECT_EQ(rows[0].Active, release);
}

}  // namespace
}  // namespace vost::targets
